// The chip access operations called directly from this process: the I2C messages they send, as
// the simulated device's journal received them, and what they print.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "led_chip.h"
#include "led_chip_sequences.h"
#include "service_fixture.h"

// check_dev pauses with sleep(1) between its two probe writes. This binary takes the library's
// sleep over: it records every call and, instead of waiting, runs what the current test asks for
// at that moment (for example switching the chip off between the two writes).
static std::vector<unsigned int> gSleepCalls;
static std::function<void()> gDuringSleep;

unsigned int sleep(unsigned int seconds) {
    gSleepCalls.push_back(seconds);
    if (gDuringSleep) gDuringSleep();
    return 0;
}

namespace {

using kq::test::appendPage;
using kq::test::Bytes;
using kq::test::initSequence;
using kq::test::Sequence;

constexpr int kBus1 = 1;
constexpr int kBus3 = 3;

Sequence probe() { return {{0xFE, 0xC5}}; }

Sequence ledSequence(int page, std::array<int, 3> registers) {
    Sequence sequence;
    appendPage(&sequence, page);
    for (int reg : registers) sequence.push_back({reg, 0xFF});
    return sequence;
}

struct Transfer {
    int bus;
    int addr;
    Bytes data;
    bool ack;
};

// Collects everything written to this process's standard output and standard error, in the order
// it was written (stdout line-buffered, as on a console).
class OutputCapture {
public:
    OutputCapture() {
        fflush(stdout);
        fflush(stderr);
        char pattern[] = "/tmp/kq-led-chip-output-XXXXXX";
        mFd = mkstemp(pattern);
        unlink(pattern);
        mSavedOut = dup(STDOUT_FILENO);
        mSavedErr = dup(STDERR_FILENO);
        dup2(mFd, STDOUT_FILENO);
        dup2(mFd, STDERR_FILENO);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    ~OutputCapture() { finish(); }

    std::string finish() {
        if (mFd < 0) return mText;
        fflush(stdout);
        dup2(mSavedOut, STDOUT_FILENO);
        dup2(mSavedErr, STDERR_FILENO);
        close(mSavedOut);
        close(mSavedErr);
        lseek(mFd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t count;
        while ((count = read(mFd, buffer, sizeof buffer)) > 0) mText.append(buffer, count);
        close(mFd);
        mFd = -1;
        return mText;
    }

private:
    int mFd = -1;
    int mSavedOut = -1;
    int mSavedErr = -1;
    std::string mText;
};

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += text;
    return all;
}

// Resets the process-wide chip state to what the program starts with.
void resetChipTables() {
    const led_state initial[kLedChipCount] = {{0, 0, 1, 0x20}, {0, 0, 1, 0x2F}, {0, 0, 3, 0x23}};
    for (int index = 0; index < kLedChipCount; index++) {
        led_dev[index] = initial[index];
        dev_online[index] = 1;
    }
}

class LedChipTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetChipTables();
        gSleepCalls.clear();
        gDuringSleep = nullptr;
    }
    void TearDown() override { gDuringSleep = nullptr; }
};

// A chip on a simulated bus: devsim mounted on a fresh device root, the bus devices opened as the
// watch thread opens them.
class LedChipOnBusTest : public LedChipTablesTest {
protected:
    void SetUp() override {
        LedChipTablesTest::SetUp();
        KQ_START_DEVSIM(mDevice);
        mBus1 = open(mDevice.path("/dev/i2c-1").c_str(), O_RDWR);
        ASSERT_GE(mBus1, 0);
        mBus3 = open(mDevice.path("/dev/i2c-3").c_str(), O_RDWR);
        ASSERT_GE(mBus3, 0);
        led_dev[0].fd = mBus1;
        led_dev[1].fd = mBus1;
        led_dev[2].fd = mBus3;
        mDevice.clearJournal();
    }
    void TearDown() override {
        LedChipTablesTest::TearDown();
        if (mBus1 >= 0) close(mBus1);
        if (mBus3 >= 0) close(mBus3);
    }

    std::vector<Transfer> transfers() const {
        std::vector<Transfer> result;
        for (const nlohmann::json& event : mDevice.journal("i2c")) {
            const auto& data = event.at("data");
            Bytes bytes = {-1, -1};
            if (data.size() == 2) bytes = {data[0].get<int>(), data[1].get<int>()};
            result.push_back({event.at("bus").get<int>(), event.at("addr").get<int>(), bytes,
                              event.at("ack").get<bool>()});
        }
        return result;
    }

    // Waits until the journal holds at least `count` messages (its lines land asynchronously).
    std::vector<Transfer> waitForTransfers(size_t count) const {
        std::vector<Transfer> result;
        kq::test::waitUntil([&] {
            result = transfers();
            return result.size() >= count;
        });
        return result;
    }

    // Every message went to the one chip, was acknowledged as `ack` says, and the data are the
    // sequence, in order.
    void expectTransfers(int bus, int addr, const Sequence& expected, bool ack = true) const {
        const std::vector<Transfer> got = waitForTransfers(expected.size());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("message " + std::to_string(i));
            EXPECT_EQ(got[i].bus, bus);
            EXPECT_EQ(got[i].addr, addr);
            EXPECT_EQ(got[i].ack, ack);
            EXPECT_EQ(got[i].data, expected[i]);
        }
    }

    kq::test::Device mDevice;
    int mBus1 = -1;
    int mBus3 = -1;
};

// ---- Probe ---------------------------------------------------------------------------------

TEST_F(LedChipOnBusTest, ProbeOfAnsweringChipSendsTwoUnlocksAroundOneSecondPause) {
    dev_online[0] = 0;  // a chip that was missing: the probe alone must not mark it initialised
    gDuringSleep = [this] {
        // The first probe write has reached the chip before the pause.
        EXPECT_EQ(waitForTransfers(1).size(), 1u);
    };
    OutputCapture capture;
    EXPECT_EQ(check_dev(&led_dev[0], 0), 0);
    EXPECT_EQ(capture.finish(), "");

    expectTransfers(kBus1, 0x20, {{0xFE, 0xC5}, {0xFE, 0xC5}});
    EXPECT_EQ(gSleepCalls, std::vector<unsigned int>{1});
    EXPECT_EQ(led_dev[0].online, 1);
    EXPECT_EQ(dev_online[0], 0);
    EXPECT_EQ(dev_online[1], 1);
    EXPECT_EQ(led_dev[1].online, 0);
}

TEST_F(LedChipOnBusTest, ProbeOfSilentChipFailsAtOnceAndMarksItMissing) {
    bool ok = false;
    mDevice.ctl("chip 1-002f off", &ok);
    ASSERT_TRUE(ok);
    mDevice.clearJournal();
    led_dev[1].online = 1;

    OutputCapture capture;
    EXPECT_EQ(check_dev(&led_dev[1], 1), 0);
    EXPECT_EQ(capture.finish(),
              "Unable to send data: No such device or address\ncheck_dev i2c error\n");

    expectTransfers(kBus1, 0x2F, probe(), false);
    EXPECT_TRUE(gSleepCalls.empty());
    EXPECT_EQ(led_dev[1].online, 0);
    EXPECT_EQ(dev_online[1], 0);
    EXPECT_EQ(dev_online[0], 1);
    EXPECT_EQ(dev_online[2], 1);
}

// The chip answers the first probe write and is gone for the second: the probe changes nothing,
// so a missing chip is not taken for one that came back.
TEST_F(LedChipOnBusTest, FailingSecondProbeLeavesStateAsItWas) {
    led_dev[0].online = 0;
    dev_online[0] = 0;
    gDuringSleep = [this] {
        bool ok = false;
        mDevice.ctl("chip 1-0020 off", &ok);
        EXPECT_TRUE(ok);
    };
    OutputCapture capture;
    EXPECT_EQ(check_dev(&led_dev[0], 0), 0);
    EXPECT_EQ(capture.finish(), "Unable to send data: No such device or address\n");

    const std::vector<Transfer> got = waitForTransfers(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].ack);
    EXPECT_FALSE(got[1].ack);
    EXPECT_EQ(got[1].data, (Bytes{0xFE, 0xC5}));
    EXPECT_EQ(led_dev[0].online, 0);
    EXPECT_EQ(dev_online[0], 0);
}

TEST_F(LedChipOnBusTest, FailingSecondProbeKeepsPresentChipPresent) {
    led_dev[2].online = 1;
    gDuringSleep = [this] {
        bool ok = false;
        mDevice.ctl("chip 3-0023 off", &ok);
        EXPECT_TRUE(ok);
    };
    check_dev(&led_dev[2], 2);
    EXPECT_EQ(led_dev[2].online, 1);
    EXPECT_EQ(dev_online[2], 1);
}

// ---- One LED full on -----------------------------------------------------------------------

struct LedCase {
    const char* name;
    int chip;  // index in led_dev
    void (*operation)(led_state*, uint8_t);
    int led;
    Sequence expected;
};

void PrintTo(const LedCase& led, std::ostream* out) { *out << led.name; }

class LedChipOperationTest : public LedChipOnBusTest,
                             public ::testing::WithParamInterface<LedCase> {};

TEST_P(LedChipOperationTest, SendsPageSelectionThenThreeChannelWrites) {
    const LedCase& led = GetParam();
    OutputCapture capture;
    led.operation(&led_dev[led.chip], static_cast<uint8_t>(led.led));
    EXPECT_EQ(capture.finish(), "");
    expectTransfers(led_dev[led.chip].bus, led_dev[led.chip].addr, led.expected);
}

// Colour writes the channels from the last to the first, brightness from the first to the last.
const LedCase kLedCases[] = {
    {"ColorLed1", 0, switch_set_led_color, 1, ledSequence(0, {0x5A, 0x59, 0x58})},
    {"BrightnessLed1", 0, switch_set_led_brightness, 1, ledSequence(1, {0x58, 0x59, 0x5A})},
    {"ColorLed23", 0, switch_set_led_color, 23, ledSequence(0, {0x48, 0x47, 0x46})},
    {"BrightnessLed34", 1, switch_set_led_brightness, 34, ledSequence(1, {0x0D, 0x0E, 0x0F})},
    {"ColorLed80", 1, switch_set_led_color, 80, ledSequence(0, {0xC6, 0xC5, 0xC4})},
    {"ColorLed26", 2, switch_set_led_color, 26, ledSequence(0, {0x3C, 0x3B, 0x3A})},
    {"ColorLed81", 2, switch_set_led_color, 81, ledSequence(0, {0xBF, 0xBF, 0xBF})},
    {"BrightnessLed81", 2, switch_set_led_brightness, 81, ledSequence(1, {0xBF, 0xBF, 0xBF})},
};
INSTANTIATE_TEST_SUITE_P(Leds, LedChipOperationTest, ::testing::ValuesIn(kLedCases),
                         [](const ::testing::TestParamInfo<LedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Initialisation ------------------------------------------------------------------------

struct InitCase {
    const char* name;
    int chip;
    int runConfig;
};

void PrintTo(const InitCase& init, std::ostream* out) { *out << init.name; }

class LedChipInitTest : public LedChipOnBusTest,
                        public ::testing::WithParamInterface<InitCase> {};

TEST_P(LedChipInitTest, SendsThirtySixTransfersAndReportsOk) {
    const InitCase& init = GetParam();
    OutputCapture capture;
    is31fl37xx_init_regs(&led_dev[init.chip]);
    EXPECT_EQ(capture.finish(), "\n\n is31fl37xx_init_regs ok\n\n");
    const Sequence expected = initSequence(init.runConfig);
    ASSERT_EQ(expected.size(), 36u);
    expectTransfers(led_dev[init.chip].bus, led_dev[init.chip].addr, expected);
}

const InitCase kInitCases[] = {
    {"Chip0x20", 0, 0x59},
    {"Chip0x2F", 1, 0x09},
    {"Chip0x23", 2, 0x09},
};
INSTANTIATE_TEST_SUITE_P(Chips, LedChipInitTest, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LedChipOnBusTest, ResetWritesResetRegisterWithoutPageSelection) {
    EXPECT_EQ(is31fl3743a_cdef.reset(&led_dev[0]), 0);
    expectTransfers(kBus1, 0x20, {{0x2F, 0xAE}});
}

// ---- Without a bus -------------------------------------------------------------------------

// A bus device that could not be opened leaves -1 as the descriptor; every transfer then fails.
TEST_F(LedChipTablesTest, InitOnUnopenedBusRunsToItsEnd) {
    led_dev[2].fd = -1;
    OutputCapture capture;
    is31fl37xx_init_regs(&led_dev[2]);
    EXPECT_EQ(capture.finish(), repeat("Unable to send data: Bad file descriptor\n", 36) +
                                        "\n\n is31fl37xx_init_regs ok\n\n");
}

TEST_F(LedChipTablesTest, ProbeOnUnopenedBusMarksChipMissing) {
    led_dev[2].fd = -1;
    led_dev[2].online = 1;
    OutputCapture capture;
    check_dev(&led_dev[2], 2);
    EXPECT_EQ(capture.finish(), "Unable to send data: Bad file descriptor\ncheck_dev i2c error\n");
    EXPECT_EQ(led_dev[2].online, 0);
    EXPECT_EQ(dev_online[2], 0);
    EXPECT_TRUE(gSleepCalls.empty());
}

// reg_map has no entry outside 1..81: such an id sends nothing rather than read past the table.
TEST_F(LedChipTablesTest, LedIdOutsideMapSendsNothing) {
    led_dev[0].fd = -1;  // any attempted transfer would print its failure
    OutputCapture capture;
    for (int led : {0, 82, 255}) {
        switch_set_led_color(&led_dev[0], static_cast<uint8_t>(led));
        switch_set_led_brightness(&led_dev[0], static_cast<uint8_t>(led));
    }
    EXPECT_EQ(capture.finish(), "");
}

}  // namespace
