// A child process for tests: its standard output and standard error share one pseudo-terminal,
// so the order of their lines is kept and stdout is line-buffered as on a console. A thread
// reads everything the child prints into memory. The child leads a process group of its own, so
// a Ctrl-C meant for the test run (sent to the terminal's foreground group) does not reach it
// directly; it dies with the test process instead (its death signal, and the stop-signal handler
// of teardown.h).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::test {

class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> env;  // "NAME=value", added to this process's environment
        int uid = -1;                  // switch to this uid (and gid) before exec when >= 0
        // What the child gets when this test process ends, however it ends (and, as
        // PR_SET_PDEATHSIG goes, when the thread that started it ends: start long-lived
        // processes from the test's main thread).
        int deathSignal = SIGKILL;
    };

    // Starts the program; null if it could not be started. With `outputFile`, standard output
    // and standard error are appended to that file instead, and output() stays empty: for a
    // benchmark, whose own reader thread must not take part in what it measures.
    static std::unique_ptr<Process> start(const Options& options, const std::string& outputFile = "");
    ~Process();  // SIGKILL if it still runs, then reaps it

    pid_t pid() const { return mPid; }
    bool running();
    // Sends the signal and waits up to the timeout; returns the wait status, or -1 on time-out.
    // Once it returns a status, output() holds everything the process printed.
    int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string output() const;
    std::vector<std::string> lines() const;
    // Waits until the output contains the text (counting from byte offset `from`).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                       size_t from = 0) const;

private:
    Process() = default;
    void readLoop();

    pid_t mPid = -1;
    int mMaster = -1;
    int mWake[2] = {-1, -1};
    bool mReaped = false;
    int mStatus = 0;
    std::thread mReader;
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::string mOutput;
    bool mEof = false;
};

}  // namespace kq::test
