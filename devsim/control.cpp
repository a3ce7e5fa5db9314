/*
 * Carries out the control commands that change or report the simulated devices, and transports
 * them over a Unix stream socket. A command table maps names to handlers; runControlCommand()
 * finds the entry, runs its handler under the device lock, and then does the journalling, waking
 * and cache dropping that the entry and the handler ask for. ControlServer accepts on one thread
 * and answers each admitted connection on a detached thread: one request line in, a line "ok" or
 * "error" plus the answer text out, then close. The client functions at the end speak the same
 * protocol from the other side. The open connections are shared under the server's own lock, and
 * stop() waits until that set is empty.
 */
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errno_names.h"
#include "report.h"
#include "words.h"

namespace devsim {

namespace {

// Checked between reads of up to 512 bytes, so a request can reach 4095 + 512 = 4607 bytes before
// reading ends; a line that finishes inside that last piece is still accepted.
constexpr size_t kMaxRequest = 4096;
// A request line must have come whole within this long, else the connection is closed.
constexpr int kRequestTimeoutSeconds = 2;
// A whole answer must have been taken by the client within this long, else the connection ends.
constexpr int kSendDeadlineMs = 2000;
// Connections served at once; one more is answered "busy" and closed.
constexpr size_t kMaxConnections = 32;

// What a command changed, for the kernel's cache of entries.
enum class Effect { none, presence };

// What a handler gets for one run. It holds references and pointers into the caller's variables,
// so a handler must not keep it after returning.
struct CommandContext {
    ControlTarget& target;
    const std::vector<std::string>& words;
    std::string* answer;
    Effect* effect;
};

// Returns false so that a handler can set its message and leave in one statement.
bool fail(CommandContext& context, const std::string& message) {
    *context.answer = message;
    return false;
}

// Exact match against two words. On false the value is left untouched, so the caller must reject
// the command rather than use it.
bool parseSwitch(const std::string& word, const char* yes, const char* no, bool* value) {
    if (word == yes) {
        *value = true;
        return true;
    }
    if (word == no) {
        *value = false;
        return true;
    }
    return false;
}

// "chip 1-0020 off" clears the registers and marks the chip unpowered. "on" touches no register,
// so repeating it on a powered chip keeps what was written there.
bool runChip(CommandContext& context) {
    const int chip = chipByName(context.words[1]);
    if (chip < 0) return fail(context, "no chip " + context.words[1] + " (chips: 1-0020, 1-002f, 3-0023)");
    bool on = false;
    if (!parseSwitch(context.words[2], "on", "off", &on)) return fail(context, "say on or off");
    DeviceState& state = context.target.device.state;
    // Power is cut: the registers are lost, and the chip comes back with all of them zero.
    if (!on) chipClear(state.chips[chip]);
    state.chipPowered[chip] = on;
    return true;
}

bool runBus(CommandContext& context) {
    for (size_t b = 0; b < kBusNodeCount; ++b) {
        // Compared as text, so "3" names bus 3 but "03" does not.
        if (context.words[1] != std::to_string(kBusNodes[b].bus)) continue;
        bool present = false;
        if (!parseSwitch(context.words[2], "present", "absent", &present)) {
            return fail(context, "say absent or present");
        }
        context.target.device.busPresent[kBusNodes[b].bus] = present;
        *context.effect = Effect::presence;
        return true;
    }
    return fail(context, "no bus " + context.words[1] + " (buses: 1, 3)");
}

bool runRgbled(CommandContext& context) {
    bool present = false;
    if (!parseSwitch(context.words[1], "present", "absent", &present)) return fail(context, "say absent or present");
    context.target.device.rgbledPresent = present;
    *context.effect = Effect::presence;
    return true;
}

// A path counts as simulated when either of the two file trees holds it. Checking this first turns
// a mistyped path into an error instead of a failure entry that no file would use.
bool knownFile(CommandContext& context, const std::string& path) {
    return context.target.sysfs.containsFile(path) || context.target.dev.containsFile(path);
}

bool runFail(CommandContext& context) {
    const std::string& path = context.words[1];
    if (!knownFile(context, path)) return fail(context, "no simulated file " + path);
    // 0 stands for an unknown name here, which works because no errno value is 0. A later "fail"
    // on the same path replaces the earlier error.
    const int error = errnoByName(context.words[2]);
    if (error == 0) return fail(context, "unknown errno name " + context.words[2]);
    context.target.device.state.failures[path] = error;
    return true;
}

bool runUnfail(CommandContext& context) {
    const std::string& path = context.words[1];
    if (!knownFile(context, path)) return fail(context, "no simulated file " + path);
    // Erasing a path that has no failure set does nothing, and the command still succeeds.
    context.target.device.state.failures.erase(path);
    return true;
}

// Declared ahead because runClock() needs it before its definition.
std::string joined(const std::vector<std::string>& words);

bool runJournal(CommandContext& context) {
    if (context.words[1] != "clear") return fail(context, "say journal clear");
    // The command's own journal line is appended after this handler returns, under the same lock,
    // so the emptied journal starts with "journal clear".
    context.target.device.journal.clear();
    return true;
}

bool runShow(CommandContext& context) {
    *context.answer = showText(context.target.device);
    return true;
}

bool runState(CommandContext& context) {
    *context.answer = stateJson(context.target.device);
    return true;
}

bool runPixels(CommandContext& context) {
    *context.answer = pixelsText(context.target.device);
    return true;
}

// clock pause | resume | show | step DURATION: the device clock (see device_clock.h). A change is
// journalled, and wakes the player and the views, which draw the frame of the new time.
bool runClock(CommandContext& context) {
    const std::vector<std::string>& words = context.words;
    Device& device = context.target.device;
    const std::string what = words.size() > 1 ? words[1] : "";
    // "clock step" without a duration leaves this false and ends in the usage message below, as
    // does "clock show" with an extra word.
    const bool step = what == "step" && words.size() == 3;
    Millis amount = 0;
    if (step && !parseDuration(words[2], &amount)) {
        return fail(context, "say clock step <duration>, such as 20ms or 1.5s (not " + words[2] + ")");
    }
    if (what == "show" && words.size() == 2) {
        *context.answer = "time " + std::to_string(device.clock.now()) + " ms\n" +
                          (device.clock.paused() ? "paused\n" : "running\n") + "started " +
                          wallTimeText(device.clock.startedWallMillis());
        return true;
    }
    if (step) {
        device.clock.step(amount);
    } else if (what == "pause" && words.size() == 2) {
        device.clock.pause();
    } else if (what == "resume" && words.size() == 2) {
        device.clock.resume();
    } else {
        return fail(context, "usage: clock pause|resume|show|step <duration>");
    }
    // The table marks clock as not journalled because "clock show" is a query; the three forms
    // that change the clock therefore journal and wake here themselves. Setting the table's flag
    // as well would record them twice.
    device.journal.append(JsonFields().text("kind", "ctl").text("cmd", joined(words)));
    device.changes.bump();
    device.schedule.bump();
    *context.answer = "time " + std::to_string(device.clock.now()) + " ms";
    return true;
}

struct Command {
    const char* name;
    size_t wordCount;  // with the name; 0: the command checks its words itself
    const char* usage;
    bool journalled;  // queries are not journalled: the view asks several times a second
    bool fromPage;    // a fault control, which the web page's buttons may send
    bool (*run)(CommandContext& context);
};

// The word count is checked before a handler runs, which is why the handlers index their words
// without looking at the size. A new entry with count 0 must check them itself, as runClock()
// does.
const Command kCommands[] = {
    {"chip", 3, "chip <bus>-<addr4> off|on", true, true, runChip},
    {"bus", 3, "bus <n> absent|present", true, true, runBus},
    {"fail", 3, "fail <device path> <ERRNO>", true, true, runFail},
    {"unfail", 2, "unfail <device path>", true, true, runUnfail},
    {"rgbled", 2, "rgbled absent|present", true, true, runRgbled},
    {"journal", 2, "journal clear", true, false, runJournal},
    {"show", 1, "show", false, false, runShow},
    {"state", 1, "state", false, false, runState},
    {"pixels", 1, "pixels", false, false, runPixels},
    {"clock", 0, "clock pause|resume|show|step <duration>", false, false, runClock},
};

std::string usageText() {
    std::string text = "commands:";
    for (const Command& command : kCommands) text += std::string("\n  ") + command.usage;
    return text;
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Blocking send for the client side, with no deadline. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends the whole text within the deadline; false when the client does not take it in time (or
// has gone, or the connection was shut down by the stop).
bool sendWithin(int fd, const std::string& text, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    size_t sent = 0;
    while (sent < text.size()) {
        // Never blocks in send() itself: a full socket buffer gives EAGAIN and the wait moves to
        // poll(), which is bounded by the time left. With a deadline of 0 the text is tried once
        // and given up as soon as the buffer is full.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd entry = {fd, POLLOUT, 0};
        // A timeout or a signal falls through to another send(); if that still finds no room, the
        // check of the remaining time ends the loop.
        if (poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
}

// Accepts root and the user this process runs as. The kernel supplies the credentials, so the
// client cannot choose them, and a failed lookup counts as not allowed.
bool allowedPeer(int connection) {
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

bool fillAddress(const std::string& path, struct sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >=: with Linux's 108-byte sun_path the longest
    // usable path has 107 characters.
    if (path.size() >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Reads the same table flag as pageCommandNames(), so the check and the list shown to a user
// cannot drift apart.
bool isPageCommand(const std::string& name) {
    return std::any_of(std::begin(kCommands), std::end(kCommands),
                       [&](const Command& command) { return command.fromPage && name == command.name; });
}

std::string pageCommandNames() {
    std::string names;
    for (const Command& command : kCommands) {
        if (command.fromPage) names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    return names;
}

bool runControlCommand(ControlTarget& target, const std::vector<std::string>& words, std::string* answer) {
    // Handlers that succeed without output leave the answer alone, so text from an earlier call
    // must go first.
    answer->clear();
    if (words.empty()) {
        *answer = usageText();
        return false;
    }
    for (const Command& command : kCommands) {
        if (words[0] != command.name) continue;
        if (command.wordCount != 0 && words.size() != command.wordCount) {
            *answer = std::string("usage: ") + command.usage;
            return false;
        }
        Effect effect = Effect::none;
        CommandContext context{target, words, answer, &effect};
        bool done;
        {
            // Covers both the handler and its journal line. The block ends before the wake-ups and
            // the cache dropping, which run without the lock.
            std::lock_guard<std::mutex> guard(target.device.lock);
            done = command.run(context);
            // Under the device lock, so that the line stands before every event the change affects.
            if (done && command.journalled) target.device.journal.append(JsonFields().text("kind", "ctl").text("cmd", joined(words)));
        }
        if (done && command.journalled) {
            target.device.changes.bump();
            target.device.schedule.bump();
        }
        // After the lock: dropping a cached entry can wait for a request that needs the lock.
        if (effect == Effect::presence) {
            target.sysfs.forgetRemovableEntries();
            target.dev.forgetRemovableEntries();
        }
        return done;
    }
    *answer = "unknown command " + words[0] + "\n" + usageText();
    return false;
}

bool ControlServer::start(const std::string& socketPath) {
    struct sockaddr_un address;
    // The setup order matters: the thread starts last, when the socket is already listening, and
    // the path is stored for stop() to unlink.
    if (!fillAddress(socketPath, &address)) return false;
    mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListener < 0) return false;
    // Owner only from the start; connections are checked by peer credentials as well.
    const mode_t oldMask = umask(0077);
    const int bound = bind(mListener, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    umask(oldMask);
    if (bound != 0 || listen(mListener, 16) != 0) {
        // close() may overwrite errno, and the caller is meant to see why bind() or listen()
        // failed.
        const int error = errno;
        close(mListener);
        mListener = -1;
        errno = error;
        return false;
    }
    mPath = socketPath;
    mThread = std::thread([this] { serve(); });
    return true;
}

void ControlServer::stop() {
    // A second stop, or one after a failed bind, finds -1 and returns.
    if (mListener < 0) return;
    // Wakes the accept() of the serving thread.
    shutdown(mListener, SHUT_RDWR);
    // Joined before the connections are shut down, so that no new one can be admitted while the
    // wait below runs.
    if (mThread.joinable()) mThread.join();
    {
        // Every open connection ends now: its thread's wait for the request or for the client to
        // read returns at once.
        std::unique_lock<std::mutex> guard(mLock);
        mStopping = true;
        for (const int connection : mConnections) shutdown(connection, SHUT_RDWR);
        // The wait gives up the lock, which the connection threads need in release() to take
        // themselves out of the set.
        mAllClosed.wait(guard, [this] { return mConnections.empty(); });
    }
    close(mListener);
    mListener = -1;
    unlink(mPath.c_str());
}

void ControlServer::serve() {
    for (;;) {
        const int connection = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the ones in use are freed within their deadlines.
                poll(nullptr, 0, 50);
                continue;
            }
            // Other errors end the thread; this is the way out when stop() shuts the listener
            // down, since accept4() then fails with EINVAL.
            return;
        }
        if (!admit(connection)) {
            // Deadline 0, because this is the accepting thread and a client that does not read
            // must not hold up the others.
            sendWithin(connection, "error\ndevsim is busy: too many control connections\n", 0);
            close(connection);
            continue;
        }
        // Detached, so nobody joins it. The server object stays valid for it because stop() waits
        // until release() has emptied the set. The descriptor is captured by value, as the loop
        // variable is gone by then.
        std::thread([this, connection] {
            answer(connection);
            release(connection);
        }).detach();
    }
}

bool ControlServer::admit(int connection) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping || mConnections.size() >= kMaxConnections) return false;
    mConnections.insert(connection);
    return true;
}

void ControlServer::release(int connection) {
    std::lock_guard<std::mutex> guard(mLock);
    // Closed and erased under one lock. Otherwise the kernel could hand the same number to a new
    // connection in between, and stop() would shut down, or the erase would remove, the wrong one.
    close(connection);
    mConnections.erase(connection);
    // Notified with the lock still held, so stop() cannot finish, and the server cannot be
    // destroyed, while this thread is still using the condition variable.
    if (mConnections.empty()) mAllClosed.notify_all();
}

void ControlServer::answer(int connection) {
    if (!allowedPeer(connection)) {
        sendWithin(connection, "error\nnot allowed\n", kSendDeadlineMs);
        return;
    }
    // The whole request within the time, however it is cut into pieces.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestTimeoutSeconds);
    std::string request;
    char buffer[512];
    // Ends at the first line break, at the size limit, at the deadline, or when the client closes.
    // The search for the line break afterwards decides whether a request came, whichever of these
    // ended the loop.
    while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd entry = {connection, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Nonblocking although poll() reported the socket ready, because a readiness report can be
        // spurious and a blocking recv() could then outlast the deadline.
        const ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = request.find('\n');
    if (end == std::string::npos) {
        sendWithin(connection, "error\nrequest is not one line\n", kSendDeadlineMs);
        return;
    }
    std::string text;
    // Text after the first line break is ignored: a connection carries one command.
    const bool done = runControlCommand(mTarget, splitWords(request.substr(0, end)), &text);
    if (!text.empty() && text.back() != '\n') text += '\n';
    sendWithin(connection, (done ? "ok\n" : "error\n") + text, kSendDeadlineMs);
}

// Separates two kinds of false: when reached is false, no complete status line came back and the
// answer holds a local explanation; when it is true, devsim itself refused and the answer is its
// text.
bool askDevsim(const std::string& socketPath, const std::string& line, std::string* answer, bool* reached) {
    *reached = false;
    struct sockaddr_un address;
    if (!fillAddress(socketPath, &address)) {
        *answer = "socket path too long: " + socketPath;
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *answer = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        *answer = "devsim is not running (" + socketPath + ": " + strerror(errno) + ")";
        close(fd);
        return false;
    }
    std::string reply;
    if (sendAll(fd, line + "\n")) {
        char buffer[4096];
        // The reply carries no length; the server's close marks its end, so this reads until
        // recv() returns 0 or an error.
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t end = reply.find('\n');
    if (end == std::string::npos) {
        *answer = "devsim closed the connection without an answer";
        return false;
    }
    *reached = true;
    *answer = reply.substr(end + 1);
    // The whole first line must be "ok". For "ok\ntime 40 ms\n", end is 2, the comparison covers
    // "ok", and the answer is "time 40 ms\n".
    return reply.compare(0, end, "ok") == 0;
}

int runControlClient(const std::string& root, const std::vector<std::string>& words) {
    // A line break ends the request, so a word holding one would make the server run a shortened
    // command and drop the rest.
    for (const std::string& word : words) {
        if (word.find('\n') != std::string::npos) {
            fprintf(stderr, "devsim ctl: a command word holds a line break\n");
            return 1;
        }
    }
    std::string answer;
    bool reached = false;
    const bool done = askDevsim(controlSocketPath(root), joined(words), &answer, &reached);
    // Failures go to stderr with exit code 1, whether devsim refused or was not reached; stdout
    // carries answers of successful commands alone, so scripts can read it directly.
    if (!done) {
        if (!answer.empty() && answer.back() != '\n') answer += '\n';
        fprintf(stderr, "devsim ctl: %s", answer.c_str());
        return 1;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

std::string controlSocketPath(const std::string& root) { return root + "/run/devsim/ctl.sock"; }

bool isControlCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return true;
    }
    return false;
}

}  // namespace devsim
