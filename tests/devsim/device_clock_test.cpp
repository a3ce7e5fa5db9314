// The device clock on a source the test sets: it runs with the source, stands still while
// paused, moves by steps, never goes back, and tells the player when a device time comes.
#include <gtest/gtest.h>

#include "device_clock.h"

namespace devsim {
namespace {

Millis source = 0;
Millis fakeSource() { return source; }

TEST(DeviceClockUnitTest, RunsPausesStepsAndResumesWithoutGoingBack) {
    source = 5000;
    DeviceClock clock(fakeSource);
    EXPECT_EQ(clock.now(), 0);
    source += 30;
    EXPECT_EQ(clock.now(), 30);
    // Running: device time 100 comes when the source reaches 5100; a step brings it closer.
    EXPECT_EQ(clock.sourceTimeOf(100), 5100);
    clock.step(20);
    EXPECT_EQ(clock.now(), 50);
    EXPECT_EQ(clock.sourceTimeOf(100), 5080);

    clock.pause();
    source += 1000;
    EXPECT_EQ(clock.now(), 50);
    EXPECT_TRUE(clock.paused());
    EXPECT_EQ(clock.sourceTimeOf(100), kNever);
    clock.step(20);
    clock.step(0);
    clock.step(-5);
    EXPECT_EQ(clock.now(), 70);

    clock.resume();
    EXPECT_EQ(clock.now(), 70);
    source += 5;
    EXPECT_EQ(clock.now(), 75);
    EXPECT_EQ(clock.sourceTimeOf(kNever), kNever);
}

TEST(DeviceClockUnitTest, DurationsAsScenariosWriteThem) {
    const struct {
        const char* text;
        Millis value;  // -1: refused
    } cases[] = {
        {"20ms", 20}, {"20", 20}, {"1.5s", 1500}, {"0.02s", 20}, {"2min", 120000}, {"0ms", 0},
        {"1440min", 86400000}, {"1441min", -1}, {"", -1}, {"ms", -1}, {"-1ms", -1}, {"1.5", -1},
        {".5s", -1}, {"5.s", -1}, {"1..5s", -1}, {"5 ms", -1}, {"5m", -1}, {"5h", -1}, {"0x10ms", -1},
    };
    for (const auto& c : cases) {
        Millis value = -1;
        const bool parsed = parseDuration(c.text, &value);
        EXPECT_EQ(parsed, c.value >= 0) << c.text;
        if (c.value >= 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_EQ(wallTimeText(1000000000123), "2001-09-09T01:46:40.123Z");
    EXPECT_EQ(wallTimeText(7), "1970-01-01T00:00:00.007Z");
}

}  // namespace
}  // namespace devsim
