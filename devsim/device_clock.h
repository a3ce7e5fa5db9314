// The device's own clock: the milliseconds since the device started, which the effect player,
// the views and the journal's times read. It runs with the monotonic clock until it is paused;
// then it stands still and moves only when it is stepped, so that a test can look at one frame
// after another. It is a clock of the simulated hardware only: the programs on the device keep
// their own timers (sleep, poll) on real time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "effect_player.h"

namespace devsim {

class DeviceClock {
public:
    // Starts at 0, running, at the present time of `source` (the monotonic clock in ms).
    explicit DeviceClock(Millis (*source)() = steadyMillis);
    DeviceClock(const DeviceClock&) = delete;
    DeviceClock& operator=(const DeviceClock&) = delete;

    // Device milliseconds since the start.
    Millis now() const;
    bool paused() const;
    void pause();
    void resume();
    // Moves the clock on by `amount` (>= 0), paused or running.
    void step(Millis amount);
    // The time of the source at which the device time reaches `deviceTime`; kNever while the
    // clock is paused or for kNever.
    Millis sourceTimeOf(Millis deviceTime) const;
    // When the device started, in wall time: milliseconds since the Unix epoch.
    int64_t startedWallMillis() const { return mStartedWall; }

private:
    Millis (*mSource)();
    int64_t mStartedWall;
    mutable std::mutex mLock;
    Millis mOrigin;  // source time at device time 0, while running
    bool mPaused = false;
    Millis mPausedAt = 0;
};

// A duration as scenarios and `clock step` write it: a decimal number and a unit "ms", "s" or
// "min" ("20ms", "1.5s"); a bare whole number is milliseconds. False for anything else, a
// negative number or one above a day.
bool parseDuration(const std::string& text, Millis* milliseconds);

// Wall time in ms since the epoch as UTC text with milliseconds: "2027-01-03T01:40:04.123Z".
std::string wallTimeText(int64_t millisSinceEpoch);

}  // namespace devsim
