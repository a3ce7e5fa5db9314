#define LOG_TAG "ShellService"

#include "ShellService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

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
// whether the shell or the client has ended while the output pipe stays open.
constexpr int kProcessEndPollMs = 20;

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

// Whether the process has ended; a child of this process is left for waitForShell to reap.
bool processEnded(pid_t pid, bool child) {
    if (!child) return kill(pid, 0) != 0 && errno == ESRCH;
    siginfo_t info = {};
    for (;;) {
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

// A descriptor that becomes readable when the process ends, or -1 where the kernel has none.
int openProcessWatch(pid_t pid) {
#ifdef SYS_pidfd_open
    if (pid > 0) return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    (void)pid;
    return -1;
}

// A process that a call waits for: the shell it started, or the client it serves.
struct WatchedProcess {
    WatchedProcess(pid_t watched, bool isChild) : pid(watched), child(isChild), watch(openProcessWatch(watched)) {}
    ~WatchedProcess() {
        if (watch >= 0) close(watch);
    }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    // Whether it has ended, from the poll entry of its watch (null without one) or by a look.
    bool ended(const struct pollfd* entry) const {
        if (pid <= 0) return false;
        if (entry != nullptr) return (entry->revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return processEnded(pid, child);
    }

    const pid_t pid;
    const bool child;
    const int watch;
};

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

// Waits for the shell and gives its termination status as pclose does (-1 when it cannot be
// waited for).
int waitForShell(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

// What became of a command: its output read, and the shell's termination status once the shell
// has been waited for.
struct CommandRun {
    size_t used = 0;
    bool shellWaited = false;
    int status = -1;
};

// Reads the command's output into the buffer until the buffer is full (1024 bytes, of which
// 1023 are returned) or every writer has closed the pipe, as popen's caller reads it: output
// that the shell's descendants write after the shell has ended is part of it. The shell itself
// is waited for as soon as it ends, and the lock is let go then, so that the next command need
// not wait for descendants that keep the pipe open. Reading stops early when the client has
// gone, as nobody is left to answer.
void readOutput(const RunningShell& shell, pid_t client, std::unique_lock<std::mutex>* lock,
                char* buffer, size_t capacity, CommandRun* run) {
    const int flags = fcntl(shell.output, F_GETFL);
    const bool nonBlocking = flags >= 0 && fcntl(shell.output, F_SETFL, flags | O_NONBLOCK) == 0;
    const WatchedProcess shellProcess(shell.pid, true);
    const WatchedProcess clientProcess(client, false);
    while (run->used < capacity) {
        size_t count = 0;
        const ReadResult result =
                nonBlocking ? readSome(shell.output, buffer + run->used, capacity - run->used, &count)
                            : ReadResult::kNotReady;
        if (result == ReadResult::kEnd) break;
        if (result == ReadResult::kData) {
            run->used += count;
            continue;
        }
        struct pollfd waits[3] = {{shell.output, POLLIN, 0}};
        nfds_t waitCount = 1;
        struct pollfd* clientEntry = nullptr;
        struct pollfd* shellEntry = nullptr;
        if (clientProcess.watch >= 0) {
            clientEntry = &waits[waitCount++];
            *clientEntry = {clientProcess.watch, POLLIN, 0};
        }
        if (!run->shellWaited && shellProcess.watch >= 0) {
            shellEntry = &waits[waitCount++];
            *shellEntry = {shellProcess.watch, POLLIN, 0};
        }
        // Without a watch for a process, its end is looked for between short waits.
        const bool looks = (client > 0 && clientProcess.watch < 0) ||
                           (!run->shellWaited && shellProcess.watch < 0);
        if (poll(waits, waitCount, looks ? kProcessEndPollMs : -1) < 0 && errno != EINTR) {
            ALOGE("execute command ferror\n");
            break;
        }
        if (clientProcess.ended(clientEntry)) break;
        if (!run->shellWaited && shellProcess.ended(shellEntry)) {
            run->status = waitForShell(shell.pid);
            run->shellWaited = true;
            lock->unlock();
        }
        if (!nonBlocking && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // A pipe that cannot be read without blocking is read after it has been polled.
            const ssize_t n = read(shell.output, buffer + run->used, capacity - run->used);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
            if (n > 0) run->used += static_cast<size_t>(n);
        }
    }
    if (run->used == capacity) {
        buffer[capacity - 1] = '\0';
    } else {
        buffer[run->used] = '\0';
    }
}

// A character of UTF-8 text at the start of `bytes`, as the Unicode standard's table of
// well-formed sequences has it (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Sequence {
    enum Kind { kWhole, kIllFormed, kRunsPastEnd } kind;
    size_t length;  // of the whole character, or of the longest part that could begin one
};

Utf8Sequence utf8SequenceAt(std::string_view bytes) {
    const unsigned char lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {Utf8Sequence::kWhole, 1};
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {Utf8Sequence::kIllFormed, 1};
    }
    for (size_t at = 1; at < length; ++at) {
        if (at == bytes.size()) return {Utf8Sequence::kRunsPastEnd, at};
        const unsigned char next = static_cast<unsigned char>(bytes[at]);
        if (next < low || next > high) return {Utf8Sequence::kIllFormed, at};
        low = 0x80;
        high = 0xbf;
    }
    return {Utf8Sequence::kWhole, length};
}

// The output as well-formed UTF-8, which every conversion to 16-bit text takes as it is (some
// drop the whole text for a character cut at its end). A character that the cut after 1023
// bytes splits is left out; every other byte that is no part of a whole character becomes
// U+FFFD, one for each longest part that could begin one. Well-formed output is unchanged.
std::string wellFormedOutput(std::string_view output, bool cut) {
    std::string text;
    text.reserve(output.size());
    for (size_t at = 0; at < output.size();) {
        const Utf8Sequence sequence = utf8SequenceAt(output.substr(at));
        if (sequence.kind == Utf8Sequence::kWhole) {
            text.append(output.substr(at, sequence.length));
        } else if (sequence.kind == Utf8Sequence::kRunsPastEnd && cut) {
            break;
        } else {
            text.append("\xef\xbf\xbd");
        }
        at += sequence.length;
    }
    return text;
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
    const pid_t client = IPCThreadState::self()->getCallingPid();
    // Held until the shell has ended (not its descendants), so commands run one after another.
    std::unique_lock<std::mutex> hold(commandLock);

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
    CommandRun run;
    readOutput(shell, client, &hold, buffer, sizeof buffer, &run);
    // Closing the read end first means a command still writing meets a closed pipe.
    close(shell.output);
    if (!run.shellWaited) run.status = waitForShell(shell.pid);
    const std::string_view text(buffer);
    const bool cut = run.used == sizeof buffer && text.size() == sizeof buffer - 1;
    out->push_back(String16(wellFormedOutput(text, cut).c_str()));
    *result = run.status;
    return Status::ok();
}

}  // namespace shell
}  // namespace kq
}  // namespace com
