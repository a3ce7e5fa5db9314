// devsim render and devsim record: the GIF read back with giflib, frame by frame (each frame's
// graphic control extension for its delay, the LEDs' colours from the composed picture).
#include <fcntl.h>
#include <gif_lib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "render.h"
#include "service_fixture.h"

extern char** environ;

namespace {

// A GIF as a viewer shows it: each frame's delay and the whole picture after it.
struct Gif {
    bool read = false;
    bool loops = false;
    int width = 0;
    std::vector<int> delays;
    std::vector<std::vector<uint32_t>> pictures;  // 0xRRGGBB per pixel
};

using kq::test::readFile;

Gif readGif(const std::string& path) {
    Gif gif;
    int error = 0;
    GifFileType* file = DGifOpenFileName(path.c_str(), &error);
    if (file == nullptr) return gif;
    if (DGifSlurp(file) != GIF_OK) {
        DGifCloseFile(file, &error);
        return gif;
    }
    gif.read = true;
    gif.width = file->SWidth;
    gif.loops = readFile(path).find("NETSCAPE2.0") != std::string::npos;
    std::vector<uint32_t> canvas(static_cast<size_t>(file->SWidth * file->SHeight), 0);
    for (int i = 0; i < file->ImageCount; ++i) {
        const SavedImage& image = file->SavedImages[i];
        GraphicsControlBlock control;
        EXPECT_EQ(DGifSavedExtensionToGCB(file, i, &control), GIF_OK) << "frame " << i << " has no control extension";
        gif.delays.push_back(control.DelayTime);
        const ColorMapObject* map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : file->SColorMap;
        for (int y = 0; y < image.ImageDesc.Height; ++y) {
            for (int x = 0; x < image.ImageDesc.Width; ++x) {
                const GifColorType color = map->Colors[image.RasterBits[y * image.ImageDesc.Width + x]];
                canvas[static_cast<size_t>((image.ImageDesc.Top + y) * file->SWidth + image.ImageDesc.Left + x)] =
                        uint32_t{color.Red} << 16 | uint32_t{color.Green} << 8 | color.Blue;
            }
        }
        gif.pictures.push_back(canvas);
    }
    DGifCloseFile(file, &error);
    return gif;
}

// The colour at the middle of LED `id` in a picture of LEDs of 40 pixels (gap 6, nine a row).
uint32_t ledColor(const Gif& gif, size_t frame, int id) {
    const int x = 6 + (id - 1) % 9 * 46 + 20;
    const int y = 6 + (id - 1) / 9 * 46 + 20;
    return gif.pictures.at(frame).at(static_cast<size_t>(y * gif.width + x));
}

// Runs devsim with the arguments; its exit status.
int runDevsim(const std::vector<std::string>& arguments) {
    const std::string program = kq::test::binaryPath("devsim");
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RenderTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return device.root() + "/" + name; }
    void writeFile(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    kq::test::Device device;
};

struct RenderCase {
    const char* name;
    std::string file;  // a sample's name in vendor-sample/leds/, or the content of a file of our own
    bool sample;
    int passes;        // --passes
    std::vector<int> delays;
    bool loops;
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

std::vector<int> repeated(int delay, int count, std::vector<int> tail = {}) {
    std::vector<int> delays(static_cast<size_t>(count), delay);
    delays.insert(delays.end(), tail.begin(), tail.end());
    return delays;
}

const RenderCase kRenderCases[] = {
        // Nine frames of 20 ms, for ever: one pass, looped.
        {"WaveFast", "wave_fast", true, 1, repeated(2, 9), true},
        {"BreatheGreen", "breathe_green", true, 1, repeated(12, 8), true},
        // Five passes of three frames of 300 ms, then the LEDs after the effect, held 1 s.
        {"ChipsBlinkRed", "chips_blink_red", true, 1, repeated(30, 15, {100}), false},
        {"StatusFlash", "status_flash", true, 1, repeated(15, 4, {100}), false},
        // Frames of 15 ms: every other one shown, for 3 hundredths (2 passes of 6 frames: 180 ms).
        {"FifteenMilliseconds",
         R"(<e loop="2" interval="15" duration="90"><led id="1"><eff s="0">ff0000</eff><eff s="2">0000ff</eff></led>)"
         R"(<led id="2"><eff s="3">00ff00</eff></led></e>)",
         false, 1, repeated(3, 6, {100}), false},
        // Five frames of 10 ms: shown at 0 and 20 ms; the one at 40 ms would last 1 hundredth, so
        // the one before it is held to the end (50 ms).
        {"TenMilliseconds", R"(<e loop="1" interval="10" duration="50"><led id="1"><eff s="0">ffffff</eff></led></e>)",
         false, 1, {2, 3, 100}, false},
        // An interval below 10 ms plays as 10: 60 ms are six frames.
        {"IntervalBelowTheFloor", R"(<e loop="1" interval="4" duration="60"><led id="1"><eff s="0">ffffff</eff></led></e>)",
         false, 1, {2, 2, 2, 100}, false},
        {"ForeverTwoPasses", R"(<e loop="0" interval="20" duration="40"><led id="9"><eff s="1">ffffff</eff></led></e>)",
         false, 2, repeated(2, 4), true},
        // A play of a million seconds: its first 60 s are drawn.
        {"LongPlayIsCut", R"(<e loop="1000000" interval="1000" duration="1000"><led id="9"><eff s="0">ffffff</eff></led></e>)",
         false, 1, repeated(100, 60, {100}), false},
        // An effect that does not play: the LEDs as they are, once.
        {"NotPlayed", R"(<e loop="1" interval="fast" duration="40"><led id="9"><eff s="1">ffffff</eff></led></e>)",
         false, 1, {100}, false},
};

class RenderCaseTest : public RenderTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderCaseTest, FramesAndDelaysFollowTheEffectsTiming) {
    const RenderCase& c = GetParam();
    std::string input = kq::test::sourceDir() + "/vendor-sample/leds/" + c.file + ".xml";
    if (!c.sample) {
        input = path("effect.xml");
        writeFile("effect.xml", c.file);
    }
    ASSERT_EQ(devsim::runRender(input, path("out.gif"), 40, c.passes), 0);
    const Gif gif = readGif(path("out.gif"));
    ASSERT_TRUE(gif.read);
    EXPECT_EQ(gif.delays, c.delays);
    EXPECT_EQ(gif.loops, c.loops);
}

INSTANTIATE_TEST_SUITE_P(Effects, RenderCaseTest, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What each frame shows follows the player: steps from their frame on, the colour kept across
// passes, the LEDs' own settings (dark) before the first step and after the effect.
TEST_F(RenderTest, FramesShowWhatThePlayerShows) {
    writeFile("effect.xml", kRenderCases[4].file);
    ASSERT_EQ(devsim::runRender(path("effect.xml"), path("out.gif"), 40, 1), 0);
    const Gif gif = readGif(path("out.gif"));
    ASSERT_EQ(gif.pictures.size(), 7u);
    // Shown: frames 0, 2, 4 of each pass; then the end.
    const uint32_t led1[] = {0xff0000, 0x0000ff, 0x0000ff, 0xff0000, 0x0000ff, 0x0000ff, 0};
    const uint32_t led2[] = {0, 0, 0x00ff00, 0x00ff00, 0x00ff00, 0x00ff00, 0};
    for (size_t frame = 0; frame < 7; ++frame) {
        EXPECT_EQ(ledColor(gif, frame, 1), led1[frame]) << "frame " << frame;
        EXPECT_EQ(ledColor(gif, frame, 2), led2[frame]) << "frame " << frame;
        EXPECT_EQ(ledColor(gif, frame, 81), 0u) << "frame " << frame;
    }
}

TEST_F(RenderTest, SameFileGivesTheSameBytes) {
    const std::string input = kq::test::sourceDir() + "/vendor-sample/leds/chips_blink_red.xml";
    ASSERT_EQ(runDevsim({"render", input, "-o", path("a.gif")}), 0);
    ASSERT_EQ(runDevsim({"render", input, "-o", path("b.gif"), "--size", "24"}), 0);
    ASSERT_EQ(runDevsim({"render", input, "-o", path("c.gif")}), 0);
    const std::string a = readFile(path("a.gif"));
    EXPECT_GT(a.size(), 0u);
    EXPECT_EQ(a, readFile(path("c.gif")));
    const Gif small = readGif(path("b.gif"));
    ASSERT_TRUE(small.read);
    EXPECT_EQ(small.width, 9 * 24 + 10 * 4);
    EXPECT_EQ(small.delays, readGif(path("a.gif")).delays);
}

// A file the service would not load is not rendered: exit 1 and no picture; wrong words exit 2.
TEST_F(RenderTest, RefusedFileAndWrongArguments) {
    writeFile("bad.xml", R"(<e loop="1"><led id="1"></eff></e>)");
    EXPECT_EQ(runDevsim({"render", path("bad.xml"), "-o", path("bad.gif")}), 1);
    EXPECT_NE(access(path("bad.gif").c_str(), F_OK), 0);
    EXPECT_EQ(runDevsim({"render", path("missing.xml"), "-o", path("missing.gif")}), 1);
    EXPECT_EQ(runDevsim({"render", path("bad.xml")}), 2);
    EXPECT_EQ(runDevsim({"render", path("bad.xml"), "-o", path("x.gif"), "--size", "2"}), 2);
}

// devsim record takes what the running devsim shows, from its first picture to the last one,
// taken after the stop; the frames hold the changes between them.
TEST_F(RenderTest, RecordTakesWhatTheDeviceShowsUntilTheStop) {
    KQ_START_DEVSIM(device);
    kq::test::Process::Options options;
    options.argv = {kq::test::binaryPath("devsim"), "record", device.root(), "-o", path("recorded.gif")};
    auto recorder = kq::test::Process::start(options);
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(recorder->waitForOutput("devsim: recording", std::chrono::seconds(10))) << recorder->output();
    {
        std::ofstream(device.path("/sys/bus/i2c/devices/i2c-1/1-0020/led_color")) << "1 ff0000";
        std::ofstream(device.path("/sys/bus/i2c/devices/i2c-1/1-0020/led_brightness")) << "1 ff";
    }
    ASSERT_NE(device.ctl("pixels").find("1 ff0000"), std::string::npos);
    const int status = recorder->stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << recorder->output();
    const Gif gif = readGif(path("recorded.gif"));
    ASSERT_TRUE(gif.read) << recorder->output();
    ASSERT_GE(gif.pictures.size(), 2u);
    EXPECT_TRUE(gif.loops);
    EXPECT_EQ(ledColor(gif, 0, 1), 0u);
    EXPECT_EQ(ledColor(gif, gif.pictures.size() - 1, 1), 0xff0000u);
    for (int delay : gif.delays) EXPECT_GE(delay, devsim::kShortestDelay);
}

TEST_F(RenderTest, RecordEndsAfterItsSecondsAndNeedsARunningDevsim) {
    KQ_START_DEVSIM(device);
    kq::test::Process::Options options;
    options.argv = {kq::test::binaryPath("devsim"), "record", device.root(), "-o", path("short.gif"), "--seconds", "0.2"};
    auto recorder = kq::test::Process::start(options);
    ASSERT_NE(recorder, nullptr);
    kq::test::waitUntil([&] { return !recorder->running(); });
    ASSERT_FALSE(recorder->running()) << recorder->output();
    const int status = recorder->stop(SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder->output();
    const Gif gif = readGif(path("short.gif"));
    ASSERT_TRUE(gif.read);
    // Nothing changed: one picture, held for the time recorded.
    ASSERT_EQ(gif.delays.size(), 1u);
    EXPECT_GE(gif.delays[0], 20);

    device.stopDevsim();
    EXPECT_EQ(runDevsim({"record", device.root(), "-o", path("none.gif"), "--seconds", "1"}), 1);
    EXPECT_EQ(runDevsim({"record", path("no-root"), "-o", path("none.gif")}), 2);
}

}  // namespace
