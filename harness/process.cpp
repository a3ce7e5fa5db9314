#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "teardown.h"

namespace kq::test {

std::unique_ptr<Process> Process::start(const Options& options, const std::string& outputFile) {
    if (options.argv.empty()) return nullptr;
    int master = -1;
    int slave = -1;
    struct termios raw {};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return nullptr;
    fcntl(master, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& extra : options.env) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->compare(0, name.size(), name) == 0 ? env.erase(it) : it + 1;
        }
        env.push_back(extra);
    }
    std::vector<char*> argv;
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(master);
        close(slave);
        return nullptr;
    }
    if (pid == 0) {
        // A process group of its own, in the test's session: a session of its own would also
        // put it in a scheduling group of its own (the kernel's autogroup), and on a busy
        // two-CPU machine the kernel has let such a group's runnable threads wait for seconds.
        setpgid(0, 0);
        const int output =
                outputFile.empty() ? slave : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (output < 0) _exit(124);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        close_range(3, ~0U, 0);  // the child sees none of the test runner's descriptors
        if (options.uid >= 0) {
            if (setresgid(options.uid, options.uid, options.uid) != 0 ||
                setresuid(options.uid, options.uid, options.uid) != 0) {
                _exit(126);
            }
        }
        // After the uid change, which clears it; and the parent may be gone already.
        prctl(PR_SET_PDEATHSIG, options.deathSignal);
        if (getppid() != parent) _exit(125);
        execve(argv[0], argv.data(), envp.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(slave);
    teardown::trackProcess(pid, options.deathSignal);
    std::unique_ptr<Process> process(new Process());
    process->mPid = pid;
    process->mMaster = master;
    if (pipe2(process->mWake, O_CLOEXEC) != 0) return nullptr;
    process->mReader = std::thread([p = process.get()] { p->readLoop(); });
    return process;
}

void Process::readLoop() {
    char buffer[4096];
    for (;;) {
        struct pollfd fds[2] = {{mMaster, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 && fds[0].revents == 0) return;  // asked to stop, nothing left
        const ssize_t n = read(mMaster, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> guard(mLock);
        if (n <= 0) {  // EIO once every copy of the slave side is closed
            mEof = true;
            mChanged.notify_all();
            return;
        }
        mOutput.append(buffer, static_cast<size_t>(n));
        mChanged.notify_all();
    }
}

Process::~Process() {
    if (running()) stop(SIGKILL);
    if (mReader.joinable()) {
        // Children of the process may still hold the terminal open: do not wait for them long.
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait_for(lock, std::chrono::seconds(1), [this] { return mEof; });
        }
        const char stop = 1;
        (void)!write(mWake[1], &stop, 1);
        mReader.join();
    }
    if (mMaster >= 0) close(mMaster);
    if (mWake[0] >= 0) close(mWake[0]);
    if (mWake[1] >= 0) close(mWake[1]);
}

bool Process::running() {
    if (mReaped) return false;
    const pid_t r = waitpid(mPid, &mStatus, WNOHANG);
    if (r == mPid) {
        mReaped = true;
        teardown::untrackProcess(mPid);
    }
    return !mReaped;
}

int Process::stop(int signal, std::chrono::milliseconds timeout) {
    if (running()) {
        kill(mPid, signal);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            usleep(10000);
        }
    }
    // The child has ended, but the reader may not have drained the terminal yet: what it printed
    // last would be missing from output(). Wait for the end of the terminal, not long, since a
    // descendant that lives on keeps it open.
    std::unique_lock<std::mutex> lock(mLock);
    mChanged.wait_for(lock, std::chrono::seconds(2), [this] { return mEof; });
    return mStatus;
}

std::string Process::output() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mOutput;
}

std::vector<std::string> Process::lines() const {
    const std::string text = output();
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            size_t from) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] {
        return mOutput.size() > from && mOutput.find(text, from) != std::string::npos;
    });
}

}  // namespace kq::test
