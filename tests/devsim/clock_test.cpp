// The device clock on a running devsim: paused, it stands still and moves only by steps, and what
// the LEDs show, the player's frame and the journal's times follow it exactly.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "devsim_files.h"
#include "service_fixture.h"

namespace devsim::test {
namespace {

class DeviceClockTest : public DevsimTest {
protected:
    std::string ctlOk(const std::string& command) {
        bool ok = false;
        const std::string answer = device.ctl(command, &ok);
        EXPECT_TRUE(ok) << command << ": " << answer;
        return answer;
    }

    // What LED `id` shows now, from `pixels`.
    std::string shown(int id) {
        std::istringstream lines(ctlOk("pixels"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            int led = 0;
            std::string color;
            if (words >> led >> color && led == id) return color;
        }
        return "?";
    }

    long deviceTime() { return state(device)["clock"]["time"].get<long>(); }

    void load(const std::vector<std::string>& lines) {
        ASSERT_EQ(store(sysfs("/class/rgbled/led_trans_state"), "1"), 0);
        for (const char* value : {"loop 1", "interval 20", "duration 100"}) {
            ASSERT_EQ(store(sysfs("/class/rgbled/led_trans_vals"), value), 0);
        }
        for (const std::string& line : lines) ASSERT_EQ(store(sysfs("/class/rgbled/led_trans_data"), line), 0);
        ASSERT_EQ(store(sysfs("/class/rgbled/led_trans_state"), "0"), 0);
    }
};

TEST_F(DeviceClockTest, SteppedFramesAreTheModelsFramesAndTheJournalTakesTheDeviceTime) {
    ctlOk("clock pause");
    const long start = deviceTime();
    load({"5 ff0000 0", "5 00ff00 2", "5 0000ff 4"});
    // 20 ms a frame, five frames, one pass; then the LED's own settings (dark).
    const char* const frames[] = {"ff0000", "ff0000", "00ff00", "00ff00", "0000ff", "000000"};
    for (size_t frame = 0; frame < std::size(frames); ++frame) {
        if (frame > 0) ctlOk("clock step 20ms");
        EXPECT_EQ(shown(5), frames[frame]) << "frame " << frame;
        EXPECT_EQ(deviceTime(), start + 20 * static_cast<long>(frame));
    }
    // Every store happened at the paused time; the steps are journalled at the times they made.
    long stores = 0;
    std::vector<long> stepTimes;
    for (const nlohmann::json& event : device.journal()) {
        ASSERT_TRUE(event.contains("time")) << event.dump();
        if (event["kind"] == "attr") {
            EXPECT_EQ(event["time"].get<long>(), start) << event.dump();
            ++stores;
        }
        if (event["kind"] == "ctl" && event["cmd"] == "clock step 20ms") stepTimes.push_back(event["time"]);
    }
    EXPECT_EQ(stores, 8);
    EXPECT_EQ(stepTimes, (std::vector<long>{start + 20, start + 40, start + 60, start + 80, start + 100}));
}

TEST_F(DeviceClockTest, ResumeGoesOnFromThePausedTimeAndStateSaysWhenTheDeviceStarted) {
    const long before = static_cast<long>(time(nullptr));
    ctlOk("clock pause");
    ctlOk("clock step 1.5s");
    const long paused = deviceTime();
    EXPECT_NE(ctlOk("clock show").find("paused"), std::string::npos);
    ctlOk("clock resume");
    const long resumed = deviceTime();
    EXPECT_GE(resumed, paused);
    // Running again: it moves on by itself.
    ASSERT_TRUE(kq::test::waitUntil([&] { return deviceTime() > resumed; }));
    const nlohmann::json clock = state(device)["clock"];
    EXPECT_FALSE(clock["paused"].get<bool>());
    // "YYYY-MM-DDTHH:MM:SS.mmmZ" of a moment no later than now (devsim started before the test).
    const std::string started = clock["started"];
    struct tm parsed {};
    ASSERT_NE(strptime(started.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed), nullptr) << started;
    EXPECT_LE(timegm(&parsed), before);
    EXPECT_GT(timegm(&parsed), before - 600);
}

TEST_F(DeviceClockTest, BadClockCommandsAreRefusedAndChangeNothing) {
    ctlOk("clock pause");
    const long paused = deviceTime();
    for (const char* command : {"clock", "clock go", "clock step", "clock step -1ms", "clock step 5x",
                                "clock step 1.s", "clock step 2days", "clock pause now"}) {
        bool ok = true;
        device.ctl(command, &ok);
        EXPECT_FALSE(ok) << command;
    }
    EXPECT_EQ(deviceTime(), paused);
}

}  // namespace
}  // namespace devsim::test
