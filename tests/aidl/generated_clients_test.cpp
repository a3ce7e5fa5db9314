// The proxies generated from the AIDL files against the three running services on a simulated
// device, as a device client calls them: every LED method, both hardware info methods and a
// shell command, with the results the services give and, for the LEDs, the commands that
// reached the driver.
#include <unistd.h>

#include <string>
#include <vector>

#include <binder/IInterface.h>
#include <binder/Status.h>
#include <com/kq/hardwareInfo/IHardwareInfoService.h>
#include <com/kq/rgbleds/IRgbLedsService.h>
#include <com/kq/shell/IShellService.h>
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace kq::test {
namespace {

using android::interface_cast;
using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;
using com::kq::hardwareInfo::IHardwareInfoService;
using com::kq::rgbleds::IRgbLedsService;
using com::kq::shell::IShellService;

// Runs each test against one service started on the fixture's simulated device. interface_cast
// turns the service's binder into the typed client interface that the test then calls. A call
// answers on two levels: the returned Status says whether it got through and the out parameters
// hold the service's result, so isOk() is asserted before a value is compared. SetUp must have
// started the device and installed its variant before a service is built; the service, a local, is
// destroyed before the fixture's device.
class GeneratedClients : public ::testing::Test {
protected:
    void SetUp() override {
        KQ_START_DEVSIM(device);
        device.installSampleVariant();
    }

    Device device;
};

TEST_F(GeneratedClients, CallEveryLedMethod) {
    LedService service(device);
    KQ_START_SERVICE(service);
    // Drops what the service's start may have journalled, because the comparison below expects
    // exactly two writes.
    device.clearJournal();
    const sp<IRgbLedsService> leds = interface_cast<IRgbLedsService>(service.binder());
    ASSERT_NE(leds, nullptr);

    bool written = false;
    // Starts at a value that none of the checks below expects, so a first call that leaves it
    // unset fails.
    int32_t result = -1;
    ASSERT_TRUE(leds->setRgbColor(26, 255, &written).isOk());
    EXPECT_TRUE(written);
    ASSERT_TRUE(leds->setRgbBrightness(26, 128, &written).isOk());
    EXPECT_TRUE(written);
    // The driver gets id and value in hexadecimal: 26 is 1a, 255 is ff and 128 is 80. The journal
    // has to be read here, since the later setters may write more.
    EXPECT_EQ(attributeWrites(device.journal("attr")),
              (std::vector<AttributeWrite>{{led::kChip23 + "led_color", "1a ff"},
                                           {led::kChip23 + "led_brightness", "1a 80"}}));
    ASSERT_TRUE(leds->getRgbColor(26, &result).isOk());
    EXPECT_EQ(result, 255);
    ASSERT_TRUE(leds->getRgbBrightness(26, &result).isOk());
    EXPECT_EQ(result, 128);
    ASSERT_TRUE(leds->setLedList({1, 2, 3}, 0xff00, 200, &written).isOk());
    EXPECT_TRUE(written);
    // Success reads as 0 from this call but as 1 from the effect and stop calls below.
    ASSERT_TRUE(leds->loadXmlFile(String16(led::kSampleEffect.c_str()), &result).isOk());
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(leds->setRgbEffect(26, 1, 255, 128, 3, 100, &result).isOk());
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(leds->stopLampEffect(&result).isOk());
    EXPECT_EQ(result, 1);
}

TEST_F(GeneratedClients, ReadAndMatchTheHardwareInfo) {
    HardwareInfoService service(device);
    KQ_START_SERVICE(service);
    const sp<IHardwareInfoService> info = interface_cast<IHardwareInfoService>(service.binder());
    ASSERT_NE(info, nullptr);

    std::vector<String16> peripherals;
    bool result = false;
    ASSERT_TRUE(info->getHardwareInfo(&peripherals, &result).isOk());
    EXPECT_TRUE(result);
    ASSERT_EQ(peripherals.size(), 11u);
    EXPECT_EQ(std::string(String8(peripherals[0]).string()), "wifi:kq-wlan-a1");

    ASSERT_TRUE(info->isMatchHardwareInfo(peripherals, &result).isOk());
    EXPECT_TRUE(result) << "the device's own list fits it";
    // Differs from the device's first entry only in the last digit, a2 for a1, which is enough for
    // a mismatch.
    ASSERT_TRUE(info->isMatchHardwareInfo({String16("wifi:kq-wlan-a2")}, &result).isOk());
    EXPECT_FALSE(result);
}

TEST_F(GeneratedClients, RunAShellCommand) {
    ShellService service(device);
    KQ_START_SERVICE(service);
    const sp<IShellService> shell = interface_cast<IShellService>(service.binder());
    ASSERT_NE(shell, nullptr);

    std::vector<String16> output;
    int32_t result = -1;
    // Kept rather than asserted at once, because the right outcome depends on the user the test
    // runs as: root and kSystemUid get the output, others a refusal.
    const Status status = shell->executeCommand(String16("echo hello"), &output, &result);
    if (getuid() != 0 && getuid() != static_cast<uid_t>(kSystemUid)) {
        // A caller the service refuses: the failed transaction's status code.
        EXPECT_EQ(status.transactionError(), -1);
        return;
    }
    ASSERT_TRUE(status.isOk()) << status.toString8().string();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(std::string(String8(output[0]).string()), "hello\n");
}

}  // namespace
}  // namespace kq::test
