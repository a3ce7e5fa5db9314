// The main job end to end: scripts/run.sh boots the simulated device with the three services,
// each answers a call, and Ctrl-C leaves no process, mount or socket behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fstream>
#include <sstream>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "device_fixture.h"
#include "service_fixture.h"
#include "service_interfaces.h"

using namespace android;
using kq::test::Device;
using kq::test::Process;

namespace {

// Reads the raw bytes from the start, whatever the parcel's read position, so it can be called
// again and again on one reply. The division rounds down: 8 bytes give two words, and a tail
// shorter than 4 bytes is dropped. Strings show up as packed words, so only the leading integers
// are worth comparing this way.
std::vector<int32_t> words(const Parcel& parcel) {
    std::vector<int32_t> result(parcel.dataSize() / 4);
    memcpy(result.data(), parcel.data(), result.size() * 4);
    return result;
}

// Makes one synchronous binder transaction. checkService does not wait for a registration, so a
// caller has to wait for the service first, or gets NAME_NOT_FOUND. The status returned is the
// transport's; an error the service itself reports lies in the reply.
status_t call(const char* name, uint32_t code, Parcel* reply,
              const std::function<void(Parcel&)>& arguments = {}) {
    const sp<IBinder> service = defaultServiceManager()->checkService(String16(name));
    if (service == nullptr) return NAME_NOT_FOUND;
    Parcel data;
    // The interface name has to come before the arguments, because a service that checks the
    // interface reads it from the front of the parcel. The registered name serves as the interface
    // name too.
    data.writeInterfaceToken(String16(name));
    if (arguments) arguments(data);
    return service->transact(code, data, reply);
}

using kq::test::readFile;

// Processes whose command line or environment names the device root.
std::vector<std::string> processesUsing(const std::string& root) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        // Only entries that start with 1 to 9 are process ids; this drops names such as "self",
        // "." and "..".
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // The test's own process is left out, so that a root in its own environment or command
        // line never counts as a leftover.
        if (std::to_string(getpid()) == entry->d_name) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const std::string cmdline = readFile(base + "/cmdline");
        const std::string environ = readFile(base + "/environ");
        // The closing NUL ends the match at the end of the variable's value: root /tmp/a does not
        // match DEVICE_ROOT=/tmp/ab. The command line has no such bound, so there a longer path
        // that begins with the root matches as well.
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
        // FAIL returns from the test, so the skip below is reached only outside CI. In CI a
        // machine without usable FUSE must not pass unnoticed.
        if (kq::test::inCi()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    Device device;
    auto run = Process::start({{"/bin/bash", kq::test::sourceDir() + "/scripts/run.sh"},
                               {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()}});
    ASSERT_NE(run, nullptr);
    // The services are awaited in turn, so each has its own 120 seconds. This start leaves out the
    // --no-build that the later tests pass with a limit of 60.
    for (const char* name : {kq::test::led::kName, kq::test::hardwareinfo::kName, kq::test::shell::kName}) {
        ASSERT_TRUE(device.waitForService(name, std::chrono::seconds(120))) << name << "\n" << run->output();
    }

    Parcel colour;
    // The arguments must be written in the order the method reads them: 26 first, then the colour
    // value 255. The two-word reply checked below is 0 for no exception, followed by the result 1.
    ASSERT_EQ(call(kq::test::led::kName, kq::test::led::kSetRgbColor, &colour,
                   [](Parcel& p) { p.writeInt32(26); p.writeInt32(255); }), OK);
    EXPECT_EQ(words(colour), (std::vector<int32_t>{0, 1}));

    Parcel info;
    ASSERT_EQ(call(kq::test::hardwareinfo::kName, kq::test::hardwareinfo::kGetHardwareInfo, &info), OK);
    // An assertion, not an expectation, because the three lines below index the vector and a
    // shorter reply would be read past its end.
    ASSERT_GE(words(info).size(), 3u);
    EXPECT_EQ(words(info)[0], 0);
    EXPECT_EQ(words(info)[1], 1);
    // The third word is where the string vector of this reply begins, and a vector starts with its
    // length: the service reports 11 strings. The detached test below reads the same reply as two
    // integers and then the vector.
    EXPECT_EQ(words(info)[2], 11);

    Parcel shell;
    ASSERT_EQ(call(kq::test::shell::kName, kq::test::shell::kExecuteCommand, &shell,
                   [](Parcel& p) { p.writeString16(String16("echo hello")); }), OK);
    // The reads below depend on the position and must follow the order of the reply: the exception
    // code, one more integer, then the string vector.
    shell.setDataPosition(0);
    EXPECT_EQ(shell.readInt32(), 0);
    EXPECT_EQ(shell.readInt32(), 0);
    std::vector<String16> output;
    ASSERT_EQ(shell.readString16Vector(&output), OK);
    // Guards the index below. The command's output arrives as one string that keeps its newline.
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], String16("hello\n"));

    // Ctrl-C: SIGINT to the whole foreground process group.
    kill(-run->pid(), SIGINT);
    // The signal has already gone to the group through the negative pid, so 0 is passed here,
    // where the monitor test passes SIGINT. What remains is to wait up to 30 seconds for run.sh to
    // end.
    const int status = run->stop(0, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "run.sh did not stop\n" << run->output();

    // Checked once, without polling: run.sh may end only after everything it started has ended.
    // The test that kills run.sh has to poll instead.
    EXPECT_EQ(processesUsing(device.root()), std::vector<std::string>{}) << run->output();
    // This lists the mounts of the test's own mount namespace, so a view that was left mounted
    // there would still show the device root.
    const std::string mounts = readFile("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(device.root()), std::string::npos) << mounts;
    std::vector<std::string> left;
    // A directory that is gone counts as clean too: the list then stays empty, just as when the
    // directory holds no socket.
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
    // Stays -1 when the pipe cannot be opened, pclose fails or the shell is ended by a signal, so
    // it can't be mistaken for an exit code.
    int status = -1;
    std::string output;
};

// Through a pipe, read to its end: all the output of a program that ends at once.
Outcome runIn(const std::string& directory, const std::string& command, const std::vector<std::string>& env = {}) {
    // Builds a line such as cd 'dir' && env 'A=b' command 2>&1. The directory and the variables
    // are single-quoted and so must hold no single quote; the command is left bare, for the shell
    // to split into words. If cd fails, the command does not run.
    std::string line = "cd '" + directory + "' && env";
    for (const std::string& variable : env) line += " '" + variable + "'";
    line += " " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    Outcome outcome;
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
    // pclose waits for the shell and returns a wait status, not the exit code: on Linux exit code
    // 2 comes back as 512, which WEXITSTATUS turns into 2 again.
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

// Hidden entries are skipped, and a directory that cannot be opened gives the same empty list as
// an empty one. A caller that must tell the two apart has to make sure of the directory first.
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
    const std::string scripts = kq::test::sourceDir() + "/scripts/";
    // The expected text may stand anywhere in the joined standard output and error. A null
    // neverSays means that no text is forbidden. In the row with "ctl chip 1-0020 off" the root is
    // missing, so the word chip lands in its place and must be refused as a root.
    const struct {
        std::string command;
        int status;
        const char* says;
        const char* neverSays = nullptr;
    } cases[] = {
        {run + " --help", 0, "usage: scripts/run.sh"},
        {run + " -h", 0, "usage: scripts/run.sh"},
        {run + " --bogus", 2, "unknown argument --bogus"},
        {run + " --variant 9", 2, "--variant needs 1, 2 or 3"},
        {run + " --prop novalue", 2, "--prop needs NAME=VALUE"},
        {run + " --wait", 2, "--wait needs a value"},
        {scripts + "bench.sh -h", 0, "usage: scripts/bench.sh", "set -euo"},
        {scripts + "bench.sh --help", 0, "usage: scripts/bench.sh", "set -euo"},
        {scripts + "test.sh --help", 0, "usage: scripts/test.sh", "${"},
        {scripts + "test.sh --tests", 2, "--tests needs a regex"},
        {scripts + "test.sh --bogus", 2, "unknown argument --bogus"},
        {scripts + "setup.sh --help", 0, "usage: scripts/setup.sh [run|test|bench]"},
        {scripts + "device-shell.sh --bogus", 2, "unknown option --bogus", "exec:"},
        {bin + "service --help", 0, "Usage: service", "invalid option"},
        {bin + "devsim --help", 0, "usage: devsim <root>"},
        {bin + "devsim ctl --help", 0, "usage: devsim ctl <root>"},
        {bin + "devsim view --help", 0, "usage: devsim view <root>"},
        {bin + "devsim view root --help", 0, "usage: devsim view <root>"},
        {bin + "devsim ctl", 2, "usage: devsim ctl"},
        {bin + "devsim view", 2, "needs a device root"},
        {bin + "devsim ctl chip 1-0020 off", 2, "chip is no device root"},
        {bin + "devsim", 2, "usage: devsim"},
    };
    for (const auto& c : cases) {
        // A new device for each case, so that files left behind by one command cannot fail the
        // next.
        Device scratch;
        const std::string directory = scratch.path("/run/scratch");
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        // The command starts in the empty directory, and DEVICE_ROOT names a path inside it that
        // does not exist. Whether a tool wrongly creates something where it was started or at its
        // root, the check of the entries below sees it.
        const Outcome outcome = runIn(directory, c.command,
                                      {"DEVICE_ROOT=" + directory + "/device", "KQ_BUILD_DIR=" + kq::test::buildDir()});
        EXPECT_EQ(outcome.status, c.status) << c.command << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.command << "\n" << outcome.output;
        if (c.neverSays != nullptr) {
            EXPECT_EQ(outcome.output.find(c.neverSays), std::string::npos) << c.command << "\n" << outcome.output;
        }
        EXPECT_EQ(entries(directory), std::vector<std::string>{}) << c.command;
    }
}

// While a device runs on a root, run.sh refuses to start another there, at once and in one line.
TEST(Tools, RunRefusesASecondDeviceOnTheSameRoot) {
    Device device;
    const std::string run = device.path("/run");
    // The test plays the running device by holding the lock itself. Close-on-exec keeps the shell
    // that runIn starts from inheriting the locked descriptor, so the lock belongs to this process
    // alone.
    const int lock = open((run + "/run.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    // The pid of this live process is what the refusal has to quote. The temporary stream is
    // closed at the end of the statement, so the file is complete before run.sh reads it.
    std::ofstream(run + "/run.pid") << getpid() << "\n";
    const Outcome outcome = runIn(device.root(), kq::test::sourceDir() + "/scripts/run.sh",
                                  {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()});
    // Closing the only descriptor releases the lock. It has to stay open until runIn has returned,
    // or run.sh would find the root free.
    close(lock);
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    // The whole output is compared, so one extra line from a build or a boot that had begun would
    // fail the test.
    EXPECT_EQ(outcome.output, "run.sh: a device already runs on " + device.root() + " (run.sh, pid " +
                                  std::to_string(getpid()) + "); stop it with Ctrl-C there or run.sh --stop, or use --replace\n");
}

namespace {

// A command's exit status, standard output and standard error, apart.
struct Streams {
    int status = -1;
    std::string out;
    std::string err;
};

// popen hands back standard output only, so standard error goes through a file in the directory,
// which must be writable. Unlike runIn this adds no variables: the command gets the test's
// environment, and a caller that needs another one puts env in front.
Streams runApart(const std::string& directory, const std::string& command) {
    const std::string errors = directory + "/stderr.txt";
    FILE* pipe = popen(("cd '" + directory + "' && " + command + " 2>'" + errors + "'").c_str(), "r");
    Streams streams;
    if (pipe == nullptr) return streams;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) streams.out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) streams.status = WEXITSTATUS(status);
    // Read only after pclose, when the command has ended and its messages are written. The file is
    // then removed, so that it does not stay behind in the device's directory.
    streams.err = readFile(errors);
    unlink(errors.c_str());
    return streams;
}

// Makes one shell word of a path, even with spaces in it. The text must hold no single quote,
// which would end the word early.
std::string quote(const std::string& text) { return "'" + text + "'"; }

// The pids of a program of the build tree that runs on the device root.
std::vector<pid_t> programsOn(const std::string& root, const std::string& program) {
    std::vector<pid_t> found;
    // Processes are matched by their executable, not by their command line, so a script or shell
    // that merely mentions the program is not counted. The kernel's link shows the resolved path,
    // so a program started through a symlink matches the file it points to.
    const std::string wanted = kq::test::binaryPath(program);
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        char target[4096];
        // readlink adds no terminating NUL, so the string is built from the length it returns.
        // Zero or less means that the link can't be read, for example because the process has
        // ended or belongs to someone else.
        const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != wanted) continue;
        if (readFile(base + "/environ").find("DEVICE_ROOT=" + root + '\0') == std::string::npos) continue;
        found.push_back(std::stoi(entry->d_name));
    }
    closedir(proc);
    return found;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in: inside a helper they
// would leave only the helper, and the test would run on. The do-while makes it one statement that
// takes a semicolon.
#define KQ_REQUIRE_FUSE()                                  \
    do {                                                   \
        std::string kq_why_;                               \
        if (!kq::test::fuseUsable(&kq_why_)) {                       \
            if (kq::test::inCi()) FAIL() << kq_why_;       \
            GTEST_SKIP() << kq_why_;                       \
        }                                                  \
    } while (false)

}  // namespace

// With no device to answer, `service` keeps the device tool's output and exit codes and adds one
// line on standard error: the device root it looked at and why nothing answers there.
TEST(Tools, ServiceSaysWhichDeviceRootItLookedAtAndWhyNothingAnswers) {
    Device scratch;
    const std::string service = quote(kq::test::binaryPath("service"));
    const std::string empty = scratch.path("/run/empty");
    const std::string quiet = scratch.path("/run/quiet");
    // Each directory gets one step further than the last: the first has no run/binder, the second
    // has one with no socket in it. Parents come before children, since mkdir makes a single
    // level.
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(quiet.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((quiet + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((quiet + "/run/binder").c_str(), 0755), 0);
    const struct {
        std::string root;  // "" for DEVICE_ROOT unset
        std::string says;
    } roots[] = {
        {"", "device root / (DEVICE_ROOT is not set)"},
        {scratch.path("/nowhere"), "device root " + scratch.path("/nowhere") + ": there is no such directory"},
        {empty, "device root " + empty + ": there is no " + empty + "/run/binder"},
        {quiet, "device root " + quiet + ": nothing listens in " + quiet + "/run/binder"},
    };
    for (const auto& r : roots) {
        // An unset variable differs from an empty one, so the first case removes DEVICE_ROOT,
        // which the command would otherwise inherit from the test.
        const std::string env = r.root.empty() ? "env -u DEVICE_ROOT " : "env DEVICE_ROOT=" + quote(r.root) + " ";
        const Streams list = runApart(scratch.root(), env + service + " list");
        EXPECT_EQ(list.status, 0) << r.root;
        EXPECT_EQ(list.out, "Found 0 services:\n") << r.root;
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        // With the newline count below, it shows that the explanation is the only line.
        EXPECT_EQ(list.err.rfind("service: no service answers on the " + r.says, 0), 0u) << list.err;
        EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), 1) << list.err;

        // From here to the end of the loop body this name hides the call() helper.
        const Streams call = runApart(scratch.root(), env + service + " call com.kq.shell.IShellService 1 s16 'echo a'");
        EXPECT_EQ(call.status, 10) << r.root;
        EXPECT_EQ(call.out, "") << r.root;
        // The device tool's own message must come first, unchanged; the line about the root may
        // only follow it.
        EXPECT_EQ(call.err.rfind("service: Service com.kq.shell.IShellService does not exist\n", 0), 0u) << call.err;
        EXPECT_NE(call.err.find(r.says), std::string::npos) << call.err;
    }
}

// A copy of the build's bin/ and share/ reads the interfaces' AIDL files beside itself, not those
// of the source or the build tree: devsim checks a scenario's call against them, and `service
// monitor` names the method of a call it sees. The copy's files name things their own way, so
// that only they can give the names expected.
TEST(Tools, ACopyOfBinAndShareNamesTheInterfacesMethods) {
    Device device;
    const std::string tree = device.path("/run/tree");
    const std::string aidl = tree + "/share/aidl/com/kq/";
    // The steps are joined with &&, so the first that fails stops the rest and gives the nonzero
    // status asserted below. The two sed edits rename a parameter and a method in the copy alone.
    const Streams copied = runApart(
            device.root(),
            "mkdir -p " + quote(tree + "/bin") + " && cp " + quote(kq::test::binaryPath("devsim")) + " " +
                    quote(kq::test::binaryPath("service")) + " " + quote(tree + "/bin") + " && cp -r " +
                    quote(kq::test::buildDir() + "/share") + " " + quote(tree) + " && sed -i 's/int color)/int copiedColor)/' " +
                    quote(aidl + "rgbleds/IRgbLedsService.aidl") + " && sed -i 's/executeCommand(/copiedCommand(/' " +
                    quote(aidl + "shell/IShellService.aidl"));
    ASSERT_EQ(copied.status, 0) << copied.err;

    // The call is checked before any device starts; the value it lacks is named from the AIDL file.
    device.writeFile("/run/lacks_color.yaml",
                     "steps:\n  - call: {service: IRgbLedsService, method: setRgbColor, args: [26]}\n");
    // The scenario gives setRgbColor 26 and no second value. An error that names copiedColor can
    // come only from the edited file; the unedited one calls the parameter color.
    const Streams run =
            runApart(device.root(), quote(tree + "/bin/devsim") + " run " + quote(device.path("/run/lacks_color.yaml")));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("setRgbColor needs a value for copiedColor"), std::string::npos) << run.err;

    device.startService("shell_service");
    ASSERT_TRUE(device.waitForService("com.kq.shell.IShellService"));
    Process::Options options;
    options.argv = {tree + "/bin/service", "monitor"};
    const auto monitor = Process::start(options);
    ASSERT_NE(monitor, nullptr);
    // The monitor has to be listening before the call is made, because a call made earlier would
    // not be shown.
    ASSERT_TRUE(monitor->waitForOutput("service: monitoring", kq::test::kEventTimeout)) << monitor->output();
    // Without its command the call is refused, but it is served, and so shown.
    Parcel reply;
    call("com.kq.shell.IShellService", 1, &reply);
    // The call went out as the bare number 1, so the monitor had to look the name up, and
    // copiedCommand stands only in the edited copy.
    EXPECT_TRUE(monitor->waitForOutput("com.kq.shell.IShellService copiedCommand", kq::test::kEventTimeout))
            << monitor->output();
    monitor->stop(SIGINT, kq::test::kEventTimeout);
}

// The device shell puts the tools of the device's own build tree first on PATH: on a fresh
// clone that is out/build, where run.sh builds, even though there is no build/.
TEST(Tools, DeviceShellFindsTheToolsOfTheDeviceItOpens) {
    Device scratch;
    const std::string clone = scratch.path("/run/clone");
    const std::string other = scratch.path("/run/other");
    // Listed parents first, as mkdir makes one level at a time. The clone's build directory is
    // made as well but gets no bin, so the tools can be found only under out/build.
    for (const std::string& directory : {clone, clone + "/scripts", clone + "/out", clone + "/out/build",
                                         clone + "/out/build/bin", clone + "/build", other, other + "/bin"}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    }
    for (const char* script : {"device-shell.sh", "settings.sh"}) {
        // Copies, not links, so that the scripts truly lie in the clone and paths worked out from
        // their place lead there.
        std::ofstream(clone + "/scripts/" + script) << readFile(kq::test::sourceDir() + "/scripts/" + script);
    }
    for (const std::string& bin : {clone + "/out/build/bin", other + "/bin"}) {
        for (const char* tool : {"service", "getprop"}) {
            ASSERT_EQ(symlink(kq::test::binaryPath(tool).c_str(), (bin + "/" + tool).c_str()), 0);
        }
    }
    const std::string root = scratch.path("/run/device");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/run").c_str(), 0755), 0);
    // Names the bin directory of the device's build tree. The second case expects the tools from
    // there, ahead of those in the clone that holds the script.
    std::ofstream(root + "/run/bin-dir") << other << "/bin\n";

    // KQ_BUILD_DIR is removed, so that an inherited value can't decide the result. The inner
    // command is in single quotes, so $DEVICE_ROOT is expanded by the sh that the device shell
    // starts and shows the value set there, not the caller's.
    const std::string shell = "env -u KQ_BUILD_DIR bash " + quote(clone + "/scripts/device-shell.sh") +
                              " sh -c 'command -v service; command -v getprop; echo $DEVICE_ROOT'";
    const struct {
        const char* what;
        std::string command;
        std::string prints;
    } cases[] = {
        {"a fresh clone after run.sh", "env -u DEVICE_ROOT " + shell,
         clone + "/out/build/bin/service\n" + clone + "/out/build/bin/getprop\n" + clone + "/out/device\n"},
        {"a device whose run.sh names its build tree", "env DEVICE_ROOT=" + quote(root) + " " + shell,
         other + "/bin/service\n" + other + "/bin/getprop\n" + root + "\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = runIn(clone, c.command);
        EXPECT_EQ(outcome.status, 0) << c.what << "\n" << outcome.output;
        // runIn joins standard error to the output, so this equality also rules out warnings.
        EXPECT_EQ(outcome.output, c.prints) << c.what;
    }
}

// kill -9 of run.sh: what it started (devsim, the view, the services' init and the services)
// ends with it, and devsim unmounts.
TEST(MainJob, KillNineOfRunLeavesNothing) {
    KQ_REQUIRE_FUSE();
    Device device;
    auto run = Process::start({{"/bin/bash", kq::test::sourceDir() + "/scripts/run.sh", "--no-build"},
                               {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()}});
    ASSERT_NE(run, nullptr);
    for (const char* name : {kq::test::led::kName, kq::test::hardwareinfo::kName, kq::test::shell::kName}) {
        ASSERT_TRUE(device.waitForService(name, std::chrono::seconds(60))) << name << "\n" << run->output();
    }
    // Shows that the search does find this device's processes while it runs; without that, the
    // empty result awaited below would prove nothing.
    ASSERT_FALSE(processesUsing(device.root()).empty());
    // A positive pid signals run.sh alone, not its group as in the Ctrl-C test. SIGKILL cannot be
    // trapped, so the script gets no chance to clean up and its children must notice that it is
    // gone.
    kill(run->pid(), SIGKILL);
    // Polled, because the children end some time after run.sh does, in no fixed order.
    EXPECT_TRUE(kq::test::waitUntil([&] { return processesUsing(device.root()).empty(); }, std::chrono::seconds(30)))
            << ::testing::PrintToString(processesUsing(device.root()));
    EXPECT_TRUE(kq::test::waitUntil(
            [&] { return readFile("/proc/self/mountinfo").find(device.root()) == std::string::npos; },
            std::chrono::seconds(30)));
}

// run.sh --detach returns once the three services answer, with the chosen variant, properties and
// boot effect; a killed service is logged and restarted as init restarts it; the chip watch's
// prints are log lines of its program; --stop ends it all.
TEST(MainJob, DetachedDeviceAnswersAtOnceRestartsAKilledServiceAndStops) {
    KQ_REQUIRE_FUSE();
    Device device;
    const std::string run = quote(kq::test::sourceDir() + "/scripts/run.sh");
    const std::vector<std::string> env = {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + kq::test::buildDir()};
    // runIn reads until every holder of the pipe has closed it, so it returns only if the detached
    // device does not keep run.sh's output open. A background process that did would hang the test
    // here.
    const Outcome started = runIn(device.root(),
                                  run + " --detach --no-build --wait 120 --variant 2 --boot-effect breathe_green.xml"
                                        " --prop vendor.test.extra=hello",
                                  env);
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_NE(started.output.find("Web view: http://127.0.0.1:"), std::string::npos) << started.output;
    EXPECT_NE(started.output.find("--stop"), std::string::npos) << started.output;
    for (const char* name : {kq::test::led::kName, kq::test::hardwareinfo::kName, kq::test::shell::kName}) {
        // Looked up once without waiting, as --detach promises that the services are already
        // registered when it returns.
        EXPECT_NE(defaultServiceManager()->checkService(String16(name)), nullptr) << name;
    }

    // The choices at boot; a read-only property stays so.
    const std::string getprop = quote(kq::test::binaryPath("getprop"));
    const struct {
        const char* name;
        const char* value;
    } properties[] = {
        {"ro.vendor.hardwareinfo_index", "2"},
        {"ro.boot.dtbo_overlay_st", "storageId-0_FindIdOK_overlayId-7-OK"},
        {"vendor.boot.led_effect", "/vendor/etc/leds/breathe_green.xml"},
        {"vendor.test.extra", "hello"},
    };
    for (const auto& p : properties) {
        EXPECT_EQ(runIn(device.root(), getprop + " " + p.name, env).output, std::string(p.value) + "\n") << p.name;
    }
    // The refusal has to show in the exit code, and the next line makes sure that the value is
    // still the 2 chosen at boot.
    EXPECT_EQ(runIn(device.root(), quote(kq::test::binaryPath("setprop")) + " ro.vendor.hardwareinfo_index 3", env).status, 1);
    EXPECT_EQ(runIn(device.root(), getprop + " ro.vendor.hardwareinfo_index", env).output, "2\n");
    Parcel info;
    ASSERT_EQ(call(kq::test::hardwareinfo::kName, kq::test::hardwareinfo::kGetHardwareInfo, &info), OK);
    info.setDataPosition(0);
    EXPECT_EQ(info.readInt32(), 0);
    EXPECT_EQ(info.readInt32(), 1);
    std::vector<String16> items;
    ASSERT_EQ(info.readString16Vector(&items), OK);
    EXPECT_NE(std::find(items.begin(), items.end(), String16("usb_camera:kq-uvc-2m")), items.end());

    // A service killed: the log says how it ended, and it answers again once restarted.
    const std::string log = device.path("/run/device.log");
    const std::vector<pid_t> before = programsOn(device.root(), "hardware_info_service");
    // Exactly one process must match, or the kill below might hit one of several and leave another
    // to answer.
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    const std::string ended = "Service 'hardware_info_service' (pid " + std::to_string(before[0]) + ") killed by signal 9";
    // The log line carries the old pid, so it can only be about this kill. Waiting for it first
    // means that the wait for the service below starts after the old process has ended and cannot
    // be met by it.
    ASSERT_TRUE(kq::test::waitUntil([&] { return readFile(log).find(ended) != std::string::npos; }, std::chrono::seconds(30)))
            << readFile(log);
    ASSERT_TRUE(device.waitForService(kq::test::hardwareinfo::kName, std::chrono::seconds(60))) << readFile(log);
    Parcel again;
    EXPECT_EQ(call(kq::test::hardwareinfo::kName, kq::test::hardwareinfo::kGetHardwareInfo, &again), OK);
    const std::vector<pid_t> after = programsOn(device.root(), "hardware_info_service");
    // One process again, with another pid: the service was replaced, neither doubled nor kept.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);

    // The chip watch's standard output, as INFO lines of rgb_leds_service.
    const auto printed = [&](const std::string& text) {
        int count = 0;
        for (const kq::test::LogLine& line : kq::test::logLines(readFile(log), "rgb_leds_service")) {
            if (line.message == text && line.priority == 'I') ++count;
        }
        return count;
    };
    bool ok = false;
    device.ctl("chip 1-0020 off", &ok);
    ASSERT_TRUE(ok);
    // Waits until the chip's absence has been noticed before the chip comes back; switched on too
    // soon, the gap could pass unseen.
    EXPECT_TRUE(kq::test::waitUntil([&] { return printed("check_dev i2c error") > 0; }, std::chrono::seconds(30)))
            << readFile(log);
    // The count must be taken before the chip is switched on. If the message was logged once by
    // now, the wait below needs a second one, so an earlier initialisation cannot satisfy it.
    const int initialised = printed("need init !!");
    device.ctl("chip 1-0020 on", &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(kq::test::waitUntil([&] { return printed("need init !!") > initialised; }, std::chrono::seconds(30)))
            << readFile(log);

    const Outcome stopped = runIn(device.root(), run + " --stop", env);
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_EQ(stopped.output, "run.sh: the device on " + device.root() + " stopped\n");
    // Checked at once, so --stop may return only when the processes have ended and the mounts are
    // gone.
    EXPECT_EQ(processesUsing(device.root()), std::vector<std::string>{});
    EXPECT_EQ(readFile("/proc/self/mountinfo").find(device.root()), std::string::npos);
    EXPECT_EQ(runIn(device.root(), run + " --stop", env).output, "run.sh: no device runs on " + device.root() + "\n");
}

// A detached device that cannot start, or whose services do not all answer in time: run.sh
// --detach says why, exits 1 and leaves nothing running.
TEST(MainJob, DetachThatCannotStartSaysWhyAndLeavesNothing) {
    KQ_REQUIRE_FUSE();
    // A build tree whose hardware info service never registers.
    Device tree;
    const std::string bin = tree.path("/bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    for (const char* program : {"devsim", "rgb_leds_service", "shell_service", "service", "getprop", "setprop",
                                "host_init"}) {
        ASSERT_EQ(symlink(kq::test::binaryPath(program).c_str(), (bin + "/" + program).c_str()), 0);
    }
    std::ofstream(bin + "/hardware_info_service") << "#!/bin/sh\nexec sleep 1000\n";
    // A file written through a stream is not executable, so the mode has to be set before it can
    // be started.
    ASSERT_EQ(chmod((bin + "/hardware_info_service").c_str(), 0755), 0);

    const struct {
        const char* what;
        std::string options;
        std::string buildDir;
        std::string says;
    } cases[] = {
        {"a boot effect that is not there", "--boot-effect missing.xml", kq::test::buildDir(),
         "run.sh: the device did not start: run.sh: the boot effect /vendor/etc/leds/missing.xml is not on the device"},
        {"a service that never answers", "--wait 2", tree.root(),
         "run.sh: com.kq.hardwareInfo.IHardwareInfoService did not answer within 2 s; stopping the device"},
    };
    for (const auto& c : cases) {
        Device device;
        const Outcome outcome = runIn(device.root(),
                                      quote(kq::test::sourceDir() + "/scripts/run.sh") + " --detach --no-build " + c.options,
                                      {"DEVICE_ROOT=" + device.root(), "KQ_BUILD_DIR=" + c.buildDir});
        EXPECT_EQ(outcome.status, 1) << c.what << "\n" << outcome.output;
        // A search, not an equality, since other messages may stand around the reason.
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.what << "\n" << outcome.output;
        // Polled for up to 30 seconds, so processes still on their way out when run.sh returns are
        // not a failure; those that stay are printed.
        EXPECT_TRUE(kq::test::waitUntil([&] { return processesUsing(device.root()).empty(); }, std::chrono::seconds(30)))
                << c.what << ::testing::PrintToString(processesUsing(device.root()));
    }
}
