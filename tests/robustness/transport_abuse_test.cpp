// The binder transport of a running service under abuse: a thousand idle connections from several
// users, random bytes and hang-ups on hundreds of connections, a client that never reads its
// replies and one that stops inside a message, and the connection caps. Throughout, a client that
// keeps the rules is served with the right replies, and afterwards the service is back at the
// threads and descriptors it had before.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "../platform/binder_test_service.h"
#include "device_fixture.h"
#include "sanitizers.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::String16;
using kq::test::kKindContinuation;
using kq::test::kKindReply;
using kq::test::kKindTransaction;
using kq::test::kMoreRecords;
using kq::test::kWireMagic;
using kq::test::rawConnect;
using kq::test::rawRecord;
using kq::test::rawRequest;
using kq::test::rawSend;

using kq::test::kScaleDown;

constexpr const char* kHardwareInfoName = kq::test::hardwareinfo::kName;
constexpr uint32_t kGetHardwareInfo = kq::test::hardwareinfo::kGetHardwareInfo;

// The named pool threads of the service when its pool is as large as it grows: the first pool
// thread and the 15 started on demand (the main thread joins them under its own name).
constexpr int kFullPoolThreads = 16;
// Connections that each hold a pool thread while the pool grows to its size.
constexpr int kPoolFillers = 24;
constexpr size_t kMaxConnectionsPerUid = 256;
constexpr size_t kMaxConnections = 4096;
// Users the abusing children switch to; far from any system account.
constexpr uid_t kFirstAbuserUid = 41000;

// How long one call or one expected close may take before the test counts it as lost. Far above
// anything the service needs, even with its whole pool held by the abuse.
constexpr int kCallLimitMilliseconds = 20000;
// How long the service may take to come back to its threads and descriptors.
constexpr int kSettleMilliseconds = 30000;
// The period of the service's rate limit on lines that clients cause.
constexpr int kRateLimitSecondMilliseconds = 1000;

constexpr size_t kLargestRecord = 70 * 1024;

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

std::vector<uint8_t> hardwareInfoRequest() {
    Parcel data;
    data.writeInterfaceToken(String16(kHardwareInfoName));
    return rawRequest(kGetHardwareInfo, bytesOf(data));
}

std::vector<uint8_t> pingRequest() { return rawRequest(IBinder::PING_TRANSACTION, {}); }

std::vector<uint8_t> pingReply() { return rawRecord(kWireMagic, 1, kKindReply, 0, 0, 4, {0, 0, 0, 0}); }

// The first record of a message of `size` bytes that says more records follow.
std::vector<uint8_t> firstOfSeveral(uint32_t size, size_t payload) {
    return rawRecord(kWireMagic, 1, kKindTransaction | kMoreRecords, kGetHardwareInfo, 0, size,
                     std::vector<uint8_t>(payload, 0x61));
}

// One record within the call limit; false when none came or the connection closed.
bool receiveReply(int fd, std::vector<uint8_t>* record) {
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, kCallLimitMilliseconds) != 1) return false;
    record->resize(kLargestRecord);
    const ssize_t length = recv(fd, record->data(), record->size(), MSG_DONTWAIT);
    if (length <= 0) return false;
    record->resize(static_cast<size_t>(length));
    return true;
}

// One request and its reply on a raw connection; the reply record, or empty when it failed.
std::vector<uint8_t> rawCall(int fd, const std::vector<uint8_t>& request) {
    std::vector<uint8_t> reply;
    if (!rawSend(fd, request) || !receiveReply(fd, &reply)) return {};
    return reply;
}

// Whether the service closed the connection within the call limit. Records it still sends first
// are read and dropped.
bool closedByService(int fd) {
    std::vector<uint8_t> buffer(kLargestRecord);
    for (;;) {
        struct pollfd entry = {fd, POLLIN | POLLRDHUP, 0};
        if (poll(&entry, 1, kCallLimitMilliseconds) != 1) return false;
        if ((entry.revents & (POLLHUP | POLLRDHUP)) != 0) return true;
        const ssize_t length = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length <= 0) return true;
    }
}

int threadsOf(pid_t pid) { return kq::test::threadCount(pid); }
int descriptorsOf(pid_t pid) { return kq::test::openDescriptors(pid); }

// How many of the process's descriptors are connected AF_UNIX sockets (state 03 in
// /proc/net/unix), that is, connections and not the listening socket.
int connectionsOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string directoryPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(directoryPath.c_str());
    if (directory == nullptr) return -1;
    while (const struct dirent* entry = readdir(directory)) {
        char target[64] = {};
        const std::string link = directoryPath + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string text = target;
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(directory);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
        count += state == "03" && inodes.count(inode) != 0;
    }
    return count;
}

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
// How long the service may take to settle after an abuse, as waitUntil takes it.
std::chrono::milliseconds settle() { return std::chrono::milliseconds(kSettleMilliseconds); }

// A client that keeps the rules: on one connection after another it alternates pings and
// hardware info requests and compares every reply with the one a lone call got.
class RuleKeepingClient {
public:
    explicit RuleKeepingClient(const std::vector<uint8_t>& hardwareInfoReply)
            : mHardwareInfoReply(hardwareInfoReply), mThread([this] { run(); }) {}
    ~RuleKeepingClient() { stop(); }

    int completed() const { return mCompleted.load(); }
    // Waits until `count` more calls completed than at `from`; false when they did not within
    // the call limit of each.
    bool waitForCalls(int from, int count) const {
        for (int done = completed(); done < from + count; done = completed()) {
            if (mFaults.load() > 0 || mStop.load()) return false;
            if (!kq::test::waitUntil([&] { return completed() != done; },
                                     std::chrono::milliseconds(kCallLimitMilliseconds))) {
                return false;
            }
        }
        return true;
    }
    void stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    // Every call's failure, the first few in words.
    int faults() const { return mFaults.load(); }
    std::string faultText() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mFaultText;
    }

private:
    // Calls on one connection before the next is opened, so that accepting is tested too.
    static constexpr int kCallsPerConnection = 8;

    void run() {
        const std::vector<uint8_t> hardwareInfo = hardwareInfoRequest();
        const std::vector<uint8_t> ping = pingRequest();
        const std::vector<uint8_t> pong = pingReply();
        int fd = -1;
        for (int call = 0; !mStop.load(); ++call) {
            if (call % kCallsPerConnection == 0) {
                if (fd >= 0) close(fd);
                fd = rawConnect(kHardwareInfoName);
                if (fd < 0) {
                    fault(call, "connect failed");
                    sleepMilliseconds(10);
                    continue;
                }
            }
            const bool askInfo = call % 2 == 0;
            const std::vector<uint8_t> reply = rawCall(fd, askInfo ? hardwareInfo : ping);
            if (reply.empty()) {
                fault(call, "no reply");
                close(fd);
                fd = -1;
                call = -1;  // a new connection for the next call
                continue;
            }
            if (reply != (askInfo ? mHardwareInfoReply : pong)) fault(call, "another reply");
            mCompleted.fetch_add(1);
        }
        if (fd >= 0) close(fd);
    }

    void fault(int call, const char* what) {
        if (mFaults.fetch_add(1) >= 5) return;
        std::lock_guard<std::mutex> guard(mLock);
        mFaultText += "\n  call " + std::to_string(call) + ": " + what;
    }

    const std::vector<uint8_t> mHardwareInfoReply;
    std::atomic<bool> mStop{false};
    std::atomic<int> mCompleted{0};
    std::atomic<int> mFaults{0};
    mutable std::mutex mLock;
    std::string mFaultText;
    std::thread mThread;
};

// A child process of another user that opens connections to the service, pings each once to
// know it admitted, and holds them; on command it closes one, and it closes all as it exits
// when its command pipe closes. The test process has threads of its own (the output readers,
// the rule-keeping client) that may hold the allocator's or any other lock at the fork, so the
// child makes no allocation and takes no lock: it gets everything it needs ready-made and uses
// only system calls.
class UserConnections {
public:
    UserConnections(uid_t uid, size_t count) : mPing(pingRequest()), mPong(pingReply()) {
        if (count > kMaxConnectionsPerUid) return;
        const std::string path = kq::test::socketPath(kHardwareInfoName);
        mAddress.sun_family = AF_UNIX;
        strncpy(mAddress.sun_path, path.c_str(), sizeof mAddress.sun_path - 1);
        int commands[2];
        int answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(commands[1]);
            close(answers[0]);
            childMain(uid, count, commands[0], answers[1]);
        }
        close(commands[0]);
        close(answers[1]);
        mCommands = commands[1];
        mAnswers = answers[0];
    }
    ~UserConnections() { release(); }
    UserConnections(const UserConnections&) = delete;
    UserConnections& operator=(const UserConnections&) = delete;

    // How many of its connections the service admitted; -1 when the child did not say.
    int admitted() { return readNumber(); }
    // Closes one admitted connection; true once the child closed it.
    bool closeOne() { return write(mCommands, "c", 1) == 1 && readNumber() == 1; }
    // Closes every connection and waits for the child to end.
    void release() {
        if (mPid <= 0) return;
        close(mCommands);
        close(mAnswers);
        int status = 0;
        if (kq::test::waitUntil([&] { return waitpid(mPid, &status, WNOHANG) == mPid; },
                                std::chrono::milliseconds(kCallLimitMilliseconds))) {
            mPid = -1;
            return;
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        mPid = -1;
    }

private:
    // One ping on a new connection; the connection when the service answered it, else -1.
    int admittedConnection() const {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        uint8_t reply[64];
        struct pollfd entry = {fd, POLLIN, 0};
        const bool answered =
                connect(fd, reinterpret_cast<const struct sockaddr*>(&mAddress), sizeof mAddress) == 0 &&
                send(fd, mPing.data(), mPing.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(mPing.size()) &&
                poll(&entry, 1, kCallLimitMilliseconds) == 1 &&
                recv(fd, reply, sizeof reply, MSG_DONTWAIT) == static_cast<ssize_t>(mPong.size()) &&
                memcmp(reply, mPong.data(), mPong.size()) == 0;
        if (answered) return fd;
        close(fd);
        return -1;
    }

    [[noreturn]] void childMain(uid_t uid, size_t count, int commands, int answers) const {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Copies of the test's other descriptors would keep their connections and pipes open.
        const int low = std::min(commands, answers);
        const int high = std::max(commands, answers);
        close_range(STDERR_FILENO + 1, low - 1, 0);
        close_range(low + 1, high - 1, 0);
        close_range(high + 1, ~0U, 0);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        // The uid change clears the death signal.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int connections[kMaxConnectionsPerUid];
        int number = 0;
        for (size_t i = 0; i < count; ++i) {
            const int fd = admittedConnection();
            if (fd >= 0) connections[number++] = fd;
        }
        if (write(answers, &number, sizeof number) != sizeof number) _exit(3);
        char command;
        while (read(commands, &command, 1) == 1) {
            int closed = 0;
            if (number > 0) {
                close(connections[--number]);
                closed = 1;
            }
            if (write(answers, &closed, sizeof closed) != sizeof closed) _exit(3);
        }
        _exit(0);
    }

    int readNumber() {
        struct pollfd entry = {mAnswers, POLLIN, 0};
        if (poll(&entry, 1, kCallLimitMilliseconds * 3) != 1) return -1;
        int number = -1;
        if (read(mAnswers, &number, sizeof number) != sizeof number) return -1;
        return number;
    }

    const std::vector<uint8_t> mPing;
    const std::vector<uint8_t> mPong;
    struct sockaddr_un mAddress {};
    pid_t mPid = -1;
    int mCommands = -1;
    int mAnswers = -1;
};

// Messages the service logged under the runtime's tag that contain the text, from the offset on.
size_t runtimeLines(const kq::test::Process& service, const std::string& text, size_t from = 0) {
    size_t count = 0;
    for (const std::string& message : kq::test::logMessages(service.output().substr(from), "binder")) {
        count += message.find(text) != std::string::npos;
    }
    return count;
}

// The real hardware info service on a fresh device root, its pool grown to its full size, with
// the reply of a lone hardware info call and its idle threads and descriptors as the baseline.
class TransportAbuseTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> serviceEnvironment() const { return {}; }

    void SetUp() override {
        mDevice.installSampleVariant();
        mService = mDevice.startService("hardware_info_service", serviceEnvironment());
        ASSERT_NE(mService, nullptr);
        ASSERT_TRUE(mDevice.waitForService(kHardwareInfoName)) << mService->output();
        ASSERT_TRUE(mService->waitForOutput("<<<hardware info Dump End", std::chrono::seconds(10)));

        const int fd = rawConnect(kHardwareInfoName);
        ASSERT_GE(fd, 0);
        mHardwareInfoReply = rawCall(fd, hardwareInfoRequest());
        close(fd);
        ASSERT_GT(mHardwareInfoReply.size(), 20u);
        ASSERT_NO_FATAL_FAILURE(growPool());

        // The baseline is taken once the service has seen every earlier connection closed.
        kq::test::waitUntil([&] { return connectionsOf(mService->pid()) == 0; }, settle());
        ASSERT_EQ(connectionsOf(mService->pid()), 0);
        mBaseThreads = threadsOf(mService->pid());
        mBaseDescriptors = descriptorsOf(mService->pid());
        mLogStart = mService->output().size();
    }

    // Holds pool threads with messages left unfinished until the pool has grown to its size,
    // so that the abuse cannot grow it further and every thread it sees is one too many.
    void growPool() {
        std::vector<int> fillers;
        for (int i = 0; i < kPoolFillers; ++i) {
            const int fd = rawConnect(kHardwareInfoName);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(rawSend(fd, firstOfSeveral(2 * 64 * 1024, 1000)));
            fillers.push_back(fd);
        }
        const pid_t pid = mService->pid();
        kq::test::waitUntil([&] { return kq::test::poolThreadCount(pid) >= kFullPoolThreads; }, settle());
        for (int fd : fillers) close(fd);
        EXPECT_EQ(kq::test::poolThreadCount(pid), kFullPoolThreads);
    }

    // Waits until the service's threads and descriptors are back at the baseline, and checks.
    void expectBackAtBaseline(const char* after) {
        const pid_t pid = mService->pid();
        kq::test::waitUntil([&] { return threadsOf(pid) <= mBaseThreads && descriptorsOf(pid) <= mBaseDescriptors; },
                            settle());
        const int threads = threadsOf(pid);
        const int descriptors = descriptorsOf(pid);
        printf("%s: threads %d before, %d after; descriptors %d before, %d after\n", after, mBaseThreads, threads,
               mBaseDescriptors, descriptors);
        EXPECT_EQ(threads, mBaseThreads) << after;
        EXPECT_EQ(descriptors, mBaseDescriptors) << after;
        EXPECT_TRUE(mService->running()) << mService->output();
        const int fd = rawConnect(kHardwareInfoName);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(rawCall(fd, hardwareInfoRequest()), mHardwareInfoReply) << "the service answers afterwards";
        close(fd);
    }

    // Waits until the test has read everything the service logged so far. The service logs a
    // dropped connection before it closes it; a record of the wrong version (which no abuse here
    // sends) is dropped, and once its line is read, so are all lines before it. Drop lines are
    // rate-limited per reason: should this second's lines of the reason be used up, one more
    // record is sent a second later.
    void syncLog() {
        const size_t before = runtimeLines(*mService, "wrong version", mLogStart);
        for (int attempt = 0; attempt < kSettleMilliseconds / 1100; ++attempt) {
            const int fd = rawConnect(kHardwareInfoName);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(rawSend(fd, rawRecord(kWireMagic, 2, kKindTransaction, 1, 0, 0, {})));
            ASSERT_TRUE(closedByService(fd));
            close(fd);
            // A line within a second, or the rate limiter held it back: send once more.
            if (kq::test::waitUntil([&] { return runtimeLines(*mService, "wrong version", mLogStart) > before; },
                                    std::chrono::milliseconds(1100))) {
                return;
            }
        }
        FAIL() << "the dropped record of the wrong version was never logged";
    }

    // The connections the service dropped for a fault of the client so far, by its counters
    // (the service counts a drop before it closes the connection): of one reason ("dropped.<reason>"),
    // or of all.
    uint64_t droppedConnections(const std::string& reason = "") const {
        const auto counters = kq::test::serverStats(
                android::defaultServiceManager()->checkService(android::String16(kHardwareInfoName)));
        uint64_t dropped = 0;
        for (const auto& entry : counters) {
            if (entry.first.rfind("dropped." + reason, 0) == 0) dropped += entry.second;
        }
        return dropped;
    }

    void expectNoFaults(const RuleKeepingClient& client) {
        EXPECT_EQ(client.faults(), 0) << client.faultText();
        EXPECT_GT(client.completed(), 0);
    }

    kq::test::Device mDevice;
    kq::test::Process* mService = nullptr;
    std::vector<uint8_t> mHardwareInfoReply;
    int mBaseThreads = 0;
    int mBaseDescriptors = 0;
    size_t mLogStart = 0;
};

// ---- Idle connections --------------------------------------------------------------------------

TEST_F(TransportAbuseTest, ThousandIdleConnectionsOfFiveUsersAreHeldAndGiveBackEverything) {
    constexpr int kUsers = 5;
    constexpr int kPerUser = 1000 / kScaleDown / kUsers;
    static_assert(kPerUser <= static_cast<int>(kMaxConnectionsPerUid), "no user reaches its cap");
    RuleKeepingClient client(mHardwareInfoReply);
    {
        std::vector<std::unique_ptr<UserConnections>> users;
        for (int user = 0; user < kUsers; ++user) {
            users.push_back(std::make_unique<UserConnections>(kFirstAbuserUid + user, kPerUser));
        }
        for (int user = 0; user < kUsers; ++user) EXPECT_EQ(users[user]->admitted(), kPerUser) << "user " << user;
        // Every idle connection holds one descriptor and no thread. The rule-keeping client holds
        // one more, or two while the service has yet to see the close of its previous one; a
        // service that a busy machine leaves without a CPU sees a few of those closes late, so
        // the count is waited for.
        const pid_t pid = mService->pid();
        const int most = kUsers * kPerUser + 2;
        int added = 0;
        kq::test::waitUntil([&] {
            added = descriptorsOf(pid) - mBaseDescriptors;
            return added <= most;
        }, settle());
        EXPECT_GE(added, kUsers * kPerUser);
        EXPECT_LE(added, most);
        EXPECT_EQ(threadsOf(pid), mBaseThreads);
        const int held = client.completed();
        EXPECT_TRUE(client.waitForCalls(held, 50)) << "served while the idle connections are held";
        printf("%d idle connections held: descriptors %d\n", kUsers * kPerUser, descriptorsOf(mService->pid()));
    }
    client.stop();
    expectNoFaults(client);
    ASSERT_NO_FATAL_FAILURE(syncLog());
    EXPECT_EQ(runtimeLines(*mService, "refusing connections", mLogStart), 0u) << mService->output();
    expectBackAtBaseline("idle connections closed");
}

// ---- Random bytes and hang-ups -----------------------------------------------------------------

// What one abusing connection does.
enum class Abuse {
    GARBAGE,            // one to three records of random bytes
    WRONG_SIZE,         // a well-formed header whose size disagrees with the bytes
    HALF_MESSAGE,       // the first records of a message of several, then nothing
    CLOSE_MID_MESSAGE,  // the first record of a message of several, then a hang-up
    CLOSE_MID_CALL,     // a whole request, then a hang-up before the reply
    CALL,               // a whole request whose reply is read and checked
};

// Whether the service logs the drop of the connection.
enum class Drop {
    NEVER,
    RULE,      // always, for the rule the bytes break
    SLOW,      // always, as given up: "message not completed in time" or, when a quarter of
               // the pool already waits on slow clients, "too many clients slow at once"
    MAY_SLOW,  // when the service gives it up as slow before it sees the hang-up, which is
               // the client's race against the service's short grace for a message's rest
};

struct AbuseShare {
    Abuse abuse;
    int weight;
    Drop drop;
};

// Few connections stop inside a message: each holds a pool thread until the message's time
// limit runs out.
const AbuseShare kAbuseShares[] = {
    {Abuse::GARBAGE, 40, Drop::RULE},           {Abuse::WRONG_SIZE, 15, Drop::RULE},
    {Abuse::HALF_MESSAGE, 3, Drop::SLOW},       {Abuse::CLOSE_MID_MESSAGE, 14, Drop::MAY_SLOW},
    {Abuse::CLOSE_MID_CALL, 14, Drop::NEVER},   {Abuse::CALL, 14, Drop::NEVER},
};

const AbuseShare& pickAbuse(std::mt19937* random) {
    int total = 0;
    for (const AbuseShare& share : kAbuseShares) total += share.weight;
    int pick = std::uniform_int_distribution<int>(0, total - 1)(*random);
    for (const AbuseShare& share : kAbuseShares) {
        if (pick < share.weight) return share;
        pick -= share.weight;
    }
    return kAbuseShares[0];
}

std::vector<uint8_t> randomBytes(std::mt19937* random, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((*random)());
    return bytes;
}

const char* abuseName(Abuse abuse) {
    switch (abuse) {
        case Abuse::GARBAGE: return "garbage";
        case Abuse::WRONG_SIZE: return "wrong size";
        case Abuse::HALF_MESSAGE: return "half message";
        case Abuse::CLOSE_MID_MESSAGE: return "close mid-message";
        case Abuse::CLOSE_MID_CALL: return "close mid-call";
        case Abuse::CALL: return "call";
    }
    return "?";
}

// A send that must work; on failure says which step it was and what the socket said.
bool sendStep(int fd, const std::vector<uint8_t>& record, const char* step, std::string* failure) {
    const ssize_t sent = send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(record.size())) return true;
    *failure = std::string(step) + " (" + std::to_string(record.size()) + " bytes): " +
               (sent < 0 ? strerror(errno) : std::to_string(sent) + " bytes sent");
    return false;
}

// Sends the abuse on a new connection. Returns the connection when the service is expected to
// close it (to be checked by the caller), else -1; `*failure` says which step that must work
// failed and what it saw, and stays empty when none did.
int abuseOnce(Abuse abuse, std::mt19937* random, const std::vector<uint8_t>& hardwareInfoReply, std::string* failure) {
    failure->clear();
    const int fd = rawConnect(kHardwareInfoName);
    if (fd < 0) {
        *failure = std::string("connect: ") + strerror(errno);
        return -1;
    }
    const auto between = [random](size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(*random);
    };
    switch (abuse) {
        case Abuse::GARBAGE: {
            // Never empty: an empty record reads as a hang-up, which is no fault to log. The
            // service may drop the connection after any record, so the sends are not checked.
            const size_t records = between(1, 3);
            for (size_t i = 0; i < records; ++i) rawSend(fd, randomBytes(random, between(1, kLargestRecord)));
            return fd;
        }
        case Abuse::WRONG_SIZE: {
            const size_t payload = between(0, 60 * 1024);
            size_t claimed = between(0, 2 * 1024 * 1024);
            if (claimed == payload) ++claimed;
            sendStep(fd, rawRecord(kWireMagic, 1, kKindTransaction, kGetHardwareInfo, 0, static_cast<uint32_t>(claimed),
                                   randomBytes(random, payload)), "the record", failure);
            return fd;
        }
        case Abuse::HALF_MESSAGE: {
            // The first record and, sometimes, a continuation short of the end. When a quarter
            // of the pool already waits on slow clients, the service gives the connection up
            // right after the first record: then the continuation finds it closed.
            const uint32_t size = static_cast<uint32_t>(between(3 * 60 * 1024, 1024 * 1024));
            if (sendStep(fd, firstOfSeveral(size, 60 * 1024), "the first record", failure) && between(0, 1) == 1) {
                const std::vector<uint8_t> continuation = rawRecord(kWireMagic, 1, kKindContinuation | kMoreRecords,
                                                                    60 * 1024, 0, size, randomBytes(random, 60 * 1024));
                if (send(fd, continuation.data(), continuation.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
                    errno != ECONNRESET) {
                    *failure = std::string("the continuation: ") + strerror(errno);
                }
            }
            return fd;
        }
        case Abuse::CLOSE_MID_MESSAGE:
            sendStep(fd, firstOfSeveral(static_cast<uint32_t>(between(2 * 60 * 1024, 1024 * 1024)), 60 * 1024),
                     "the first record", failure);
            close(fd);
            return -1;
        case Abuse::CLOSE_MID_CALL:
            sendStep(fd, between(0, 1) == 1 ? hardwareInfoRequest() : pingRequest(), "the request", failure);
            close(fd);
            return -1;
        case Abuse::CALL: {
            std::vector<uint8_t> reply;
            if (sendStep(fd, hardwareInfoRequest(), "the request", failure)) {
                if (!receiveReply(fd, &reply)) {
                    *failure = "the reply: none within " + std::to_string(kCallLimitMilliseconds) + " ms";
                } else if (reply != hardwareInfoReply) {
                    *failure = "the reply: " + std::to_string(reply.size()) + " bytes, not the lone call's " +
                               std::to_string(hardwareInfoReply.size());
                }
            }
            close(fd);
            return -1;
        }
    }
    close(fd);
    return -1;
}

TEST_F(TransportAbuseTest, RandomBytesAndHangUpsOnHundredsOfConnectionsLeaveOthersServed) {
    constexpr int kAbusers = 8;
    constexpr int kConnectionsPerAbuser = 400 / kScaleDown / kAbusers;
    const unsigned seed = kq::test::abuseSeed();
    printf("seed %u (KQ_ABUSE_SEED=%u repeats this run)\n", seed, seed);
    SCOPED_TRACE("KQ_ABUSE_SEED=" + std::to_string(seed));

    const uint64_t droppedBefore = droppedConnections();
    RuleKeepingClient client(mHardwareInfoReply);
    std::atomic<int> ruleDrops{0};
    std::atomic<int> slowDrops{0};
    std::atomic<int> maySlowDrops{0};
    std::atomic<int> notClosed{0};
    std::mutex failuresLock;
    std::vector<std::string> failedSteps;
    std::vector<std::thread> abusers;
    for (int abuser = 0; abuser < kAbusers; ++abuser) {
        abusers.emplace_back([&, abuser] {
            std::mt19937 random(seed + abuser);
            std::vector<std::pair<int, int>> toBeClosed;  // connection number, descriptor
            for (int i = 0; i < kConnectionsPerAbuser; ++i) {
                const AbuseShare& share = pickAbuse(&random);
                std::string failure;
                const int fd = abuseOnce(share.abuse, &random, mHardwareInfoReply, &failure);
                const std::string which = "abuser " + std::to_string(abuser) + " connection " + std::to_string(i) +
                                          " (" + abuseName(share.abuse) + "): ";
                if (!failure.empty()) {
                    std::lock_guard<std::mutex> guard(failuresLock);
                    failedSteps.push_back(which + failure);
                }
                ruleDrops += share.drop == Drop::RULE;
                slowDrops += share.drop == Drop::SLOW;
                maySlowDrops += share.drop == Drop::MAY_SLOW;
                if (fd >= 0) toBeClosed.emplace_back(i, fd);
            }
            for (const auto& [i, fd] : toBeClosed) {
                if (!closedByService(fd)) {
                    ++notClosed;
                    std::lock_guard<std::mutex> guard(failuresLock);
                    failedSteps.push_back("abuser " + std::to_string(abuser) + " connection " + std::to_string(i) +
                                          ": not closed by the service within " +
                                          std::to_string(kCallLimitMilliseconds) + " ms");
                }
                close(fd);
            }
        });
    }
    for (std::thread& abuser : abusers) abuser.join();
    const int during = client.completed();
    EXPECT_TRUE(client.waitForCalls(during, 20));
    client.stop();
    expectNoFaults(client);
    std::string failures;
    for (const std::string& failure : failedSteps) failures += "\n  " + failure;
    EXPECT_TRUE(failedSteps.empty()) << "KQ_ABUSE_SEED=" << seed << ", steps that failed:" << failures << "\nthe service's log:\n"
                                     << mService->output().substr(mLogStart);
    EXPECT_EQ(notClosed.load(), 0) << "every connection that broke the rules is closed by the service";
    // Every abusing connection was closed by the service (above), so each of its drops is counted.
    const size_t mustDrop = ruleDrops.load() + slowDrops.load();
    const size_t dropped = droppedConnections() - droppedBefore;
    printf("%d abusing connections: %zu drops counted, %zu of them expected, up to %d more given up as slow; "
           "%d rule-keeping calls\n", kAbusers * kConnectionsPerAbuser, dropped, mustDrop, maySlowDrops.load(),
           client.completed());
    EXPECT_GE(dropped, mustDrop) << "KQ_ABUSE_SEED=" << seed << "\n" << mService->output().substr(mLogStart);
    EXPECT_LE(dropped, mustDrop + maySlowDrops.load()) << "KQ_ABUSE_SEED=" << seed << "\n"
                                                       << mService->output().substr(mLogStart);
    expectBackAtBaseline("random bytes and hang-ups");
}

// ---- Slow clients ------------------------------------------------------------------------------

// Whether the connection is still open at the service's end (it has not hung up).
bool stillOpen(int fd) {
    struct pollfd entry = {fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 0;
}

// A client that never reads its replies, with more requests sent than the connection's buffers
// hold; the descriptor.
int clientThatNeverReads(const std::vector<uint8_t>& request) {
    const int fd = rawConnect(kHardwareInfoName);
    for (int sent = 0; fd >= 0 && sent < 4000; ++sent) {
        if (send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) break;
    }
    return fd;
}

// A client stopped inside a message: its first record says more follow, and none does.
int clientStoppedInsideAMessage() {
    const int fd = rawConnect(kHardwareInfoName);
    if (fd >= 0 && !rawSend(fd, firstOfSeveral(4 * 60 * 1024, 60 * 1024))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The service gives a slow client its time limit, then drops it with one line per kind.
TEST_F(TransportAbuseTest, AClientThatNeverReadsAndOneStoppedInsideAMessageAreDroppedAtTheTimeLimit) {
    const uint64_t notTakenBefore = droppedConnections("reply_not_taken");
    const uint64_t malformedBefore = droppedConnections("malformed_message");
    const int neverReads = clientThatNeverReads(hardwareInfoRequest());
    const int stopped = clientStoppedInsideAMessage();
    ASSERT_GE(neverReads, 0);
    ASSERT_GE(stopped, 0);
    // Only the hang-up is waited for: reading the replies would let the service send again.
    EXPECT_TRUE(kq::test::peerClosed(neverReads));
    EXPECT_TRUE(closedByService(stopped));
    close(neverReads);
    close(stopped);
    EXPECT_EQ(droppedConnections("reply_not_taken") - notTakenBefore, 1u) << mService->output();
    EXPECT_EQ(droppedConnections("malformed_message") - malformedBefore, 1u) << "not completed in time\n"
                                                                              << mService->output();
    expectBackAtBaseline("slow clients dropped");
}

// The service's time limit for a slow client is set beyond the test's length, so that the slow
// clients are held for as long as the test keeps them and what they hold does not depend on how
// fast the machine runs the rest.
class HeldSlowClientsTest : public TransportAbuseTest {
protected:
    std::vector<std::string> serviceEnvironment() const override {
        return {"KQ_BINDER_MESSAGE_TIME_LIMIT_MS=3600000"};
    }

    void SetUp() override {
        TransportAbuseTest::SetUp();
        // The pool's fillers that the slow-wait budget refused were dropped as "too many clients
        // slow at once", and the service writes only a few lines of a kind per second: the
        // tests here look for that line about their own clients, so they start once that
        // second is over. (A pool that grows within the fillers' grace drops none of them.)
        if (!HasFatalFailure()) sleepMilliseconds(kRateLimitSecondMilliseconds);
    }
};

// The threads that may wait on slow clients at once: a quarter of the 15-thread pool, rounded up.
constexpr int kSlowWaits = 4;

int stillOpenOf(const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds) open += stillOpen(fd);
    return open;
}

TEST_F(HeldSlowClientsTest, AClientThatNeverReadsAndOneStoppedInsideAMessageStallNoOther) {
    constexpr int kClients = 4;
    constexpr int kCallsWhileStuck = 100 / kScaleDown;
    const int neverReads = clientThatNeverReads(hardwareInfoRequest());
    const int stopped = clientStoppedInsideAMessage();
    ASSERT_GE(neverReads, 0);
    ASSERT_GE(stopped, 0);

    std::vector<std::unique_ptr<RuleKeepingClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RuleKeepingClient>(mHardwareInfoReply));
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(clients[i]->waitForCalls(0, kCallsWhileStuck)) << "client " << i;
    for (auto& client : clients) client->stop();
    for (auto& client : clients) expectNoFaults(*client);
    EXPECT_TRUE(stillOpen(neverReads) && stillOpen(stopped)) << "the slow clients are held while the others are served";
    close(neverReads);
    close(stopped);
    expectBackAtBaseline("slow clients hung up");
}

// Many slow connections at once: only a part of the pool may wait on them; the others are given
// up at once, and a rule-keeping client is served while the admitted ones wait.
TEST_F(HeldSlowClientsTest, ManySlowClientsAtOnceHoldOnlyPartOfThePool) {
    constexpr int kSlowOfEachKind = 20;
    constexpr int kCallsWhileStuck = 100 / kScaleDown;
    const std::vector<uint8_t> request = hardwareInfoRequest();
    std::vector<int> slow;
    for (int i = 0; i < kSlowOfEachKind; ++i) {
        slow.push_back(clientThatNeverReads(request));
        slow.push_back(clientStoppedInsideAMessage());
        ASSERT_GE(slow[slow.size() - 2], 0);
        ASSERT_GE(slow.back(), 0);
    }

    RuleKeepingClient client(mHardwareInfoReply);
    EXPECT_TRUE(client.waitForCalls(0, kCallsWhileStuck)) << "served while the slow clients are held";
    client.stop();
    expectNoFaults(client);
    EXPECT_TRUE(mService->waitForOutput("too many clients slow at once", std::chrono::seconds(20), mLogStart));
    // Every slow client the budget did not admit is dropped; the admitted ones stay.
    kq::test::waitUntil([&] { return stillOpenOf(slow) <= kSlowWaits; }, settle());
    EXPECT_EQ(stillOpenOf(slow), kSlowWaits);
    for (int fd : slow) close(fd);
    expectBackAtBaseline("many slow clients");
}

// ---- The connection cap of the process ---------------------------------------------------------

TEST_F(TransportAbuseTest, TheTotalCapRefusesTheNextConnectionLogsOnceAndAFreedSlotAdmits) {
    constexpr int kUsers = static_cast<int>(kMaxConnections / kMaxConnectionsPerUid);
    std::vector<std::unique_ptr<UserConnections>> users;
    for (int user = 0; user < kUsers; ++user) {
        users.push_back(std::make_unique<UserConnections>(kFirstAbuserUid + user, kMaxConnectionsPerUid));
    }
    int admitted = 0;
    for (auto& user : users) admitted += user->admitted();
    ASSERT_EQ(admitted, static_cast<int>(kMaxConnections));

    // Another application user, under its own cap, is refused: the process serves no more of
    // them. Root still gets in, on the reserve kept for system users.
    const uid_t otherUser = kFirstAbuserUid + kUsers;
    EXPECT_EQ(UserConnections(otherUser, 2).admitted(), 0);
    const int system = rawConnect(kHardwareInfoName);
    ASSERT_GE(system, 0);
    EXPECT_EQ(rawCall(system, pingRequest()), pingReply()) << "root is served on the reserve";
    close(system);
    ASSERT_TRUE(users.front()->closeOne());
    // The service learns of the close on its own time; until then a new connection is refused.
    const bool served = kq::test::waitUntil([&] { return UserConnections(otherUser, 1).admitted() == 1; },
                                            std::chrono::milliseconds(kCallLimitMilliseconds));
    EXPECT_TRUE(served) << "a freed slot admits the next connection";
    users.clear();
    ASSERT_NO_FATAL_FAILURE(syncLog());
    const std::string capLine = "refusing connections: " + std::to_string(kMaxConnections) + " open";
    EXPECT_EQ(runtimeLines(*mService, capLine, mLogStart), 1u) << mService->output().substr(mLogStart);
    expectBackAtBaseline("total cap");
}

}  // namespace
