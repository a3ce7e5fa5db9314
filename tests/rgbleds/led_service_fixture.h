// A simulated device with devsim and rgb_leds_service running on it, and the client side of the
// LED service's transactions for the tests of this directory.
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

namespace kq::test {

inline constexpr char kLedServiceName[] = "com.kq.rgbleds.IRgbLedsService";
inline constexpr char kLedTag[] = "rgbLedsService";

// One attribute command as the driver received it: the device path and the bytes of one write.
struct AttributeWrite {
    std::string path;
    std::string text;
    bool operator==(const AttributeWrite& other) const {
        return path == other.path && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const AttributeWrite& write) {
    return out << write.path << " <- \"" << write.text << "\"";
}

// The reply as int32 words.
inline std::vector<int32_t> words(const android::Parcel& parcel) {
    std::vector<int32_t> result(parcel.dataSize() / 4);
    if (!result.empty()) memcpy(result.data(), parcel.data(), result.size() * 4);
    return result;
}

// The writes of the journal's attribute events, in journal order, of every process but this one.
inline std::vector<AttributeWrite> attributeWrites(const std::vector<nlohmann::json>& events) {
    std::vector<AttributeWrite> writes;
    for (const nlohmann::json& event : events) {
        if (event.value("pid", 0) == getpid() || !event.contains("writes")) continue;
        for (const auto& text : event["writes"]) writes.push_back({event["path"], text});
    }
    return writes;
}

class LedServiceTest : public ::testing::Test {
protected:
    // Starts devsim, lets the test prepare the device root, then starts the service and waits
    // until it is registered. The journal is cleared once the boot effect has been handled.
    void SetUp() override {
        KQ_START_DEVSIM(device);
        prepareDevice();
        service = device.startService("rgb_leds_service");
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(device.waitForService(kLedServiceName)) << service->output();
        binder = android::defaultServiceManager()->checkService(android::String16(kLedServiceName));
        ASSERT_NE(binder, nullptr);
        if (clearJournalAfterBoot) device.clearJournal();
    }

    // Runs before the service starts: properties, files.
    virtual void prepareDevice() {}

    // Sends one transaction with the service's token (or `token` when given) and the arguments.
    android::status_t call(uint32_t code, const std::function<void(android::Parcel&)>& arguments,
                           android::Parcel* reply, const char* token = kLedServiceName,
                           uint32_t flags = 0) {
        android::Parcel data;
        if (token != nullptr) data.writeInterfaceToken(android::String16(token));
        if (arguments) arguments(data);
        return binder->transact(code, data, reply, flags);
    }

    android::status_t callInts(uint32_t code, std::initializer_list<int32_t> values,
                               android::Parcel* reply) {
        return call(code, [&](android::Parcel& data) {
            for (int32_t value : values) data.writeInt32(value);
        }, reply);
    }

    // Makes a marker call that logs a known line and waits until that line has arrived, and with
    // it everything the service logged before it (its output is read by another thread). Returns
    // the line.
    std::string logMarker(size_t from) {
        const std::string marker = "/kq-log-marker-" + std::to_string(++markers);
        android::Parcel reply;
        call(3, [&](android::Parcel& data) { data.writeString16(android::String16(marker.c_str())); },
             &reply);
        const std::string markerLine = "loadXmlFile:path=" + marker;
        EXPECT_TRUE(service->waitForOutput(markerLine, std::chrono::seconds(10), from))
                << service->output();
        return markerLine;
    }

    // The service's log messages from byte offset `from` of its output up to now.
    std::vector<LogLine> logSince(size_t from) {
        const std::string markerLine = logMarker(from);
        std::vector<LogLine> lines = logLines(service->output().substr(from), kLedTag);
        // The marker's own two lines: its load error and its loadXmlFile line.
        while (!lines.empty() && lines.back().message != markerLine) lines.pop_back();
        if (lines.size() >= 2) lines.resize(lines.size() - 2);
        return lines;
    }

    std::vector<std::string> messagesSince(size_t from) {
        std::vector<std::string> messages;
        for (const LogLine& line : logSince(from)) messages.push_back(line.message);
        return messages;
    }

    // As logSince, each line as its priority letter, a blank and the message ("E open file ...").
    std::vector<std::string> entriesSince(size_t from) {
        std::vector<std::string> entries;
        for (const LogLine& line : logSince(from)) entries.push_back(std::string(1, line.priority) + " " + line.message);
        return entries;
    }

    // The offset in the service's output just after everything it has logged so far.
    size_t outputSize() {
        const size_t from = service->output().size();
        const std::string markerLine = logMarker(from);
        const std::string output = service->output();
        const size_t end = output.find('\n', output.find(markerLine, from));
        return end == std::string::npos ? output.size() : end + 1;
    }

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
    Process* service = nullptr;
    android::sp<android::IBinder> binder;
    bool clearJournalAfterBoot = true;
    int markers = 0;
};

}  // namespace kq::test
