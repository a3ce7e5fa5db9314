// Log lines that anyone who can connect may cause at will (a dropped connection, a refused
// one-way call): of each kind, a few per second are written and the rest only counted. A
// kind's count comes out as one "N similar lines suppressed (kind)" line once its second is
// over, before the next line this log writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace android {

class RateLimitedLog {
public:
    explicit RateLimitedLog(int linesPerSecond) : mLinesPerSecond(linesPerSecond) {}

    // Writes the line (priority and tag as __android_log_print) unless this second's lines of
    // its kind are used up. `kind` names what lines of the kind have in common (the reason they
    // give); lines with another kind pointer are another kind.
    void print(const char* kind, int priority, const char* tag, const char* format, ...)
            __attribute__((format(printf, 5, 6)));

    // Held across fork(), so that the child's copy is never locked by a thread it lacks.
    void lockForFork() { mLock.lock(); }
    void unlockInParent() { mLock.unlock(); }
    // Unlocks and forgets the counts: the parent's lines are not the child's.
    void resetInChild();

private:
    struct Kind {
        const char* kind = nullptr;
        std::chrono::steady_clock::time_point windowStart{};
        int written = 0;
        size_t suppressed = 0;
    };
    struct Summary {
        const char* kind;
        size_t suppressed;
    };
    // Kinds followed at once; when more come, the one followed longest gives up its place (and
    // its count is written then).
    static constexpr size_t kKinds = 16;

    Kind* find(const char* kind, Summary* due, size_t* dueCount);

    const int mLinesPerSecond;
    std::mutex mLock;  // guards mKinds
    Kind mKinds[kKinds];
};

}  // namespace android
