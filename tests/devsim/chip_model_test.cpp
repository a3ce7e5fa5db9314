// The IS31FL3743A register model on its own: unlock, page select, reset, address increment and
// the light a channel gives.
#include "chip_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds raw write messages to a fresh ChipRegisters and checks the selected page, one stored
// register and the note chipWrite returns. The table cases share one parameterized test, and
// separate tests cover reset, the end of the register range and reading back. The light test sends
// no messages: it fills the registers directly and checks what chipChannelLight makes of them.
struct RegisterCase {
    const char* name;
    std::vector<Bytes> messages;  // write messages, in order
    uint8_t page;                 // page selected afterwards
    uint8_t checkPage;
    uint8_t checkRegister;
    uint8_t value;                // of that register afterwards
    const char* lastNote;         // what the chip ignored in the last message, or null
};

// In UnlockServesOneSelectOnly, {0xFE, 0xC5} unlocks, {0xFD, 2} selects page 2 and uses the unlock
// up, so {0xFD, 1} is answered with "locked" and the page stays 2.
const RegisterCase kRegisterCases[] = {
    {"UnlockThenSelect", {{0xFE, 0xC5}, {0xFD, 1}, {0x10, 7}}, 1, 1, 0x10, 7, nullptr},
    {"SelectWithoutUnlockIsRefused", {{0xFD, 1}, {0x10, 7}}, 0, 0, 0x10, 7, nullptr},
    {"RefusalIsReported", {{0xFD, 2}}, 0, 0, 0x10, 0, "locked"},
    {"UnlockServesOneSelectOnly", {{0xFE, 0xC5}, {0xFD, 2}, {0xFD, 1}}, 2, 0, 0x00, 0, "locked"},
    {"UnlockSurvivesOtherWrites", {{0xFE, 0xC5}, {0x20, 9}, {0xFD, 1}}, 1, 0, 0x20, 9, nullptr},
    {"WrongKeyLocks", {{0xFE, 0xC4}, {0xFD, 1}}, 0, 0, 0x00, 0, "locked"},
    {"RelockWithOtherValue", {{0xFE, 0xC5}, {0xFE, 0x00}, {0xFD, 1}}, 0, 0, 0x00, 0, "locked"},
    {"NoPageThree", {{0xFE, 0xC5}, {0xFD, 3}}, 0, 0, 0x00, 0, "no such page"},
    {"AddressIncrements", {{0x10, 1, 2, 3}}, 0, 0, 0x12, 3, nullptr},
    {"ResetKeyOnFunctionPageClearsAll",
     {{0x10, 5}, {0xFE, 0xC5}, {0xFD, 1}, {0x10, 6}, {0xFE, 0xC5}, {0xFD, 2}, {0x01, 0xFF}, {0x2F, 0xAE}},
     0, 1, 0x10, 0, nullptr},
    {"ResetKeyOnPwmPageIsData", {{0x2F, 0xAE}}, 0, 0, 0x2F, 0xAE, nullptr},
    {"OtherValueToResetIsKept", {{0xFE, 0xC5}, {0xFD, 2}, {0x2F, 0x01}}, 2, 2, 0x2F, 0x01, nullptr},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const RegisterCase& testCase, std::ostream* out) { *out << testCase.name; }

class DevsimChipRegisterTest : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(DevsimChipRegisterTest, EndsInState) {
    const RegisterCase& testCase = GetParam();
    ChipRegisters chip;
    const char* note = nullptr;
    // Each message overwrites note, so only the last one counts: SelectWithoutUnlockIsRefused
    // expects null although its first message was refused.
    for (const Bytes& message : testCase.messages) note = chipWrite(chip, message.data(), message.size());
    EXPECT_EQ(chip.page, testCase.page);
    EXPECT_EQ(chip.pages[testCase.checkPage][testCase.checkRegister], testCase.value);
    if (testCase.lastNote == nullptr) {
        EXPECT_EQ(note, nullptr) << note;
    } else {
        ASSERT_NE(note, nullptr);
        EXPECT_STREQ(note, testCase.lastNote);
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, DevsimChipRegisterTest, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DevsimChipRegisterTest, ResetAlsoRelocksAndReturnsToPageZero) {
    ChipRegisters chip;
    // The final select has no unlock in front of it and is refused, which leaves the page at the 0
    // set by the reset.
    const std::vector<Bytes> messages = {{0xFE, 0xC5}, {0xFD, 2}, {0x2F, 0xAE}, {0xFD, 1}};
    for (const Bytes& message : messages) chipWrite(chip, message.data(), message.size());
    EXPECT_EQ(chip.page, 0);
}

TEST(DevsimChipRegisterTest, WritePastTheLastRegisterStops) {
    ChipRegisters chip;
    // The 1 lands in 0xFF and is kept; the 2 has no register left to go to.
    const Bytes message = {0xFF, 1, 2};
    EXPECT_STREQ(chipWrite(chip, message.data(), message.size()), "past the last register");
    EXPECT_EQ(chip.pages[0][0xFF], 1);
}

TEST(DevsimChipRegisterTest, ReadStartsAtTheLastWrittenRegister) {
    ChipRegisters chip;
    const Bytes values = {0x40, 0x11, 0x22, 0x33};
    chipWrite(chip, values.data(), values.size());
    // A message of one byte only moves the register pointer and stores nothing. The read then
    // covers 0x41 to 0x43, the last of which was never written.
    const Bytes pointer = {0x41};
    chipWrite(chip, pointer.data(), pointer.size());
    uint8_t out[3] = {};
    chipRead(chip, out, sizeof out);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(out[1], 0x33);
    EXPECT_EQ(out[2], 0x00);
}

// The expected light is pwm, scaling and global current multiplied as fractions of 255: 128 * 128
// / 255 is about 64.25, which gives 64.
struct LightCase {
    uint8_t configuration;
    uint8_t globalCurrent;
    uint8_t pwm;
    uint8_t scaling;
    uint8_t light;
};

TEST(DevsimChipLightTest, ProductOfPwmScalingAndCurrentWhileOperating) {
    const LightCase cases[] = {
        {0x59, 0xFF, 0xFF, 0xFF, 255},  // fully on
        {0x09, 0xFF, 0xFF, 0xFF, 255},  // any configuration with the operation bit
        {0x58, 0xFF, 0xFF, 0xFF, 0},    // software shutdown
        {0x01, 0x00, 0xFF, 0xFF, 0},    // no global current
        {0x01, 0xFF, 0x00, 0xFF, 0},    // PWM off
        {0x01, 0xFF, 0xFF, 0x00, 0},    // no scaling
        {0x01, 0xFF, 0x80, 0xFF, 128},
        {0x01, 0x80, 0xFF, 0x80, 64},
    };
    constexpr uint8_t kChannel = 0x58;
    for (const LightCase& c : cases) {
        ChipRegisters chip;
        // Direct access needs no unlock. PWM and scaling use the same register number on pages 0
        // and 1.
        chip.pages[2][0x00] = c.configuration;
        chip.pages[2][0x01] = c.globalCurrent;
        chip.pages[0][kChannel] = c.pwm;
        chip.pages[1][kChannel] = c.scaling;
        EXPECT_EQ(chipChannelLight(chip, kChannel), c.light)
            << "configuration " << int(c.configuration) << " current " << int(c.globalCurrent) << " pwm "
            << int(c.pwm) << " scaling " << int(c.scaling);
    }
}

}  // namespace
}  // namespace devsim
