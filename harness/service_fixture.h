// One running service on a test Device, as its tests talk to it: start it and wait until it is
// registered, call it, and read its log. The log arrives from the service's output through a
// reader thread a moment after the service wrote it, so nothing here reads "what is there now":
// a marker call makes the service log a line of its own after everything it logged before, and
// the readers wait for that line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "device_fixture.h"
#include "service_interfaces.h"

namespace kq::test {

// How long a test waits for an event that must come (a log line, a count settling) before it
// fails: far above what a loaded two-core machine needs.
inline constexpr std::chrono::milliseconds kEventTimeout = std::chrono::seconds(40);

// The reply as int32 words.
std::vector<int32_t> words(const android::Parcel& parcel);
// Lower-case hexadecimal without a prefix, as the services write numbers to the driver.
std::string hex(int32_t value);

// Polls the condition every few milliseconds until it holds or the time-out passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kEventTimeout);
// The open descriptors of a process, and its threads (-1 when it is gone).
int openDescriptors(pid_t pid);
int threadCount(pid_t pid);
// A memory figure of the process in KiB from /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when the
// process or the field is not there.
long statusKiB(pid_t pid, const std::string& field);
// The descriptors of the process that are open on the host path.
int descriptorsOn(pid_t pid, const std::string& hostPath);
// What each descriptor of the process refers to ("3 -> socket:[123]"), for failure messages.
std::string describeDescriptors(pid_t pid);
// Waits until the process has at most `most` descriptors open; returns the last count seen.
int descriptorsSettledAtMost(pid_t pid, int most,
                             std::chrono::milliseconds timeout = kEventTimeout);

using Arguments = std::function<void(android::Parcel&)>;

class ServiceFixture {
public:
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;
    virtual ~ServiceFixture() = default;

    // Starts the service on the device (with extra "NAME=value" settings, as another uid when
    // >= 0) and waits until it answers under its name; false with the reason otherwise.
    bool start(std::string* why, const std::vector<std::string>& env = {}, int uid = -1);

    Process* process() const { return mProcess; }
    pid_t pid() const { return mProcess != nullptr ? mProcess->pid() : -1; }
    const android::sp<android::IBinder>& binder() const { return mBinder; }
    const char* name() const { return mName; }
    const char* tag() const { return mTag; }

    // One transaction: the interface token (`token`, the service's own by default; none when
    // null), then what `arguments` writes.
    android::status_t call(uint32_t code, const Arguments& arguments, android::Parcel* reply,
                           const char* token = "", uint32_t flags = 0) const;
    // The reply's words, or the one word of the transaction's status when it failed.
    std::vector<int32_t> callWords(uint32_t code, const Arguments& arguments = nullptr) const;
    std::vector<int32_t> callInts(uint32_t code, std::initializer_list<int32_t> values) const;

    // The offset in the service's output just after everything it has logged so far (a marker
    // call, and the wait for its line). The marker is a call with a wrong interface token, which
    // only the runtime logs, under its own tag.
    size_t outputSize();
    // The service's log lines of its tag from byte `from` of its output up to now (waited for
    // with a marker call; the marker's own lines are left out).
    std::vector<LogLine> logSince(size_t from);
    std::vector<std::string> messagesSince(size_t from);
    // As logSince, each line as its priority letter, a blank and the message ("E open file ...").
    std::vector<std::string> entriesSince(size_t from);
    // Waits until a log line of the service's tag with exactly this message arrived after byte
    // `from`; at least `count` of them when given.
    bool waitForLog(const std::string& message, size_t from = 0, size_t count = 1,
                    std::chrono::milliseconds timeout = kEventTimeout) const;
    // The log lines of the service's tag with this message after byte `from`, as arrived so far.
    size_t countLog(const std::string& message, size_t from = 0) const;

protected:
    ServiceFixture(Device& device, const char* binary, const char* name, const char* tag)
            : mDevice(device), mBinary(binary), mName(name), mTag(tag) {}

    Device& mDevice;

private:
    // Makes a marker call after byte `from` and waits for its line; returns the offset where the
    // marker line begins.
    size_t mark(size_t from, size_t* markerEnd);

    const char* mBinary;
    const char* mName;
    const char* mTag;
    Process* mProcess = nullptr;
    android::sp<android::IBinder> mBinder;
    int mMarkers = 0;
};

// rgb_leds_service.
class LedService : public ServiceFixture {
public:
    explicit LedService(Device& device)
            : ServiceFixture(device, "rgb_leds_service", led::kName, led::kTag) {}
    // loadXmlFile: the reply words.
    std::vector<int32_t> load(const std::string& path) const;
    // Waits until the chip watch thread holds its descriptors of both buses, which it opens
    // while the service starts: from then on the service's descriptor count is one at rest.
    bool waitForBusDescriptors() const;
};

// hardware_info_service.
class HardwareInfoService : public ServiceFixture {
public:
    explicit HardwareInfoService(Device& device)
            : ServiceFixture(device, "hardware_info_service", hardwareinfo::kName,
                             hardwareinfo::kTag) {}
};

// shell_service.
class ShellService : public ServiceFixture {
public:
    explicit ShellService(Device& device)
            : ServiceFixture(device, "shell_service", shell::kName, shell::kTag) {}
    // Runs the command through the generated client proxy (service_clients.cpp); the
    // transaction status (UNKNOWN_ERROR for an exception), and the result and output when OK.
    android::status_t execute(const std::string& command, int32_t* result = nullptr,
                              std::string* output = nullptr) const;
};

// One attribute command as the driver received it: the device path and the bytes of one write.
struct AttributeWrite {
    std::string path;
    std::string text;
    bool operator==(const AttributeWrite& other) const {
        return path == other.path && text == other.text;
    }
    bool operator<(const AttributeWrite& other) const {
        return path != other.path ? path < other.path : text < other.text;
    }
};
std::ostream& operator<<(std::ostream& out, const AttributeWrite& write);

// The writes of the journal's attribute events, in journal order: of the process `pid` only, or
// of every process but this test's when `pid` is 0.
std::vector<AttributeWrite> attributeWrites(const std::vector<nlohmann::json>& events, pid_t pid = 0);

}  // namespace kq::test

// Starts the service fixture, or fails the test with the reason.
#define KQ_START_SERVICE(service)                           \
    do {                                                    \
        std::string kq_why_;                                \
        ASSERT_TRUE((service).start(&kq_why_)) << kq_why_;  \
    } while (false)
