// The test command under Ctrl-C: scripts/test.sh is interrupted at several moments of a run, and
// afterwards no process, mount or temporary directory of that run is left. It runs one short
// device test of this build tree, so that a run has devices up within seconds.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using kq::test::Process;
using kq::test::waitUntil;

using kq::test::readFile;

// Processes other than this one whose command line or environment mentions the text.
std::vector<std::string> processesMentioning(const std::string& text) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {"/proc is not readable"};
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (std::to_string(getpid()) == entry->d_name) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const std::string cmdline = readFile(base + "/cmdline");
        if (cmdline.find(text) != std::string::npos || readFile(base + "/environ").find(text) != std::string::npos) {
            std::string shown = cmdline;
            for (char& c : shown) c = c == '\0' ? ' ' : c;
            found.push_back(std::string(entry->d_name) + ": " + shown);
        }
    }
    closedir(proc);
    return found;
}

// The entries of a directory, and of its subdirectories, as paths below it.
std::vector<std::string> entriesUnder(const std::string& directory, const std::string& prefix = "") {
    std::vector<std::string> found;
    DIR* handle = opendir(directory.c_str());
    if (handle == nullptr) return found;
    while (const dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        found.push_back(prefix + name);
        if (entry->d_type == DT_DIR) {
            for (const std::string& below : entriesUnder(directory + "/" + name, prefix + name + "/")) {
                found.push_back(below);
            }
        }
    }
    closedir(handle);
    return found;
}

bool anyEntryUnder(const std::string& directory, const std::function<bool(const std::string&)>& match) {
    for (const std::string& entry : entriesUnder(directory)) {
        if (match(entry)) return true;
    }
    return false;
}

// A moment of a run at which Ctrl-C comes. (The build stages are left out: a fresh tree takes
// a minute to configure on a small machine, and a build starts nothing that outlives Ctrl-C.)
struct Moment {
    const char* name;
    // Whether the run, whose temporary directories are made under `base`, has got there.
    std::function<bool(const std::string& base)> reached;
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

const Moment kMoments[] = {
    {"WhileADeviceRootIsMade",
     [](const std::string& base) {
         return anyEntryUnder(base, [](const std::string& entry) {
             return entry.find("/kq-device-") != std::string::npos;
         });
     }},
    {"WhileDevicesRun",
     [](const std::string& base) { return !kq::test::mountPointsUnder(base).empty(); }},
};

class TestCommandInterruptTest : public ::testing::TestWithParam<Moment> {};

TEST_P(TestCommandInterruptTest, CtrlCLeavesNoProcessMountOrTemporaryDirectory) {
    const Moment& moment = GetParam();
    std::string why;
    if (!kq::test::fuseUsable(&why)) {
        if (kq::test::inCi()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    // The run's TMPDIR: every temporary directory it makes is below it.
    kq::test::Device device;
    const std::string base = device.path("/tmp");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);

    const std::vector<std::string> argv = {"/bin/bash", kq::test::sourceDir() + "/scripts/test.sh", "--quick",
                                           "--no-build", "--build-dir", kq::test::buildDir(),
                                           "--tests", "^robustness_fault_test\\.LedChipFaultTest\\."};
    std::unique_ptr<Process> run = Process::start({argv, {"TMPDIR=" + base}});
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(waitUntil([&] { return moment.reached(base) || !run->running(); }, std::chrono::seconds(120)))
            << run->output();
    ASSERT_TRUE(run->running()) << "the run ended before the moment came\n" << run->output();

    // Ctrl-C: SIGINT to the whole foreground process group, which the run leads.
    kill(-run->pid(), SIGINT);
    const int status = run->stop(0, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "test.sh did not stop\n" << run->output();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run->output();

    EXPECT_EQ(processesMentioning(base), std::vector<std::string>{}) << run->output();
    EXPECT_EQ(kq::test::mountPointsUnder(base), std::vector<std::string>{});
    EXPECT_EQ(entriesUnder(base), std::vector<std::string>{}) << run->output();
}

INSTANTIATE_TEST_SUITE_P(Moments, TestCommandInterruptTest, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
