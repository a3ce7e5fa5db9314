#include "teardown.h"

#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace kq::test::teardown {

namespace {

// Fixed slots, so that the signal handler reads them without locks or allocation. A slot is
// taken with a compare-and-swap and published by its last store.
constexpr int kSlots = 512;
constexpr size_t kRootBytes = 256;

// The pid in the high half, the signal in the low half: one word, taken and freed at once.
struct ProcessSlot {
    std::atomic<uint64_t> entry{0};
    pid_t pid() const { return static_cast<pid_t>(entry.load() >> 32); }
    int signal() const { return static_cast<int>(entry.load() & 0xffffffffu); }
};
uint64_t entryOf(pid_t pid, int signal) {
    return static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32 | static_cast<uint32_t>(signal);
}
struct RootSlot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 in use
    char path[kRootBytes];
};

ProcessSlot gProcesses[kSlots];
RootSlot gRoots[kSlots];
std::once_flag gInstalled;
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void sleepMs(long ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// Runs a program and waits for it, from the signal handler. _Fork, not fork: fork runs the
// at-fork handlers and takes the allocator's locks, which the interrupted thread may hold.
void runAndWait(const char* const argv[]) {
    const pid_t pid = _Fork();
    if (pid == 0) {
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// path + suffix into the buffer, without allocating.
const char* joined(char* buffer, const char* path, const char* suffix) {
    const size_t length = strlen(path);
    const size_t extra = strlen(suffix);
    if (length + extra + 1 > kRootBytes + 8) return path;
    memcpy(buffer, path, length);
    memcpy(buffer + length, suffix, extra + 1);
    return buffer;
}

bool gone(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

void onStopSignal(int signal) {
    const int savedErrno = errno;
    // The children first: devsim unmounts its file systems as it stops.
    for (ProcessSlot& slot : gProcesses) {
        const pid_t pid = slot.pid();
        if (pid > 0) kill(pid, slot.signal());
    }
    for (int waited = 0; waited < 500; ++waited) {  // at most five seconds
        bool all = true;
        for (ProcessSlot& slot : gProcesses) {
            const pid_t pid = slot.pid();
            if (pid > 0 && !gone(pid)) all = false;
        }
        if (all) break;
        sleepMs(10);
    }
    for (ProcessSlot& slot : gProcesses) {
        const pid_t pid = slot.pid();
        if (pid > 0 && !gone(pid)) kill(pid, SIGKILL);
    }
    for (RootSlot& slot : gRoots) {
        if (slot.state.load() != 2) continue;
        char buffer[kRootBytes + 8];
        for (const char* mountPoint : {"/sys", "/dev"}) {
            const char* path = joined(buffer, slot.path, mountPoint);
            if (umount2(path, MNT_DETACH) != 0 && errno == EPERM) {
                const char* const argv[] = {"/bin/fusermount3", "-u", "-z", path, nullptr};
                runAndWait(argv);
            }
        }
        const char* const argv[] = {"/bin/rm", "-rf", "--one-file-system", slot.path, nullptr};
        runAndWait(argv);
    }
    // Now the signal does what it would have done.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    errno = savedErrno;
    raise(signal);
}

// Installs the handler for each stop signal nobody else handles.
void install() {
    std::call_once(gInstalled, [] {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
        for (int signal : kStopSignals) {
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
                sigaction(signal, &action, nullptr);
            }
        }
    });
}

}  // namespace

void trackProcess(pid_t pid, int signal) {
    install();
    for (ProcessSlot& slot : gProcesses) {
        uint64_t free = 0;
        if (slot.entry.compare_exchange_strong(free, entryOf(pid, signal))) return;
    }
}

void untrackProcess(pid_t pid) {
    for (ProcessSlot& slot : gProcesses) {
        uint64_t entry = slot.entry.load();
        if (entry != 0 && static_cast<pid_t>(entry >> 32) == pid && slot.entry.compare_exchange_strong(entry, 0)) return;
    }
}

void trackRoot(const std::string& root) {
    if (root.size() >= kRootBytes) return;
    install();
    for (RootSlot& slot : gRoots) {
        int free = 0;
        if (!slot.state.compare_exchange_strong(free, 1)) continue;
        memcpy(slot.path, root.c_str(), root.size() + 1);
        slot.state.store(2);
        return;
    }
}

void untrackRoot(const std::string& root) {
    for (RootSlot& slot : gRoots) {
        int used = 2;
        if (slot.state.load() == 2 && root == slot.path && slot.state.compare_exchange_strong(used, 1)) {
            slot.state.store(0);
            return;
        }
    }
}

}  // namespace kq::test::teardown
