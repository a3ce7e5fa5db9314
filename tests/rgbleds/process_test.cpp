// The start of rgb_leds_service: the boot effect named by the property, loaded before the service
// can be found, and a service that registers whatever became of the boot effect.
#include <unistd.h>

#include <algorithm>

#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "led_proxy.h"
#include "led_service_fixture.h"
#include "sanitizers.h"

using namespace android;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::ledProxy;
using kq::test::words;

namespace {

const std::string& kState = kq::test::led::kTransState;
const std::string& kVals = kq::test::led::kTransVals;
const std::string& kData = kq::test::led::kTransData;
using kq::test::led::kDefaultBootEffect;

// The property as a test sets it: unset, or the value.
struct BootCase {
    const char* name;
    bool set;
    const char* value;
};

void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }

class BootTest : public LedServiceTest, public ::testing::WithParamInterface<BootCase> {
protected:
    void prepareDevice() override {
        clearJournalAfterBoot = false;
        device.installVendorSamples();
        if (GetParam().set) device.setProperty("vendor.boot.led_effect", GetParam().value);
    }
};

const BootCase kDefaultPathCases[] = {
        {"PropertyUnset", false, ""},
        {"PropertyEmpty", true, ""},
};

TEST_P(BootTest, LoadsTheSampleWaveBeforeRegistering) {
    const std::vector<std::string> log = entriesSince(0);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "I RgbLedsSevice begin");
    EXPECT_EQ(log[1], "I startBootXml:" + kDefaultBootEffect);
    EXPECT_EQ(std::count(log.begin(), log.end(), "E Error opening xml file ."), 0);

    // The service was found only after the whole boot effect had been handed over.
    const std::vector<AttributeWrite> boot = writes();
    ASSERT_EQ(boot.size(), 5u + 162u);
    EXPECT_EQ(boot[0], (AttributeWrite{kState, "1"}));
    EXPECT_EQ(boot[1], (AttributeWrite{kVals, "loop 0"}));
    EXPECT_EQ(boot[2], (AttributeWrite{kVals, "interval 20"}));
    EXPECT_EQ(boot[3], (AttributeWrite{kVals, "duration 180"}));
    EXPECT_EQ(boot[4], (AttributeWrite{kData, "1 2060ff 0"}));
    EXPECT_EQ(boot[5], (AttributeWrite{kData, "1 000000 2"}));
    EXPECT_EQ(boot[164], (AttributeWrite{kData, "81 2060ff 8"}));
    EXPECT_EQ(boot[165], (AttributeWrite{kData, "81 000000 1"}));
    EXPECT_EQ(boot[166], (AttributeWrite{kState, "0"}));
    for (size_t i = 4; i < 166; ++i) EXPECT_EQ(boot[i].path, kData) << i;
}

INSTANTIATE_TEST_SUITE_P(Property, BootTest, ::testing::ValuesIn(kDefaultPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

class NamedBootTest : public BootTest {};

const BootCase kNamedCases[] = {{"SampleStatusFlash", true, "/vendor/etc/leds/status_flash.xml"}};

TEST_P(NamedBootTest, LoadsTheFileThePropertyNames) {
    const std::vector<std::string> log = entriesSince(0);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], std::string("I startBootXml:") + GetParam().value);
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{
                                {kState, "1"}, {kVals, "loop 1"}, {kVals, "interval 150"},
                                {kVals, "duration 600"}, {kData, "81 ffffff 0"}, {kData, "81 000000 1"},
                                {kData, "81 ffffff 2"}, {kData, "81 000000 3"}, {kState, "0"}}));
}

INSTANTIATE_TEST_SUITE_P(Property, NamedBootTest, ::testing::ValuesIn(kNamedCases),
                         [](const auto& info) { return std::string(info.param.name); });

class MissingBootEffectTest : public LedServiceTest {
protected:
    void prepareDevice() override {
        clearJournalAfterBoot = false;
        device.setProperty("vendor.boot.led_effect", "/vendor/etc/leds/absent.xml");
    }
};

TEST_F(MissingBootEffectTest, RegistersAndServesAllTheSame) {
    EXPECT_EQ(entriesSince(0), (std::vector<std::string>{"I RgbLedsSevice begin",
                                                         "I startBootXml:/vendor/etc/leds/absent.xml",
                                                         "E Error opening xml file ."}));
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    bool written = false;
    ASSERT_TRUE(ledProxy(binder)->setRgbColor(26, 255, &written).isOk());
    EXPECT_TRUE(written);
}

// A boot effect large enough that a service registered before the load had finished would be
// found with a part of it still unsent.
class LargeBootEffectTest : public LedServiceTest {
protected:
    static constexpr int kLines = 3000;
    void prepareDevice() override {
        clearJournalAfterBoot = false;
        std::string content = R"(<effect loop="0" interval="10" duration="100">)";
        for (int i = 0; i < kLines; ++i) {
            content += "<led id=\"" + std::to_string(i % 81 + 1) + "\"><eff s=\"" + std::to_string(i) +
                       "\">ff</eff></led>";
        }
        device.writeFile("/vendor/etc/leds/large.xml", content + "</effect>");
        device.setProperty("vendor.boot.led_effect", "/vendor/etc/leds/large.xml");
    }
};

TEST_F(LargeBootEffectTest, ServiceIsFoundOnlyAfterTheWholeBootEffect) {
    // SetUp has just found the service; the journal is read before anything else happens.
    const std::vector<AttributeWrite> boot = writes();
    ASSERT_EQ(boot.size(), 5u + kLines);
    EXPECT_EQ(boot.back(), (AttributeWrite{kState, "0"}));
}

using kq::test::kSanitized;

// With a 1 GiB default thread stack and 768 MiB of address space, no thread can be created: the
// chip watch thread fails, and so do the binder pool threads; the main thread serves alone.
TEST(ThreadLessStart, ChipWatchThatCannotStartIsLoggedAndTheServiceServes) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need more address space than this test leaves";
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit (util-linux) is not installed";
    kq::test::Device device;
    KQ_START_DEVSIM(device);
    auto service = kq::test::Process::start(
            {{"/usr/bin/prlimit", "--stack=1073741824", "--as=805306368",
              kq::test::binaryPath("rgb_leds_service")},
             {"DEVICE_ROOT=" + device.root()}});
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(device.waitForService(kq::test::kLedServiceName)) << service->output();
    const sp<IBinder> binder =
            defaultServiceManager()->checkService(String16(kq::test::kLedServiceName));
    ASSERT_NE(binder, nullptr);
    Parcel data;
    data.writeInterfaceToken(String16(kq::test::kLedServiceName));
    data.writeInt32(26);
    data.writeInt32(255);
    Parcel reply;
    ASSERT_EQ(binder->transact(1, data, &reply), OK);
    EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 1}));
    ASSERT_TRUE(service->waitForOutput("setRgbColor:id=26,reg=255", std::chrono::seconds(10)));
    const std::vector<std::string> log = kq::test::logMessages(service->output(), kq::test::kLedTag);
    EXPECT_EQ(std::count(log.begin(), log.end(), " led test pthread_create error."), 1) << service->output();
    service.reset();  // before the device unmounts
}

}  // namespace
