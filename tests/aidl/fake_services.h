// Implementations of the three interfaces that answer from their arguments alone and record
// every call, written once as templates over the stub they derive from: each stub comparison
// instantiates them over the service's own stub and over the generated one, so that the two
// stubs stand in front of identical method bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace kq::test {

// What the methods received, one line per call, in call order.
using CallLog = std::vector<std::string>;

// A status chosen by a text "status:N" that a request carries, so that rows can make a method
// fail in each way a status can: N = 1 an exception with a message, 2 a service-specific error,
// 3 the failed-transaction status -1 (the shell service's failure), 4 a failed transaction
// whose code is UNEXPECTED_NULL. Any other text: the ok status.
inline android::binder::Status statusFor(const std::string& text) {
    using android::binder::Status;
    if (text == "status:1") return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no chip");
    if (text == "status:2") return Status::fromServiceSpecificError(7, android::String8("busy"));
    if (text == "status:3") return Status::fromStatusT(-1);
    if (text == "status:4") return Status::fromStatusT(android::UNEXPECTED_NULL);
    return Status::ok();
}

inline std::string narrow(const android::String16& text) { return android::String8(text).string(); }

inline std::string joined(const std::vector<android::String16>& items) {
    std::string text;
    for (const android::String16& item : items) text += " " + narrow(item);
    return text;
}

template <typename Stub>
class FakeLeds : public Stub {
public:
    explicit FakeLeds(CallLog* log) : mLog(log) {}

    android::binder::Status setRgbColor(int32_t id, int32_t color, bool* result) override {
        record("setRgbColor", {id, color});
        *result = id > 0;
        return android::binder::Status::ok();
    }
    android::binder::Status setRgbBrightness(int32_t id, int32_t brightness, bool* result) override {
        record("setRgbBrightness", {id, brightness});
        *result = brightness > id;
        return android::binder::Status::ok();
    }
    // The path may name a status ("status:3"), so that rows reach every status path.
    android::binder::Status loadXmlFile(const android::String16& path, int32_t* result) override {
        mLog->push_back("loadXmlFile " + narrow(path));
        *result = static_cast<int32_t>(path.size());
        return statusFor(narrow(path));
    }
    android::binder::Status stopLampEffect(int32_t* result) override {
        record("stopLampEffect", {});
        *result = 1;
        return android::binder::Status::ok();
    }
    android::binder::Status getRgbBrightness(int32_t id, int32_t* result) override {
        record("getRgbBrightness", {id});
        *result = id * 3;
        return android::binder::Status::ok();
    }
    android::binder::Status getRgbColor(int32_t id, int32_t* result) override {
        record("getRgbColor", {id});
        *result = -id;
        return android::binder::Status::ok();
    }
    android::binder::Status setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness,
                                         int32_t cont, int32_t val, int32_t* result) override {
        record("setRgbEffect", {id, type, color, brightness, cont, val});
        *result = id + type + color + brightness + cont + val;
        return android::binder::Status::ok();
    }
    android::binder::Status setLedList(const std::vector<int32_t>& ids, int32_t color,
                                       int32_t brightness, bool* result) override {
        std::vector<int32_t> values = ids;
        values.push_back(color);
        values.push_back(brightness);
        record("setLedList", values);
        *result = !ids.empty();
        return android::binder::Status::ok();
    }

private:
    void record(const char* method, const std::vector<int32_t>& values) {
        std::string line = method;
        for (const int32_t value : values) line += " " + std::to_string(value);
        mLog->push_back(line);
    }

    CallLog* mLog;
};

template <typename Stub>
class FakeHardwareInfo : public Stub {
public:
    explicit FakeHardwareInfo(CallLog* log) : mLog(log) {}

    android::binder::Status getHardwareInfo(std::vector<android::String16>* peripherals,
                                            bool* result) override {
        mLog->push_back("getHardwareInfo");
        peripherals->push_back(android::String16("wifi:chipa"));
        peripherals->push_back(android::String16("tp:null"));
        *result = true;
        return android::binder::Status::ok();
    }
    // The first item may name a status, as the LED fake's path does.
    android::binder::Status isMatchHardwareInfo(const std::vector<android::String16>& peripherals,
                                                bool* result) override {
        mLog->push_back("isMatchHardwareInfo" + joined(peripherals));
        *result = peripherals.size() % 2 == 1;
        return statusFor(peripherals.empty() ? "" : narrow(peripherals[0]));
    }

private:
    CallLog* mLog;
};

template <typename Stub>
class FakeShell : public Stub {
public:
    explicit FakeShell(CallLog* log) : mLog(log) {}

    // The output is the command line reversed, and the command line may name a status. A
    // failing call fills its out-parameters too, which the stubs must not send.
    android::binder::Status executeCommand(const android::String16& cmd,
                                           std::vector<android::String16>* out,
                                           int32_t* result) override {
        const std::string line = narrow(cmd);
        mLog->push_back("executeCommand " + line);
        out->push_back(android::String16(std::string(line.rbegin(), line.rend()).c_str()));
        *result = static_cast<int32_t>(line.size()) * 256;
        return statusFor(line);
    }

private:
    CallLog* mLog;
};

}  // namespace kq::test
