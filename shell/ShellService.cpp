#define LOG_TAG "ShellService"

#include "ShellService.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/String8.h>

namespace com {
namespace kq {
namespace shell {

using android::IPCThreadState;
using android::IServiceManager;
using android::String16;
using android::String8;
using android::sp;
using android::binder::Status;

namespace {

// The callers that may run commands: root and the system user.
constexpr uid_t kCommandUids[] = {0, 1000};

// The failure every refused or failed call returns: a failed transaction with status -1.
constexpr android::status_t kCommandFailure = -1;

// One byte of the buffer is kept for the terminating zero, so at most 1023 bytes are returned.
constexpr size_t kOutputBufferSize = 1024;

// The shell popen runs commands with.
constexpr char kShellPath[] = "/bin/sh";

// Where the kernel cannot signal a process's end on a descriptor: how often the read looks
// whether the shell has ended while its output pipe stays open.
constexpr int kShellEndPollMs = 20;

bool mayRunCommands(uid_t uid) {
    return std::find(std::begin(kCommandUids), std::end(kCommandUids), uid) != std::end(kCommandUids);
}

// The shell a command runs in, started as popen starts it: /bin/sh -c with this process's
// environment, working directory, standard input and standard error, and its standard output
// on a pipe whose read end only this process holds.
struct RunningShell {
    pid_t pid = -1;
    int output = -1;  // the read end of the pipe
};

// Moves a descriptor above the standard ones, close-on-exec; false if no descriptor is left.
bool moveAboveStandard(int* fd) {
    if (*fd > STDERR_FILENO) return true;
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    close(*fd);
    *fd = moved;
    return true;
}

// Starts the shell; false with errno set when it cannot be started.
bool startShell(const char* command, RunningShell* shell) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // With a standard descriptor closed in this process the pipe may land on it; moved above
    // them, the write end is always the one duplicated onto the child's standard output.
    if (!moveAboveStandard(&fds[0]) || !moveAboveStandard(&fds[1])) {
        const int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return false;
    }
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (error == 0) {
            char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                  const_cast<char*>(command), nullptr};
            error = posix_spawn(&shell->pid, kShellPath, &actions, nullptr, argv, environ);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        errno = error;
        return false;
    }
    shell->output = fds[0];
    return true;
}

// Whether the shell has ended; it is left for waitForShell to reap.
bool shellEnded(pid_t pid) {
    siginfo_t info = {};
    for (;;) {
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

// A descriptor that becomes readable when the shell ends, or -1 where the kernel has none.
int openShellWatch(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

enum class ReadResult { kData, kEnd, kNotReady };

// One read of the command's output into the room left.
ReadResult readSome(int fd, char* into, size_t room, size_t* count) {
    for (;;) {
        const ssize_t n = read(fd, into, room);
        if (n > 0) {
            *count = static_cast<size_t>(n);
            return ReadResult::kData;
        }
        if (n == 0) return ReadResult::kEnd;
        // A signal that interrupted the read is no failure of the command: read on.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kNotReady;
        ALOGE("execute command ferror\n");
        return ReadResult::kEnd;
    }
}

// Fills the buffer with the command's output and terminates it. Reading ends when the buffer is
// full, when every writer has closed the pipe, or when the shell has ended and what its
// processes had written by then is read: a background process that keeps the pipe open does
// not hold the call. The rest of the output is left unread.
void readOutput(const RunningShell& shell, char* buffer, size_t capacity) {
    size_t used = 0;
    const int flags = fcntl(shell.output, F_GETFL);
    const bool nonBlocking = flags >= 0 && fcntl(shell.output, F_SETFL, flags | O_NONBLOCK) == 0;
    const int watch = nonBlocking ? openShellWatch(shell.pid) : -1;
    bool ended = false;
    while (used < capacity) {
        size_t count = 0;
        const ReadResult result = readSome(shell.output, buffer + used, capacity - used, &count);
        if (result == ReadResult::kEnd) break;
        if (result == ReadResult::kData) {
            used += count;
            continue;
        }
        // Nothing to read now: once the shell is known to have ended, the pipe is drained.
        if (ended) break;
        struct pollfd waits[2] = {{shell.output, POLLIN, 0}, {watch, POLLIN, 0}};
        const int waitCount = watch >= 0 ? 2 : 1;
        // Without a descriptor for the shell's end, the end is looked for between short waits.
        const int timeout = watch >= 0 ? -1 : kShellEndPollMs;
        if (poll(waits, waitCount, timeout) < 0 && errno != EINTR) {
            ALOGE("execute command ferror\n");
            break;
        }
        ended = shellEnded(shell.pid);
    }
    if (watch >= 0) close(watch);
    if (used == capacity) {
        buffer[capacity - 1] = '\0';
    } else {
        buffer[used] = '\0';
    }
}

// Waits for the shell and gives its termination status as pclose does (-1 when it cannot be
// waited for).
int waitForShell(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ShellService::ShellService() = default;

ShellService::~ShellService() = default;

void ShellService::instantiate() {
    ALOGI("instantiate.....\n");
    sp<IServiceManager> serviceManager = android::defaultServiceManager();
    if (serviceManager == nullptr) return;
    // The registration keeps the object alive for the life of the process.
    serviceManager->addService(IShellService::descriptor, sp<android::IBinder>(new ShellService()),
                               false, IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
}

Status ShellService::executeCommand(const String16& cmd, std::vector<String16>* out,
                                    int32_t* result) {
    // The uid comes from the kernel's credentials of the caller's connection, never from
    // anything in the request. A refused caller is answered before the lock, so it never
    // waits behind a running command.
    const uid_t caller = IPCThreadState::self()->getCallingUid();
    if (!mayRunCommands(caller)) {
        ALOGE("execute command permission denied\n");
        return Status::fromStatusT(kCommandFailure);
    }
    std::lock_guard<std::mutex> hold(commandLock);

    const String8 command(cmd);
    if (command.string() == nullptr) {
        ALOGE("cmd is null");
        return Status::fromStatusT(kCommandFailure);
    }

    // The read end is close-on-exec, so no later child of this process inherits it.
    RunningShell shell;
    if (!startShell(command.string(), &shell)) {
        ALOGE("execute command failed:%s\n", strerror(errno));
        return Status::fromStatusT(kCommandFailure);
    }
    char buffer[kOutputBufferSize];
    readOutput(shell, buffer, sizeof buffer);
    out->push_back(String16(buffer));
    // Closing the read end first means a command still writing meets a closed pipe.
    close(shell.output);
    *result = waitForShell(shell.pid);
    return Status::ok();
}

}  // namespace shell
}  // namespace kq
}  // namespace com
