// Log lines that anyone who can connect may cause at will (a dropped connection, a refused
// message): of each reason, a few per second are written and the rest only counted. A reason's
// count comes out as one "N similar lines suppressed (reason)" line once its second is over,
// before the next line this log writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace android {

// Why a server gives up on a client's connection or message: the key of the rate limit of its
// lines and of the server's counters.
enum class ClientFault : uint8_t {
    MALFORMED_MESSAGE,    // a record broke the framing rules
    REFUSED_CREDENTIALS,  // no credentials, or another uid's than the connection's
    REPLY_NOT_TAKEN,      // the client did not take its reply within the message time limit
    TOO_MANY_SLOW,        // too many clients were slow at once to wait for this one too
    EPOLL_FAILED,         // the connection could not be watched
    COUNT,
};
constexpr size_t kClientFaults = static_cast<size_t>(ClientFault::COUNT);
// The reason's name, as counters and the suppressed-lines summary show it.
const char* nameOf(ClientFault fault);

class RateLimitedLog {
public:
    explicit RateLimitedLog(int linesPerSecond) : mLinesPerSecond(linesPerSecond) {}

    // Writes the line (priority and tag as __android_log_print) unless this second's lines of
    // its reason are used up.
    void print(ClientFault reason, int priority, const char* tag, const char* format, ...)
            __attribute__((format(printf, 5, 6)));

    // Held across fork(), so that the child's copy is never locked by a thread it lacks.
    void lockForFork() { mLock.lock(); }
    void unlockInParent() { mLock.unlock(); }
    // Unlocks and forgets the counts: the parent's lines are not the child's.
    void resetInChild();

private:
    struct Window {
        bool started = false;
        std::chrono::steady_clock::time_point start{};
        int written = 0;
        size_t suppressed = 0;
    };

    const int mLinesPerSecond;
    std::mutex mLock;  // guards mWindows
    Window mWindows[kClientFaults];
};

}  // namespace android
