// What a test process leaves behind when it is stopped by a signal (Ctrl-C, a time-out's SIGTERM,
// a closed terminal) instead of ending: the Process and Device fixtures enter their children and
// device roots here, and a handler of SIGINT, SIGTERM and SIGHUP stops those children, unmounts
// and removes those roots, then lets the signal end the process as it would have.
//
// The children also die with the test process on their own (PR_SET_PDEATHSIG, set by Process),
// which covers SIGKILL; only the device roots are then left, which scripts/test.sh removes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kq::test::teardown {

// A child to stop with `signal` (devsim: SIGTERM, so that it unmounts; others: SIGKILL).
void trackProcess(pid_t pid, int signal);
void untrackProcess(pid_t pid);
// A device root to unmount and remove.
void trackRoot(const std::string& root);
void untrackRoot(const std::string& root);

}  // namespace kq::test::teardown
