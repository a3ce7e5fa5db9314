// The transport against a local attacker with real processes and real uids: identity that
// changes hands after the connect, one-way floods, a full connection cap, and log lines that
// clients can cause at will.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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
#include "service_interfaces.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using kq::test::ForkedService;
using kq::test::kKindReply;
using kq::test::kWireMagic;
using kq::test::rawConnect;
using kq::test::rawPing;
using kq::test::rawRecord;
using kq::test::rawRequest;
using kq::test::rawSend;

using kq::test::kSystemUid;
using kq::test::led::kSetLedList;
using kq::test::shell::kExecuteCommand;

constexpr const char* kShellName = kq::test::shell::kName;
constexpr const char* kLedName = kq::test::led::kName;
constexpr uid_t kNobodyUid = 65534;
constexpr uid_t kShellUid = 2000;
constexpr uid_t kFirstAppUid = 41000;

// How long anything the test waits for may take before it counts as lost.
constexpr auto kLimit = std::chrono::seconds(20);

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Switches the calling process to the uid (and the same gid), for good.
bool becomeUser(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// A child process that runs `body` under the uid (root stays root) and hands its result back;
// it then keeps what it opened until released, runs `after` and hands that result back too.
class ChildAs {
public:
    ChildAs(uid_t uid, const std::function<int()>& body, const std::function<int()>& after = [] { return 0; }) {
        int results[2];
        int go[2];
        if (pipe2(results, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(results[0]);
            close(go[1]);
            int result = uid == 0 || becomeUser(uid) ? body() : -1000;
            if (write(results[1], &result, sizeof result) != sizeof result) _exit(2);
            // Later children hold copies of this pipe too: the end comes as a byte, not as EOF.
            char byte = 'e';
            if (read(go[0], &byte, 1) != 1 || byte != 'g') _exit(0);
            result = after();
            _exit(write(results[1], &result, sizeof result) == sizeof result ? 0 : 2);
        }
        close(results[1]);
        close(go[0]);
        mResults = results[0];
        mGo = go[1];
    }
    ~ChildAs() { end(); }
    ChildAs(const ChildAs&) = delete;
    ChildAs& operator=(const ChildAs&) = delete;

    pid_t pid() const { return mPid; }
    // What `body` returned; -1000 when the child could not switch, -1001 when it said nothing.
    int result() { return readResult(); }
    // Lets the child run `after`; what it returned.
    int runAfter() {
        if (send(mGo, "g", 1, MSG_NOSIGNAL) != 1) return -1001;
        return readResult();
    }
    // Lets the child end without `after` and reaps it: what it held is closed.
    void end() {
        if (mPid <= 0) return;
        if (send(mGo, "e", 1, MSG_NOSIGNAL) != 1) kill(mPid, SIGKILL);
        close(mGo);
        close(mResults);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    int readResult() {
        int result = -1001;
        struct pollfd entry = {mResults, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) return -1001;
        if (read(mResults, &result, sizeof result) != sizeof result) return -1001;
        return result;
    }

    pid_t mPid = -1;
    int mResults = -1;
    int mGo = -1;
};

// 1 when the service replied on the connection, 0 when it closed it instead, -1 when neither
// happened within the limit.
int replyOrClose(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) return -1;
    uint8_t buffer[4096];
    return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 ? 1 : 0;
}

bool fileExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// ---- Identity per message ------------------------------------------------------------------

std::vector<uint8_t> commandRequest(const std::string& command) {
    Parcel data;
    data.writeInterfaceToken(String16(kShellName));
    data.writeString16(String16(command.c_str()));
    return rawRequest(kExecuteCommand, bytesOf(data));
}

// Passes a descriptor over a Unix socket.
bool sendDescriptor(int channel, int fd) {
    char byte = 'f';
    struct iovec io = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

int receiveDescriptor(int channel) {
    char byte;
    struct iovec io = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel, &message, 0) != 1) return -1;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// How a connection made by root comes to carry a command from someone else.
enum class Handover {
    NONE,                // root sends on its own connection (the request itself is right)
    DROP_AFTER_CONNECT,  // the process that connected drops to uid 65534 and sends
    FORK_THEN_DROP,      // a child of it drops to 65534 and sends on the inherited socket
    PASS_TO_OTHER_UID,   // the socket goes by SCM_RIGHTS to a uid-2000 process, which sends
};

struct HandoverCase {
    const char* name;
    Handover handover;
    bool runs;
};

const HandoverCase kHandovers[] = {
        {"RootOnItsOwnConnection", Handover::NONE, true},
        {"RootConnectsThenDropsToNobody", Handover::DROP_AFTER_CONNECT, false},
        {"RootConnectsAndForksAChildThatDrops", Handover::FORK_THEN_DROP, false},
        {"RootPassesTheSocketToTheShellUid", Handover::PASS_TO_OTHER_UID, false},
};

class ShellIdentityTest : public ::testing::TestWithParam<HandoverCase> {
protected:
    void SetUp() override {
        KQ_REQUIRE_ROOT();
        mService = mDevice.startService("shell_service");
        ASSERT_NE(mService, nullptr);
        ASSERT_TRUE(mDevice.waitForService(kShellName)) << mService->output();
    }

    kq::test::Device mDevice;
    kq::test::Process* mService = nullptr;
};

// The command of a connection made by root runs as root only while root sends it: whoever holds
// the socket afterwards is refused, and the service drops the connection.
TEST_P(ShellIdentityTest, RunsNothingAsRootForWhoeverHoldsTheSocketAfterwards) {
    const HandoverCase& c = GetParam();
    const std::string marker = mDevice.path("/ran-as-root");
    const std::vector<uint8_t> request = commandRequest("touch '" + marker + "'");
    int outcome = -2;
    switch (c.handover) {
        case Handover::NONE:
        case Handover::DROP_AFTER_CONNECT: {
            const bool drop = c.handover == Handover::DROP_AFTER_CONNECT;
            ChildAs child(0, [&] {
                const int fd = rawConnect(kShellName);
                if (fd < 0 || (drop && !becomeUser(kNobodyUid))) return -3;
                return rawSend(fd, request) ? replyOrClose(fd) : -4;
            });
            outcome = child.result();
            break;
        }
        case Handover::FORK_THEN_DROP: {
            ChildAs child(0, [&] {
                const int fd = rawConnect(kShellName);
                if (fd < 0) return -3;
                const pid_t grandchild = fork();
                if (grandchild == 0) {
                    if (!becomeUser(kNobodyUid)) _exit(100);
                    _exit(rawSend(fd, request) ? 10 + replyOrClose(fd) : 101);
                }
                int status = 0;
                waitpid(grandchild, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -5;
            });
            outcome = child.result();
            break;
        }
        case Handover::PASS_TO_OTHER_UID: {
            int channel[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
            ChildAs child(kShellUid, [&] {
                const int fd = receiveDescriptor(channel[1]);
                if (fd < 0) return -3;
                return rawSend(fd, request) ? replyOrClose(fd) : -4;
            });
            const int fd = rawConnect(kShellName);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendDescriptor(channel[0], fd));
            close(fd);
            outcome = child.result();
            close(channel[0]);
            close(channel[1]);
            break;
        }
    }
    if (c.runs) {
        EXPECT_EQ(outcome, 1) << "the request is answered";
        EXPECT_TRUE(fileExists(marker)) << mService->output();
        return;
    }
    EXPECT_EQ(outcome, 0) << "the service drops the connection";
    EXPECT_FALSE(fileExists(marker)) << "the command ran as root\n" << mService->output();
    EXPECT_TRUE(mService->waitForOutput("a message from another uid than the connection's", kLimit))
            << mService->output();
}

INSTANTIATE_TEST_SUITE_P(Handovers, ShellIdentityTest, ::testing::ValuesIn(kHandovers),
                         [](const ::testing::TestParamInfo<HandoverCase>& info) { return info.param.name; });

// The platform's own proxy, kept across a setuid, does not carry root's identity on: it
// reconnects under the new uid, which the shell service refuses, and stays usable.
TEST_F(ShellIdentityTest, AProxyKeptAcrossSetuidCallsUnderTheNewUid) {
    const std::string asRoot = mDevice.path("/while-root");
    const std::string afterDrop = mDevice.path("/after-drop");
    const auto call = [](const sp<IBinder>& proxy, const std::string& command) {
        Parcel data;
        data.writeInterfaceToken(String16(kShellName));
        data.writeString16(String16(command.c_str()));
        Parcel reply;
        return proxy->transact(kExecuteCommand, data, &reply);
    };
    ChildAs child(0, [&] {
        const sp<IBinder> proxy = android::defaultServiceManager()->checkService(String16(kShellName));
        if (proxy == nullptr || call(proxy, "touch '" + asRoot + "'") != android::NO_ERROR) return -3;
        if (!becomeUser(kNobodyUid)) return -4;
        const status_t refused = call(proxy, "touch '" + afterDrop + "'");
        return refused == android::DEAD_OBJECT || !proxy->isBinderAlive() ? -5 : static_cast<int>(refused);
    });
    const int refused = child.result();
    EXPECT_TRUE(fileExists(asRoot)) << mService->output();
    EXPECT_FALSE(fileExists(afterDrop)) << "the command ran as root\n" << mService->output();
    EXPECT_LT(refused, 0) << "the call after the drop fails with the service's own refusal";
    EXPECT_NE(refused, -5) << "the proxy is not given up";
    EXPECT_TRUE(mService->waitForOutput("execute command permission denied", kLimit)) << mService->output();
}

// ---- One-way floods --------------------------------------------------------------------------

std::vector<uint8_t> int32Bytes(int32_t value) {
    Parcel parcel;
    parcel.writeInt32(value);
    return bytesOf(parcel);
}

// The values the test service recorded so far.
std::vector<int32_t> recorded(const sp<IBinder>& proxy) {
    Parcel reply;
    if (proxy->transact(kq::test::GET_RECORD, Parcel(), &reply) != android::NO_ERROR) return {};
    std::vector<int32_t> values(static_cast<size_t>(std::max(reply.readInt32(), 0)));
    for (int32_t& value : values) value = reply.readInt32();
    return values;
}

// How long one ordinary call (a ping) takes to be answered.
std::chrono::milliseconds timedPing(const sp<IBinder>& proxy, status_t* status) {
    const auto start = std::chrono::steady_clock::now();
    *status = proxy->pingBinder();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Sends the record without blocking longer than a generous limit for room; false when the
// service took nothing more in that time (it holds the connection back) or the send failed.
bool sendWithin(int fd, const std::vector<uint8_t>& record, int milliseconds = 3000) {
    struct pollfd entry = {fd, POLLOUT, 0};
    if (poll(&entry, 1, milliseconds) != 1 || (entry.revents & POLLOUT) == 0) return false;
    return send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(record.size());
}

std::string describe(const std::map<std::string, uint64_t>& counters) {
    std::string text;
    for (const auto& entry : counters) text += entry.first + " " + std::to_string(entry.second) + "\n";
    return text;
}

std::map<std::string, uint64_t> statsWhen(const sp<IBinder>& proxy,
                                          const std::function<bool(std::map<std::string, uint64_t>&)>& done) {
    return kq::test::waitForStats(proxy, done);
}

// One uid-2000 process holds its uid's one-way turn with a HOLD and queues 100 one-way calls on
// each of 32 connections behind it. Ordinary calls are answered at once while they wait and once
// their client is gone; released, every call that was read runs, the gone client's too.
TEST(OneWayFlood, OrdinaryCallsAreAnsweredDuringItAndEveryCallReadRunsAfterItsClientIsGone) {
    KQ_REQUIRE_ROOT();
    constexpr int kConnections = 32;
    constexpr int kCallsEach = 100;
    kq::test::Device device;
    ForkedService service("flood.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);

    ChildAs flooder(kShellUid, [&] {
        const int hold = rawConnect("flood.test");
        if (hold < 0 || !rawSend(hold, rawRequest(kq::test::HOLD, {}, IBinder::FLAG_ONEWAY))) return -3;
        int sent = 0;
        for (int connection = 0; connection < kConnections; ++connection) {
            const int fd = rawConnect("flood.test");
            for (int call = 0; fd >= 0 && call < kCallsEach; ++call) {
                sent += rawSend(fd, rawRequest(kq::test::RECORD, int32Bytes(sent), IBinder::FLAG_ONEWAY));
            }
        }
        return sent;
    });
    const int sent = flooder.result();
    ASSERT_EQ(sent, kConnections * kCallsEach);
    // Read, each: queued behind the HOLD, or run before the HOLD's connection was read.
    const auto allRead = [&](auto& counters) { return counters["oneway.queued"] + counters["oneway.run"] == sent + 1u; };
    auto stats = statsWhen(proxy, allRead);
    ASSERT_TRUE(allRead(stats)) << "every call sent was read\n" << describe(stats);
    // The pings are answered while the HOLD still holds every one-way call behind it (it lets go
    // only at the RELEASE below): an ordinary call queued behind them would never return.
    // How long they take is printed for the reader; the benchmarks own the figure.
    status_t status = android::UNKNOWN_ERROR;
    const auto during = timedPing(proxy, &status);
    EXPECT_EQ(status, android::NO_ERROR);
    flooder.end();
    const auto after = timedPing(proxy, &status);
    EXPECT_EQ(status, android::NO_ERROR);
    stats = kq::test::serverStats(proxy);
    EXPECT_LT(stats["oneway.run"], sent + 1u) << "the calls still wait behind the HOLD\n" << describe(stats);
    ASSERT_EQ(proxy->transact(kq::test::RELEASE, Parcel(), nullptr), android::NO_ERROR);
    stats = statsWhen(proxy, [&](auto& counters) { return counters["oneway.run"] == sent + 1u; });
    EXPECT_EQ(stats["oneway.run"], sent + 1u) << describe(stats);
    EXPECT_EQ(stats["oneway.queued"], 0u);
    std::vector<int32_t> expected(static_cast<size_t>(sent));
    for (int32_t value = 0; value < sent; ++value) expected[static_cast<size_t>(value)] = value;
    std::vector<int32_t> ran = recorded(proxy);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, expected) << "the gone client's calls ran, each once";
    printf("ordinary call during the flood: %lld ms, after it: %lld ms\n", static_cast<long long>(during.count()),
           static_cast<long long>(after.count()));
}

// One uid's one-way calls beyond its half MiB are not read until its queue drains: its sender
// waits, nothing is dropped. Another uid's one-way calls run meanwhile; a call on the held-back
// connection comes after its own one-way calls.
TEST(OneWayFlood, AUidOverItsBudgetIsHeldBackAndNothingIsDropped) {
    KQ_REQUIRE_ROOT();
    constexpr int kLargeCalls = 20;  // 20 x 60 KiB, more than twice the budget
    constexpr int32_t kFirstLarge = 1000;
    kq::test::Device device;
    ForkedService service("budget.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);

    int fd = -1;
    ChildAs hog(
            kShellUid,
            [&] {
                fd = rawConnect("budget.test");
                if (fd < 0 || !rawSend(fd, rawRequest(kq::test::HOLD, {}, IBinder::FLAG_ONEWAY))) return -3;
                int sent = 0;
                for (int32_t value = kFirstLarge; value < kFirstLarge + kLargeCalls; ++value) {
                    std::vector<uint8_t> large = int32Bytes(value);
                    large.resize(large.size() + 60 * 1024, 0x5a);
                    if (!sendWithin(fd, rawRequest(kq::test::RECORD, large, IBinder::FLAG_ONEWAY))) break;
                    ++sent;
                }
                return sent;
            },
            [&] {
                // A call on the same connection: the reply comes after the calls sent before it.
                Parcel reply;
                if (!rawSend(fd, rawRequest(kq::test::GET_RECORD, {}))) return -3;
                std::vector<uint8_t> record(70 * 1024);
                const ssize_t length = recv(fd, record.data(), record.size(), 0);
                if (length < 20) return -4;
                reply.setData(record.data() + 20, static_cast<size_t>(length) - 20);
                int large = 0;
                for (int32_t count = reply.readInt32(); count > 0; --count) large += reply.readInt32() >= kFirstLarge;
                return large;
            });
    const int sent = hog.result();
    EXPECT_GT(sent, 8) << "the budget is reached";
    EXPECT_LT(sent, kLargeCalls) << "the sender waits once its uid is held back";
    auto stats = statsWhen(proxy, [](auto& counters) { return counters["oneway.held_back_connections"] == 1; });
    EXPECT_EQ(stats["oneway.held_back_connections"], 1u);
    EXPECT_GE(stats["oneway.queued_bytes.uid." + std::to_string(kShellUid)], 512u * 1024);

    ChildAs other(kShellUid + 1, [] {
        const int fd = rawConnect("budget.test");
        bool sent = fd >= 0;
        for (int32_t value = 1; sent && value <= 2; ++value) {
            sent = rawSend(fd, rawRequest(kq::test::RECORD, int32Bytes(value), IBinder::FLAG_ONEWAY));
        }
        return sent && rawPing(fd) ? 0 : -3;
    });
    EXPECT_EQ(other.result(), 0);
    EXPECT_EQ(recorded(proxy), (std::vector<int32_t>{1, 2})) << "the other uid's calls ran while the first uid's wait";

    ASSERT_EQ(proxy->transact(kq::test::RELEASE, Parcel(), nullptr), android::NO_ERROR);
    EXPECT_EQ(hog.runAfter(), sent) << "every call sent ran, before the call after them";
    stats = kq::test::serverStats(proxy);
    EXPECT_EQ(stats["oneway.held_back_connections"], 0u);
    EXPECT_EQ(stats["dropped.malformed_message"], 0u);
}

// One-way handlers that each call their own service, sent past the budget by a client of the
// service's own uid: the nested calls are two-way and never held back, so the queue drains.
TEST(OneWayFlood, OneWayHandlersCallingTheirOwnUidPastTheBudgetFinish) {
    constexpr int kCalls = 20;  // 20 x 60 KiB, more than twice the budget
    kq::test::Device device;
    ForkedService service("self.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    const uint64_t before = kq::test::serverStats(proxy)["oneway.run"];
    std::vector<uint8_t> padding(60 * 1024, 0x5a);
    for (int call = 0; call < kCalls; ++call) {
        Parcel data;
        data.writeString16(service.name());
        data.writeInt32(64);
        data.write(padding.data(), padding.size());
        ASSERT_EQ(proxy->transact(kq::test::NESTED, data, nullptr, IBinder::FLAG_ONEWAY), android::NO_ERROR);
    }
    const auto stats = statsWhen(proxy, [&](auto& counters) { return counters["oneway.run"] == before + kCalls; });
    EXPECT_EQ(stats.at("oneway.run"), before + kCalls) << describe(stats);
}

Parcel* recordRequest(Parcel* data, int32_t value, size_t padding) {
    data->writeInt32(value);
    const std::vector<uint8_t> bytes(padding, 0x5a);
    data->write(bytes.data(), bytes.size());
    return data;
}

// Through the platform's client: once its uid is held back, a one-way call's send fails to the
// caller past the message time limit; every call that was reported sent runs.
TEST(OneWayFlood, ASendToAHeldBackUidFailsToTheCallerAndEveryReportedCallRuns) {
    KQ_REQUIRE_ROOT();
    kq::test::Device device;
    ForkedService service("backpressure.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    ChildAs client(kShellUid, [] {
        const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16("backpressure.test"));
        if (binder == nullptr || binder->transact(kq::test::HOLD, Parcel(), nullptr, IBinder::FLAG_ONEWAY) != 0) {
            return -3;
        }
        for (int32_t value = 0; value < 40; ++value) {
            Parcel data;
            const status_t status = binder->transact(kq::test::RECORD, *recordRequest(&data, value, 60 * 1024),
                                                     nullptr, IBinder::FLAG_ONEWAY);
            if (status == android::FAILED_TRANSACTION) return value;
            if (status != android::NO_ERROR) return -4;
        }
        return -5;
    });
    const int succeeded = client.result();
    ASSERT_GT(succeeded, 0) << "a send failed to its caller";
    ASSERT_EQ(proxy->transact(kq::test::RELEASE, Parcel(), nullptr), android::NO_ERROR);
    // The HOLD and every call reported sent; those the client sent before its failed send
    // waited in the held-back connection, and are read once the uid's queue has drained.
    auto stats = statsWhen(proxy, [&](auto& counters) { return counters["oneway.run"] == succeeded + 1u; });
    EXPECT_EQ(stats["oneway.run"], succeeded + 1u) << describe(stats);
    EXPECT_EQ(stats["oneway.queued"], 0u);
    std::vector<int32_t> expected(static_cast<size_t>(succeeded));
    for (int32_t value = 0; value < succeeded; ++value) expected[static_cast<size_t>(value)] = value;
    EXPECT_EQ(recorded(proxy), expected) << "each call reported sent ran, in order; the failed one did not";
}

// A burst of 20,000 one-way calls from one client: each runs, or its send fails to the caller.
TEST(OneWayFlood, ABurstOfTwentyThousandOneWayCallsRunsEveryCallReportedSent) {
    KQ_REQUIRE_ROOT();
    constexpr int kCalls = 20000;
    kq::test::Device device;
    ForkedService service("burst.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    ChildAs client(kShellUid, [&] {
        const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16("burst.test"));
        if (binder == nullptr) return -3;
        int sent = 0;
        for (int32_t value = 0; value < kCalls; ++value) {
            Parcel data;
            data.writeInt32(value);
            sent += binder->transact(kq::test::RECORD, data, nullptr, IBinder::FLAG_ONEWAY) == android::NO_ERROR;
        }
        return sent;
    });
    const int sent = client.result();
    ASSERT_GT(sent, 0);
    const auto stats = statsWhen(proxy, [&](auto& counters) { return counters["oneway.run"] == static_cast<uint64_t>(sent); });
    EXPECT_EQ(stats.at("oneway.run"), static_cast<uint64_t>(sent)) << describe(stats);
    EXPECT_EQ(stats.at("oneway.queued"), 0u);
    const std::vector<int32_t> ran = recorded(proxy);
    ASSERT_EQ(ran.size(), static_cast<size_t>(sent)) << "each call reported sent ran, and no other";
    for (size_t i = 1; i < ran.size(); ++i) ASSERT_LT(ran[i - 1], ran[i]) << "in the order sent";
    printf("%d of %d one-way calls reported sent; %zu ran\n", sent, kCalls, ran.size());
}

Parcel* ledListRequest(Parcel* data, int32_t count) {
    data->writeInterfaceToken(String16(kLedName));
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = 1 + i % 81;
    data->writeInt32Vector(ids);
    data->writeInt32(0xff0000);
    data->writeInt32(255);
    return data;
}

// The LED service's one-way setLedList: a list of 250,000 ids is over the budget on its own and
// holds its uid back; it and the lists of 5,000 ids behind it run on one thread, while ordinary
// calls are answered at once.
TEST(OneWayFlood, HugeOneWayLedListsHoldNoThreadsOfOrdinaryCalls) {
    KQ_REQUIRE_ROOT();
    constexpr int kSmallLists = 8;
    kq::test::Device device;
    KQ_START_DEVSIM(device);
    kq::test::Process* service = device.startService("rgb_leds_service");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(device.waitForService(kLedName)) << service->output();
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(String16(kLedName));
    ASSERT_NE(proxy, nullptr);

    ChildAs client(kShellUid, [] {
        const sp<IBinder> led = android::defaultServiceManager()->checkService(String16(kLedName));
        if (led == nullptr) return -3;
        int sent = 0;
        Parcel huge;
        sent += led->transact(kSetLedList, *ledListRequest(&huge, 250000), nullptr, IBinder::FLAG_ONEWAY) == 0;
        for (int list = 0; list < kSmallLists; ++list) {
            Parcel small;
            sent += led->transact(kSetLedList, *ledListRequest(&small, 5000), nullptr, IBinder::FLAG_ONEWAY) == 0;
        }
        return sent;
    });
    ASSERT_GE(client.result(), 1);
    const auto stats = statsWhen(proxy, [](auto& counters) { return counters["oneway.run"] + counters["oneway.queued"] > 0; });
    EXPECT_GT(stats.at("oneway.run") + stats.at("oneway.queued"), 0u);
    // Answered, not refused and not left behind the lists (how long it takes is the benchmarks'
    // business; the figure is printed for the reader).
    status_t status = android::UNKNOWN_ERROR;
    const auto during = timedPing(proxy, &status);
    EXPECT_EQ(status, android::NO_ERROR);
    printf("ordinary call while the LED lists wait: %lld ms\n", static_cast<long long>(during.count()));
}

// ---- The pool's share per uid ----------------------------------------------------------------

// An application uid's long two-way calls on 40 connections hold part of the pool only: another
// uid's call is answered while all of them are still held.
TEST(PoolShare, AnotherUidsCallIsAnsweredWhileOneUidsLongCallsWait) {
    KQ_REQUIRE_ROOT();
    constexpr int kHolders = 40;
    kq::test::Device device;
    ForkedService service("share.test");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    std::vector<std::thread> holders;
    std::atomic<int> answered{0};
    ChildAs app(
            kFirstAppUid,
            [&] {
                const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16("share.test"));
                if (binder == nullptr) return -3;
                for (int i = 0; i < kHolders; ++i) {
                    holders.emplace_back([&, binder] {
                        answered += binder->transact(kq::test::HOLD, Parcel(), nullptr) == android::NO_ERROR;
                    });
                }
                return 0;
            },
            [&] {
                for (std::thread& holder : holders) holder.join();
                return answered.load();
            });
    ASSERT_EQ(app.result(), 0);
    // Every holder's connection is taken: served, or waiting for its uid's share.
    const auto stats = statsWhen(proxy, [](auto& counters) {
        return counters["connections.uid." + std::to_string(kFirstAppUid)] == kHolders &&
               counters["twoway.deferred_connections"] > 0;
    });
    EXPECT_GT(stats.at("twoway.deferred_connections"), 0u) << "the uid's calls beyond its share wait";

    ChildAs system(kSystemUid, [] {
        const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16("share.test"));
        // Answered before the RELEASE below: a call left behind the held ones would never return.
        return binder != nullptr && binder->pingBinder() == android::NO_ERROR ? 0 : -3;
    });
    EXPECT_EQ(system.result(), 0) << "uid 1000's call is answered while the others' calls are held";
    ASSERT_EQ(proxy->transact(kq::test::RELEASE, Parcel(), nullptr), android::NO_ERROR);
    EXPECT_EQ(app.runAfter(), kHolders) << "the held calls all end once released";
}

// ---- The connection cap ----------------------------------------------------------------------

// A child under the uid that opens `count` connections and keeps those the service serves.
int admittedOf(uid_t uid, int count, std::vector<std::unique_ptr<ChildAs>>* holders) {
    holders->push_back(std::make_unique<ChildAs>(uid, [count] {
        int admitted = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = rawConnect("reserve.test");
            if (fd >= 0 && rawPing(fd)) {
                ++admitted;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        return admitted;
    }));
    return holders->back()->result();
}

// A cap of 8 connections, 4 per uid and a reserve of 2 (the defaults are 4096, 256 and 64): two
// application uids fill it; a third is refused while uid 1000 and root are still admitted, up to
// the reserve.
TEST(ConnectionCap, AFullCapStillAdmitsSystemUidsUpToTheReserve) {
    KQ_REQUIRE_ROOT();
    kq::test::Device device;
    setenv("KQ_BINDER_CONNECTION_LIMITS", "8,4,2", 1);
    ForkedService service("reserve.test");
    unsetenv("KQ_BINDER_CONNECTION_LIMITS");
    ASSERT_TRUE(service.waitReady());
    // waitReady's probing connections are closed; the service may still be counting them.
    std::vector<std::unique_ptr<ChildAs>> holders;
    int filled = 0;
    for (uid_t uid = kFirstAppUid; uid < kFirstAppUid + 2; ++uid) {
        int admitted = 0;
        kq::test::waitUntil([&] {
            admitted += admittedOf(uid, 4 - admitted, &holders);
            return admitted >= 4;
        }, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
        filled += admitted;
    }
    ASSERT_EQ(filled, 8);

    EXPECT_EQ(admittedOf(kFirstAppUid + 2, 2, &holders), 0) << "another application uid is refused";
    EXPECT_EQ(admittedOf(kShellUid, 2, &holders), 0) << "uid 2000 may not use the reserve";
    EXPECT_EQ(admittedOf(kSystemUid, 1, &holders), 1) << "uid 1000 gets in on the reserve";
    EXPECT_EQ(admittedOf(0, 1, &holders), 1) << "root gets in on the reserve";
    EXPECT_EQ(admittedOf(0, 1, &holders), 0) << "the reserve is used up";
    holders.clear();
    // Asked once the holders' connections are closed and a slot is free for the question.
    auto stats = kq::test::waitForStats(android::defaultServiceManager()->checkService(String16("reserve.test")),
                                        [](auto& counters) { return !counters.empty(); });
    EXPECT_EQ(stats["refused.total_cap"], 4u) << "the third application uid's two and uid 2000's two";
    EXPECT_GE(stats["refused.reserve_used_up"], 1u);

    size_t capLines = 0;
    size_t reserveLines = 0;
    for (const std::string& message : kq::test::logMessages(service.log(), "binder")) {
        capLines += message.find("refusing connections: 8 open") != std::string::npos;
        reserveLines += message.find("refusing connections of system uids too") != std::string::npos;
    }
    EXPECT_EQ(capLines, 1u) << service.log();
    EXPECT_EQ(reserveLines, 1u) << service.log();
}

// ---- Lines clients can cause -----------------------------------------------------------------

// The number in a "N similar lines suppressed" message; 0 for any other message.
size_t suppressedCount(const std::string& message) {
    const size_t at = message.find(" similar lines suppressed");
    return at == std::string::npos ? 0 : std::stoul(message.substr(0, at));
}

// 200 connections of a uid-2000 process broken at once give a few lines per second; the rest are
// counted, and the count comes out with the next line once the second is over.
TEST(ClientFaultLines, DroppedConnectionsAreLoggedAFewPerSecondAndTheRestCounted) {
    KQ_REQUIRE_ROOT();
    constexpr int kBroken = 200;
    kq::test::Device device;
    ForkedService service("noisy.test");
    ASSERT_TRUE(service.waitReady());
    const auto breakConnections = [](int count) {
        return [count] {
            int closed = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = rawConnect("noisy.test");
                if (fd < 0) continue;
                rawSend(fd, rawRecord(0x12345678, 1, kq::test::kKindTransaction, 1, 0, 0, {}));
                closed += replyOrClose(fd) == 0;
                close(fd);
            }
            return closed;
        };
    };
    ASSERT_EQ(ChildAs(kShellUid, breakConnections(kBroken)).result(), kBroken);
    // Once the second of the last lines is over, one more drop brings the count out.
    sleepMilliseconds(1100);
    ASSERT_EQ(ChildAs(kShellUid, breakConnections(1)).result(), 1);
    size_t lines = 0;
    size_t suppressed = 0;
    kq::test::waitUntil([&] {
        lines = suppressed = 0;
        for (const std::string& message : kq::test::logMessages(service.log(), "binder")) {
            lines += message.find("dropping the connection of uid 2000") != std::string::npos;
            suppressed += suppressedCount(message);
        }
        return lines + suppressed >= kBroken + 1u;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
    EXPECT_EQ(lines + suppressed, kBroken + 1u) << "every drop is a line or counted\n" << service.log();
    EXPECT_LT(lines, static_cast<size_t>(kBroken) / 4) << service.log();
}

}  // namespace
