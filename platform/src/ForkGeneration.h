// A count of the forks that led to this process: what is kept per process or per thread (the
// pid, a thread's tid, the connections to services) is stale once the count has moved.
#pragma once

namespace android {

// The forks counted since the first call, as seen by the calling process (a child sees one more
// than its parent did when it forked). Reads an atomic, no system call.
unsigned forkGeneration();

}  // namespace android
