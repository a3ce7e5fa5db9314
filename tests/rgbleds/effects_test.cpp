// Single-LED effects and the stop of the running effect, on the simulated device.
#include <climits>

#include <gtest/gtest.h>

#include "led_proxy.h"
#include "led_service_fixture.h"

using namespace android;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::ledProxy;

namespace {

using kq::test::led::kEffectForOne;
using kq::test::led::kTransState;


// One row of the table behind EffectTest. The arguments go to setRgbEffect in array order, line is
// the exact text the driver must receive, and accepted selects both the expected result and
// whether an error entry must precede the call's own log entry.
struct EffectCase {
    const char* name;
    int32_t arguments[6];  // id, type, color, brightness, cont, val
    // Five fields are unprefixed lowercase hex of the 32-bit pattern, but cont, the fifth, is
    // signed decimal: 26 becomes 1a and 100 becomes 64, while -1 gives -1 as cont and ffffffff as
    // val.
    const char* line;
    bool accepted;  // devsim's driver takes ids 1 to 81 only and refuses the rest with EINVAL
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of EffectCase;
// without it a failure would show the row as raw bytes.
void PrintTo(const EffectCase& c, std::ostream* out) { *out << c.name; }

// INT_MIN has the longest decimal form, 11 characters, and -1 fills all 8 hex digits, so
// LongestLine has 5 * 8 + 11 + 5 spaces = 56 characters.
const EffectCase kEffectCases[] = {
        {"Example", {26, 1, 255, 128, 3, 100}, "1a 1 ff 80 3 64", true},
        {"AllZero", {0, 0, 0, 0, 0, 0}, "0 0 0 0 0 0", false},
        {"NegativeContAndVal", {5, 1, 2, 3, -1, -1}, "5 1 2 3 -1 ffffffff", true},
        {"ContDecimalValHex", {1, 1, 1, 1, 10, 10}, "1 1 1 1 10 a", true},
        {"LongestAccepted", {81, -1, -1, -1, INT_MIN, -1},
         "51 ffffffff ffffffff ffffffff -2147483648 ffffffff", true},
        {"IdWithoutChip", {200, 2, 0, 0, 0, 0}, "c8 2 0 0 0 0", false},
        {"NegativeId", {-1, 0, 0, 0, 0, 0}, "ffffffff 0 0 0 0 0", false},
        {"LongestLine", {-1, -1, -1, -1, INT_MIN, -1},
         "ffffffff ffffffff ffffffff ffffffff -2147483648 ffffffff", false},
};

// Unlike the driver line, the log entry shows all six fields in decimal. Taking a reference to an
// array lets a caller pass a braced list directly.
std::string effectLog(const int32_t (&a)[6]) {
    return "I setRgbEffect:id=" + std::to_string(a[0]) + ",type=" + std::to_string(a[1]) +
           ",color=" + std::to_string(a[2]) + ",brightness=" + std::to_string(a[3]) +
           ",cont=" + std::to_string(a[4]) + ",val=" + std::to_string(a[5]);
}

class EffectTest : public LedServiceTest, public ::testing::WithParamInterface<EffectCase> {};

// Every line reaches the driver; one it refuses is reported as 0, with the errno in the log.
TEST_P(EffectTest, SendsTheSixFieldsAsOneLine) {
    const EffectCase& c = GetParam();
    const int32_t* a = c.arguments;
    // Taken before the call, so that entriesSince leaves out earlier output.
    const size_t from = outputSize();
    // Neither valid answer is -1, so a result that was never filled in fails the check.
    int32_t result = -1;
    ASSERT_TRUE(ledProxy(binder)->setRgbEffect(a[0], a[1], a[2], a[3], a[4], a[5], &result).isOk());
    EXPECT_EQ(result, c.accepted ? 1 : 0);
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{{kEffectForOne, c.line}}));
    std::vector<std::string> log;
    // The error comes first because the service logs the call after its write attempt.
    if (!c.accepted) log.push_back("E write file " + kEffectForOne + " failed: Invalid argument");
    log.push_back(effectLog(c.arguments));
    EXPECT_EQ(entriesSince(from), log);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Lines, EffectTest, ::testing::ValuesIn(kEffectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedServiceTest, EffectWithoutItsAttributeReportsZeroAndStillLogs) {
    // Here the open fails rather than the write, so no line reaches the driver and the error entry
    // carries no errno text.
    failAttribute(kEffectForOne);
    const size_t from = outputSize();
    int32_t result = -1;
    ASSERT_TRUE(ledProxy(binder)->setRgbEffect(26, 1, 255, 128, 3, 100, &result).isOk());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E open file " + kEffectForOne + " failed!",
                                          effectLog({26, 1, 255, 128, 3, 100})}));
}

TEST_F(LedServiceTest, StopWritesTwoToTheTransitionState) {
    const size_t from = outputSize();
    int32_t result = -1;
    ASSERT_TRUE(ledProxy(binder)->stopLampEffect(&result).isOk());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{{kTransState, "2"}}));
    EXPECT_EQ(entriesSince(from), std::vector<std::string>{"I stopLampEffect"});
}

TEST_F(LedServiceTest, StopWithoutTheStateAttributeReportsZeroAndStillLogs) {
    failAttribute(kTransState);
    const size_t from = outputSize();
    int32_t result = -1;
    // The binder status stays ok when the attribute fails; only the result tells the caller.
    ASSERT_TRUE(ledProxy(binder)->stopLampEffect(&result).isOk());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E open file " + kTransState + " failed!",
                                                            "I stopLampEffect"}));
}

}  // namespace
