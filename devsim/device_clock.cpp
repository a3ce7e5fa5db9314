/*
 * Keeps device time as the distance between a source clock and a movable origin, and turns
 * durations and wall times from and to text. While the clock runs, only the origin is stored and
 * now() subtracts it from the source; while it is paused, the frozen time in mPausedAt counts
 * instead. One mutex guards this state, so a reader on another thread never sees half of a pause
 * or a step.
 */
#include "device_clock.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace devsim {

namespace {

int64_t wallMillis() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr Millis kLongestDuration = 24 * 60 * 60 * 1000;

}  // namespace

DeviceClock::DeviceClock(Millis (*source)()) : mSource(source), mStartedWall(wallMillis()), mOrigin(source()) {}

Millis DeviceClock::now() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mPaused ? mPausedAt : mSource() - mOrigin;
}

bool DeviceClock::paused() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mPaused;
}

void DeviceClock::pause() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mPaused) return;
    mPausedAt = mSource() - mOrigin;
    mPaused = true;
}

void DeviceClock::resume() {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mPaused) return;
    // Moves the origin forward by the length of the pause, so that device time goes on where it
    // stood. Paused at 4000 and resumed at source time 9000, the origin becomes 5000 and now()
    // starts again from 4000.
    mOrigin = mSource() - mPausedAt;
    mPaused = false;
}

void DeviceClock::step(Millis amount) {
    if (amount <= 0) return;
    std::lock_guard<std::mutex> guard(mLock);
    if (mPaused) {
        mPausedAt += amount;
    } else {
        // An earlier origin makes now() larger by the same amount.
        mOrigin -= amount;
    }
}

Millis DeviceClock::sourceTimeOf(Millis deviceTime) const {
    std::lock_guard<std::mutex> guard(mLock);
    if (mPaused || deviceTime == kNever) return kNever;
    return mOrigin + deviceTime;
}

bool parseDuration(const std::string& text, Millis* milliseconds) {
    size_t digits = 0;
    bool point = false;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !point))) {
        point = point || text[digits] == '.';
        ++digits;
    }
    // The limit of 12 characters counts the point too. A second point ends the scan and lands in
    // the unit, so "1.2.3s" fails below.
    if (digits == 0 || digits > 12 || text[0] == '.' || text[digits - 1] == '.') return false;
    const std::string unit = text.substr(digits);
    double scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "min") scale = 60000;
    else if (unit.empty() && !point) scale = 1;
    else return false;
    // "1.5s" gives 1.5 * 1000 = 1500.
    const double value = std::strtod(text.substr(0, digits).c_str(), nullptr) * scale;
    if (!(value >= 0) || value > kLongestDuration) return false;
    *milliseconds = static_cast<Millis>(std::llround(value));
    return true;
}

std::string wallTimeText(int64_t millisSinceEpoch) {
    const time_t seconds = static_cast<time_t>(millisSinceEpoch / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millisSinceEpoch % 1000));
    return text;
}

}  // namespace devsim
