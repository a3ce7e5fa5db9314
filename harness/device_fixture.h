// A simulated device for tests: a temporary device root (DEVICE_ROOT of this test process while it
// lives), optionally with devsim mounted on it, sample files, properties and service processes.
// The destructor stops every process it started, unmounts and removes the root, also when a test
// failed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <log_line.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "test_settings.h"

namespace kq::test {

// Whether FUSE can be mounted here; the reason when not.
bool fuseUsable(std::string* why);

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The mount points this process sees (/proc/self/mountinfo), a path once for each mount on it.
std::vector<std::string> mountPoints();
// Whether a file system is mounted at the host path.
bool isMountPoint(const std::string& hostPath);
// The mount points below the directory.
std::vector<std::string> mountPointsUnder(const std::string& directory);

using LogLine = logline::Line;
// The logcat threadtime lines of a process's output (other lines are left out), optionally of
// one tag only.
std::vector<LogLine> logLines(const std::string& output, const std::string& tag = "");
// Only the messages, in order.
std::vector<std::string> logMessages(const std::string& output, const std::string& tag = "");

class Device {
public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& root() const { return mRoot; }
    // The host path of a device path ("/vendor/etc/x" -> "<root>/vendor/etc/x").
    std::string path(const std::string& devicePath) const { return mRoot + devicePath; }

    // Writes the property store directly (no name or ro.* rules: tests set what they need).
    void setProperty(const std::string& name, const std::string& value);
    void clearProperty(const std::string& name);
    // Writes a file at a device path, creating its directories.
    void writeFile(const std::string& devicePath, const std::string& content);
    // Copies the source tree's vendor-sample/ to <root>/vendor/etc/.
    void installVendorSamples();
    // The vendor samples and the properties of sample hardware variant 1 (index 1, overlay 5),
    // the variant scripts/run.sh boots.
    void installSampleVariant();

    // Mounts devsim on the root and waits until it is ready; false (with the reason) if FUSE is
    // not usable or devsim did not come up.
    bool startDevsim(std::string* why);
    Process* devsim() { return mDevsim.get(); }
    // Stops devsim (SIGTERM) and waits until its mounts are gone.
    void stopDevsim();
    // Runs `devsim ctl <root> <command>`; returns its output, *ok tells whether it exited 0.
    std::string ctl(const std::string& command, bool* ok = nullptr);
    // The journal's complete lines, parsed.
    std::vector<nlohmann::json> journal() const;
    // The journal's events of one kind ("attr", "i2c", "ctl").
    std::vector<nlohmann::json> journal(const std::string& kind) const;
    void clearJournal();

    // Starts <build>/bin/<binary> with DEVICE_ROOT set; the process lives until the Device goes.
    // As another uid it runs from a copy in the device root's /system/bin. With `outputFile`,
    // what it prints goes to that file (see Process::start).
    Process* startService(const std::string& binary, const std::vector<std::string>& env = {},
                          int uid = -1, const std::string& outputFile = "");
    // Waits until a service of that name accepts connections.
    bool waitForService(const std::string& name,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void unmountAll();

    std::string mRoot;
    std::optional<std::string> mOldDeviceRoot;  // DEVICE_ROOT before this device, none when unset
    std::unique_ptr<Process> mDevsim;
    std::vector<std::unique_ptr<Process>> mServices;
};

}  // namespace kq::test

// Tests that start processes as other uids need root: skips the test without it (fails it
// under CI=true, which runs as root).
#define KQ_REQUIRE_ROOT()                                                               \
    do {                                                                                \
        if (geteuid() != 0) {                                                           \
            const char* kq_why_ = "processes of other uids need root to start them";    \
            if (::kq::test::inCi()) FAIL() << kq_why_;                                  \
            GTEST_SKIP() << kq_why_;                                                    \
        }                                                                               \
    } while (false)

// Starts devsim on the device, or skips the test with the reason (fails it under CI=true).
#define KQ_START_DEVSIM(device)                                   \
    do {                                                          \
        std::string kq_why_;                                      \
        if (!(device).startDevsim(&kq_why_)) {                    \
            if (::kq::test::inCi()) FAIL() << kq_why_;            \
            GTEST_SKIP() << kq_why_;                              \
        }                                                         \
    } while (false)
