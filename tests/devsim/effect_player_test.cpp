// The effect player of the simulated rgbled driver, on a device state with a clock the test sets:
// what each LED shows at a given time, the frame timer's next wake-up, and the sample effects.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "device_model.h"
#include "effect_player.h"
#include "report.h"
#include "device_fixture.h"

namespace devsim {
namespace {

Millis fakeNow = 0;

std::string show(const DeviceState& state) {
    Journal journal;
    Device device(journal);
    device.state = state;
    return showText(device);
}

Millis fakeClock() { return fakeNow; }

class EffectPlayerTest : public ::testing::Test {
protected:
    EffectPlayerTest() {
        state.clock = fakeClock;
        fakeNow = 1000;
    }

    // One store on an rgbled attribute, which must be accepted.
    void store(const char* attribute, const std::string& text) {
        const SysfsDevice& rgbled = kSysfsDevices[kSysfsDeviceCount - 1];
        for (size_t i = 0; i < rgbled.attributeCount; ++i) {
            if (strcmp(rgbled.attributes[i].name, attribute) == 0) {
                ASSERT_EQ(rgbled.attributes[i].store(state, -1, text), 0) << attribute << " " << text;
                return;
            }
        }
        FAIL() << "no attribute " << attribute;
    }

    void load(const std::string& loop, const std::string& interval, const std::string& duration,
              const std::vector<std::string>& data) {
        store("led_trans_state", "1");
        store("led_trans_vals", "loop " + loop);
        store("led_trans_vals", "interval " + interval);
        store("led_trans_vals", "duration " + duration);
        for (const std::string& line : data) store("led_trans_data", line);
        store("led_trans_state", "0");
    }

    Color shown(int id, Millis at) { return shownColor(state, id, at); }

    DeviceState state;
};

TEST_F(EffectPlayerTest, LampEffectPlaysFrameByFrameAndCarriesColoursAcrossPasses) {
    state.leds[5] = {0x445566, 255};
    state.leds[6] = {0x112233, 255};
    state.leds[7] = {0xff0000, 0};  // not in the effect: its own settings, dark at brightness 0
    // Two passes of three 40 ms frames, started at t=1000.
    load("2", "40", "120", {"5 ff0000 0", "5 00ff00 2", "6 0 0 255 1", "5 0000ff 9"});
    const struct {
        Millis at;
        Color led5;
        Color led6;
    } cases[] = {
        {1000, 0xff0000, 0x112233},  // led 6 has no step yet: its own colour
        {1039, 0xff0000, 0x112233},
        {1040, 0xff0000, 0x0000ff},  // frame 1 (decimal components)
        {1080, 0x00ff00, 0x0000ff},  // frame 2
        {1120, 0xff0000, 0x0000ff},  // second pass: led 6 keeps the colour the first pass ended with
        {1239, 0x00ff00, 0x0000ff},
        {1240, 0x445566, 0x112233},  // both passes played: own settings again
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(5, c.at), c.led5) << "at " << c.at;
        EXPECT_EQ(shown(6, c.at), c.led6) << "at " << c.at;
        EXPECT_EQ(shown(7, c.at), 0u) << "at " << c.at;
    }
    // Frame 9 lies past the three frames of a pass and never shows.
    EXPECT_EQ(nextFrameTime(state, 1000), 1040);
    EXPECT_EQ(nextFrameTime(state, 1041), 1080);
    EXPECT_EQ(nextFrameTime(state, 1240), kNever);
    fakeNow = 1085;
    EXPECT_NE(playerLines(state, fakeNow).find("frame 3 of 3, pass 1 of 2"), std::string::npos)
        << playerLines(state, fakeNow);
    EXPECT_NE(show(state).find("player lamp effect frame 3 of 3"), std::string::npos);
}

TEST_F(EffectPlayerTest, StopRestoresAndAStartPlaysTheKeptEffectAgainFromItsFirstFrame) {
    state.leds[1] = {0x808080, 255};
    load("0", "100", "200", {"1 ff0000 0", "1 00ff00 1"});
    EXPECT_EQ(shown(1, 1000 + 100 * 1001), 0x00ff00u);  // loop 0 plays for ever
    store("led_trans_state", "2");
    EXPECT_EQ(shown(1, 1100), 0x808080u);
    EXPECT_EQ(nextFrameTime(state, 1100), kNever);
    EXPECT_EQ(playerLines(state, 1100), "");
    fakeNow = 5050;
    store("led_trans_state", "0");
    EXPECT_EQ(shown(1, 5050), 0xff0000u);
    EXPECT_EQ(shown(1, 5150), 0x00ff00u);
    // "1" ends what plays while the next effect comes.
    store("led_trans_state", "1");
    EXPECT_EQ(shown(1, 5150), 0x808080u);
}

// A pass has duration / interval frames (rounded up, at least one) of the interval as played,
// which is at least 10 ms; one pass plays for frames * interval and then the LED is its own again.
TEST_F(EffectPlayerTest, APassHasTheFramesOfTheIntervalAsPlayed) {
    state.leds[1] = {0x808080, 255};
    const struct {
        const char* interval;
        const char* duration;
        int64_t frames;
        Millis frameTime;
    } cases[] = {
        {"4", "60", 6, 10},    // the floor comes before the count
        {"1", "10", 1, 10},
        {"9", "95", 10, 10},
        {"10", "60", 6, 10},
        {"40", "120", 3, 40},
        {"40", "121", 4, 40},  // rounded up
        {"40", "1", 1, 40},    // at least one
        {"4", "", 1, 10},      // no duration: to the last frame a data line names (0)
    };
    for (const auto& c : cases) {
        load("1", c.interval, c.duration, {"1 ff0000 0"});
        const std::string expected = "frame 1 of " + std::to_string(c.frames) + ", pass 1 of 1, " +
                                     std::to_string(c.frameTime) + " ms a frame";
        EXPECT_NE(playerLines(state, 1000).find(expected), std::string::npos)
            << c.interval << "/" << c.duration << ": " << playerLines(state, 1000);
        const Millis end = 1000 + c.frames * c.frameTime;
        EXPECT_EQ(shown(1, end - 1), 0xff0000u) << c.interval << "/" << c.duration;
        EXPECT_EQ(shown(1, end), 0x808080u) << c.interval << "/" << c.duration;
    }
}

TEST_F(EffectPlayerTest, EffectsOutsideTheModelShowTheLedsOwnSettings) {
    state.leds[2] = {0x0000ff, 0x80};
    const struct {
        const char* interval;
        const char* duration;
        const char* line;
        const char* says;
    } cases[] = {
        {"fast", "100", "2 ff0000 0", "not played: interval \"fast\" is not a number"},
        {"", "100", "2 ff0000 0", "not played"},
        {"20", "100", "2 red 0", "leaves out 1 data lines"},
        {"20", "100", "82 ff0000 0", "leaves out 1 data lines"},
        {"20", "100", "2 ff0000", "leaves out 1 data lines"},
        {"20", "100", "2 1 2 300 0", "leaves out 1 data lines"},
    };
    for (const auto& c : cases) {
        load("1", c.interval, c.duration, {c.line});
        EXPECT_EQ(shown(2, 1000), 0x000080u) << c.line;
        EXPECT_NE(playerLines(state, 1000).find(c.says), std::string::npos) << playerLines(state, 1000);
    }
}

TEST_F(EffectPlayerTest, SingleLedEffectsPlayTheirTypeWithRepeatsAndPeriod) {
    // "<id> <type> <colour> <brightness> <repeats> <period>", set at t=1000.
    const struct {
        const char* line;
        Millis after;
        Color expected;
    } cases[] = {
        {"9 1 ff00 ff 0 0", 5000000, 0x00ff00},  // steady for ever
        {"9 1 ff00 80 3 64", 0, 0x008000},       // brightness 0x80 halves it
        {"9 2 ff0000 ff 2 64", 0, 0xff0000},     // blink, 100 ms: on for the first half
        {"9 2 ff0000 ff 2 64", 50, 0},
        {"9 2 ff0000 ff 2 64", 150, 0},
        {"9 2 ff0000 ff 2 64", 199, 0},
        {"9 2 ff0000 ff 2 64", 200, 0x101010},  // two blinks done: the LED's own settings
        {"9 2 ff0000 ff 0 64", 10050, 0},       // no repeat count: for ever
        {"9 3 ff ff 1 c8", 0, 0},               // breathe, 200 ms: dark, full at the middle
        {"9 3 ff ff 1 c8", 100, 0x0000ff},
        {"9 3 ff ff 1 c8", 40, 0x000066},
        {"9 3 ff ff 1 c8", 200, 0x101010},
        {"9 0 ff ff 1 c8", 0, 0x101010},  // off, and types not in the model: own settings
        {"9 7 ff ff 1 c8", 0, 0x101010},
    };
    state.leds[9] = {0x101010, 0xff};
    for (const auto& c : cases) {
        store("led_effect_for_one", c.line);
        EXPECT_EQ(shown(9, 1000 + c.after), c.expected) << c.line << " after " << c.after;
    }
    store("led_effect_for_one", "9 2 ff0000 ff 2 64");
    EXPECT_EQ(nextFrameTime(state, 1010), 1050);
    EXPECT_EQ(nextFrameTime(state, 1200), kNever);
}

TEST_F(EffectPlayerTest, ASingleLedEffectShowsOverTheLampEffectAndTheStopEndsBoth) {
    load("0", "50", "100", {"3 ff0000 0", "4 ff0000 0"});
    store("led_effect_for_one", "3 1 ff ff 0 0");
    EXPECT_EQ(shown(3, 1000), 0x0000ffu);
    EXPECT_EQ(shown(4, 1000), 0xff0000u);
    store("led_trans_state", "2");
    EXPECT_EQ(shown(3, 1000), 0u);
    EXPECT_EQ(shown(4, 1000), 0u);
    // The effect stays stored for show.
    EXPECT_NE(show(state).find("single-led effect 3: type 1"), std::string::npos);
}

// The sample effects play as their comments say: every data line is read, every step is inside
// a pass, and every pass has steps.
TEST(SampleEffects, FollowTheModel) {
    const std::string directory = kq::test::sourceDir() + "/vendor-sample/leds";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        SCOPED_TRACE(entry.path().string());
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.LoadFile(entry.path().c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* root = document.FirstChildElement();
        LoadedEffect effect;
        effect.loop = root->Attribute("loop");
        effect.interval = root->Attribute("interval");
        effect.duration = root->Attribute("duration");
        for (auto* led = root->FirstChildElement("led"); led; led = led->NextSiblingElement("led")) {
            for (auto* eff = led->FirstChildElement("eff"); eff; eff = eff->NextSiblingElement("eff")) {
                effect.data.push_back(std::string(led->Attribute("id")) + " " + eff->GetText() + " " + eff->Attribute("s"));
            }
        }
        const LampFrames frames = lampFrames(effect);
        EXPECT_TRUE(frames.playable) << frames.why;
        EXPECT_EQ(frames.unread, 0u);
        for (int id = 1; id <= kLedCount; ++id) {
            for (const auto& step : frames.steps[id]) EXPECT_LT(step.first, frames.frames) << "led " << id;
        }
        ++files;
    }
    EXPECT_GE(files, 4u);
}

}  // namespace
}  // namespace devsim
