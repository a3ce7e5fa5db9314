// Control commands of a running devsim, and its life cycle on a device root: start after a
// crash, sample vendor files, and nothing left mounted after a stop.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "devsim_files.h"

namespace devsim::test {
namespace {

// Runs control commands against a live devsim and checks their effect from outside, with ordinary
// system calls on its /sys and /dev trees and with its journal and state output. Tests on the
// DevsimTest fixture get a started devsim each. The owner and life cycle tests create their own
// Device, because they choose the environment, the files present before the start or the signal
// that ends the process. A path given to a control command is the device's own, while system calls
// need the same path passed through device.path().
constexpr const char* kTransitionState = "/sys/class/rgbled/led_trans_state";

using kq::test::isMountPoint;

// The set includes "." and "..". A directory that cannot be opened gives an empty set.
std::set<std::string> directoryNames(const std::string& path) {
    std::set<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return names;
    while (const struct dirent* entry = readdir(directory)) names.insert(entry->d_name);
    closedir(directory);
    return names;
}

// Returns 0 or the errno of the open. The descriptor is closed at once, so a probe never keeps the
// node in use.
int openError(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// Returns 1, the number of messages transferred, or a negative errno.
int writeRegister(int fd, uint16_t address, uint8_t reg, uint8_t value) {
    std::vector<Message> messages = {{address, {reg, value}}};
    return transfer(fd, messages);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a refused
// command the test goes on with the output.
std::string ctlOk(kq::test::Device& device, const std::string& command) {
    bool ok = false;
    const std::string output = device.ctl(command, &ok);
    EXPECT_TRUE(ok) << command << ": " << output;
    return output;
}

int connectControl(kq::test::Device& device) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = device.path("/run/devsim/ctl.sock");
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until devsim ends the connection or the deadline passes; *ended tells which.
std::string readToEnd(int fd, std::chrono::seconds patience, bool* ended) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string text;
    *ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *ended = true;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// One command on the control socket, answered within a deadline (empty if not).
std::string askWithin(kq::test::Device& device, const std::string& command) {
    const int fd = connectControl(device);
    if (fd < 0) return "";
    const std::string line = command + "\n";
    std::string answer;
    bool ended = false;
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        answer = readToEnd(fd, std::chrono::seconds(20), &ended);
    }
    close(fd);
    return ended ? answer : "";
}

TEST_F(DevsimTest, ChipOffStopsAcknowledgingAndOnComesBackCleared) {
    const int bus = open(device.path("/dev/i2c-1").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(bus, 0);
    // Unlock, select page 2, set the global current: page and current are now both nonzero, so the
    // zeros checked at the end can only come from the power cycle.
    ASSERT_EQ(writeRegister(bus, 0x20, 0xFE, 0xC5), 1);
    ASSERT_EQ(writeRegister(bus, 0x20, 0xFD, 0x02), 1);
    ASSERT_EQ(writeRegister(bus, 0x20, 0x01, 0xFF), 1);

    ctlOk(device, "chip 1-0020 off");
    EXPECT_EQ(writeRegister(bus, 0x20, 0xFE, 0xC5), -ENXIO);
    EXPECT_EQ(writeRegister(bus, 0x2f, 0xFE, 0xC5), 1);  // the other chip on the bus answers
    ctlOk(device, "chip 1-0020 on");
    // This unlock alone changes neither the page nor the global current, so it does not disturb
    // the state checked below.
    EXPECT_EQ(writeRegister(bus, 0x20, 0xFE, 0xC5), 1);
    close(bus);

    const auto events = device.journal();
    std::vector<std::string> sequence;
    for (const auto& event : events) {
        // Both kinds go into one list to check their order relative to each other. Addresses are
        // journalled in decimal: 0x20 is 32 and 0x2f is 47.
        if (event["kind"] == "ctl") sequence.push_back(event["cmd"]);
        if (event["kind"] == "i2c") sequence.push_back(std::to_string(event["addr"].get<int>()) +
                                                       (event["ack"].get<bool>() ? " ack" : " nack"));
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{"32 ack", "32 ack", "32 ack", "chip 1-0020 off", "32 nack",
                                                  "47 ack", "chip 1-0020 on", "32 ack"}));
    const nlohmann::json now = state(device);
    EXPECT_EQ(now["chips"][0]["on"], true);
    EXPECT_EQ(now["chips"][0]["page"], 0);           // power cycle: all registers zero
    EXPECT_EQ(now["chips"][0]["globalCurrent"], 0);
}

TEST_F(DevsimTest, BusAbsentTakesTheNodeAway) {
    const std::string node = device.path("/dev/i2c-3");
    // Opened before the bus goes away, to tell a descriptor already in use from a new open: the
    // first gets ENODEV, the second ENOENT.
    const int held = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ctlOk(device, "bus 3 absent");
    EXPECT_EQ(openError(node), ENOENT);
    // The name must be gone from the directory listing too, not just from lookup.
    EXPECT_EQ(directoryNames(device.path("/dev")).count("i2c-3"), 0u);
    EXPECT_EQ(openError(device.path("/dev/i2c-1")), 0);
    EXPECT_EQ(writeRegister(held, 0x23, 0xFE, 0xC5), -ENODEV);  // its adapter is gone
    ctlOk(device, "bus 3 present");
    EXPECT_EQ(openError(node), 0);
    // The old descriptor works again without being reopened.
    EXPECT_EQ(writeRegister(held, 0x23, 0xFE, 0xC5), 1);
    close(held);
}

TEST_F(DevsimTest, FailMakesOpensFailWithTheErrno) {
    const std::string path = device.path(kTransitionState);
    // The command takes the device path, without the test's root directory in front, and the
    // journal reports it in the same form. The failure stays in force until unfail.
    ctlOk(device, std::string("fail ") + kTransitionState + " EACCES");
    EXPECT_EQ(store(path, "1"), EACCES);
    ctlOk(device, "fail /dev/i2c-1 EIO");
    EXPECT_EQ(openError(device.path("/dev/i2c-1")), EIO);
    EXPECT_EQ(store(device.path("/sys/class/rgbled/led_vals"), "1 color"), 0);  // only that one
    ctlOk(device, std::string("unfail ") + kTransitionState);
    EXPECT_EQ(store(path, "1"), 0);

    const auto events = device.journal("attr");
    // The three events are the refused store, the led_vals store and the store after unfail.
    // ASSERT guards the indexing that follows.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["path"], kTransitionState);
    EXPECT_EQ(events[0]["error"], "EACCES");
    EXPECT_EQ(events[0]["pid"], getpid());
    EXPECT_FALSE(events[2].contains("error"));
    // Opens of bus nodes are journalled under their own kind, so the EIO is not among the
    // attribute events.
    EXPECT_EQ(device.journal("dev").at(0)["error"], "EIO");
}

TEST_F(DevsimTest, RgbledAbsentTakesTheWholeDeviceAway) {
    ASSERT_EQ(store(device.path(kTransitionState), "1"), 0);  // cached by the kernel now
    ctlOk(device, "rgbled absent");
    struct stat status;
    // The store above left the path in the kernel's cache, so this would still succeed if the
    // command did not also drop the cached entries.
    EXPECT_EQ(stat(device.path("/sys/class/rgbled").c_str(), &status), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(store(device.path(kTransitionState), "1"), ENOENT);
    EXPECT_EQ(directoryNames(device.path("/sys/class")).count("rgbled"), 0u);
    // The chip's attributes belong to the i2c device and stay usable while rgbled is gone.
    EXPECT_EQ(store(device.path("/sys/bus/i2c/devices/i2c-1/1-0020/led_color"), "1 1"), 0);
    ctlOk(device, "rgbled present");
    EXPECT_EQ(store(device.path(kTransitionState), "1"), 0);
}

TEST_F(DevsimTest, RefusedCommandsExitWithAMessage) {
    // Covers an empty line, an unknown command, unknown chip, bus, attribute and errno names, a
    // missing argument and words a known command does not take.
    const char* const refused[] = {
        "",
        "dance",
        "chip 1-0021 off",
        "chip 1-0020 sideways",
        "chip 1-0020",
        "bus 2 absent",
        "fail /sys/class/rgbled/led_nothing EIO",
        "fail /sys/class/rgbled/led_vals ENOTANERRNO",
        "rgbled gone",
        "journal delete",
    };
    for (const char* command : refused) {
        // Starts as true so that the check passes only if ctl() sets it to false.
        bool ok = true;
        const std::string output = device.ctl(command, &ok);
        EXPECT_FALSE(ok) << command;
        EXPECT_NE(output.find("devsim ctl: "), std::string::npos) << command << ": " << output;
    }
    // A refused command leaves no trace in the journal.
    EXPECT_TRUE(device.journal("ctl").empty());
}

// A client that asks for a long answer and never reads it holds up no other command, and a stop
// while it is connected ends devsim as usual.
TEST_F(DevsimTest, AControlClientThatNeverReadsHoldsUpNoOtherCommandNorTheStop) {
    // `show` lists every data line: 30,000 of them are far more than a socket buffer holds.
    const int data = open(sysfs("/class/rgbled/led_trans_data").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(data, 0);
    for (int i = 0; i < 30000; ++i) {
        const std::string line = "1 ff0000 " + std::to_string(i);
        ASSERT_EQ(write(data, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    close(data);
    const int stuck = connectControl(device);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(send(stuck, "show\n", 5, MSG_NOSIGNAL), 5);
    // devsim has begun its answer: the first bytes are waiting.
    struct pollfd entry = {stuck, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 20000), 1);

    EXPECT_EQ(askWithin(device, "chip 1-0020 off"), "ok\n");
    EXPECT_EQ(askWithin(device, "state").compare(0, 3, "ok\n"), 0);
    EXPECT_EQ(askWithin(device, "chip 1-0020 on"), "ok\n");

    const int stopped = device.devsim()->stop(SIGTERM, std::chrono::seconds(20));
    ASSERT_NE(stopped, -1) << "devsim did not stop";
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
    bool ended = false;
    const std::string answer = readToEnd(stuck, std::chrono::seconds(20), &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer.find("data 1 ff0000 29999\n"), std::string::npos) << "the whole answer was sent";
    close(stuck);
}

// The check is inside ctlOk, which fails the test if the upper-case F is not accepted.
TEST_F(DevsimTest, ChipNamesAcceptEitherCase) { ctlOk(device, "chip 1-002F off"); }

TEST_F(DevsimTest, JournalClearKeepsCountingAndShowIsNotJournalled) {
    ASSERT_EQ(store(device.path(kTransitionState), "1"), 0);
    // The sequence number of the newest event before the clear; the event after it must be higher,
    // so clearing does not restart the count.
    const int before = device.journal().back()["seq"];
    ctlOk(device, "journal clear");
    ctlOk(device, "show");
    ctlOk(device, "state");
    const auto events = device.journal();
    // The clear itself is the one event left: it is journalled after the old ones are dropped, and
    // neither show nor state adds another.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "ctl");
    EXPECT_EQ(events[0]["cmd"], "journal clear");
    EXPECT_GT(events[0]["seq"].get<int>(), before);
}

TEST_F(DevsimTest, ShowListsLedsChipsAndEffect) {
    // The attribute takes the LED number in hex, and show prints it in decimal: 0x51 is 5 * 16 + 1
    // = 81.
    ASSERT_EQ(store(device.path("/sys/bus/i2c/devices/i2c-3/3-0023/led_color"), "51 ff0000"), 0);
    ASSERT_EQ(store(device.path("/sys/bus/i2c/devices/i2c-3/3-0023/led_brightness"), "51 ff"), 0);
    ctlOk(device, "chip 3-0023 off");
    const std::string text = ctlOk(device, "show");
    EXPECT_NE(text.find(" 81 3-0023 ff0000   ff         ff0000"), std::string::npos) << text;
    EXPECT_NE(text.find("chip 3-0023 off"), std::string::npos) << text;
    EXPECT_NE(text.find("effect stopped"), std::string::npos) << text;
}

// The nodes' owner (a service's user, as the device's ueventd makes it) reaches them through the
// mounts of a devsim of another user, but not its control socket.
TEST(DevsimOwnerTest, TheNodesOwnerReachesTheFilesButNotTheControl) {
    // The child below switches to another user and group, which takes root.
    KQ_REQUIRE_ROOT();
    kq::test::Device device;
    // Set only around the start: devsim inherits it from this process, and later tests must not.
    setenv("DEVSIM_OWNER", "1000", 1);
    KQ_START_DEVSIM(device);
    unsetenv("DEVSIM_OWNER");
    // Everything the child needs is made before fork(): it only makes system calls.
    const std::string attribute = device.path(kTransitionState);
    const std::string node = device.path("/dev/i2c-1");
    // Zeroed so that sun_path stays terminated, since strncpy below copies at most one byte less
    // than its size.
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = device.path("/run/devsim/ctl.sock");
    strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid() the process no longer has the right to
        // change it. Each step has its own exit code, so the status checked below names the step
        // that failed. _exit() skips the exit handlers and buffers inherited from the test
        // process.
        if (setgid(1000) != 0 || setuid(1000) != 0) _exit(10);
        const int fd = open(attribute.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || write(fd, "2", 1) != 1) _exit(11);
        close(fd);
        if (openError(node) != 0) _exit(12);
        const int control = socket(AF_UNIX, SOCK_STREAM, 0);
        // Here success is the failure: this user must not be able to connect.
        if (connect(control, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The journal names the process that made the store, not the one that started devsim.
    EXPECT_EQ(device.journal("attr").at(0)["pid"], child);
}

TEST(DevsimLifeTest, StopLeavesNothingMountedAndRestartAfterACrashWorks) {
    kq::test::Device device;
    KQ_START_DEVSIM(device);
    const std::string sysMount = device.path("/sys");
    const std::string devMount = device.path("/dev");
    EXPECT_TRUE(isMountPoint(sysMount));
    EXPECT_TRUE(isMountPoint(devMount));
    std::ifstream ready(device.path("/run/devsim/ready"));
    int readyPid = 0;
    ready >> readyPid;
    EXPECT_EQ(readyPid, device.devsim()->pid());

    // A crash leaves both mounts behind, unconnected.
    device.devsim()->stop(SIGKILL);
    struct stat status;
    EXPECT_EQ(stat(sysMount.c_str(), &status), -1);
    EXPECT_EQ(errno, ENOTCONN);

    // The dead one's ready file is still there; only the new devsim's own counts.
    EXPECT_EQ(unlink(device.path("/run/devsim/ready").c_str()), 0);
    KQ_START_DEVSIM(device);
    EXPECT_EQ(store(device.path(kTransitionState), "1"), 0);
    EXPECT_EQ(openError(device.path("/dev/i2c-3")), 0);

    const int stopped = device.devsim()->stop(SIGTERM);
    ASSERT_NE(stopped, -1);
    EXPECT_TRUE(WIFEXITED(stopped));
    EXPECT_EQ(WEXITSTATUS(stopped), 0);
    EXPECT_FALSE(isMountPoint(sysMount));
    EXPECT_FALSE(isMountPoint(devMount));
    EXPECT_NE(access(device.path("/run/devsim/ready").c_str(), F_OK), 0);
    EXPECT_NE(access(device.path("/run/devsim/ctl.sock").c_str(), F_OK), 0);
    bool ok = true;
    const std::string output = device.ctl("show", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(output.find("not running"), std::string::npos) << output;
}

TEST(DevsimLifeTest, SampleVendorFilesAreCopiedOnlyWhenVendorIsMissing) {
    {
        // The inner block destroys this device before the second one is started.
        kq::test::Device device;
        KQ_START_DEVSIM(device);
        const std::string samples = kq::test::sourceDir() + "/vendor-sample";
        std::error_code error;
        // With the error code, a missing sample directory gives an empty loop instead of an
        // exception; the check for wave_fast.xml after the loop fails in that case.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(samples, error)) {
            // Keeps the leading slash, as in "/leds/wave_fast.xml", so it can be appended to
            // "/vendor/etc" directly.
            const std::string relative = entry.path().string().substr(samples.size());
            EXPECT_EQ(access(device.path("/vendor/etc" + relative).c_str(), F_OK), 0) << relative;
        }
        EXPECT_EQ(access(device.path("/vendor/etc/leds/wave_fast.xml").c_str(), F_OK), 0);
    }
    kq::test::Device device;
    // Written before the start, so /vendor already exists and nothing may be added to it.
    device.writeFile("/vendor/own.txt", "mine");
    KQ_START_DEVSIM(device);
    EXPECT_NE(access(device.path("/vendor/etc").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace devsim::test
