// The device root that setDeviceRoot gives: where devicePath puts a device path, in this process
// and on any thread, and what the programs this process starts find in DEVICE_ROOT.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_root.h"
#include "process.h"

namespace {

// Puts DEVICE_ROOT back as it was before the test.
class DevicePath : public ::testing::Test {
protected:
    ~DevicePath() override {
        if (mBefore) {
            setDeviceRoot(*mBefore);
        } else {
            clearDeviceRoot();
        }
    }

private:
    std::optional<std::string> mBefore = deviceRootSetting();
};

// What a program started now finds in DEVICE_ROOT, "[unset]" when it is not set.
std::string rootOfAChild() {
    kq::test::Process::Options options;
    options.argv = {"/bin/sh", "-c", "printf '[%s]' \"${DEVICE_ROOT-unset}\""};
    auto child = kq::test::Process::start(options);
    if (child == nullptr) return "not started";
    child->stop(0);
    return child->output();
}

struct RootCase {
    const char* setting;  // nullptr: unset
    const char* path;
    const char* hostPath;
    const char* root;
};

const RootCase kRootCases[] = {
        {nullptr, "/dev/i2c-1", "/dev/i2c-1", "/"},
        {"", "/dev/i2c-1", "/dev/i2c-1", "/"},
        {"/", "/dev/i2c-1", "/dev/i2c-1", "/"},
        {"//", "/sys/class/rgbled", "/sys/class/rgbled", "//"},
        {"/tmp/device", "/dev/i2c-1", "/tmp/device/dev/i2c-1", "/tmp/device"},
        {"/tmp/device//", "/dev/i2c-1", "/tmp/device/dev/i2c-1", "/tmp/device//"},
        // A relative path is relative to the device's "/".
        {"/tmp/device", "vendor/etc/x.xml", "/tmp/device/vendor/etc/x.xml", "/tmp/device"},
};

TEST_F(DevicePath, PathsGoUnderTheRootThatWasSetLast) {
    setDeviceRoot("/elsewhere");
    for (const RootCase& entry : kRootCases) {
        const std::string setting = entry.setting == nullptr ? "unset" : std::string("\"") + entry.setting + "\"";
        if (entry.setting == nullptr) {
            clearDeviceRoot();
        } else {
            setDeviceRoot(entry.setting);
        }
        EXPECT_EQ(devicePath(entry.path), entry.hostPath) << "DEVICE_ROOT " << setting;
        EXPECT_EQ(deviceRoot(), entry.root) << "DEVICE_ROOT " << setting;
        EXPECT_EQ(deviceRootSetting().has_value(), entry.setting != nullptr) << "DEVICE_ROOT " << setting;
    }
}

TEST_F(DevicePath, ChildrenFindTheRootThatWasSet) {
    setDeviceRoot("/tmp/a device");
    EXPECT_EQ(rootOfAChild(), "[/tmp/a device]");
    setDeviceRoot("/tmp/another");
    EXPECT_EQ(rootOfAChild(), "[/tmp/another]");
    clearDeviceRoot();
    EXPECT_EQ(rootOfAChild(), "[unset]");
}

// Readers on other threads while the root changes see the one root or the other, whole.
TEST_F(DevicePath, ReadersOnOtherThreadsSeeOneRootOrTheOther) {
    setDeviceRoot("/tmp/first");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string path = devicePath("/dev/i2c-1");
                const std::string root = deviceRoot();
                if ((path != "/tmp/first/dev/i2c-1" && path != "/tmp/second/dev/i2c-1") ||
                    (root != "/tmp/first" && root != "/tmp/second")) {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) setDeviceRoot(i % 2 == 0 ? "/tmp/second" : "/tmp/first");
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(devicePath("/dev/i2c-1"), "/tmp/first/dev/i2c-1");
}

}  // namespace
