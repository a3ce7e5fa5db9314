/*
 * Tests property reading, listing and setting against a store kept as a text file at
 * /run/properties under a per-test device root. Most tests seed the store through the fixture,
 * call the C property functions in the same process, and compare results with the raw file where
 * its layout matters. Stores that must be refused are examined in a forked child, whose answers
 * and log come back through two pipes. Such a test has to arrange the store and the device root
 * before forking, because the child works from what it inherits. Limits are probed from both
 * sides: 91-byte values, 32- and 64-bit edges, and a store of 1048576 bytes.
 */
#include <cutils/properties.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_fixture.h"
#include "device_root.h"
#include "service_fixture.h"

namespace {

class Properties : public testing::Test {
protected:
    // Each read made through this helper also checks that the returned length matches the string
    // written. The buffer starts full of 'Z', so an untouched buffer cannot pass for an empty
    // value. The optional length is handed out for tests that check the number itself.
    std::string get(const char* key, const char* defaultValue, int* length = nullptr) {
        char value[PROPERTY_VALUE_MAX];
        std::memset(value, 'Z', sizeof value);
        const int result = property_get(key, value, defaultValue);
        if (length != nullptr) *length = result;
        EXPECT_EQ(static_cast<size_t>(result), std::strlen(value));
        return value;
    }

    // Reads the raw bytes without going through the property functions, so a mistake shared by
    // setter and getter still shows. A missing store gives an empty string, the same as an empty
    // one.
    std::string store() const {
        std::ifstream in(device.path("/run/properties"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The test framework builds a new fixture object for each test, so properties set in one test
    // do not reach the next.
    kq::test::Device device;
};

TEST_F(Properties, GetGivesTheValueOrTheDefault) {
    device.setProperty("vendor.boot.led_effect", "/vendor/etc/leds/fast.xml");
    device.setProperty("empty.one", "");
    device.setProperty("with.equals", "a=b=c");
    int length = -1;
    EXPECT_EQ(get("vendor.boot.led_effect", "dflt", &length), "/vendor/etc/leds/fast.xml");
    EXPECT_EQ(length, 25);
    EXPECT_EQ(get("with.equals", "dflt"), "a=b=c");
    EXPECT_EQ(get("not.set", "dflt"), "dflt");
    // An empty value counts as not set: the default wins although the name is in the store.
    EXPECT_EQ(get("empty.one", "dflt"), "dflt");
    // A null default gives an empty string and length 0, so the buffer is still terminated.
    EXPECT_EQ(get("not.set", nullptr, &length), "");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(get(nullptr, "dflt"), "dflt");
}

// 91 is PROPERTY_VALUE_MAX, 92, less the terminating NUL. The length returned is that of the cut
// text: 91 for the stored 120 bytes and 91 for the 100-byte default.
TEST_F(Properties, ValuesAndDefaultsAreCutTo91Bytes) {
    const std::string longValue(120, 'v');
    device.setProperty("ro.long", longValue);
    int length = 0;
    EXPECT_EQ(get("ro.long", "", &length), longValue.substr(0, 91));
    EXPECT_EQ(length, 91);
    EXPECT_EQ(get("not.set", std::string(100, 'd').c_str(), &length), std::string(91, 'd'));
    EXPECT_EQ(length, 91);
}

// The store changes between reads within one process, so a getter that kept its first answer would
// still say "one" at the second read and fail.
TEST_F(Properties, ReadAfreshAtEveryCall) {
    device.setProperty("sys.state", "one");
    EXPECT_EQ(get("sys.state", ""), "one");
    device.setProperty("sys.state", "two");
    EXPECT_EQ(get("sys.state", ""), "two");
    device.clearProperty("sys.state");
    EXPECT_EQ(get("sys.state", "gone"), "gone");
}

TEST_F(Properties, MissingStoreGivesDefaults) {
    // The result is ignored because a store that was never there serves this test equally well.
    unlink(device.path("/run/properties").c_str());
    EXPECT_EQ(get("any.name", "dflt"), "dflt");
    int calls = 0;
    // A missing store is an empty list with result 0, unlike a refused store, for which the list
    // result is -1. The callback is a plain function pointer and cannot capture, so the counter
    // travels through the cookie.
    EXPECT_EQ(property_list([](const char*, const char*, void* cookie) { ++*static_cast<int*>(cookie); }, &calls), 0);
    EXPECT_EQ(calls, 0);
}

TEST_F(Properties, BoolReadsTheAndroidWords) {
    // Here -1 marks a value that is no boolean word, so the caller's default must come back.
    // Matching is exact: "TRUE", " 1" and "yes " all fall to the default.
    const std::vector<std::pair<const char*, int>> cases = {
        {"1", 1}, {"y", 1}, {"yes", 1}, {"true", 1}, {"on", 1},
        {"0", 0}, {"n", 0}, {"no", 0},  {"false", 0}, {"off", 0},
        {"TRUE", -1}, {" 1", -1}, {"yes ", -1}, {"2", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        device.setProperty("test.flag", c.first);
        const int expected = c.second;
        // Both defaults are tried because one alone could hide a wrong parse. If "2" were read as
        // true, the call with default 1 would still pass, but the call with default 0 would give 1
        // and fail.
        EXPECT_EQ(property_get_bool("test.flag", 1), expected == -1 ? 1 : expected) << '"' << c.first << '"';
        EXPECT_EQ(property_get_bool("test.flag", 0), expected == -1 ? 0 : expected) << '"' << c.first << '"';
    }
    EXPECT_EQ(property_get_bool("not.set", 1), 1);
}

// The prefix chooses the base, so "0x1f" is 31 and "010" is octal 8. Digits before other text
// count, so "12abc" is 12. A number outside the type's range gives the default and is not clamped:
// "2147483648" is -99 as 32 bits but itself as 64 bits.
TEST_F(Properties, IntegersParseWithBaseZero) {
    struct Case {
        const char* value;
        int32_t as32;
        int64_t as64;
    };
    // No case parses to -99, so seeing it means the default was used.
    const int32_t d32 = -99;
    const int64_t d64 = -99;
    const std::vector<Case> cases = {
        {"42", 42, 42},
        {"-17", -17, -17},
        {"0x1f", 31, 31},
        {"010", 8, 8},
        {"12abc", 12, 12},
        {"abc", d32, d64},
        {"", d32, d64},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", d32, 2147483648LL},
        {"-2147483649", d32, -2147483649LL},
        {"9223372036854775807", d32, INT64_MAX},
        {"9223372036854775808", d32, d64},
    };
    for (const Case& c : cases) {
        device.setProperty("test.number", c.value);
        EXPECT_EQ(property_get_int32("test.number", d32), c.as32) << c.value;
        EXPECT_EQ(property_get_int64("test.number", d64), c.as64) << c.value;
    }
}

// The 91-byte limit on values is lifted for names starting with "ro.", which may hold 300 bytes
// here. It is the name that counts: a 103-byte value that itself begins with "ro." is refused
// under a sys name. Names may not be empty, start or end with a dot, or hold two dots in a row,
// and values must be whole UTF-8 without a newline.
TEST_F(Properties, SetFollowsInitsRules) {
    struct Case {
        std::string name;
        std::string value;
        int result;
    };
    const std::vector<Case> cases = {
        {"vendor.boot.led_effect", "/vendor/etc/leds/slow.xml", 0},
        {"a-b_c@d:e.F9", "x", 0},
        {"sys.empty", "", 0},
        {"sys.just.short", std::string(91, 'x'), 0},
        {"sys.too.long", std::string(92, 'x'), -1},
        {"ro.long.allowed", std::string(300, 'x'), 0},
        {"sys.value.named.ro", "ro." + std::string(100, 'x'), -1},
        {"", "x", -1},
        {".leading", "x", -1},
        {"trailing.", "x", -1},
        {"double..dot", "x", -1},
        {"bad name", "x", -1},
        {"bad=name", "x", -1},
        {"bad\nname", "x", -1},
        {"sys.utf8", "caf\xc3\xa9", 0},
        {"sys.bad.utf8", "caf\xc3", -1},
        {"sys.newline", "a\nb", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(property_set(c.name.c_str(), c.value.c_str()), c.result) << c.name;
        // Only values that survive reading unchanged are compared. The 300-byte one would come
        // back cut to 91 bytes, and an empty one would match the default "" whether or not it was
        // stored.
        if (c.result == 0 && c.value.size() < PROPERTY_VALUE_MAX && !c.value.empty()) {
            EXPECT_EQ(get(c.name.c_str(), ""), c.value) << c.name;
        }
    }
    EXPECT_EQ(property_set(nullptr, "x"), -1);
    // Several refused names contain "bad" and no accepted name or value does, so one search shows
    // that those refusals wrote nothing.
    EXPECT_EQ(store().find("bad"), std::string::npos);
}

TEST_F(Properties, ReadOnlyIsSetOnce) {
    EXPECT_EQ(property_set("ro.vendor.hardwareinfo_index", "3"), 0);
    EXPECT_EQ(property_set("ro.vendor.hardwareinfo_index", "4"), -1);
    // Repeating the value already stored is refused too: the first successful set is final,
    // whatever comes later.
    EXPECT_EQ(property_set("ro.vendor.hardwareinfo_index", "3"), -1);
    EXPECT_EQ(get("ro.vendor.hardwareinfo_index", ""), "3");
    EXPECT_EQ(property_set("ro.empty", ""), 0);
    EXPECT_EQ(property_set("ro.empty", "late"), -1);  // set, even if empty
    EXPECT_EQ(property_set("sys.changeable", "1"), 0);
    EXPECT_EQ(property_set("sys.changeable", "2"), 0);
    EXPECT_EQ(get("sys.changeable", ""), "2");
}

TEST_F(Properties, StoreIsPlainLinesReadableByAll) {
    device.setProperty("first", "1");
    ASSERT_EQ(property_set("second", "2"), 0);
    // Changing an existing name keeps its place in the file. Appending the new value instead would
    // put "second" first or leave two lines for "first".
    ASSERT_EQ(property_set("first", "one"), 0);
    EXPECT_EQ(store(), "first=one\nsecond=2\n");
    struct stat info {};
    ASSERT_EQ(stat(device.path("/run/properties").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    std::vector<std::pair<std::string, std::string>> listed;
    // The listing follows the order of the store's lines. The cookie must point to exactly the
    // vector type the callback casts to, and the pairs hold their own string copies, so they stay
    // valid after the callback returns.
    property_list(
            [](const char* key, const char* value, void* cookie) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(cookie)->emplace_back(key, value);
            },
            &listed);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"first", "one"}, {"second", "2"}}));
}

TEST_F(Properties, SetCreatesTheRunDirectory) {
    // rmdir succeeds only on an empty directory, so this also shows that no store exists before
    // the set.
    ASSERT_EQ(rmdir(device.path("/run").c_str()), 0);
    EXPECT_EQ(property_set("sys.fresh", "yes"), 0);
    EXPECT_EQ(get("sys.fresh", ""), "yes");
}

// Several processes set their own properties at the same time; with the lock around each
// read-modify-write no update may be lost.
TEST_F(Properties, ConcurrentSettersLoseNothing) {
    constexpr int kProcesses = 8;
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        // The child reports through its exit status, since a failed expectation recorded in its
        // copy of the process would not reach the parent. _exit skips destructors and exit
        // handlers, so the child does not tear down the fixture its parent still uses.
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "test.p" + std::to_string(p) + ".n" + std::to_string(i);
                // The value identifies both writer and step: process 3 at step 7 stores "3007"
                // under test.p3.n7.
                if (property_set(name.c_str(), std::to_string(p * 1000 + i).c_str()) != 0) ++failures;
                // All processes also fight over one name. Which of them writes last is open, so
                // only its presence is counted later, not its value.
                if (property_set("test.shared", std::to_string(p).c_str()) != 0) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "test.p" + std::to_string(p) + ".n" + std::to_string(i);
            EXPECT_EQ(get(name.c_str(), "lost"), std::to_string(p * 1000 + i)) << name;
        }
    }
    int entries = 0;
    property_list([](const char*, const char*, void* cookie) { ++*static_cast<int*>(cookie); }, &entries);
    // 8 processes with 40 names each make 320 entries, plus one for test.shared. A larger count
    // would mean the shared name was appended again instead of replaced.
    EXPECT_EQ(entries, kProcesses * kEach + 1);
}

// ---- a store that is not to be trusted ----

// What the readers and the setter did with a store in a child process (so that a reader that
// hangs fails the test at the deadline instead of holding it).
struct HostileOutcome {
    // Stays false when the pipes cannot be made, so a test that asserts it stops before reading
    // the other fields' defaults.
    bool ended = false;
    std::string value;     // property_get("vendor.test", ..., "dflt")
    int listed = 0;        // property_list's result
    int setResult = 0;     // property_set("vendor.other", "2")
    std::string log;       // what the platform logged
};

// Makes the three property calls in a forked child and gathers what they returned and logged. The
// parent reads the pipes only once the child is gone, so everything the child writes has to fit in
// the pipe buffers.
HostileOutcome readAndSetInAChild() {
    HostileOutcome outcome;
    int results[2];
    int log[2];
    if (pipe(results) != 0 || pipe(log) != 0) return outcome;
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        close(log[0]);
        // The platform's messages are caught on standard error, so the redirection has to come
        // before the first property call.
        dup2(log[1], STDERR_FILENO);
        char value[PROPERTY_VALUE_MAX];
        property_get("vendor.test", value, "dflt");
        const int listed = property_list([](const char*, const char*, void*) {}, nullptr);
        const int set = property_set("vendor.other", "2");
        // Three lines in a fixed order, value, list result, set result, which the parent reads
        // back in the same order.
        const std::string text = std::string(value) + "\n" + std::to_string(listed) + "\n" + std::to_string(set) + "\n";
        (void)!write(results[1], text.data(), text.size());
        _exit(0);
    }
    // The parent must give up its own write ends, or the reads below would never see end of file.
    close(results[1]);
    close(log[1]);
    // WNOHANG makes each try return at once, so the deadline stays in force. The try that succeeds
    // also reaps the child.
    const bool ended = kq::test::waitUntil([&] {
        int status = 0;
        return waitpid(child, &status, WNOHANG) == child;
    });
    // A stuck child is killed and then reaped with a blocking wait. That closes its ends of the
    // pipes, so draining them finishes.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    std::istringstream lines(drain(results[0]));
    outcome.log = drain(log[0]);
    outcome.ended = ended;
    std::string listed, set;
    std::getline(lines, outcome.value);
    std::getline(lines, listed);
    std::getline(lines, set);
    // A killed child leaves no lines, and std::stoi throws on an empty string, so missing numbers
    // become 0.
    outcome.listed = listed.empty() ? 0 : std::stoi(listed);
    outcome.setResult = set.empty() ? 0 : std::stoi(set);
    return outcome;
}

struct HostileStoreCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // Puts the hostile store at `store` (a host path).
    std::function<bool(const std::string& store)> plant;
    const char* why;  // after the store's path in the log line
};

// The test framework finds this by the argument's namespace, so it must stay beside the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const HostileStoreCase& item, std::ostream* out) { *out << item.name; }

// Reading /dev/zero never ends, and opening a FIFO to read can block until a writer comes. A link
// is refused even when it leads to a regular file. The huge file is 8 shifted left by 30, or 8
// GiB, against a limit of 1048576 bytes.
const HostileStoreCase kHostileStores[] = {
    {"LinkToDevZero", [](const std::string& store) { return symlink("/dev/zero", store.c_str()) == 0; },
     "is a symbolic link, not a regular file"},
    {"LinkToARegularFile",
     [](const std::string& store) {
         // The temporary stream closes at the end of the statement, so the planted line is on disk
         // before the link is made.
         std::ofstream(store + ".elsewhere") << "vendor.test=planted\n";
         return symlink((store + ".elsewhere").c_str(), store.c_str()) == 0;
     },
     "is a symbolic link, not a regular file"},
    {"Fifo", [](const std::string& store) { return mkfifo(store.c_str(), 0644) == 0; },
     "is a FIFO, not a regular file"},
    {"Directory", [](const std::string& store) { return mkdir(store.c_str(), 0755) == 0; },
     "is a directory, not a regular file"},
    // A sparse file: large, yet it takes no space.
    {"HugeFile",
     [](const std::string& store) { return std::ofstream(store).good() && truncate(store.c_str(), off_t{8} << 30) == 0; },
     "is larger than 1048576 bytes"},
};

class HostileStoreTest : public Properties, public testing::WithParamInterface<HostileStoreCase> {};

// Readers answer at once with the defaults, the setter refuses, and both say why, naming the
// store; the store is left as it was.
TEST_P(HostileStoreTest, ReadersGiveDefaultsAndTheSetterRefuses) {
    const HostileStoreCase& item = GetParam();
    const std::string store = device.path("/run/properties");
    // Clears the path first, because symlink, mkfifo and mkdir all fail on a name that exists.
    unlink(store.c_str());
    ASSERT_TRUE(item.plant(store));
    struct stat before {};
    // lstat describes the link itself, where stat would follow it and report on /dev/zero or the
    // other file.
    ASSERT_EQ(lstat(store.c_str(), &before), 0);

    const HostileOutcome outcome = readAndSetInAChild();
    ASSERT_TRUE(outcome.ended) << "a property call did not return";
    EXPECT_EQ(outcome.value, "dflt");
    EXPECT_EQ(outcome.listed, -1);
    EXPECT_EQ(outcome.setResult, -1);
    EXPECT_NE(outcome.log.find("not reading properties: " + store + " " + item.why), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find("not setting properties: " + store + " " + item.why), std::string::npos) << outcome.log;
    struct stat after {};
    ASSERT_EQ(lstat(store.c_str(), &after), 0);
    // An unchanged inode speaks against the store having been replaced by a new file, and an
    // unchanged size against anything having been appended.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(Stores, HostileStoreTest, testing::ValuesIn(kHostileStores),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Properties, ARunDirectoryOthersMayWriteIsNotRead) {
    device.setProperty("vendor.test", "planted");
    // The store itself is an ordinary file with a valid line. Only the directory's mode is wrong,
    // so the default shows that the directory is checked as well.
    ASSERT_EQ(chmod(device.path("/run").c_str(), 0777), 0);
    const HostileOutcome outcome = readAndSetInAChild();
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.value, "dflt");
    EXPECT_NE(outcome.log.find("not reading properties: " + device.path("/run") +
                               " may be written by other users (mode 0777)"),
              std::string::npos)
            << outcome.log;
}

// A root named through a link is checked where the link leads: here into a directory that
// every user may write.
TEST_F(Properties, ARootLinkedIntoASharedDirectoryIsNotRead) {
    const std::string shared = device.path("/shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022, so the write
    // permission for others has to be set separately.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((shared + "/device").c_str(), 0755), 0);
    // Both directories below the shared one are 0755, so the refusal has to come from a check
    // further up the path, and the log must name the shared directory.
    ASSERT_EQ(mkdir((shared + "/device/run").c_str(), 0755), 0);
    std::ofstream(shared + "/device/run/properties") << "vendor.test=planted\n";
    const std::string link = device.path("/linked-root");
    ASSERT_EQ(symlink((shared + "/device").c_str(), link.c_str()), 0);
    setDeviceRoot(link);
    const HostileOutcome outcome = readAndSetInAChild();
    // Restored before the assertions, since a failed ASSERT leaves the function at once and would
    // skip this.
    setDeviceRoot(device.root());
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.value, "dflt");
    EXPECT_NE(outcome.log.find("not reading properties: " + shared + " may be written by other users (mode 0777)"),
              std::string::npos)
            << outcome.log;
}

// The store never grows past what its readers accept: a setting that would is refused and the
// store keeps every property.
TEST_F(Properties, AStoreJustShortOfTheLimitIsReadAndNotGrownPastIt) {
    // The line takes 9 + 1048476 + 1 = 1048486 bytes, 90 short of the limit. "sys.small=1" with
    // its newline adds 12 and fits. The sys.longer line needs 11 + 91 + 1 = 103, which would bring
    // the store to 1048601, so it is refused.
    const std::string line = "ro.large=" + std::string((1 << 20) - 100, 'x') + "\n";
    std::ofstream(device.path("/run/properties")) << line;
    EXPECT_EQ(get("ro.large", ""), std::string(91, 'x'));
    EXPECT_EQ(property_set("sys.small", "1"), 0);
    EXPECT_EQ(property_set("sys.longer", std::string(91, 'y').c_str()), -1);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of a
    // megabyte each.
    EXPECT_TRUE(store() == line + "sys.small=1\n") << "the store holds " << store().size() << " bytes";
}

}  // namespace
