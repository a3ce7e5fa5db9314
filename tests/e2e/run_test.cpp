// The main job end to end: scripts/run.sh boots the simulated device with the three services,
// each answers a call, and Ctrl-C leaves no process, mount or socket behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <fstream>
#include <sstream>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "device_fixture.h"
#include "service_interfaces.h"

using namespace android;
using kq::test::Device;
using kq::test::Process;

namespace {

// Drives scripts/run.sh and the devsim tool as a user at a shell would. The main test starts the
// script on a fresh device root, waits until the three services are registered, calls them through
// call() and checks the replies. It then interrupts the process group and, only once the script
// has ended, looks for processes, mounts and sockets still tied to that root. The remaining tests
// use runIn() to run one short command and compare its exit status and output.
std::vector<int32_t> words(const Parcel& parcel) {
    std::vector<int32_t> result(parcel.dataSize() / 4);
    memcpy(result.data(), parcel.data(), result.size() * 4);
    return result;
}

// The name serves both as the registered service name and as the interface token. The lookup does
// not wait, so a caller must first know that the service is registered; otherwise the result is
// NAME_NOT_FOUND.
status_t call(const char* name, uint32_t code, Parcel* reply,
              const std::function<void(Parcel&)>& arguments = {}) {
    const sp<IBinder> service = defaultServiceManager()->checkService(String16(name));
    if (service == nullptr) return NAME_NOT_FOUND;
    Parcel data;
    data.writeInterfaceToken(String16(name));
    if (arguments) arguments(data);
    return service->transact(code, data, reply);
}

// A file that cannot be opened reads as empty text, so a process that ends while /proc is being
// walked simply counts as no match.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes whose command line or environment names the device root.
std::vector<std::string> processesUsing(const std::string& root) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (std::to_string(getpid()) == entry->d_name) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const std::string cmdline = slurp(base + "/cmdline");
        const std::string environ = slurp(base + "/environ");
        // Entries in environ end with a NUL. Including it in the search keeps root /tmp/a from
        // matching a process whose DEVICE_ROOT is /tmp/ab.
        if (cmdline.find(root) != std::string::npos ||
            environ.find("DEVICE_ROOT=" + root + '\0') != std::string::npos) {
            found.push_back(std::string(entry->d_name) + ": " + cmdline);
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

TEST(MainJob, BootsTheDeviceServesEachServiceAndCtrlCLeavesNothing) {
    std::string why;
    if (!kq::test::fuseUsable(&why)) {
        if (kq::test::inCi()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    // Declared before the process handle, so the handle is destroyed first and the device root
    // outlives it.
    Device device;
    auto run = Process::start({{"/bin/bash", kq::test::sourceDir() + "/scripts/run.sh"},
                               {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()}});
    ASSERT_NE(run, nullptr);
    for (const char* name : {kq::test::led::kName, kq::test::hardwareinfo::kName, kq::test::shell::kName}) {
        ASSERT_TRUE(device.waitForService(name, std::chrono::seconds(120))) << name << "\n" << run->output();
    }

    Parcel colour;
    ASSERT_EQ(call(kq::test::led::kName, kq::test::led::kSetRgbColor, &colour,
                   [](Parcel& p) { p.writeInt32(26); p.writeInt32(255); }), OK);
    EXPECT_EQ(words(colour), (std::vector<int32_t>{0, 1}));

    Parcel info;
    ASSERT_EQ(call(kq::test::hardwareinfo::kName, kq::test::hardwareinfo::kGetHardwareInfo, &info), OK);
    // Guards the three index reads below, which would run past the end of a shorter reply.
    ASSERT_GE(words(info).size(), 3u);
    EXPECT_EQ(words(info)[0], 0);
    EXPECT_EQ(words(info)[1], 1);
    // The words are the exception code 0, the result true as 1, and the length of the list: one
    // item for each of the 11 peripheral rows.
    EXPECT_EQ(words(info)[2], 11);

    Parcel shell;
    ASSERT_EQ(call(kq::test::shell::kName, kq::test::shell::kExecuteCommand, &shell,
                   [](Parcel& p) { p.writeString16(String16("echo hello")); }), OK);
    // Reading starts at the front, and the two leading zero words must be consumed before the
    // string vector can be read.
    shell.setDataPosition(0);
    EXPECT_EQ(shell.readInt32(), 0);
    EXPECT_EQ(shell.readInt32(), 0);
    std::vector<String16> output;
    ASSERT_EQ(shell.readString16Vector(&output), OK);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], String16("hello\n"));

    // Ctrl-C: SIGINT to the whole foreground process group.
    kill(-run->pid(), SIGINT);
    const int status = run->stop(0, std::chrono::seconds(30));
    // The checks below mean something only after the script has ended; before that they would find
    // a device that is still running.
    ASSERT_NE(status, -1) << "run.sh did not stop\n" << run->output();

    EXPECT_EQ(processesUsing(device.root()), std::vector<std::string>{}) << run->output();
    const std::string mounts = slurp("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(device.root()), std::string::npos) << mounts;
    std::vector<std::string> left;
    // A socket directory that is itself gone leaves the list empty, which also passes.
    if (DIR* sockets = opendir(device.path("/run/binder").c_str())) {
        while (dirent* entry = readdir(sockets)) {
            if (entry->d_name[0] != '.') left.push_back(entry->d_name);
        }
        closedir(sockets);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

namespace {

// A command run in a directory of its own: its exit status (or -1) and output.
struct Outcome {
    // Stays -1 when the command could not be started or was ended by a signal, so it cannot equal
    // an expected exit status.
    int status = -1;
    std::string output;
};

// Through a pipe, read to its end: all the output of a program that ends at once.
Outcome runIn(const std::string& directory, const std::string& command, const std::vector<std::string>& env = {}) {
    // Builds a line such as: cd '/d' && env 'A=1' command 2>&1. The directory and variables are
    // quoted and must not contain a single quote; the command is left unquoted so that the shell
    // splits its arguments.
    std::string line = "cd '" + directory + "' && env";
    for (const std::string& variable : env) line += " '" + variable + "'";
    line += " " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    Outcome outcome;
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code: on Linux an exit with 2 arrives as 512 and is
    // decoded here.
    if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

}  // namespace

// --help prints the usage and does nothing else; ctl and view without a device root are usage
// errors and mount nothing where they were started.
TEST(Tools, HelpPrintsUsageAndAMissingRootIsAUsageError) {
    const std::string bin = kq::test::buildDir() + "/bin/";
    const std::string run = kq::test::sourceDir() + "/scripts/run.sh";
    const struct {
        std::string command;
        int status;
        const char* says;
    } cases[] = {
        {run + " --help", 0, "usage: scripts/run.sh"},
        {run + " -h", 0, "usage: scripts/run.sh"},
        {run + " --bogus", 2, "unknown argument --bogus"},
        {bin + "devsim --help", 0, "usage: devsim <root>"},
        {bin + "devsim ctl --help", 0, "usage: devsim ctl <root>"},
        {bin + "devsim view --help", 0, "usage: devsim view <root>"},
        {bin + "devsim view root --help", 0, "usage: devsim view <root>"},
        {bin + "devsim ctl", 2, "usage: devsim ctl"},
        {bin + "devsim view", 2, "needs a device root"},
        {bin + "devsim ctl chip 1-0020 off", 2, "chip is no device root"},
        {bin + "devsim", 2, "usage: devsim"},
    };
    // A new device for every case, so files left by one command cannot fail the next.
    for (const auto& c : cases) {
        Device scratch;
        const std::string directory = scratch.path("/run/scratch");
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        // The device root named here lies inside the scratch directory and does not exist yet. A
        // command that created it would show up in the entries() check.
        const Outcome outcome = runIn(directory, c.command,
                                      {"DEVICE_ROOT=" + directory + "/device", "KQ_BUILD_DIR=" + kq::test::buildDir()});
        EXPECT_EQ(outcome.status, c.status) << c.command << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.command << "\n" << outcome.output;
        EXPECT_EQ(entries(directory), std::vector<std::string>{}) << c.command;
    }
}

// While a device runs on a root, run.sh refuses to start another there, at once and in one line.
TEST(Tools, RunRefusesASecondDeviceOnTheSameRoot) {
    // The test itself plays the running device: it holds the lock and writes its own pid, which
    // the refusal must then name.
    Device device;
    const std::string run = device.path("/run");
    // A flock belongs to the open file, so a copy inherited by the shell would share it. O_CLOEXEC
    // keeps the lock with this process alone.
    const int lock = open((run + "/run.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    // The temporary stream is closed at the end of the statement, so the pid is in the file before
    // run.sh starts.
    std::ofstream(run + "/run.pid") << getpid() << "\n";
    const Outcome outcome = runIn(device.root(), kq::test::sourceDir() + "/scripts/run.sh",
                                  {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()});
    close(lock);
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    // Comparing the whole output also proves that nothing else was printed.
    EXPECT_EQ(outcome.output, "run.sh: a device already runs on " + device.root() + " (run.sh, pid " +
                                  std::to_string(getpid()) + "); stop it with Ctrl-C there, or use --replace\n");
}
