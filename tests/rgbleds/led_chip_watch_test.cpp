// The chip watch thread in the running rgb_leds_service on the simulated device: what reaches the
// chips over I2C while chips drop off their bus and come back, and what the thread prints.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "device_fixture.h"
#include "led_chip_sequences.h"
#include "service_interfaces.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

constexpr const char* kServiceName = kq::test::led::kName;
constexpr auto kPassTimeout = std::chrono::seconds(40);

using kq::test::appendPage;
using kq::test::Bytes;
using kq::test::initSequence;
using kq::test::kUnlock;
using kq::test::Sequence;

struct Message {
    long seq;
    Bytes data;
    bool ack;
};

struct Chip {
    int bus;
    int addr;
    const char* ctlName;
};

const Chip kChip20 = {1, 0x20, "1-0020"};
const Chip kChip2F = {1, 0x2F, "1-002f"};
const Chip kChip23 = {3, 0x23, "3-0023"};

// Full on for one LED: PWM channels from the last, then scaling channels from the first.
void appendColor(Sequence* sequence, std::array<int, 3> channels) {
    appendPage(sequence, 0);
    for (int i = 2; i >= 0; i--) sequence->push_back({channels[i], 0xFF});
}
void appendBrightness(Sequence* sequence, std::array<int, 3> channels) {
    appendPage(sequence, 1);
    for (int i = 0; i < 3; i++) sequence->push_back({channels[i], 0xFF});
}

std::array<int, 3> consecutive(int first) { return {first, first + 1, first + 2}; }

// First channel register of LEDs 1 to 23 (chip 0x20) and 24 to 33 (chip 0x23).
const int kChannels1To23[] = {
    0x58, 0x01, 0x13, 0x25, 0x37, 0x49, 0x5B, 0x04, 0x16, 0x28, 0x3A, 0x4C,
    0x5E, 0x07, 0x19, 0x2B, 0x3D, 0x4F, 0x61, 0x10, 0x22, 0x34, 0x46,
};
const int kChannels24To33[] = {0x70, 0x16, 0x3A, 0x5E, 0xA6, 0x82, 0x6D, 0x13, 0x37, 0x5B};

Sequence recoverySequence20() {
    Sequence sequence = initSequence(0x59);
    for (int first : kChannels1To23) appendColor(&sequence, consecutive(first));
    for (int first : kChannels1To23) appendBrightness(&sequence, consecutive(first));
    return sequence;
}

Sequence recoverySequence23() {
    Sequence sequence = initSequence(0x09);
    for (int first : kChannels24To33) appendColor(&sequence, consecutive(first));
    for (int first : kChannels24To33) appendBrightness(&sequence, consecutive(first));
    appendColor(&sequence, {0xBF, 0xBF, 0xBF});
    appendBrightness(&sequence, {0xBF, 0xBF, 0xBF});
    return sequence;
}

class LedChipWatchTest : public ::testing::Test {
protected:
    void startService() {
        mService = mDevice.startService("rgb_leds_service");
        ASSERT_NE(mService, nullptr);
        ASSERT_TRUE(mDevice.waitForService(kServiceName)) << mService->output();
    }

    void ctl(const std::string& command) {
        bool ok = false;
        const std::string output = mDevice.ctl(command, &ok);
        ASSERT_TRUE(ok) << command << ": " << output;
    }

    // The messages to one chip, in the order the device received them.
    std::vector<Message> messages(const Chip& chip) const {
        std::vector<Message> result;
        for (const nlohmann::json& event : mDevice.journal("i2c")) {
            const bool ours = event.at("bus").get<int>() == chip.bus &&
                              event.at("addr").get<int>() == chip.addr;
            if (!ours) continue;
            const auto& data = event.at("data");
            Bytes bytes = {-1, -1};
            if (data.size() == 2) bytes = {data[0].get<int>(), data[1].get<int>()};
            result.push_back({event.at("seq").get<long>(), bytes, event.at("ack").get<bool>()});
        }
        return result;
    }

    // The journal sequence number of the ctl command.
    long ctlSeq(const std::string& command) const {
        for (const nlohmann::json& event : mDevice.journal("ctl")) {
            if (event.value("cmd", "") == command) return event.at("seq").get<long>();
        }
        return -1;
    }

    bool waitFor(const std::function<bool()>& condition) const {
        return kq::test::waitUntil(condition, std::chrono::duration_cast<std::chrono::milliseconds>(kPassTimeout));
    }

    // Waits until the chip has had at least `count` acknowledged probe writes after journal
    // sequence number `after`.
    bool waitForProbes(const Chip& chip, long after, int count) const {
        return waitFor([&] {
            int probes = 0;
            for (const Message& message : messages(chip)) {
                if (message.seq > after && message.ack && message.data == kUnlock) probes++;
            }
            return probes >= count;
        });
    }

    // Waits until the chip has acknowledged at least `count` messages after sequence number
    // `after`.
    bool waitForMessages(const Chip& chip, long after, size_t count) const {
        return waitFor([&] {
            size_t acknowledged = 0;
            for (const Message& message : messages(chip)) {
                acknowledged += message.seq > after && message.ack;
            }
            return acknowledged >= count;
        });
    }

    bool waitForMissedProbe(const Chip& chip, long after) const {
        return waitFor([&] {
            for (const Message& message : messages(chip)) {
                if (message.seq > after && !message.ack) return true;
            }
            return false;
        });
    }

    // The complete lines the watch thread printed, without the service's log lines.
    std::vector<std::string> chipOutput() const {
        const std::string text = mService->output();
        std::vector<std::string> result;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (kq::test::logLines(line).empty()) result.push_back(line);
        }
        return result;
    }

    // A setRgbColor call; the transaction must succeed with an ok status header and one result.
    void expectLedCallAnswered() const {
        const sp<IBinder> binder =
                android::defaultServiceManager()->checkService(String16(kServiceName));
        ASSERT_NE(binder, nullptr);
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(String16(kServiceName));
        data.writeInt32(5);
        data.writeInt32(0xFF00);
        ASSERT_EQ(binder->transact(1, data, &reply), 0);
        ASSERT_EQ(reply.dataSize(), 8u);
        EXPECT_EQ(reply.readInt32(), 0);
    }

    kq::test::Device mDevice;
    kq::test::Process* mService = nullptr;
};

// Only probes while every chip answers; a chip that missed a probe and answers again is
// initialised and lit in the next pass, and then only probed again. Both chips recover at once
// here to keep the number of passes small; bus 3's chip lights LED 81 last.
TEST_F(LedChipWatchTest, ChipsThatComeBackAreInitialisedOnceAndLit) {
    KQ_START_DEVSIM(mDevice);
    mDevice.installVendorSamples();
    ASSERT_NO_FATAL_FAILURE(startService());
    // One whole pass with every chip present.
    ASSERT_TRUE(waitForProbes(kChip23, 0, 2)) << mService->output();
    expectLedCallAnswered();

    ctl(std::string("chip ") + kChip20.ctlName + " off");
    ctl(std::string("chip ") + kChip23.ctlName + " off");
    const long off20 = ctlSeq(std::string("chip ") + kChip20.ctlName + " off");
    const long off23 = ctlSeq(std::string("chip ") + kChip23.ctlName + " off");
    ASSERT_TRUE(waitForMissedProbe(kChip20, off20)) << mService->output();
    ASSERT_TRUE(waitForMissedProbe(kChip23, off23)) << mService->output();
    expectLedCallAnswered();

    ctl(std::string("chip ") + kChip20.ctlName + " on");
    ctl(std::string("chip ") + kChip23.ctlName + " on");
    const long on20 = ctlSeq(std::string("chip ") + kChip20.ctlName + " on");
    const long on23 = ctlSeq(std::string("chip ") + kChip23.ctlName + " on");
    expectLedCallAnswered();
    // Recovered, and a whole later pass made: the probe pair that finds the chip back, its
    // recovery, and the probe pair of a later pass. Bus 3's chip is the last of a pass.
    ASSERT_TRUE(waitForMessages(kChip20, on20, 2 + recoverySequence20().size() + 2))
            << mService->output();
    ASSERT_TRUE(waitForMessages(kChip23, on23, 2 + recoverySequence23().size() + 2))
            << mService->output();
    expectLedCallAnswered();

    struct Expectation {
        Chip chip;
        long off;
        long on;
        Sequence recovery;
    };
    const Expectation expectations[] = {
        {kChip20, off20, on20, recoverySequence20()},
        {kChip23, off23, on23, recoverySequence23()},
    };
    for (const Expectation& expected : expectations) {
        SCOPED_TRACE(std::string("chip ") + expected.chip.ctlName);
        const std::vector<Message> all = messages(expected.chip);
        size_t i = 0;
        for (; i < all.size() && all[i].seq < expected.off; i++) {
            EXPECT_TRUE(all[i].ack && all[i].data == kUnlock) << "message " << i;
        }
        size_t missed = 0;
        for (; i < all.size() && all[i].seq < expected.on; i++) {
            EXPECT_FALSE(all[i].ack) << "message " << i;
            EXPECT_EQ(all[i].data, kUnlock) << "message " << i;
            missed++;
        }
        EXPECT_GE(missed, 1u);
        // The probe pair that finds the chip back, the recovery, then probe pairs only.
        ASSERT_GE(all.size() - i, 2 + expected.recovery.size() + 2);
        for (size_t k = 0; k < 2; k++, i++) {
            EXPECT_TRUE(all[i].ack && all[i].data == kUnlock) << "message " << i;
        }
        for (size_t k = 0; k < expected.recovery.size(); k++, i++) {
            EXPECT_TRUE(all[i].ack) << "recovery message " << k;
            EXPECT_EQ(all[i].data, expected.recovery[k]) << "recovery message " << k;
        }
        for (; i < all.size(); i++) {
            EXPECT_TRUE(all[i].ack && all[i].data == kUnlock) << "message " << i;
        }
    }
    // The chip that stayed on its bus is only probed.
    for (const Message& message : messages(kChip2F)) {
        EXPECT_TRUE(message.ack && message.data == kUnlock) << "seq " << message.seq;
    }

    // Failed probes print their two lines (or only the first, when the chip went away between
    // the two writes of a probe); each recovery prints its lines once, 0x20's before 0x23's.
    std::vector<std::string> recoveryLines;
    size_t probeErrors = 0;
    for (const std::string& line : chipOutput()) {
        if (line == "Unable to send data: No such device or address") continue;
        if (line == "check_dev i2c error") {
            probeErrors++;
            continue;
        }
        recoveryLines.push_back(line);
    }
    EXPECT_GE(probeErrors, 2u);
    const std::vector<std::string> once = {"need init !!", "", "", " is31fl37xx_init_regs ok", ""};
    std::vector<std::string> expectedLines = once;
    expectedLines.insert(expectedLines.end(), once.begin(), once.end());
    EXPECT_EQ(recoveryLines, expectedLines) << mService->output();
}

// Without "/dev/i2c-3" at start the chip on bus 3 misses every probe; the chips on bus 1 are
// probed as usual and nothing is initialised.
TEST_F(LedChipWatchTest, MissingBus3DeviceLeavesBus1Working) {
    KQ_START_DEVSIM(mDevice);
    mDevice.installVendorSamples();
    ctl("bus 3 absent");
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(waitFor([&] {
        size_t errors = 0;
        for (const std::string& line : chipOutput()) errors += line == "check_dev i2c error";
        return errors >= 2;
    })) << mService->output();
    // The probe of bus 1's chips in the pass after the second error.
    ASSERT_TRUE(waitForProbes(kChip2F, 0, 2 * 3)) << mService->output();
    expectLedCallAnswered();

    const std::vector<std::string> lines = chipOutput();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "can not open I2C3 /dev/i2c-3");
    for (size_t i = 1; i < lines.size(); i++) {
        const char* expected = i % 2 == 1 ? "Unable to send data: Bad file descriptor"
                                          : "check_dev i2c error";
        EXPECT_EQ(lines[i], expected) << "line " << i;
    }
    for (const Chip& chip : {kChip20, kChip2F}) {
        for (const Message& message : messages(chip)) {
            EXPECT_TRUE(message.ack && message.data == kUnlock) << "seq " << message.seq;
        }
    }
    EXPECT_TRUE(messages(kChip23).empty());
}

}  // namespace
