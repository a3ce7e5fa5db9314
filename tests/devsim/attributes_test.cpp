// The simulated sysfs attributes: what each store accepts, what the drivers answer, the journal
// line of each handle, and the file semantics the LED service relies on.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "devsim_files.h"
#include "errno_names.h"
#include "journal.h"

namespace devsim::test {
namespace {

// Drives the simulated attributes through ordinary file calls, either with the store() and show()
// helpers or with descriptors and stdio opened in the test. The effect is then read from three
// sides: the errno or text given back, the lines that device.journal() returns for attr, and the
// driver's memory as state() reports it. A handle's last line appears when it is closed, so a test
// closes before it expects the full record. Tests that count lines exactly rely on an empty
// journal at their start.
constexpr const char* kChip20Color = "/bus/i2c/devices/i2c-1/1-0020/led_color";
constexpr const char* kChip20Brightness = "/bus/i2c/devices/i2c-1/1-0020/led_brightness";
constexpr const char* kChip2fColor = "/bus/i2c/devices/i2c-1/1-002f/led_color";
constexpr const char* kChip2fBrightness = "/bus/i2c/devices/i2c-1/1-002f/led_brightness";
constexpr const char* kChip23Color = "/bus/i2c/devices/i2c-3/3-0023/led_color";
constexpr const char* kChip23Brightness = "/bus/i2c/devices/i2c-3/3-0023/led_brightness";
constexpr const char* kValues = "/class/rgbled/led_vals";
constexpr const char* kTransitionState = "/class/rgbled/led_trans_state";
constexpr const char* kTransitionValues = "/class/rgbled/led_trans_vals";
constexpr const char* kTransitionData = "/class/rgbled/led_trans_data";
constexpr const char* kSingleEffect = "/class/rgbled/led_effect_for_one";

struct StoreCase {
    const char* attribute;
    const char* text;
    int error;  // 0: accepted
};

// On the chip attributes both numbers are hexadecimal, the id first. The cases probe the chips'
// edges: 1-0020 takes 17 and refuses 18, 3-0023 takes 21 and refuses 22, which 1-002f takes. A
// colour may fill 32 bits: ffffffff passes, 1ffffffff does not. Test names end in the index here,
// so a case added at the end leaves the other names alone.
const StoreCase kStoreCases[] = {
    {kChip23Color, "1a ff", 0},
    {kChip23Color, "51 1", 0},  // id 81 hangs on the bus 3 chip
    {kChip2fColor, "51 1", EINVAL},
    {kChip20Color, "1a ff", EINVAL},  // id 26 is not on this chip
    {kChip20Color, "17 ffffffff", 0},
    {kChip20Color, "18 1", EINVAL},
    {kChip20Brightness, "5 10\n", 0},  // a trailing newline, as from echo
    {kChip20Brightness, "0x5 0x10", 0},
    {kChip2fBrightness, "22 0", 0},
    {kChip2fBrightness, "50 0", 0},
    {kChip23Brightness, "21 1", 0},
    {kChip23Brightness, "22 1", EINVAL},
    {kChip20Color, "0 1", EINVAL},
    {kChip20Color, "5", EINVAL},
    {kChip20Color, "5 1 2", EINVAL},
    {kChip20Color, "5 1ffffffff", EINVAL},
    {kChip20Color, "5 red", EINVAL},
    {kValues, "a color", 0},
    {kValues, "51 brightness", 0},
    {kValues, "52 color", EINVAL},
    {kValues, "a colour", EINVAL},
    {kTransitionState, "1", 0},
    {kTransitionState, "0", 0},
    {kTransitionState, "2\n", 0},
    {kTransitionState, "3", EINVAL},
    {kTransitionValues, "loop 3", 0},
    {kTransitionValues, "interval ", 0},
    {kTransitionValues, "duration 500", 0},
    {kTransitionValues, "speed 3", EINVAL},
    {kTransitionValues, "loop", EINVAL},
    {kTransitionData, "12 10 20 30 1", 0},
    {kSingleEffect, "1a 1 ff 80 3 64", 0},
    {kSingleEffect, "1 0 0 0 -1 ffffffff", 0},
    {kSingleEffect, "c8 0 0 0 0 0", EINVAL},  // no LED 200
    {kSingleEffect, "1 0 0 0 a 0", EINVAL},   // cont is decimal
    {kSingleEffect, "1 0 0 0 0", EINVAL},
};

void PrintTo(const StoreCase& testCase, std::ostream* out) {
    *out << testCase.attribute << " <- \"" << testCase.text << "\"";
}

// DevsimTest is a fixture already, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class DevsimStoreTest : public DevsimTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(DevsimStoreTest, AnswersAndJournalsTheBytes) {
    const StoreCase& testCase = GetParam();
    EXPECT_EQ(store(sysfs(testCase.attribute), testCase.text), testCase.error);
    const auto events = device.journal("attr");
    // A refused store gets a line as well, so the same checks serve accepted and refused cases.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["path"], std::string("/sys") + testCase.attribute);
    EXPECT_EQ(events[0]["writes"], nlohmann::json::array({testCase.text}));
    EXPECT_EQ(events[0]["reads"], nlohmann::json::array());
    EXPECT_EQ(events[0]["results"][0], testCase.error == 0 ? "ok" : errnoName(testCase.error));
    EXPECT_EQ(events[0]["pid"], getpid());
}

// "<device>_<attribute>_<index>", e.g. 3_0023_led_color_0.
std::string storeCaseName(const ::testing::TestParamInfo<StoreCase>& info) {
    std::string path = info.param.attribute;
    // The inner rfind finds the slash before the attribute, the outer one the slash before its
    // directory: /bus/i2c/devices/i2c-3/3-0023/led_color becomes 3-0023/led_color, and the loop
    // makes that 3_0023_led_color.
    path = path.substr(path.rfind('/', path.rfind('/') - 1) + 1);
    for (char& c : path) {
        // gtest accepts only letters, digits and underscores in a name. The cast matters because
        // isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return path + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Attributes, DevsimStoreTest, ::testing::ValuesIn(kStoreCases), storeCaseName);

TEST_F(DevsimTest, ValuesAnswersTheLastQueryOnAnyHandle) {
    EXPECT_EQ(show(sysfs(kValues)), "0\n");  // nothing asked yet
    ASSERT_EQ(store(sysfs(kChip23Color), "1a ff"), 0);
    ASSERT_EQ(store(sysfs(kChip23Brightness), "1a 10"), 0);
    ASSERT_EQ(store(sysfs(kChip20Color), "5 ffffffff"), 0);

    // The cases depend on their order, as a query stays in force until another is accepted. LED 5
    // has had no brightness stored, hence its 0.
    const struct {
        const char* query;
        const char* answer;
    } cases[] = {
        {"1a color", "ff\n"},
        {"1a brightness", "10\n"},
        {"5 color", "ffffffff\n"},
        {"5 brightness", "0\n"},
        {"52 color", "0\n"},  // refused: the previous query stands
    };
    for (const auto& c : cases) {
        // The result is dropped because the last query is meant to be refused.
        store(sysfs(kValues), c.query);
        EXPECT_EQ(show(sysfs(kValues)), c.answer) << c.query;
    }
}

// fopen "w+" as the service opens, then fprintf and fclose.
TEST_F(DevsimTest, StdioUpdateModeReachesTheDriverAsOneStore) {
    FILE* file = fopen(sysfs(kTransitionData).c_str(), "w+");
    ASSERT_NE(file, nullptr) << strerror(errno);
    // stdio holds the pieces in its buffer until fclose, so the driver gets 12 10 20 30 1 in one
    // write; unbuffered, the pieces could arrive as separate stores.
    fprintf(file, "%s %s %s", "12", "10 20 30", "1");
    EXPECT_EQ(fclose(file), 0);
    const auto events = device.journal("attr");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["writes"], nlohmann::json::array({"12 10 20 30 1"}));
    EXPECT_EQ(show(sysfs(kTransitionData)), "12 10 20 30 1\n");
}

TEST_F(DevsimTest, OneHandleKeepsEveryWriteAndReadInOrder) {
    const int fd = open(sysfs(kTransitionValues).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "loop 3", 6), 6);
    ASSERT_EQ(write(fd, "interval 40", 11), 11);
    EXPECT_EQ(write(fd, "bogus", 5), -1);
    EXPECT_EQ(errno, EINVAL);
    char buffer[64];
    // The first line, loop 3 with its newline, is 7 bytes, so the next read from offset 7 starts
    // at interval.
    const ssize_t first = pread(fd, buffer, 7, 0);
    ASSERT_EQ(first, 7);
    const ssize_t rest = pread(fd, buffer, sizeof buffer, 7);  // goes on through the same text
    ASSERT_GT(rest, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(rest)), "interval 40\nduration \n");
    // The whole text is 29 bytes, so offset 100 lies past its end.
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 100), 0);  // the end is not listed
    // Has to succeed and leaves no trace: the lists below hold only the three writes and two
    // reads.
    EXPECT_EQ(ftruncate(fd, 0), 0);
    close(fd);

    const auto events = device.journal("attr");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["writes"], nlohmann::json::array({"loop 3", "interval 40", "bogus"}));
    EXPECT_EQ(events[0]["results"], nlohmann::json::array({"ok", "ok", "EINVAL"}));
    EXPECT_EQ(events[0]["reads"], nlohmann::json::array({"loop 3\n", "interval 40\nduration \n"}));
}

TEST_F(DevsimTest, HandleThatStaysOpenIsJournalledInBoundedParts) {
    const int fd = open(sysfs(kTransitionState).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // One more than the 1024 writes a line holds, so the last is left over for a second line.
    for (int i = 0; i < 1025; ++i) ASSERT_EQ(write(fd, "2", 1), 1);
    auto events = device.journal("attr");
    ASSERT_EQ(events.size(), 1u);  // before the close
    EXPECT_EQ(events[0]["writes"].size(), 1024u);
    close(fd);
    events = device.journal("attr");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["writes"], nlohmann::json::array({"2"}));
    EXPECT_EQ(events[1]["results"], nlohmann::json::array({"ok"}));
}

TEST_F(DevsimTest, LoadedEffectIsKeptUntilTheNextStart) {
    // State 1 has to come first, since it drops what was loaded before, as the end of this test
    // shows; 0 closes the load. Stores of data add up, which gives the two lines expected below.
    const std::pair<const char*, const char*> load[] = {
        {kTransitionState, "1"},          {kTransitionValues, "loop 3"}, {kTransitionValues, "interval 40"},
        {kTransitionValues, "duration 500"}, {kTransitionData, "12 10 20 30 1"}, {kTransitionData, "12 40 2"},
        {kTransitionState, "0"},
    };
    for (const auto& step : load) ASSERT_EQ(store(sysfs(step.first), step.second), 0) << step.second;
    ASSERT_EQ(store(sysfs(kSingleEffect), "1a 1 ff 80 3 64"), 0);

    nlohmann::json now = state(device);
    EXPECT_EQ(now["rgbled"]["state"], 0);
    EXPECT_EQ(now["rgbled"]["loop"], "3");
    EXPECT_EQ(now["rgbled"]["interval"], "40");
    EXPECT_EQ(now["rgbled"]["duration"], "500");
    EXPECT_EQ(now["rgbled"]["data"], nlohmann::json::array({"12 10 20 30 1", "12 40 2"}));
    // The array starts at LED 1, so id 1a, which is 26, sits at index 25. The other stored fields
    // are hexadecimal except cont: ff is 255, 80 is 128 and 64 is 100.
    EXPECT_EQ(now["leds"][25]["effect"],
              nlohmann::json({{"type", 1}, {"color", 255}, {"brightness", 128}, {"cont", 3}, {"val", 100}}));
    EXPECT_EQ(show(sysfs(kSingleEffect)), "1a 1 ff 80 3 64\n");

    ASSERT_EQ(store(sysfs(kTransitionState), "2"), 0);
    EXPECT_EQ(state(device)["rgbled"]["state"], 2);
    EXPECT_EQ(state(device)["rgbled"]["data"].size(), 2u);  // a stop keeps the effect
    ASSERT_EQ(store(sysfs(kTransitionState), "1"), 0);
    now = state(device);
    EXPECT_EQ(now["rgbled"]["data"], nlohmann::json::array());
    EXPECT_EQ(now["rgbled"]["loop"], "");
}

TEST_F(DevsimTest, ChipAttributesSetTheDrawnColour) {
    ASSERT_EQ(store(sysfs(kChip20Color), "1 ff8000"), 0);
    ASSERT_EQ(store(sysfs(kChip20Brightness), "1 ff"), 0);
    ASSERT_EQ(store(sysfs(kChip20Color), "2 ffffff"), 0);
    ASSERT_EQ(store(sysfs(kChip20Brightness), "2 80"), 0);
    ASSERT_EQ(store(sysfs(kChip20Color), "3 ff"), 0);  // brightness still 0
    const nlohmann::json now = state(device);
    // The drawn colour is the stored one scaled by brightness out of ff: ffffff at 80 gives
    // 808080, ff leaves ff8000 as it was, and 0 gives black.
    EXPECT_EQ(now["leds"][0]["drawn"], "ff8000");
    EXPECT_EQ(now["leds"][1]["drawn"], "808080");
    EXPECT_EQ(now["leds"][2]["drawn"], "000000");
    EXPECT_EQ(now["leds"][0]["color"], 0xff8000);
    // The listing has one line per LED, id and brightness in hexadecimal; the first two lines,
    // without the second newline, are 9 characters.
    EXPECT_EQ(show(sysfs(kChip20Brightness)).substr(0, 9), "1 ff\n2 80");
}

TEST_F(DevsimTest, NewFilesAreRefusedAndJournalled) {
    const std::string path = sysfs("/class/rgbled/led_other");
    EXPECT_EQ(store(path, "1"), EACCES);
    EXPECT_EQ(mkdir(sysfs("/class/rgbled/sub").c_str(), 0755), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(unlink(sysfs(kValues).c_str()), -1);
    const auto events = device.journal("attr");
    // The one line belongs to the refused file; the failed mkdir and unlink add none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["path"], "/sys/class/rgbled/led_other");
    EXPECT_EQ(events[0]["error"], "EACCES");
    EXPECT_EQ(events[0]["pid"], getpid());
}

TEST_F(DevsimTest, JournalNamesTheProcessOfAnyThread) {
    int error = -1;
    // A thread has an id of its own on Linux, and the journal must give the process's instead. The
    // error is read after join, so the two threads do not race for it.
    std::thread writer([&] { error = store(sysfs(kTransitionState), "1"); });
    writer.join();
    ASSERT_EQ(error, 0);
    const auto events = device.journal("attr");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["pid"], getpid());
}

TEST_F(DevsimTest, JournalEscapesBytesThatAreNotText) {
    ASSERT_EQ(store(sysfs(kTransitionData), std::string("1 \"\xff\x01\\ \xc3\xa9 2", 11)), 0);
    // Read as raw text, because parsed events would no longer show how the bytes were escaped.
    std::ifstream in(device.path("/run/devsim/journal.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The byte ff is not valid UTF-8 and 01 is a control character, so both are escaped, while c3
    // a9 is a valid sequence and stays as it is.
    EXPECT_NE(line.find(R"("writes":["1 \"\u00ff\u0001\\ )" "\xc3\xa9" R"( 2"])"), std::string::npos) << line;
    // With exceptions off, a bad line parses to a discarded value, which is not an object, so the
    // check fails without a throw.
    EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object());
}

// The journal keeps well-formed UTF-8 and escapes each byte of anything else: overlong forms,
// surrogates, code points above U+10FFFF and sequences cut short.
TEST(JournalText, OnlyWellFormedUtf8PassesAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xc2\x80 \xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf", "\"\xc2\x80 \xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf\""},
        {"\xc0\xaf", R"("\u00c0\u00af")"},
        {"\xe0\x9f\xbf", R"("\u00e0\u009f\u00bf")"},
        {"\xf0\x8f\xbf\xbf", R"("\u00f0\u008f\u00bf\u00bf")"},
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
        {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
        {"\xf5\x80\x80\x80", R"("\u00f5\u0080\u0080\u0080")"},
        {"a\xe2\x82", R"("a\u00e2\u0082")"},
        {"\xe2\x82z", R"("\u00e2\u0082z")"},
        {"\xf0\x9f\x98", R"("\u00f0\u009f\u0098")"},
    };
    for (const auto& [text, json] : cases) {
        std::string out;
        appendJsonString(out, text);
        EXPECT_EQ(out, json) << json;
    }
}

// As the device's ueventd gives them: their owner (the user who started devsim here) and group only.
TEST_F(DevsimTest, AttributesAndBusNodesAreTheirOwnersOnly) {
    for (const std::string& path : {sysfs(kChip23Color), sysfs(kTransitionData), device.path("/dev/i2c-1")}) {
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
        // The mask keeps the set-id and sticky bits too, so none of them may be set.
        EXPECT_EQ(status.st_mode & 07777, 0660u) << path;
        EXPECT_EQ(status.st_uid, getuid()) << path;
        EXPECT_EQ(status.st_gid, getgid()) << path;
    }
    struct stat status;
    ASSERT_EQ(stat(sysfs("/class/rgbled").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// A store sees at most one page: a longer write is refused before it reaches the driver. The
// journal keeps a refused write's first bytes, with the length of every write of the line.
TEST_F(DevsimTest, StoreSeesAtMostOnePage) {
    const int fd = open(sysfs(kTransitionData).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'a');
    const std::string longer(4097, 'b');
    EXPECT_EQ(write(fd, page.data(), page.size()), 4096);
    EXPECT_EQ(write(fd, longer.data(), longer.size()), -1);
    EXPECT_EQ(errno, E2BIG);
    close(fd);
    // This local hides the state() helper, hence the fully qualified call further down.
    const int state = open(sysfs(kTransitionState).c_str(), O_WRONLY);
    ASSERT_GE(state, 0);
    // Fits in one page, so it gets as far as the driver, which refuses the value; the 4097 bytes
    // above failed on length alone.
    const std::string refused(4000, '7');
    EXPECT_EQ(write(state, refused.data(), refused.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    close(state);

    EXPECT_EQ(::devsim::test::state(device)["rgbled"]["data"], nlohmann::json::array({page}));
    const auto events = device.journal("attr");
    ASSERT_EQ(events.size(), 2u);
    // The accepted page is kept whole and the refused write is cut to 64 bytes; lengths still
    // gives the 4097 that were sent.
    EXPECT_EQ(events[0]["writes"], nlohmann::json::array({page, std::string(64, 'b')}));
    EXPECT_EQ(events[0]["results"], nlohmann::json::array({"ok", "E2BIG"}));
    EXPECT_EQ(events[0]["lengths"], nlohmann::json::array({4096, 4097}));
    EXPECT_EQ(events[1]["writes"], nlohmann::json::array({std::string(64, '7')}));
    EXPECT_EQ(events[1]["results"], nlohmann::json::array({"EINVAL"}));
    EXPECT_EQ(events[1]["lengths"], nlohmann::json::array({4000}));
}

}  // namespace
}  // namespace devsim::test
