#include "RateLimitedLog.h"

#include <cstdarg>

#include <android/log.h>

namespace android {

// The kind's slot (a new one when it has none) with its second started afresh if it is over.
// The counts that are due (of seconds that are over, and of an evicted kind) are taken into
// `due`.
RateLimitedLog::Kind* RateLimitedLog::find(const char* kind, Summary* due, size_t* dueCount) {
    const auto now = std::chrono::steady_clock::now();
    Kind* found = nullptr;
    Kind* free = nullptr;
    Kind* oldest = &mKinds[0];
    for (Kind& slot : mKinds) {
        if (slot.kind == nullptr) {
            if (free == nullptr) free = &slot;
            continue;
        }
        if (now - slot.windowStart >= std::chrono::seconds(1)) {
            if (slot.suppressed > 0) due[(*dueCount)++] = {slot.kind, slot.suppressed};
            slot.windowStart = now;
            slot.written = 0;
            slot.suppressed = 0;
        }
        if (slot.kind == kind) found = &slot;
        if (slot.windowStart < oldest->windowStart) oldest = &slot;
    }
    if (found != nullptr) return found;
    Kind* slot = free;
    if (slot == nullptr) {
        slot = oldest;
        if (slot->suppressed > 0) due[(*dueCount)++] = {slot->kind, slot->suppressed};
    }
    *slot = Kind();
    slot->kind = kind;
    slot->windowStart = now;
    return slot;
}

void RateLimitedLog::print(const char* kind, int priority, const char* tag, const char* format, ...) {
    Summary due[kKinds + 1];
    size_t dueCount = 0;
    bool write = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        Kind* slot = find(kind, due, &dueCount);
        write = slot->written < mLinesPerSecond;
        if (write) {
            ++slot->written;
        } else {
            ++slot->suppressed;
        }
    }
    for (size_t i = 0; i < dueCount; ++i) {
        __android_log_print(priority, tag, "%zu similar lines suppressed (%s)", due[i].suppressed, due[i].kind);
    }
    if (!write) return;
    va_list arguments;
    va_start(arguments, format);
    __android_log_vprint(priority, tag, format, arguments);
    va_end(arguments);
}

void RateLimitedLog::resetInChild() {
    for (Kind& slot : mKinds) slot = Kind();
    mLock.unlock();
}

}  // namespace android
