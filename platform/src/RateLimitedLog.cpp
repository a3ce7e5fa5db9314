/*
 * Caps how many log lines each fault reason may write per second and counts the rest. A call to
 * print settles the windows under the lock and writes to the Android log only after releasing it,
 * so slow logging does not hold up other callers at the lock. Around a fork, resetInChild finishes
 * in the child what lockForFork began.
 */
#include "RateLimitedLog.h"

#include <cstdarg>

#include <android/log.h>

namespace android {

const char* nameOf(ClientFault fault) {
    switch (fault) {
        case ClientFault::MALFORMED_MESSAGE: return "malformed_message";
        case ClientFault::REFUSED_CREDENTIALS: return "refused_credentials";
        case ClientFault::REPLY_NOT_TAKEN: return "reply_not_taken";
        case ClientFault::TOO_MANY_SLOW: return "too_many_slow";
        case ClientFault::EPOLL_FAILED: return "epoll_failed";
        case ClientFault::COUNT: break;
    }
    return "?";
}

void RateLimitedLog::print(ClientFault reason, int priority, const char* tag, const char* format, ...) {
    struct Due {
        ClientFault reason;
        size_t suppressed;
    } due[kClientFaults];
    size_t dueCount = 0;
    bool write = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto now = std::chrono::steady_clock::now();
        // Every window that is over gives its count now, whichever reason this line has.
        for (size_t i = 0; i < kClientFaults; ++i) {
            Window& window = mWindows[i];
            // A window runs from its reason's first line, not from a clock second. With a limit of
            // 3, five lines in one window write 3 and count 2, and the first call after it ends
            // reports the 2.
            if (!window.started || now - window.start < std::chrono::seconds(1)) continue;
            if (window.suppressed > 0) due[dueCount++] = {static_cast<ClientFault>(i), window.suppressed};
            // Clearing it also lets this call's own reason open a new window below.
            window = Window();
        }
        Window& window = mWindows[static_cast<size_t>(reason)];
        if (!window.started) {
            window.started = true;
            window.start = now;
        }
        write = window.written < mLinesPerSecond;
        if (write) {
            ++window.written;
        } else {
            ++window.suppressed;
        }
    }
    for (size_t i = 0; i < dueCount; ++i) {
        __android_log_print(priority, tag, "%zu similar lines suppressed (%s)", due[i].suppressed,
                            nameOf(due[i].reason));
    }
    if (!write) return;
    va_list arguments;
    va_start(arguments, format);
    __android_log_vprint(priority, tag, format, arguments);
    va_end(arguments);
}

// The forking thread must have taken the lock before fork, as the child unlocks its copy here.
void RateLimitedLog::resetInChild() {
    for (Window& window : mWindows) window = Window();
    mLock.unlock();
}

}  // namespace android
