// A device root that another user prepared, and a simulated device that no user can inflate:
// devsim, setprop, the service tool and a service against planted links and directories of
// another uid, getprop, setprop and a service against a property store that is no plain file,
// the driver nodes' permissions as seen by other uids, and devsim's memory and journal under a
// flood of refused large writes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using kq::test::binaryPath;
using kq::test::Device;
using kq::test::kEventTimeout;
using kq::test::Process;
using kq::test::waitUntil;
namespace led = kq::test::led;

// Another local user, and a second one; neither owns anything here.
constexpr uid_t kOtherUid = 4242;
// No row of the access table makes this uid the owner, so it stands for a stranger even when the
// nodes have been handed to kOtherUid.
constexpr uid_t kThirdUid = 4243;
constexpr char kPrecious[] = "precious\n";

using kq::test::readFile;

bool isSymlink(const std::string& path) {
    // lstat examines the link itself. stat would follow it and describe the target, so no link
    // would ever be reported.
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

using kq::test::isMountPoint;

// Runs a program to its end; its wait status, or -1 when it did not end in time.
int runToEnd(Process* process) {
    // A process that could not be started gives the same -1 as one that timed out, so callers test
    // for a single value.
    if (process == nullptr) return -1;
    if (!waitUntil([&] { return !process->running(); })) return -1;
    return process->stop();
}

// WEXITSTATUS means something only after WIFEXITED holds. A program killed by a signal therefore
// never passes for one that refused with the expected exit code.
bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Files and directories outside the device root that a planted link points at; they must come
// through untouched.
class Victims {
public:
    Victims() {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable string and is
        // copied to mDirectory only once the call has succeeded.
        std::string pattern = "/tmp/kq-victims-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        mDirectory = pattern;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any program under test can reach it.
        std::ofstream(file()) << kPrecious;
        mkdir(directory().c_str(), 0755);
    }
    ~Victims() { std::system(("rm -rf '" + mDirectory + "'").c_str()); }

    std::string file() const { return mDirectory + "/file"; }
    std::string directory() const { return mDirectory + "/directory"; }
    std::string absent() const { return mDirectory + "/absent"; }  // must never be created

    void expectUntouched() const {
        EXPECT_EQ(readFile(file()), kPrecious);
        EXPECT_FALSE(isMountPoint(directory()));
        EXPECT_NE(access(absent().c_str(), F_OK), 0) << absent() << " was created";
    }

private:
    std::string mDirectory;
};

// The arguments are in the order of symlink(2), target first, and the target need not exist. A
// failed ASSERT returns from this helper only: the test is marked as failed, but the caller goes
// on.
void plant(const std::string& target, const std::string& link) { ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link; }

void makeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    // mkdir filters the mode through the umask: with 022, a requested 0777 would become 0755.
    // chmod sets the exact mode, which the expected messages quote.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    // The owner's number serves as the group too. Any owner other than the caller needs root, so
    // tests that pass one must require root first.
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

// ---- devsim on a hostile root ----

struct HostileRootCase {
    // Also the suffix of the generated test name, where gtest accepts only letters, digits and
    // underscores.
    const char* name;
    // Prepares the root (the Device's) and returns the root devsim is started on.
    std::function<std::string(const std::string& root, const Victims& victims)> prepare;
    // The path the refusal must name, below the Device's root ("" for the root itself).
    const char* named;
    // The text that follows the path and one space in devsim's message. It spells out kOtherUid's
    // number and the octal mode, so it must change together with the prepare step.
    const char* why;
};

// gtest finds this by argument-dependent lookup when it describes a parameter. Without it, a
// failure would show the bytes of the struct.
void PrintTo(const HostileRootCase& item, std::ostream* out) { *out << item.name; }

// Links where devsim writes its state: whoever prepared the root hopes devsim follows them.
void plantStateLinks(const std::string& root, const Victims& victims) {
    mkdir((root + "/run/devsim").c_str(), 0755);
    // The links to the existing file reveal a write through them by its changed content. The link
    // to the absent path reveals an open that creates its target.
    plant(victims.file(), root + "/run/devsim/journal.jsonl");
    plant(victims.absent(), root + "/run/devsim/ready.tmp");
    plant(victims.file(), root + "/run/devsim/ready");
}

const HostileRootCase kHostileRoots[] = {
    {"RootOfAnotherUser",
     [](const std::string& root, const Victims& victims) {
         plantStateLinks(root, victims);
         // Only the root directory changes hands. What lies below keeps its owner, so the refusal
         // has to come from checking the root itself.
         chown(root.c_str(), kOtherUid, kOtherUid);
         return root;
     },
     "", "belongs to uid 4242"},
    {"WorldWritableRoot",
     [](const std::string& root, const Victims&) {
         chmod(root.c_str(), 0777);
         return root;
     },
     "", "may be written by other users (mode 0777)"},
    {"RootInASharedDirectory",
     [](const std::string& root, const Victims&) {
         makeDirectory(root + "/shared", 0777);
         // This path is never created. The directory at fault is its parent, which is why the
         // expected path is "/shared" and not the root that devsim is given.
         return root + "/shared/device";
     },
     "/shared", "may be written by other users (mode 0777)"},
    {"WorldWritableStateDirectory",
     [](const std::string& root, const Victims& victims) {
         plantStateLinks(root, victims);
         // The directory was made with at most 0755, so its mode is widened here, after the links
         // are in place. The root above it is left as it was.
         chmod((root + "/run/devsim").c_str(), 0777);
         return root;
     },
     "/run/devsim", "may be written by other users (mode 0777)"},
    {"MountPointIsALink",
     [](const std::string& root, const Victims& victims) {
         // The target is a real directory, so a mount that followed the link would succeed and
         // appear at the victims' directory, where expectUntouched looks for it.
         plant(victims.directory(), root + "/sys");
         return root;
     },
     "/sys", "is a symbolic link, not a directory"},
    {"MountPointOfAnotherUser",
     [](const std::string& root, const Victims&) {
         // With mode 0755 nobody but the owner may write here, which leaves the owner as the one
         // reason to refuse.
         makeDirectory(root + "/dev", 0755, kOtherUid);
         return root;
     },
     "/dev", "belongs to uid 4242"},
};

class HostileRootTest : public ::testing::TestWithParam<HostileRootCase> {};

TEST_P(HostileRootTest, DevsimRefusesToStartAndNamesThePath) {
    const HostileRootCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    std::string why;
    if (!kq::test::fuseUsable(&why)) GTEST_SKIP() << why;
    Device device;
    Victims victims;
    const std::string root = item.prepare(device.root(), victims);
    auto devsim = Process::start({{binaryPath("devsim"), root}, {}});
    EXPECT_TRUE(exitedWith(runToEnd(devsim.get()), 1)) << devsim->output();
    const std::string refusal = "devsim: refusing the device root: " + device.root() + item.named + " " + item.why;
    EXPECT_TRUE(devsim->waitForOutput(refusal, kEventTimeout)) << devsim->output();
    victims.expectUntouched();
    EXPECT_FALSE(isMountPoint(root + "/sys"));
    EXPECT_FALSE(isMountPoint(root + "/dev"));
}

INSTANTIATE_TEST_SUITE_P(Roots, HostileRootTest, ::testing::ValuesIn(kHostileRoots),
                         [](const auto& info) { return std::string(info.param.name); });

// Links that devsim itself (or root) left in its own directory are replaced, never followed.
TEST(TrustedRootTest, DevsimReplacesLinksInItsStateDirectory) {
    Device device;
    Victims victims;
    // The same links as in the hostile cases, but the directories keep their owner and mode, so
    // devsim is expected to start and deal with the links.
    plantStateLinks(device.root(), victims);
    plant(victims.absent(), device.root() + "/run/devsim/journal.jsonl.1");
    KQ_START_DEVSIM(device);
    for (const char* file : {"journal.jsonl", "ready"}) {
        EXPECT_FALSE(isSymlink(device.path("/run/devsim/") + file)) << file;
    }
    // access() follows links, so this fails if a real file stands here or if the link's target has
    // come into existence.
    EXPECT_NE(access(device.path("/run/devsim/journal.jsonl.1").c_str(), F_OK), 0);
    bool ok = false;
    device.ctl("chip 1-0020 off", &ok);
    ASSERT_TRUE(ok);
    // One command was sent, so exactly one event must be found in the journal that took the link's
    // place.
    EXPECT_EQ(device.journal("ctl").size(), 1u);
    victims.expectUntouched();
}

// ---- setprop on a hostile root ----

struct SetpropCase {
    const char* name;
    // Returns nothing, unlike the devsim cases: setprop is always pointed at the Device's own root
    // through DEVICE_ROOT.
    std::function<void(const std::string& root, const Victims& victims)> prepare;
    const char* named;  // below the root
    // Two rows quote the wording about owner and mode. The third is the system's text for ELOOP,
    // the error open() gives for a symbolic link under O_NOFOLLOW.
    const char* why;
};

void PrintTo(const SetpropCase& item, std::ostream* out) { *out << item.name; }

const SetpropCase kSetpropCases[] = {
    {"RootOfAnotherUser",
     [](const std::string& root, const Victims& victims) {
         // The link dangles, so opening the lock file through it with O_CREAT would create the
         // victims' absent path and be noticed.
         plant(victims.absent(), root + "/run/properties.lock");
         chown(root.c_str(), kOtherUid, kOtherUid);
     },
     "", "belongs to uid 4242"},
    {"WorldWritableRun",
     [](const std::string& root, const Victims& victims) {
         plant(victims.absent(), root + "/run/properties.lock");
         chmod((root + "/run").c_str(), 0777);
     },
     "/run", "may be written by other users (mode 0777)"},
    // In a directory of our own, a link can only be a left-over: still not followed.
    {"LockIsALink",
     [](const std::string& root, const Victims& victims) { plant(victims.absent(), root + "/run/properties.lock"); },
     "/run/properties.lock", "Too many levels of symbolic links"},
};

class HostileSetpropTest : public ::testing::TestWithParam<SetpropCase> {};

TEST_P(HostileSetpropTest, SetpropRefusesAndNamesThePath) {
    const SetpropCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    Device device;
    Victims victims;
    item.prepare(device.root(), victims);
    auto setprop = Process::start({{binaryPath("setprop"), "vendor.test.name", "1"}, {"DEVICE_ROOT=" + device.root()}});
    EXPECT_TRUE(exitedWith(runToEnd(setprop.get()), 1)) << setprop->output();
    EXPECT_TRUE(setprop->waitForOutput(device.root() + item.named, kEventTimeout)) << setprop->output();
    // Path and reason are searched for separately, so the words between them may change without
    // breaking the test.
    EXPECT_NE(setprop->output().find(item.why), std::string::npos) << setprop->output();
    // Holds whether the properties file is absent or empty; either way the refused call has stored
    // nothing.
    EXPECT_EQ(readFile(device.path("/run/properties")), "");
    victims.expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Roots, HostileSetpropTest, ::testing::ValuesIn(kSetpropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a property store that is not a plain file ----

struct HostileStoreCase {
    const char* name;
    std::function<void(const std::string& store)> plant;
    const char* why;  // after the store's path
};

void PrintTo(const HostileStoreCase& item, std::ostream* out) { *out << item.name; }

const HostileStoreCase kHostileStores[] = {
    {"LinkToDevZero", [](const std::string& store) { plant("/dev/zero", store); },
     "is a symbolic link, not a regular file"},
    {"Fifo", [](const std::string& store) { ASSERT_EQ(mkfifo(store.c_str(), 0644), 0); },
     "is a FIFO, not a regular file"},
    {"DeviceNode", [](const std::string& store) { ASSERT_EQ(mknod(store.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0); },
     "is a character device, not a regular file"},
    {"HugeFile",
     [](const std::string& store) {
         std::ofstream(store).close();
         ASSERT_EQ(truncate(store.c_str(), off_t{8} << 30), 0);  // sparse: takes no space
     },
     "is larger than 1048576 bytes"},
};

class HostileStoreTest : public ::testing::TestWithParam<HostileStoreCase> {};

// getprop and setprop answer at once and fail, naming the store and why; getprop prints no
// property and setprop leaves the store as it is.
TEST_P(HostileStoreTest, GetpropAndSetpropFailAtOnceAndNameTheStore) {
    const HostileStoreCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    Device device;
    const std::string store = device.path("/run/properties");
    ASSERT_NO_FATAL_FAILURE(item.plant(store));
    struct stat before;
    ASSERT_EQ(lstat(store.c_str(), &before), 0);
    const std::vector<std::vector<std::string>> commands = {
        {binaryPath("getprop")},
        {binaryPath("getprop"), "ro.vendor.hardwareinfo_index", "0"},
        {binaryPath("setprop"), "vendor.test.name", "1"},
    };
    for (const std::vector<std::string>& command : commands) {
        auto tool = Process::start({command, {"DEVICE_ROOT=" + device.root()}});
        EXPECT_TRUE(exitedWith(runToEnd(tool.get()), 1)) << tool->output();
        const char* doing = command[0] == binaryPath("setprop") ? "setting" : "reading";
        EXPECT_TRUE(tool->waitForOutput(
                std::string("E properties: not ") + doing + " properties: " + store + " " + item.why, kEventTimeout))
                << tool->output();
        EXPECT_EQ(tool->output().find('['), std::string::npos) << tool->output();
    }
    struct stat after;
    ASSERT_EQ(lstat(store.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
}

// A service that reads properties as it starts takes their defaults, says why, and serves.
TEST_P(HostileStoreTest, ServiceStartsWithTheDefaultsAndServes) {
    const HostileStoreCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    Device device;
    ASSERT_NO_FATAL_FAILURE(item.plant(device.path("/run/properties")));
    Process* service = device.startService("hardware_info_service");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->waitForOutput(
            "not reading properties: " + device.path("/run/properties") + " " + item.why, kEventTimeout))
            << service->output();
    ASSERT_TRUE(device.waitForService(kq::test::hardwareinfo::kName, kEventTimeout)) << service->output();
    auto call = Process::start(
            {{binaryPath("service"), "call", kq::test::hardwareinfo::kName, "1"}, {"DEVICE_ROOT=" + device.root()}});
    EXPECT_TRUE(exitedWith(runToEnd(call.get()), 0)) << call->output();
    EXPECT_NE(call->output().find("Result: Parcel("), std::string::npos) << call->output();
    EXPECT_TRUE(service->running()) << service->output();
}

INSTANTIATE_TEST_SUITE_P(Stores, HostileStoreTest, ::testing::ValuesIn(kHostileStores),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an impostor in a socket directory that everyone may write ----

// A process of another user that listens at the path and counts the connections it gets, until
// the test closes its end of `control`; it then writes the count there.
class Impostor {
public:
    // The child reports over the `ready` pipe once it listens, and the socket pair later carries
    // the request to finish one way and the count the other. The constructor returns after the
    // child is listening or has failed, so callers check listening() first.
    explicit Impostor(const std::string& socketPath) {
        int ready[2];
        // SOCK_CLOEXEC keeps the test's end of the pair out of the programs it executes later,
        // such as the command line under test.
        if (pipe(ready) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mControl) != 0) std::abort();
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            // With this copy closed, the child sees a hang-up on its own end when the test's end
            // goes away, even if the test process dies.
            close(mControl[0]);
            // The order matters: once the uid is no longer root, the process may not change its
            // groups or gid. Setting the real, effective and saved ids together leaves no way back
            // to root.
            if (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
                setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
                // _exit skips the exit handlers and buffered output that the child inherited from
                // the test process. The code itself is not examined; the parent just sees the pipe
                // close without a byte.
                _exit(2);
            }
            const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            // Copies at most one byte less than the field holds, and the zeroed structure supplies
            // the terminator. A longer path would be cut, so the socket path must fit.
            strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
            // bind creates the socket file under the umask, and connecting needs write permission
            // on it. The chmod therefore lets clients of any uid connect, so a count of 0 cannot
            // be put down to the file's mode.
            if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
                chmod(address.sun_path, 0666) != 0 || listen(listener, 16) != 0) {
                _exit(3);
            }
            (void)!write(ready[1], "r", 1);
            int accepted = 0;
            for (;;) {
                struct pollfd fds[2] = {{listener, POLLIN, 0}, {mControl[1], POLLIN, 0}};
                poll(fds, 2, -1);
                // Any event on the control end, including the end of file that shutdown() causes,
                // ends the counting.
                if (fds[1].revents != 0) break;
                const int connection = accept(listener, nullptr, nullptr);
                if (connection >= 0) ++accepted;
            }
            (void)!write(mControl[1], &accepted, sizeof accepted);
            _exit(0);
        }
        // Must happen before the read below. If the child exits early, the read returns 0 only
        // when no write end is left open, and the parent's own copy would make it wait forever.
        close(ready[1]);
        close(mControl[1]);
        char byte = 0;
        mListening = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~Impostor() {
        // For tests that end before calling connections(): the child is killed and reaped. After a
        // successful connections() call mPid is -1, so a process number that may have been reused
        // is not signalled.
        if (mControl[0] >= 0) close(mControl[0]);
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool listening() const { return mListening; }
    // Ends it; the connections it was given.
    int connections() {
        // Closes just the sending half: the child reads this as the end, while the other half
        // stays open to receive the count.
        shutdown(mControl[0], SHUT_WR);
        int accepted = -1;
        // A child that died without reporting gives -1, which no expected count equals. mPid is
        // then kept, so the destructor still reaps it.
        if (read(mControl[0], &accepted, sizeof accepted) != static_cast<ssize_t>(sizeof accepted)) return -1;
        waitpid(mPid, nullptr, 0);
        mPid = -1;
        return accepted;
    }

private:
    pid_t mPid = -1;
    int mControl[2] = {-1, -1};
    bool mListening = false;
};

TEST(SocketDirectoryTest, WorldWritableDirectoryIsRefusedByClientAndService) {
    KQ_REQUIRE_ROOT();
    Device device;
    const std::string sockets = device.path("/run/binder");
    makeDirectory(sockets, 0777);
    const std::string refusal = sockets + " may be written by other users (mode 0777)";

    // Takes the very socket path the real shell service would use, so a client that skipped the
    // directory check would connect here.
    Impostor impostor(sockets + "/" + kq::test::shell::kName);
    ASSERT_TRUE(impostor.listening());
    auto call = Process::start({{binaryPath("service"), "call", kq::test::shell::kName, "1", "s16", "cat /secret"},
                                {"DEVICE_ROOT=" + device.root()}});
    // Asks only that the command ended. Its output and the impostor's count carry the verdict, and
    // the count is final because the client is gone by then.
    EXPECT_NE(runToEnd(call.get()), -1);
    EXPECT_TRUE(call->waitForOutput("not connecting to '" + std::string(kq::test::shell::kName) + "': " + refusal,
                                    kEventTimeout))
            << call->output();
    EXPECT_EQ(impostor.connections(), 0) << "the command line reached the impostor";

    Process* service = device.startService("hardware_info_service");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->waitForOutput(
            "not registering '" + std::string(kq::test::hardwareinfo::kName) + "': " + refusal, kEventTimeout))
            << service->output();
}

// ---- who may use the driver nodes ----

// Sets DEVSIM_OWNER for the devsim this test starts.
class OwnerSetting {
public:
    // An empty owner leaves the variable unset, which selects devsim's default. The value matters
    // only while devsim is being started, since a child gets its own copy of the environment.
    explicit OwnerSetting(const std::string& owner) {
        if (!owner.empty()) setenv("DEVSIM_OWNER", owner.c_str(), 1);
    }
    ~OwnerSetting() { unsetenv("DEVSIM_OWNER"); }
};

struct AccessCase {
    const char* name;
    const char* owner;  // DEVSIM_OWNER; "": the user who started devsim (root here)
    uid_t uid;          // who tries
    std::string path;   // device path
    // Run as sh -c <script> <path>, which makes the device path "$0". It is never parsed as shell
    // text, so special characters in it do no harm.
    const char* shell;  // what the user tries, on "$0"
    bool allowed;
};

void PrintTo(const AccessCase& item, std::ostream* out) { *out << item.name; }

// Opens the node for reading and writing without transferring anything, so the exit status
// reflects the open alone.
constexpr char kOpenReadWrite[] = "exec 3<> \"$0\"";
constexpr char kRead[] = "exec cat \"$0\"";
constexpr char kResetStore[] = "echo 1 > \"$0\"";

const AccessCase kAccessCases[] = {
    {"OtherUserCannotOpenTheBus", "", kOtherUid, led::kBus1, kOpenReadWrite, false},
    {"OtherUserCannotReadAnAttribute", "", kOtherUid, led::kLedVals, kRead, false},
    {"OtherUserCannotStoreToAnAttribute", "", kOtherUid, led::kTransState, kResetStore, false},
    {"ConfiguredOwnerOpensTheBus", "4242", kOtherUid, led::kBus3, kOpenReadWrite, true},
    {"ConfiguredOwnerReadsAnAttribute", "4242", kOtherUid, led::kLedVals, kRead, true},
    {"ConfiguredOwnerStores", "4242:4242", kOtherUid, led::kChip20 + "led_color", "echo 1 ff > \"$0\"", true},
    {"ThirdUserCannotReadTheOwnersAttribute", "4242", kThirdUid, led::kLedVals, kRead, false},
};

class NodeAccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(NodeAccessTest, ModesAndOwnersAreTheDevicesOnes) {
    const AccessCase& item = GetParam();
    KQ_REQUIRE_ROOT();
    Device device;
    {
        // The inner block ends once devsim is up, so the setting does not leak into the attempt
        // below or into later tests.
        OwnerSetting setting(item.owner);
        KQ_START_DEVSIM(device);
    }
    const std::string path = device.path(item.path);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits as well, so a node that carried one of them would
    // fail the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_uid, item.owner[0] == '\0' ? getuid() : kOtherUid);

    const std::string uid = std::to_string(item.uid);
    // setpriv changes uid and gid and drops the supplementary groups before it executes the shell;
    // a group kept from root could otherwise grant access through the 0660 mode. "--" ends
    // setpriv's own options.
    auto attempt = Process::start({{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--",
                                    "/bin/sh", "-c", item.shell, path},
                                   {}});
    const int result = runToEnd(attempt.get());
    // A timeout has to be ruled out first, because the refusal branch below would otherwise take
    // -1 for a denied attempt.
    ASSERT_NE(result, -1);
    if (item.allowed) {
        EXPECT_TRUE(exitedWith(result, 0)) << attempt->output();
    } else {
        EXPECT_FALSE(exitedWith(result, 0));
        // A non-zero exit could also come from a missing file or program. The message ties it to
        // the permissions.
        EXPECT_TRUE(attempt->waitForOutput("Permission denied", kEventTimeout)) << attempt->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- inflation ----

long statusKilobytes(pid_t pid, const char* field) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // The field name includes its colon. For "VmRSS:    1234 kB", strtol skips the blanks,
        // reads 1234 and stops at the unit.
        if (line.compare(0, strlen(field), field) == 0) return std::strtol(line.c_str() + strlen(field), nullptr, 10);
    }
    return -1;
}

off_t fileSize(const std::string& path) {
    struct stat status;
    // -1 keeps a missing file apart from an empty one.
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Many large writes, which devsim refuses, on several handles at once: control bytes, which the
// journal escapes six to one. devsim keeps none of them and journals each by its length and
// first bytes; its memory stays where libfuse's request buffers put it.
TEST(InflationTest, RefusedLargeWritesOnSeveralHandlesLeaveMemoryAndJournalBounded) {
    constexpr int kHandles = 4;
    constexpr int kWritesPerHandle = 250;
    constexpr size_t kChunk = 128 * 1024;
    // A refused write is journalled as its first 64 bytes (escaped, at most 6 bytes each), its
    // length and its errno name.
    constexpr off_t kJournalBytesPerWrite = 64 * 6 + 32;
    // libfuse reads each request into a buffer of its serving thread (up to 16, 1 MiB each).
    constexpr long kRssGrowthKilobytes = 32 * 1024;

    Device device;
    KQ_START_DEVSIM(device);
    const pid_t devsim = device.devsim()->pid();
    const std::string journal = device.path("/run/devsim/journal.jsonl");
    // The resident size now is later compared with VmHWM, the kernel's high-water mark, so a brief
    // peak between the two readings counts as well.
    const long rssBefore = statusKilobytes(devsim, "VmRSS:");
    const off_t journalBefore = fileSize(journal);

    // Two writers share one attribute through separate handles while the others use different
    // ones, so both kinds of concurrency occur.
    const std::string attributes[kHandles] = {led::kTransState, led::kTransState, led::kLedVals,
                                              led::kChip20 + "led_color"};
    const std::string chunk(kChunk, '\x01');
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (const std::string& attribute : attributes) {
        writers.emplace_back([&, attribute] {
            const int fd = open(device.path(attribute).c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            // Adds 1 only for a write that failed with E2BIG. A full or partial write, or another
            // error, adds 0 and makes the total fall short, as does a failed open.
            for (int i = 0; i < kWritesPerHandle; ++i) refused += write(fd, chunk.data(), chunk.size()) == -1 && errno == E2BIG;
            close(fd);
        });
    }
    // Joined before the first ASSERT: returning with a joinable std::thread still alive would
    // terminate the test program.
    for (std::thread& writer : writers) writer.join();
    ASSERT_EQ(refused.load(), kHandles * kWritesPerHandle);

    const auto events = device.journal("attr");
    size_t journalled = 0;
    for (const nlohmann::json& event : events) {
        const auto& writes = event["writes"];
        // One event can hold several writes, so the writes are summed instead of the events.
        journalled += writes.size();
        ASSERT_EQ(event["lengths"].size(), writes.size());
        EXPECT_EQ(writes[0].get<std::string>(), std::string(64, '\x01'));
        EXPECT_EQ(event["lengths"][0], static_cast<long long>(kChunk));
        EXPECT_EQ(event["results"][0], "E2BIG");
    }
    EXPECT_EQ(journalled, static_cast<size_t>(kHandles * kWritesPerHandle));
    // The difference is the growth of one file, which presumes that the journal does not rotate
    // during the test.
    const off_t journalBytes = fileSize(journal) - journalBefore;
    const long rssPeak = statusKilobytes(devsim, "VmHWM:");
    printf("%d refused writes of %zu bytes: journal +%lld bytes (%lld per write), devsim RSS %ld kB before, peak %ld kB, now %ld kB\n",
           kHandles * kWritesPerHandle, kChunk, static_cast<long long>(journalBytes),
           static_cast<long long>(journalBytes / (kHandles * kWritesPerHandle)), rssBefore, rssPeak,
           statusKilobytes(devsim, "VmRSS:"));
    // 64 * 6 + 32 is 416 bytes per write, so 4 * 250 writes may add at most 416000 bytes.
    EXPECT_LE(journalBytes, kJournalBytesPerWrite * kHandles * kWritesPerHandle);
    // The writes carry 1000 * 128 KiB, or 125 MiB. Keeping even a third of that would exceed the
    // 32 MiB allowed here.
    EXPECT_LE(rssPeak - rssBefore, kRssGrowthKilobytes);
}

// ---- the journal's size ----

std::vector<nlohmann::json> journalLines(const std::string& path, std::string* fault) {
    const std::string text = readFile(path);
    std::vector<nlohmann::json> lines;
    // The fault is set but never cleared, so one string can collect over several files if it
    // starts empty. An unterminated tail is reported here and is not among the returned lines.
    if (!text.empty() && text.back() != '\n') *fault = path + " ends inside a line";
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions turned off, a malformed line yields a discarded value, which is not an
        // object. It is reported below and still keeps its place in the result.
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
        if (!lines.back().is_object()) *fault = path + ": a line that is no JSON object: " + text.substr(start, end - start);
    }
    return lines;
}

// Stores that each give one journal line of about 130 bytes.
void storeMany(const Device& device, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = open(device.path(led::kTransState).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A failed store returns from this helper and marks the test as failed, so callers also
        // rely on it to show that devsim keeps accepting stores.
        ASSERT_EQ(write(fd, "2", 1), 1);
        close(fd);
    }
}

TEST(JournalSizeTest, JournalRotatesAtItsLimitAndKeepsEveryLineWhole) {
    // 400 lines of about 130 bytes come to some 52000 bytes, over three times the 16384 limit, so
    // the journal has to rotate more than once.
    constexpr int kStores = 400;
    constexpr off_t kLimit = 16 * 1024;
    Device device;
    setenv("DEVSIM_JOURNAL_LIMIT", "16k", 1);
    KQ_START_DEVSIM(device);
    unsetenv("DEVSIM_JOURNAL_LIMIT");
    storeMany(device, kStores);

    const std::string current = device.path("/run/devsim/journal.jsonl");
    const std::string rotated = current + ".1";
    std::string fault;
    const auto older = journalLines(rotated, &fault);
    const auto newer = journalLines(current, &fault);
    EXPECT_EQ(fault, "");
    EXPECT_LE(fileSize(rotated), kLimit);
    EXPECT_LE(fileSize(current), kLimit);
    // back() and front() below are undefined on an empty vector, so the test stops here if either
    // file gave no lines.
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    // The two files hold the latest events without a gap; the last one is the last store.
    EXPECT_EQ(older.back()["seq"].get<int>() + 1, newer.front()["seq"].get<int>());
    // Sequence numbers start at 1 and the stores are the only events, so the last of 400 stores
    // carries 400.
    EXPECT_EQ(newer.back()["seq"], kStores);
    EXPECT_GT(fileSize(rotated) + fileSize(current), kLimit);
}

// A journal that cannot grow (here a file size limit on devsim) loses lines, never half of one,
// and says why once; devsim goes on serving.
TEST(JournalSizeTest, LineThatDoesNotFitIsCutBackAndTheReasonSaid) {
    constexpr int kFileSizeLimit = 20000;
    Device device;
    std::string why;
    if (!kq::test::fuseUsable(&why)) GTEST_SKIP() << why;
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit (util-linux) is not installed";
    auto devsim = Process::start(
            {{"/usr/bin/prlimit", "--fsize=" + std::to_string(kFileSizeLimit), binaryPath("devsim"), device.root()}, {}});
    ASSERT_TRUE(waitUntil([&] { return access(device.path("/run/devsim/ready").c_str(), F_OK) == 0; }))
            << devsim->output();
    storeMany(device, 300);

    const std::string journal = device.path("/run/devsim/journal.jsonl");
    std::string fault;
    const auto lines = journalLines(journal, &fault);
    EXPECT_EQ(fault, "");
    EXPECT_LE(fileSize(journal), kFileSizeLimit);
    EXPECT_GT(fileSize(journal), kFileSizeLimit - 200);
    ASSERT_TRUE(devsim->waitForOutput("was not written: File too large", kEventTimeout)) << devsim->output();
    // The line that met the limit was written in part and cut back, unless the lines before it had
    // filled the file to the byte (about one run in a line's length): then nothing of it was written.
    if (fileSize(journal) != kFileSizeLimit) {
        EXPECT_NE(devsim->output().find("was not written: File too large; the part written was cut off again"),
                  std::string::npos)
                << devsim->output();
    }
    EXPECT_EQ(devsim->output().find("was not written", devsim->output().find("was not written") + 1),
              std::string::npos)
            << "said once";
    // Emptied, the journal takes lines again.
    bool ok = false;
    device.ctl("journal clear", &ok);
    ASSERT_TRUE(ok);
    storeMany(device, 1);
    const auto after = journalLines(journal, &fault);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["kind"], "attr");
    EXPECT_EQ(fault, "");
    EXPECT_TRUE(exitedWith(devsim->stop(SIGTERM), 0)) << devsim->output();
}

}  // namespace
