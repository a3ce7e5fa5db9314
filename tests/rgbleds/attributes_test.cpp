// Colour and brightness through the chips' attributes, the read-back through led_vals and LED
// lists, on the simulated device through the socket transport.
#include <climits>

#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "led_service_fixture.h"

using namespace android;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::words;

namespace {

using kq::test::led::kChip20;
using kq::test::led::kChip23;
using kq::test::led::kChip2f;
using kq::test::led::kLedVals;
using kq::test::led::kSetLedList;

constexpr uint32_t kSetColor = kq::test::led::kSetRgbColor;
constexpr uint32_t kSetBrightness = kq::test::led::kSetRgbBrightness;
constexpr uint32_t kGetBrightness = kq::test::led::kGetRgbBrightness;
constexpr uint32_t kGetColor = kq::test::led::kGetRgbColor;

// Any code other than kSetColor is named setRgbBrightness, so this is meant for the two set codes
// only; a get code would give a wrong name in the expected log line.
const char* methodOf(uint32_t code) {
    return code == kSetColor ? "setRgbColor" : "setRgbBrightness";
}

// A set call, the one attribute it must reach and the exact text written there.
struct SetCase {
    const char* name;
    uint32_t code;
    int32_t id;
    int32_t value;
    std::string path;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

// The text is the id and the value in lower-case hex, without prefix or padding: id 23 with 255
// becomes "17 ff". The ids sit at the edges of the ranges: 1 to 23 go to kChip20, 24 to 33 to
// kChip23, 34 to 80 to kChip2f, and 81 goes back to kChip23. Negative values are written as their
// unsigned 32-bit form, so -1 becomes ffffffff.
const SetCase kSetCases[] = {
        {"ColourId1", kSetColor, 1, 255, kChip20 + "led_color", "1 ff"},
        {"ColourId23", kSetColor, 23, 255, kChip20 + "led_color", "17 ff"},
        {"ColourId24", kSetColor, 24, 255, kChip23 + "led_color", "18 ff"},
        {"ColourId26", kSetColor, 26, 255, kChip23 + "led_color", "1a ff"},
        {"ColourId33", kSetColor, 33, 2, kChip23 + "led_color", "21 2"},
        {"ColourId34", kSetColor, 34, 3, kChip2f + "led_color", "22 3"},
        {"ColourId80", kSetColor, 80, 4, kChip2f + "led_color", "50 4"},
        {"ColourId81OnBus3", kSetColor, 81, 1, kChip23 + "led_color", "51 1"},
        {"ColourNegative", kSetColor, 5, -1, kChip20 + "led_color", "5 ffffffff"},
        {"ColourWide", kSetColor, 40, 0x12345678, kChip2f + "led_color", "28 12345678"},
        {"BrightnessId5", kSetBrightness, 5, 16, kChip20 + "led_brightness", "5 10"},
        {"BrightnessId23", kSetBrightness, 23, 16, kChip20 + "led_brightness", "17 10"},
        {"BrightnessId33", kSetBrightness, 33, 16, kChip23 + "led_brightness", "21 10"},
        {"BrightnessId34Zero", kSetBrightness, 34, 0, kChip2f + "led_brightness", "22 0"},
        {"BrightnessId81OnBus3", kSetBrightness, 81, 128, kChip23 + "led_brightness", "51 80"},
};

class SetTest : public LedServiceTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, WritesOneCommandToTheLedsChip) {
    const SetCase& c = GetParam();
    // The position is taken before the call, so entriesSince returns just what this call logged.
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(callInts(c.code, {c.id, c.value}, &reply), OK);
    // The first word is the status header, 0 for no exception; the second is the boolean result.
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 1}));
    // The full list is compared, so a second write or a write to another chip fails the test as
    // well.
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{{c.path, c.text}}));
    // The log gives both numbers in decimal while the attribute takes hex: id 23 with 255 is
    // logged as id=23,reg=255 but written as "17 ff".
    EXPECT_EQ(entriesSince(from),
              std::vector<std::string>{"I " + std::string(methodOf(c.code)) + ":id=" +
                                       std::to_string(c.id) + ",reg=" + std::to_string(c.value)});
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Leds, SetTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoChipCase {
    const char* name;
    uint32_t code;
    int32_t id;
};

void PrintTo(const NoChipCase& c, std::ostream* out) { *out << c.name; }

// 0 and 82 lie just outside the valid ids 1 to 81. The INT_MIN and INT_MAX rows cover ids for
// which careless range arithmetic would overflow.
const NoChipCase kNoChipCases[] = {
        {"ColourId0", kSetColor, 0},          {"ColourIdMinus1", kSetColor, -1},
        {"ColourId82", kSetColor, 82},        {"ColourIdMin", kSetColor, INT_MIN},
        {"BrightnessId0", kSetBrightness, 0}, {"BrightnessId82", kSetBrightness, 82},
        {"BrightnessIdMax", kSetBrightness, INT_MAX},
};

class NoChipTest : public LedServiceTest, public ::testing::WithParamInterface<NoChipCase> {};

TEST_P(NoChipTest, WritesNothingAndReportsFalse) {
    const NoChipCase& c = GetParam();
    const size_t from = outputSize();
    Parcel reply;
    // An id without a chip is not a transport error: the call returns OK with no exception, and
    // only the boolean tells the caller that nothing was set.
    ASSERT_EQ(callInts(c.code, {c.id, 7}, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    // No open of an attribute may be refused here, unlike in the test below where a real path
    // fails.
    EXPECT_EQ(refusedOpens(), std::vector<std::string>{});
    // The two spaces in the error line are right: the path between them is empty, because no chip
    // was found. The error comes first, and the line naming the call is logged even though it
    // failed.
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E open file  failed!",
                                          "I " + std::string(methodOf(c.code)) + ":id=" +
                                                  std::to_string(c.id) + ",reg=7"}));
}

INSTANTIATE_TEST_SUITE_P(Ids, NoChipTest, ::testing::ValuesIn(kNoChipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedServiceTest, ChipAttributeThatCannotBeOpenedReportsFalse) {
    // Id 26 belongs to kChip23, so the path is worked out correctly and only the open fails. The
    // caller gets the same false as for an unknown id, but the error line and the refused open now
    // carry the path.
    failAttribute(kChip23 + "led_color");
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(callInts(kSetColor, {26, 255}, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(refusedOpens(), std::vector<std::string>{kChip23 + "led_color"});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E open file " + kChip23 + "led_color failed!",
                                          "I setRgbColor:id=26,reg=255"}));
}

// A value is set with setCode and read with getCode. The query is the text expected in led_vals,
// and the log is the expected line without its leading "I ".
struct ReadBackCase {
    const char* name;
    uint32_t setCode;
    uint32_t getCode;
    int32_t id;
    int32_t value;
    const char* query;
    const char* log;
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

// Queries carry the id in hex, so 10 is "a" and 81 is "51". The log shows the value in hex with a
// 0x prefix, unlike the set calls. The -1 row checks that all 32 bits survive the way back. For
// the zero row the reply looks like that of a failed read, so the log comparison, with no error
// line, is what tells them apart.
const ReadBackCase kReadBackCases[] = {
        {"ColourFf", kSetColor, kGetColor, 10, 255, "a color", "getRgbColor:id=10,reg=0xff"},
        {"ColourAllOnes", kSetColor, kGetColor, 10, -1, "a color", "getRgbColor:id=10,reg=0xffffffff"},
        {"ColourZero", kSetColor, kGetColor, 40, 0, "28 color", "getRgbColor:id=40,reg=0x0"},
        {"Brightness", kSetBrightness, kGetBrightness, 81, 128, "51 brightness",
         "getRgbBrightness:id=81,reg=0x80"},
};

class ReadBackTest : public LedServiceTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackTest, QueriesThenReadsTheAnswerThroughASecondOpen) {
    const ReadBackCase& c = GetParam();
    Parcel setReply;
    ASSERT_EQ(callInts(c.setCode, {c.id, c.value}, &setReply), OK);
    ASSERT_EQ(words(setReply), (std::vector<int32_t>{0, 1}));
    // Drops the events of the set call, so the journal below holds just the opens made by the
    // read-back.
    device.clearJournal();

    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(callInts(c.getCode, {c.id}, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, c.value}));
    EXPECT_EQ(entriesSince(from), std::vector<std::string>{std::string("I ") + c.log});

    std::vector<nlohmann::json> handles;
    for (const nlohmann::json& event : device.journal("attr")) {
        // Events of the test process itself are skipped. An event without a pid counts as 0 and is
        // therefore kept.
        if (event.value("pid", 0) != getpid()) handles.push_back(event);
    }
    // This has to be an ASSERT, since the lines below index both handles.
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0]["path"], kLedVals);
    // The first open only has to carry the query, and the second must write nothing and read. The
    // bytes read are not compared here, as the reply already shows the value.
    EXPECT_EQ(handles[0]["writes"], nlohmann::json::array({c.query}));
    EXPECT_EQ(handles[1]["path"], kLedVals);
    EXPECT_EQ(handles[1]["writes"], nlohmann::json::array());
    EXPECT_FALSE(handles[1]["reads"].empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ReadBackTest, ::testing::ValuesIn(kReadBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Any id is sent to the driver. A query it refuses gives 0 and its ERROR line, not the answer to
// the query before it (LED 81's colour here).
TEST_F(LedServiceTest, ReadBackTheDriverRefusesGivesZeroNotTheLastAnswer) {
    Parcel setReply;
    // The colour is not zero, so an old answer handed out again would differ from the 0 expected
    // below.
    ASSERT_EQ(callInts(kSetColor, {81, 0x123456}, &setReply), OK);
    Parcel lastReply;
    ASSERT_EQ(callInts(kGetColor, {81}, &lastReply), OK);
    ASSERT_EQ(words(lastReply), (std::vector<int32_t>{0, 0x123456}));
    device.clearJournal();

    const size_t from = outputSize();
    Parcel colourReply;
    ASSERT_EQ(callInts(kGetColor, {200}, &colourReply), OK);
    EXPECT_EQ(words(colourReply), (std::vector<int32_t>{0, 0}));
    Parcel brightnessReply;
    ASSERT_EQ(callInts(kGetBrightness, {0}, &brightnessReply), OK);
    EXPECT_EQ(words(brightnessReply), (std::vector<int32_t>{0, 0}));
    // Both ids reach led_vals, 200 as c8 and 0 as 0, so the refusal comes from the write and not
    // from a range check before it.
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{{kLedVals, "c8 color"}, {kLedVals, "0 brightness"}}));
    const std::string refused = "E write file " + kLedVals + " failed: Invalid argument";
    // Each refused query logs its error first and then its usual line with 0x0, so the reply alone
    // does not tell a refused query from a stored zero.
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{refused, "I getRgbColor:id=200,reg=0x0",
                                                            refused, "I getRgbBrightness:id=0,reg=0x0"}));
}

TEST_F(LedServiceTest, ReadBackWithoutLedValsGivesZero) {
    Parcel setReply;
    ASSERT_EQ(callInts(kSetColor, {10, 255}, &setReply), OK);
    // The attribute fails only after the colour was set, so the chip holds 255 and the 0 in the
    // reply can come only from the failed read-back.
    failAttribute(kLedVals);
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(callInts(kGetColor, {10}, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0}));
    // Two equal errors are expected, one for the open that would send the query and one for the
    // open that would read the answer. The second open is tried even though the first failed.
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E open file " + kLedVals + " failed!",
                                          "E open file " + kLedVals + " failed!",
                                          "I getRgbColor:id=10,reg=0x0"}));
}

struct ListCase {
    const char* name;
    std::vector<int32_t> ids;
    std::string failing;  // an attribute whose opens fail, or empty
    bool result;
    std::vector<AttributeWrite> writes;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

// Each row uses colour 255 and brightness 16, hence ff and 10. The result is that of the last id's
// brightness write: {5, 200} is false because 200 has no chip, {200, 5} is true, and a failing
// last colour still gives true. Failures do not stop the list, repeated ids are written again, so
// {7, 7} makes four writes, and an empty list is false.
const ListCase kListCases[] = {
        {"Empty", {}, "", false, {}},
        {"ValidThenNoChip", {5, 200}, "", false,
         {{kChip20 + "led_color", "5 ff"}, {kChip20 + "led_brightness", "5 10"}}},
        {"NoChipThenValid", {200, 5}, "", true,
         {{kChip20 + "led_color", "5 ff"}, {kChip20 + "led_brightness", "5 10"}}},
        {"EveryChipInListOrder", {1, 30, 81, 50}, "", true,
         {{kChip20 + "led_color", "1 ff"}, {kChip20 + "led_brightness", "1 10"},
          {kChip23 + "led_color", "1e ff"}, {kChip23 + "led_brightness", "1e 10"},
          {kChip23 + "led_color", "51 ff"}, {kChip23 + "led_brightness", "51 10"},
          {kChip2f + "led_color", "32 ff"}, {kChip2f + "led_brightness", "32 10"}}},
        {"RepeatedId", {7, 7}, "", true,
         {{kChip20 + "led_color", "7 ff"}, {kChip20 + "led_brightness", "7 10"},
          {kChip20 + "led_color", "7 ff"}, {kChip20 + "led_brightness", "7 10"}}},
        {"LastBrightnessFails", {5, 40}, kChip2f + "led_brightness", false,
         {{kChip20 + "led_color", "5 ff"}, {kChip20 + "led_brightness", "5 10"},
          {kChip2f + "led_color", "28 ff"}}},
        {"EarlierBrightnessFails", {40, 5}, kChip2f + "led_brightness", true,
         {{kChip2f + "led_color", "28 ff"}, {kChip20 + "led_color", "5 ff"},
          {kChip20 + "led_brightness", "5 10"}}},
        {"LastColourFails", {5}, kChip20 + "led_color", true, {{kChip20 + "led_brightness", "5 10"}}},
};

class ListTest : public LedServiceTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, WritesColourThenBrightnessPerIdAndReportsTheLastBrightness) {
    const ListCase& c = GetParam();
    if (!c.failing.empty()) failAttribute(c.failing);
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(call(kSetLedList, [&](Parcel& data) {
        // The order in the parcel is the id list, then the colour, then the brightness.
        data.writeInt32Vector(c.ids);
        data.writeInt32(255);
        data.writeInt32(16);
    }, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, c.result ? 1 : 0}));
    EXPECT_EQ(writes(), c.writes);
    std::vector<std::string> listLines;
    for (const std::string& message : messagesSince(from)) {
        // Rows with failing opens log error lines too, which this leaves out. Searching backwards
        // from position 0 can match only at the start, so it is a prefix test.
        if (message.rfind("setLedList:", 0) == 0) listLines.push_back(message);
    }
    std::vector<std::string> expected;
    // One line is due for each list entry, including repeated ids and ids without a chip; an empty
    // list expects none.
    for (int32_t id : c.ids) {
        expected.push_back("setLedList:id=" + std::to_string(id) + ", color=255, brightness=16");
    }
    EXPECT_EQ(listLines, expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, ListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedServiceTest, ListWithAnIdWithoutChipLogsItsFailedOpensInOrder) {
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(call(kSetLedList, [](Parcel& data) {
        data.writeInt32Vector(std::vector<int32_t>{5, 200});
        data.writeInt32(255);
        data.writeInt32(16);
    }, &reply), OK);
    // Id 200 fails twice, once for the colour and once for the brightness, and its own line
    // follows both errors. So the line for an id is logged after its writes were tried, and a
    // failed colour does not skip the brightness.
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "I setLedList:id=5, color=255, brightness=16",
                                          "E open file  failed!",
                                          "E open file  failed!",
                                          "I setLedList:id=200, color=255, brightness=16"}));
}

}  // namespace
