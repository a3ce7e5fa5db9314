// Turns two environment variables into the message time limit and the connection caps, with
// built-in defaults when a variable is unset or refused. A refused value is logged as a warning
// and replaced whole, not in part. The time limit is parsed once and kept, while the caps are
// parsed on each call.
#define LOG_TAG "binder"

#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <log/log.h>

namespace android {
namespace transport {

namespace {

constexpr char kMessageTimeLimitVariable[] = "KQ_BINDER_MESSAGE_TIME_LIMIT_MS";
constexpr std::chrono::milliseconds kDefaultMessageTimeLimit(2000);
// Longer than a day counts as a day, which keeps every deadline far from overflowing.
constexpr long long kLongestMessageTimeLimitMs = 24LL * 3600 * 1000;

constexpr char kConnectionLimitsVariable[] = "KQ_BINDER_CONNECTION_LIMITS";
constexpr ConnectionAdmission::Limits kDefaultConnectionLimits = {4096, 256, 64};

}  // namespace

std::chrono::milliseconds messageTimeLimit() {
    static const std::chrono::milliseconds limit = [] {
        const char* text = getenv(kMessageTimeLimitVariable);
        if (text == nullptr) return kDefaultMessageTimeLimit;
        char* end = nullptr;
        // strtoll tells overflow apart only through errno and does not clear it on success, so an
        // older error must go first.
        errno = 0;
        const long long value = strtoll(text, &end, 10);
        // "500ms" stops at the m and is refused, as are an empty text, zero and negative numbers.
        if (errno != 0 || end == text || *end != '\0' || value <= 0) {
            ALOGW("%s=\"%s\" is not a number of milliseconds; %lld applies", kMessageTimeLimitVariable, text,
                  static_cast<long long>(kDefaultMessageTimeLimit.count()));
            return kDefaultMessageTimeLimit;
        }
        return std::chrono::milliseconds(std::min(value, kLongestMessageTimeLimitMs));
    }();
    return limit;
}

ConnectionAdmission::Limits connectionLimits() {
    const char* text = getenv(kConnectionLimitsVariable);
    if (text == nullptr) return kDefaultConnectionLimits;
    unsigned long total = 0, perUid = 0, reserve = 0;
    char end = 0;
    // The last %c catches leftovers: "100,10,5x" converts 4 items and "100,10" only 2, so both are
    // refused. A reserve of 0 passes.
    if (sscanf(text, "%lu,%lu,%lu%c", &total, &perUid, &reserve, &end) != 3 || total == 0 || perUid == 0) {
        ALOGW("%s=\"%s\" is not \"total,perUid,reserve\"; the defaults apply", kConnectionLimitsVariable, text);
        return kDefaultConnectionLimits;
    }
    return {total, perUid, reserve};
}

}  // namespace transport
}  // namespace android
