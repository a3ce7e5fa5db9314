// The services while the world around them fails: clients killed inside a call, the simulated
// device killed and started again, chips and buses that drop away and come back, attributes that
// refuse to open, vendor files that cannot be read. Each service must go on answering, with
// nothing lost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <utils/String16.h>
#include <utils/String8.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

using kq::test::attributeWrites;
using kq::test::AttributeWrite;
using kq::test::describeDescriptors;
using kq::test::descriptorsSettledAtMost;
using kq::test::hex;
using kq::test::kEventTimeout;
using kq::test::kSystemUid;
using kq::test::openDescriptors;
using kq::test::waitUntil;
using namespace kq::test::led;
namespace hardwareinfo = kq::test::hardwareinfo;

constexpr auto kTimeout = kEventTimeout;

bool waitFor(const std::function<bool()>& condition) { return waitUntil(condition); }

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The lines of a process's output that are not log lines: what the chip watch thread prints.
std::vector<std::string> plainLines(const kq::test::Process& process) {
    std::vector<std::string> result;
    for (const std::string& line : process.lines()) {
        const bool logLine = !kq::test::logLines(line).empty();
        if (!logLine) result.push_back(line);
    }
    return result;
}

// A client in a forked process that sends one transaction and waits for its reply, to be
// killed while the service is inside the call.
pid_t startClientInOtherProcess(const char* name, uint32_t code, const Parcel& data) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16(name));
    Parcel reply;
    if (binder != nullptr) binder->transact(code, data, &reply);
    _exit(0);
}

// The /proc directories of the process's threads; empty once the process is gone.
std::vector<std::string> threadDirectories(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> threads;
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) return threads;
    while (const struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') threads.push_back(tasks + "/" + entry->d_name);
    }
    closedir(directory);
    return threads;
}

// Whether every thread of the process has stopped (state T, or t under a tracer).
bool allThreadsStopped(pid_t pid) {
    const std::vector<std::string> threads = threadDirectories(pid);
    if (threads.empty()) return false;
    for (const std::string& thread : threads) {
        std::ifstream stat(thread + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the name in parentheses, which may itself hold spaces and ')'.
        const size_t end = line.rfind(')');
        const char state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
        if (state != 'T' && state != 't') return false;
    }
    return true;
}

// Stops the process with SIGSTOP and waits until all its threads have stopped: a thread that is
// running or waits for a CPU stops only once it runs, and until then it still serves requests.
bool stopProcess(pid_t pid) { return kill(pid, SIGSTOP) == 0 && waitFor([pid] { return allThreadsStopped(pid); }); }

// Kills the client and reaps it; true when it was still inside its call.
bool killClient(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The threads of the process in openat; `seen`, when given, gets each thread's name and the
// system call it is in ("running" when in none), for a failure to show where they were.
int threadsInOpen(pid_t pid, std::string* seen = nullptr) {
    const std::vector<std::string> threads = threadDirectories(pid);
    if (threads.empty()) return -1;
    int count = 0;
    for (const std::string& thread : threads) {
        std::ifstream syscall(thread + "/syscall");
        std::string number;
        syscall >> number;
        count += number == std::to_string(SYS_openat);
        if (seen != nullptr) {
            std::ifstream comm(thread + "/comm");
            std::string name;
            std::getline(comm, name);
            *seen += " " + name + ":" + number;
        }
    }
    return count;
}

// ---- rgb_leds_service on devsim ----------------------------------------------------------------

class LedFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQ_START_DEVSIM(mDevice);
        KQ_START_SERVICE(mLed);
        mService = mLed.process();
    }

    // The reply words of a call with int32 arguments (a list first for setLedList).
    std::vector<int32_t> call(uint32_t code, const std::vector<int32_t>& arguments,
                              const std::vector<int32_t>& ids = {}) const {
        return mLed.callWords(code, [&](Parcel& data) {
            if (code == kSetLedList) data.writeInt32Vector(ids);
            for (int32_t argument : arguments) data.writeInt32(argument);
        });
    }

    std::vector<int32_t> load(const std::string& path) const { return mLed.load(path); }

    void waitForBusDescriptors() {
        ASSERT_TRUE(mLed.waitForBusDescriptors()) << describeDescriptors(mService->pid());
    }

    void ctl(const std::string& command) {
        bool ok = false;
        const std::string output = mDevice.ctl(command, &ok);
        ASSERT_TRUE(ok) << command << ": " << output;
    }

    long ctlSeq(const std::string& command) const {
        long seq = -1;
        for (const nlohmann::json& event : mDevice.journal("ctl")) {
            if (event.value("cmd", "") == command) seq = event.value("seq", -1L);
        }
        return seq;
    }

    // The service's log entries ("E open file ...") from byte `from` of its output, waited for.
    std::vector<std::string> logSince(size_t from) { return mLed.entriesSince(from); }

    // The writes that reached devsim from the service, in journal order, as "path <- text".
    std::vector<std::string> serviceWrites() const {
        std::vector<std::string> writes;
        for (const AttributeWrite& write : attributeWrites(mDevice.journal("attr"), mService->pid())) {
            writes.push_back(write.path + " <- " + write.text);
        }
        return writes;
    }

    kq::test::Device mDevice;
    kq::test::LedService mLed{mDevice};
    kq::test::Process* mService = nullptr;
};

// An ok status header and the result true or 1; false or 0.
const std::vector<int32_t> kTrue = {0, 1};
const std::vector<int32_t> kFalse = {0, 0};

// A client killed while the service works through its long list: the list is still written in
// full, the reply to the dead client goes nowhere, and other callers are served all along.
TEST_F(LedFaultTest, ClientKilledInsideALongListLeavesTheListWholeAndOthersServed) {
    constexpr int kIds = 5000;
    constexpr int32_t kColour = 0x0dead0;
    constexpr int32_t kBrightness = 0x0beef0;
    // LED 81 only at the end, so that its log line marks the end of the list.
    std::vector<int32_t> ids;
    for (int i = 0; i < kIds - 1; ++i) ids.push_back(i % 80 + 1);
    ids.push_back(81);
    Parcel data;
    data.writeInterfaceToken(String16(kName));
    data.writeInt32Vector(ids);
    data.writeInt32(kColour);
    data.writeInt32(kBrightness);
    mDevice.clearJournal();
    EXPECT_EQ(call(kSetRgbColor, {5, 0x123456}), kTrue);  // this test's own connection is open
    ASSERT_NO_FATAL_FAILURE(waitForBusDescriptors());
    const int idleDescriptors = openDescriptors(mService->pid());
    const size_t from = mLed.outputSize();

    // The driver is stopped while the client calls, so that the client is killed while the
    // service is surely inside the list: waiting on the driver for its first write.
    const pid_t devsim = mDevice.devsim()->pid();
    ASSERT_TRUE(stopProcess(devsim));
    const pid_t client = startClientInOtherProcess(kName, kSetLedList, data);
    const bool inList = client > 0 && waitFor([&] { return threadsInOpen(mService->pid()) >= 1; });
    const bool killedInside = client > 0 && killClient(client);
    kill(devsim, SIGCONT);
    ASSERT_TRUE(inList) << "the service never opened the first LED's attribute";
    EXPECT_TRUE(killedInside) << "the client was not inside its call";
    const std::string firstLine =
            "setLedList:id=1, color=" + std::to_string(kColour) + ", brightness=" + std::to_string(kBrightness);
    ASSERT_TRUE(mService->waitForOutput(firstLine, kTimeout, from)) << mService->output().substr(from);

    EXPECT_EQ(call(kSetRgbColor, {6, 0x123456}), kTrue);
    const std::string lastLine = "setLedList:id=" + std::to_string(ids.back()) + ", color=" + std::to_string(kColour) +
                                 ", brightness=" + std::to_string(kBrightness);
    ASSERT_TRUE(mService->waitForOutput(lastLine, kTimeout, from)) << "the list was not finished";
    EXPECT_EQ(call(kSetRgbColor, {7, 0x654321}), kTrue);
    EXPECT_TRUE(mService->running()) << mService->output();

    std::vector<std::string> expected;
    for (int32_t id : ids) {
        const std::string chip = id <= 23 ? kChip20 : (id <= 33 || id == 81) ? kChip23 : kChip2f;
        expected.push_back(chip + "led_color <- " + hex(id) + " " + hex(kColour));
        expected.push_back(chip + "led_brightness <- " + hex(id) + " " + hex(kBrightness));
    }
    std::vector<std::string> written = serviceWrites();
    // The single calls: before the list, while it is written, and after its end.
    const std::vector<std::string> single = {kChip20 + "led_color <- 5 123456", kChip20 + "led_color <- 6 123456",
                                             kChip20 + "led_color <- 7 654321"};
    for (const std::string& write : single) {
        const auto found = std::find(written.begin(), written.end(), write);
        ASSERT_NE(found, written.end()) << write;
        written.erase(found);
    }
    EXPECT_TRUE(written == expected) << written.size() << " writes of the list's " << expected.size();
    EXPECT_LE(descriptorsSettledAtMost(mService->pid(), idleDescriptors), idleDescriptors);
}

// devsim killed under the running service: every attribute write fails and is reported as
// failed; once devsim is back, the next writes reach it again. The chip watch thread's bus
// descriptors belong to the dead mount for good, so its probes fail from then on; the service
// lives on.
TEST_F(LedFaultTest, DevsimKilledAndStartedAgainUnderTheRunningService) {
    ASSERT_EQ(call(kSetRgbColor, {5, 0xff}), kTrue);
    ASSERT_NO_FATAL_FAILURE(waitForBusDescriptors());
    const int descriptors = openDescriptors(mService->pid());
    const std::string descriptorsBefore = describeDescriptors(mService->pid());
    ASSERT_NE(mDevice.devsim()->stop(SIGKILL), -1);

    struct GoneCase {
        uint32_t code;
        std::vector<int32_t> arguments;
        std::vector<int32_t> ids;
        std::vector<std::string> log;
    };
    const std::string openFailed = "E open file ";
    const std::vector<GoneCase> gone = {
        {kSetRgbColor, {5, 0xff}, {}, {openFailed + kChip20 + "led_color failed!", "I setRgbColor:id=5,reg=255"}},
        {kSetRgbBrightness, {40, 16}, {}, {openFailed + kChip2f + "led_brightness failed!", "I setRgbBrightness:id=40,reg=16"}},
        {kSetLedList, {1, 2}, {81}, {openFailed + kChip23 + "led_color failed!", openFailed + kChip23 + "led_brightness failed!",
                                     "I setLedList:id=81, color=1, brightness=2"}},
        {kSetRgbEffect, {26, 1, 255, 128, 3, 100}, {}, {openFailed + kEffectForOne + " failed!",
                                                        "I setRgbEffect:id=26,type=1,color=255,brightness=128,cont=3,val=100"}},
        {kStopLampEffect, {}, {}, {openFailed + kTransState + " failed!", "I stopLampEffect"}},
        {kGetRgbColor, {5}, {}, {openFailed + kLedVals + " failed!", openFailed + kLedVals + " failed!", "I getRgbColor:id=5,reg=0x0"}},
    };
    for (const GoneCase& item : gone) {
        SCOPED_TRACE("code " + std::to_string(item.code));
        // After the previous case's lines, which may still be on their way.
        const size_t from = mLed.outputSize();
        EXPECT_EQ(call(item.code, item.arguments, item.ids), kFalse);
        EXPECT_EQ(logSince(from), item.log);
    }
    // A failed open leaves no descriptor behind, however often it happens.
    for (int i = 0; i < 200; ++i) call(kSetRgbColor, {i % 81 + 1, i});
    EXPECT_EQ(openDescriptors(mService->pid()), descriptors)
            << "before:\n" << descriptorsBefore << "after:\n" << describeDescriptors(mService->pid());

    KQ_START_DEVSIM(mDevice);
    for (const GoneCase& item : gone) {
        SCOPED_TRACE("code " + std::to_string(item.code));
        // The read-back gives the colour that the first case has just set again.
        const std::vector<int32_t> expected = item.code == kGetRgbColor ? std::vector<int32_t>{0, 0xff} : kTrue;
        EXPECT_EQ(call(item.code, item.arguments, item.ids), expected);
    }
    EXPECT_EQ(call(kSetRgbColor, {7, 0xabcdef}), kTrue);
    EXPECT_EQ(call(kGetRgbColor, {7}), (std::vector<int32_t>{0, 0xabcdef}));
    std::vector<std::string> written = serviceWrites();
    EXPECT_NE(std::find(written.begin(), written.end(), kChip20 + "led_color <- 7 abcdef"), written.end());

    // The chip watch thread goes on failing on the old mount's bus descriptors; no probe
    // reaches the new devsim.
    const size_t errorsBefore = countOf(plainLines(*mService), "check_dev i2c error");
    ASSERT_TRUE(waitFor([&] { return countOf(plainLines(*mService), "check_dev i2c error") >= errorsBefore + 3; }))
            << mService->output();
    EXPECT_TRUE(mDevice.journal("i2c").empty());
    EXPECT_TRUE(mService->running());
    EXPECT_EQ(call(kSetRgbColor, {8, 1}), kTrue);
}

// The mounts at a host path, as this process sees them.
int mountsAt(const std::string& hostPath) {
    const std::vector<std::string> points = kq::test::mountPoints();
    return static_cast<int>(std::count(points.begin(), points.end(), hostPath));
}

// A devsim started over the mounts of one that was killed must detach them first, or they come
// back, answering ENOTCONN, once the new one stops. The kernel answers stat() of the mount's root
// from its attribute cache while the service keeps using the mount, so only a check that reaches
// the daemon (statfs) tells that the mount is dead.
TEST_F(LedFaultTest, DevsimStartedAgainDetachesTheDeadMounts) {
    ASSERT_EQ(call(kSetRgbColor, {5, 0xff}), kTrue);
    ASSERT_NE(mDevice.devsim()->stop(SIGKILL), -1);
    EXPECT_EQ(call(kSetRgbColor, {5, 0xff}), kFalse);
    KQ_START_DEVSIM(mDevice);
    EXPECT_EQ(mountsAt(mDevice.path("/sys")), 1);
    EXPECT_EQ(mountsAt(mDevice.path("/dev")), 1);
}

// Threads of the process blocked in openat(2): waiting for a driver to answer an open.
// A driver that stops answering holds every thread that opens one of its attributes, until the
// whole pool waits on it. Once it answers again, every call is answered and every command
// reaches it once.
TEST_F(LedFaultTest, ConcurrentCallsOnADriverThatHangsAllCompleteWhenItResumes) {
    constexpr int kClients = 20;  // more than the pool's sixteen threads
    ASSERT_EQ(call(kSetRgbColor, {1, 1}), kTrue);
    mDevice.clearJournal();
    const pid_t devsim = mDevice.devsim()->pid();
    ASSERT_TRUE(stopProcess(devsim));
    std::vector<std::vector<int32_t>> replies(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] { replies[client] = call(kSetRgbColor, {client % 81 + 1, 0x100 + client}); });
    }
    const bool saturated = waitFor([&] { return threadsInOpen(mService->pid()) >= 16; });
    std::string threads;
    const int inOpen = threadsInOpen(mService->pid(), &threads);
    kill(devsim, SIGCONT);
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(saturated) << inOpen << " threads waited on the driver (thread:system call number):" << threads;

    std::vector<std::string> expected;
    for (int client = 0; client < kClients; ++client) {
        EXPECT_EQ(replies[client], kTrue) << "client " << client;
        const int32_t id = client % 81 + 1;
        const std::string chip = id <= 23 ? kChip20 : kChip23;
        expected.push_back(chip + "led_color <- " + hex(id) + " " + hex(0x100 + client));
    }
    std::vector<std::string> written = serviceWrites();
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(call(kSetRgbColor, {2, 2}), kTrue);
}

// The acknowledged run-configuration writes to a chip: one per initialisation.
struct Chip {
    const char* name;
    int bus;
    int addr;
    int runConfig;
    // The acknowledged messages from a found-again chip's probe pair to the last of its lighting.
    size_t recoveryMessages;
};

// Two probe writes, the 36 writes of the initialisation, then five writes per PWM or scaling
// call: 23 LEDs, 47 LEDs, and 10 LEDs plus LED 81.
const Chip kChips[] = {
    {"1-0020", 1, 0x20, 0x59, 2 + 36 + 2 * 23 * 5},
    {"1-002f", 1, 0x2f, 0x09, 2 + 36 + 2 * 47 * 5},
    {"3-0023", 3, 0x23, 0x09, 2 + 36 + 2 * 11 * 5},
};

class LedChipFaultTest : public LedFaultTest {
protected:
    // The acknowledged messages to the chip after journal sequence number `after`.
    size_t acknowledged(const Chip& chip, long after, int onlyData0 = -1, int onlyData1 = -1) const {
        size_t count = 0;
        for (const nlohmann::json& event : mDevice.journal("i2c")) {
            if (event.value("bus", 0) != chip.bus || event.value("addr", 0) != chip.addr) continue;
            if (event.value("seq", 0L) <= after || !event.value("ack", false)) continue;
            const nlohmann::json data = event.value("data", nlohmann::json::array());
            if (onlyData0 >= 0 && data != nlohmann::json::array({onlyData0, onlyData1})) continue;
            ++count;
        }
        return count;
    }

    // Whether the chip has missed the first write of a probe after `after`, which marks it
    // missing. A single miss may be the second write of a probe pair, which changes nothing;
    // of two misses in a row at least one is a first write.
    bool markedMissing(const Chip& chip, long after) const {
        int missed = 0;
        for (const nlohmann::json& event : mDevice.journal("i2c")) {
            if (event.value("bus", 0) == chip.bus && event.value("addr", 0) == chip.addr &&
                event.value("seq", 0L) > after && !event.value("ack", true)) {
                ++missed;
            }
        }
        return missed >= 2;
    }

    // Polls the condition, making an LED call at every turn: the service must answer it
    // whatever the chips are doing.
    bool waitServing(const std::function<bool()>& condition) {
        return waitFor([&] {
            const int32_t id = mCalls % 81 + 1;
            if (call(kSetRgbColor, {id, ++mCalls}) != kTrue) ++mWrongAnswers;
            return condition();
        });
    }

    int mCalls = 0;
    int mWrongAnswers = 0;
};

// Every chip drops off its bus and comes back, pass after pass: each comeback initialises and
// lights the chip exactly once, and LED calls are answered all along.
TEST_F(LedChipFaultTest, ChipsDroppingOffAndComingBackAreInitialisedOncePerComeback) {
    constexpr int kCycles = 3;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        for (const Chip& chip : kChips) ctl(std::string("chip ") + chip.name + " off");
        for (const Chip& chip : kChips) {
            const long off = ctlSeq(std::string("chip ") + chip.name + " off");
            ASSERT_TRUE(waitServing([&] { return markedMissing(chip, off); })) << chip.name << mService->output();
        }
        for (const Chip& chip : kChips) ctl(std::string("chip ") + chip.name + " on");
        for (const Chip& chip : kChips) {
            const long on = ctlSeq(std::string("chip ") + chip.name + " on");
            ASSERT_TRUE(waitServing([&] { return acknowledged(chip, on) >= chip.recoveryMessages; }))
                    << chip.name << mService->output();
        }
    }
    for (const Chip& chip : kChips) {
        EXPECT_EQ(acknowledged(chip, 0, 0x00, chip.runConfig), static_cast<size_t>(kCycles)) << chip.name;
    }
    const std::vector<std::string> printed = plainLines(*mService);
    EXPECT_EQ(countOf(printed, "need init !!"), static_cast<size_t>(kCycles) * 3) << mService->output();
    EXPECT_EQ(mWrongAnswers, 0) << "of " << mCalls << " LED calls";
    EXPECT_TRUE(mService->running());
}

// The bus 1 device node disappears under the running service and comes back: its chips miss
// their probes while it is gone, are initialised once each when it returns, and the chips'
// attributes, which do not depend on the node, keep working.
TEST_F(LedChipFaultTest, BusNodeTakenAwayAndBackInitialisesItsChipsOnce) {
    const size_t errorsBefore = countOf(plainLines(*mService), "check_dev i2c error");
    ctl("bus 1 absent");
    ASSERT_TRUE(waitServing([&] {
        return countOf(plainLines(*mService), "check_dev i2c error") >= errorsBefore + 2;
    })) << mService->output();
    EXPECT_GE(countOf(plainLines(*mService), "Unable to send data: No such device"), 2u);
    ctl("bus 1 present");
    const long present = ctlSeq("bus 1 present");
    for (const Chip& chip : {kChips[0], kChips[1]}) {
        ASSERT_TRUE(waitServing([&] { return acknowledged(chip, present) >= chip.recoveryMessages; }))
                << chip.name << mService->output();
        EXPECT_EQ(acknowledged(chip, present, 0x00, chip.runConfig), 1u) << chip.name;
    }
    EXPECT_EQ(acknowledged(kChips[2], 0, 0x00, kChips[2].runConfig), 0u) << "bus 3's chip stayed";
    EXPECT_EQ(countOf(plainLines(*mService), "need init !!"), 2u) << mService->output();
    EXPECT_EQ(mWrongAnswers, 0) << "of " << mCalls << " LED calls";
}

// One attribute refuses every open: the call that needs it answers false or 0 and logs the
// ERROR line with its path; after `unfail` the same call works again.
struct RefusedCase {
    const char* name;
    std::string path;
    const char* error;
    uint32_t code;
    std::vector<int32_t> arguments;
    std::vector<int32_t> ids;
    size_t errorLines;
};

void PrintTo(const RefusedCase& item, std::ostream* out) { *out << item.name; }

const RefusedCase kRefusedCases[] = {
    {"ColourOfChip20", kChip20 + "led_color", "EACCES", kSetRgbColor, {5, 0xff}, {}, 1},
    {"BrightnessOfChip20", kChip20 + "led_brightness", "EACCES", kSetRgbBrightness, {5, 16}, {}, 1},
    {"ColourOfChip2f", kChip2f + "led_color", "EIO", kSetRgbColor, {40, 0xff}, {}, 1},
    {"BrightnessOfChip2f", kChip2f + "led_brightness", "ENODEV", kSetRgbBrightness, {80, 16}, {}, 1},
    {"ColourOfChip23", kChip23 + "led_color", "EACCES", kSetRgbColor, {81, 0xff}, {}, 1},
    {"BrightnessOfChip23InAList", kChip23 + "led_brightness", "EBUSY", kSetLedList, {0xff, 16}, {5, 30}, 1},
    {"EffectForOne", kEffectForOne, "EACCES", kSetRgbEffect, {26, 1, 255, 128, 3, 100}, {}, 1},
    {"TransitionStateOfStop", kTransState, "EPERM", kStopLampEffect, {}, {}, 1},
};

class LedRefusedAttributeTest : public LedFaultTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LedRefusedAttributeTest, AnswersFalseWhileRefusedAndTrueAgainAfter) {
    const RefusedCase& item = GetParam();
    ctl("fail " + item.path + " " + item.error);
    const size_t from = mLed.outputSize();
    EXPECT_EQ(call(item.code, item.arguments, item.ids), kFalse);
    const std::vector<std::string> log = logSince(from);
    EXPECT_EQ(countOf(log, "E open file " + item.path + " failed!"), item.errorLines) << ::testing::PrintToString(log);
    ctl("unfail " + item.path);
    EXPECT_EQ(call(item.code, item.arguments, item.ids), kTrue);
}

INSTANTIATE_TEST_SUITE_P(Attributes, LedRefusedAttributeTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedFaultTest, ReadBackRefusedGivesZeroThenTheValueAgain) {
    ASSERT_EQ(call(kSetRgbColor, {10, 0xff00}), kTrue);
    ctl("fail " + kLedVals + " EACCES");
    EXPECT_EQ(call(kGetRgbColor, {10}), kFalse);
    ctl("unfail " + kLedVals);
    EXPECT_EQ(call(kGetRgbColor, {10}), (std::vector<int32_t>{0, 0xff00}));
}

// An effect load whose parameter attribute refuses: the other writes of the load still reach
// the driver, in order; after `unfail` the whole load does.
TEST_F(LedFaultTest, EffectFileWithARefusedAttributeSendsTheRestThenAllAgain) {
    mDevice.installVendorSamples();
    ctl("fail " + kTransVals + " EACCES");
    mDevice.clearJournal();
    const size_t from = mLed.outputSize();
    EXPECT_EQ(load(kSampleEffect), kFalse);
    EXPECT_EQ(countOf(logSince(from), "E open file " + kTransVals + " failed!"), 3u);
    const std::vector<std::string> data = {
        kTransData + " <- 81 ffffff 0", kTransData + " <- 81 000000 1",
        kTransData + " <- 81 ffffff 2", kTransData + " <- 81 000000 3"};
    std::vector<std::string> expected = {kTransState + " <- 1"};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(kTransState + " <- 0");
    EXPECT_EQ(serviceWrites(), expected);

    ctl("unfail " + kTransVals);
    mDevice.clearJournal();
    EXPECT_EQ(load(kSampleEffect), kFalse);
    expected = {kTransState + " <- 1", kTransVals + " <- loop 1", kTransVals + " <- interval 150",
                kTransVals + " <- duration 600"};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(kTransState + " <- 0");
    EXPECT_EQ(serviceWrites(), expected);
}

// The whole rgbled class device goes away: its calls answer false, the chips' own attributes
// keep working, and everything works again once it is back.
TEST_F(LedFaultTest, RgbledDeviceGoneAndBack) {
    ctl("rgbled absent");
    EXPECT_EQ(call(kSetRgbEffect, {26, 1, 255, 128, 3, 100}), kFalse);
    EXPECT_EQ(call(kStopLampEffect, {}), kFalse);
    EXPECT_EQ(call(kSetRgbColor, {26, 0xff}), kTrue);
    ctl("rgbled present");
    EXPECT_EQ(call(kSetRgbEffect, {26, 1, 255, 128, 3, 100}), kTrue);
    EXPECT_EQ(call(kStopLampEffect, {}), kTrue);
    EXPECT_EQ(call(kGetRgbColor, {26}), (std::vector<int32_t>{0, 0xff}));
}

// ---- hardware_info_service ---------------------------------------------------------------------

// A client killed inside a match of a very long list: the service finishes it, drops the
// connection, and the next caller gets the right answer.
TEST(HardwareInfoFaultTest, ClientKilledInsideALongMatchLeavesTheServiceServing) {
    kq::test::Device device;
    device.installSampleVariant();
    kq::test::HardwareInfoService hardwareInfo(device);
    KQ_START_SERVICE(hardwareInfo);
    kq::test::Process* service = hardwareInfo.process();
    // The marker call opens this test's own connection, which stays open.
    const size_t from = hardwareInfo.outputSize();
    const int idleDescriptors = openDescriptors(service->pid());

    // As many items as a transaction can carry, each logged on its own line.
    std::vector<String16> items(100000, String16("x"));
    Parcel data;
    data.writeInterfaceToken(String16(hardwareinfo::kName));
    data.writeString16Vector(items);
    const pid_t client = startClientInOtherProcess(hardwareinfo::kName, hardwareinfo::kIsMatchHardwareInfo, data);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(hardwareInfo.waitForLog("service get match peripherals,peripherals given:", from));
    EXPECT_TRUE(killClient(client)) << "the match was done before the client could be killed";

    Parcel reply;
    ASSERT_EQ(hardwareInfo.call(hardwareinfo::kGetHardwareInfo, nullptr, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 0);
    EXPECT_TRUE(reply.readBool());
    std::vector<String16> list;
    ASSERT_EQ(reply.readString16Vector(&list), OK);
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(std::string(String8(list[0]).string()), "wifi:kq-wlan-a1");
    // The killed client's match is logged to its end.
    ASSERT_TRUE(hardwareInfo.waitForLog("wifi flag is unmatch", from)) << "the match did not finish";
    EXPECT_TRUE(service->running());
    EXPECT_LE(descriptorsSettledAtMost(service->pid(), idleDescriptors), idleDescriptors)
            << describeDescriptors(service->pid());
}

// ---- Vendor files the service may not read ----------------------------------------------------

// A vendor file with mode 000 and the service running as the system user, who may not read it:
// the service logs that it could not load it, registers and answers.
struct UnreadableCase {
    const char* name;
    bool led;  // rgb_leds_service, else hardware_info_service
    std::string file;
    const char* errorLine;
};

void PrintTo(const UnreadableCase& item, std::ostream* out) { *out << item.name; }

const UnreadableCase kUnreadableCases[] = {
    {"BootEffect", true, kDefaultBootEffect, "Error opening xml file ."},
    {"HardwareInfoXml", false, hardwareinfo::kDescriptionFile,
     "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Permission denied"},
};

class UnreadableVendorFileTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableVendorFileTest, ServiceStartsAndAnswers) {
    const UnreadableCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    kq::test::Device device;
    // The nodes are the system user's, as the device's init scripts hand them to the LED service.
    setenv("DEVSIM_OWNER", std::to_string(kSystemUid).c_str(), 1);
    KQ_START_DEVSIM(device);
    unsetenv("DEVSIM_OWNER");
    device.installVendorSamples();
    ASSERT_EQ(chmod(device.path(item.file).c_str(), 0), 0);
    // The system user registers its socket in a directory it may write.
    const std::string sockets = device.path("/run/binder");
    ASSERT_EQ(mkdir(sockets.c_str(), 0755), 0);
    ASSERT_EQ(chown(sockets.c_str(), kSystemUid, kSystemUid), 0);

    std::unique_ptr<kq::test::ServiceFixture> service;
    if (item.led) {
        service = std::make_unique<kq::test::LedService>(device);
    } else {
        service = std::make_unique<kq::test::HardwareInfoService>(device);
    }
    std::string why;
    ASSERT_TRUE(service->start(&why, {}, kSystemUid)) << why;
    Parcel reply;
    ASSERT_EQ(service->call(1, [&](Parcel& data) {  // setRgbColor, getHardwareInfo
        if (item.led) {
            data.writeInt32(26);
            data.writeInt32(0xff);
        }
    }, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 0);
    EXPECT_TRUE(reply.readBool());
    // The line was logged before the service registered; it is read once it has arrived.
    EXPECT_EQ(countOf(service->messagesSince(0), item.errorLine), 1u) << service->process()->output();
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableVendorFileTest, ::testing::ValuesIn(kUnreadableCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
