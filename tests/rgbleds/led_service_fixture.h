// A simulated device with devsim and rgb_leds_service running on it, and the client side of the
// LED service's transactions for the tests of this directory (raw transactions; the generated
// proxy is in led_proxy.h).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <utils/String16.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace kq::test {

inline constexpr const char* kLedServiceName = led::kName;
inline constexpr const char* kLedTag = led::kTag;

class LedServiceTest : public ::testing::Test {
protected:
    // Starts devsim, lets the test prepare the device root, then starts the service and waits
    // until it is registered. The journal is cleared once the boot effect has been handled.
    void SetUp() override {
        KQ_START_DEVSIM(device);
        prepareDevice();
        KQ_START_SERVICE(led);
        service = led.process();
        binder = led.binder();
        if (clearJournalAfterBoot) device.clearJournal();
    }

    // Runs before the service starts: properties, files.
    virtual void prepareDevice() {}

    // Sends one transaction with the service's token (or `token` when given) and the arguments.
    android::status_t call(uint32_t code, const std::function<void(android::Parcel&)>& arguments,
                           android::Parcel* reply, const char* token = kLedServiceName,
                           uint32_t flags = 0) {
        return led.call(code, arguments, reply, token, flags);
    }

    android::status_t callInts(uint32_t code, std::initializer_list<int32_t> values,
                               android::Parcel* reply) {
        return call(code, [&](android::Parcel& data) {
            for (int32_t value : values) data.writeInt32(value);
        }, reply);
    }

    // The service's log lines from byte offset `from` of its output up to now, waited for.
    std::vector<LogLine> logSince(size_t from) { return led.logSince(from); }
    std::vector<std::string> messagesSince(size_t from) { return led.messagesSince(from); }
    std::vector<std::string> entriesSince(size_t from) { return led.entriesSince(from); }
    // The offset in the service's output just after everything it has logged so far.
    size_t outputSize() { return led.outputSize(); }

    // devsim journals a handle when it is closed, before close() returns: once a reply has
    // arrived, the journal holds every command of that call.
    std::vector<AttributeWrite> writes() const { return attributeWrites(device.journal("attr")); }

    // Attribute opens that devsim refused, by device path.
    std::vector<std::string> refusedOpens() const {
        std::vector<std::string> paths;
        for (const nlohmann::json& event : device.journal("attr")) {
            if (event.contains("error")) paths.push_back(event["path"]);
        }
        return paths;
    }

    void failAttribute(const std::string& path, const char* error = "EACCES") {
        bool ok = false;
        const std::string output = device.ctl("fail " + path + " " + error, &ok);
        ASSERT_TRUE(ok) << output;
    }

    Device device;
    LedService led{device};
    Process* service = nullptr;
    android::sp<android::IBinder> binder;
    bool clearJournalAfterBoot = true;
};

}  // namespace kq::test
