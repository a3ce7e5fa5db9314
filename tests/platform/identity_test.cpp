// The caller's identity as the service sees it: from the kernel, for the call being served.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "binder_test_service.h"
#include "device_fixture.h"

namespace {

using android::IPCThreadState;
using android::Parcel;
using kq::test::ForkedService;

struct Identity {
    int32_t uid = -1;
    int32_t pid = -1;
    int32_t status = -1;
};

Identity askIdentity(const ForkedService& service) {
    Identity identity;
    const android::sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    if (proxy == nullptr) return identity;
    Parcel data;
    Parcel reply;
    identity.status = proxy->transact(kq::test::IDENTITY, data, &reply);
    identity.uid = reply.readInt32();
    identity.pid = reply.readInt32();
    return identity;
}

// Runs askIdentity in a child that switched to the uid (with `callFirst`, after a call as
// itself); its answer comes back through a pipe.
bool askIdentityAs(uid_t uid, const ForkedService& service, Identity* identity, pid_t* child,
                   bool callFirst = false) {
    int channel[2];
    if (pipe(channel) != 0) return false;
    *child = fork();
    if (*child == 0) {
        close(channel[0]);
        Identity seen;
        if (callFirst && askIdentity(service).status != android::NO_ERROR) _exit(1);
        if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) seen = askIdentity(service);
        const bool written = write(channel[1], &seen, sizeof seen) == sizeof seen;
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    const bool complete = read(channel[0], identity, sizeof *identity) == sizeof *identity;
    close(channel[0]);
    int status = 0;
    waitpid(*child, &status, 0);
    return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The service to ask, for the tests that switch a child to another uid, which needs root.
class CallingIdentityAsRoot : public testing::Test {
protected:
    static constexpr uid_t kShellUid = 2000;

    void SetUp() override {
        if (getuid() != 0) {
            if (kq::test::inCi()) FAIL() << "this test switches uid and needs root";
            GTEST_SKIP() << "this test switches uid and needs root";
        }
        ASSERT_TRUE(mService.waitReady());
    }

    // Asks in a child switched to kShellUid (with `callFirst`, after a call as root): the service
    // must see the child's pid and that uid.
    void expectChildSeenAsShell(bool callFirst) {
        Identity seen;
        pid_t child = -1;
        ASSERT_TRUE(askIdentityAs(kShellUid, mService, &seen, &child, callFirst));
        EXPECT_EQ(seen.status, android::NO_ERROR);
        EXPECT_EQ(seen.uid, static_cast<int32_t>(kShellUid));
        EXPECT_EQ(seen.pid, child);
    }

    kq::test::Device mDevice;
    ForkedService mService{"identity.test"};
};

TEST_F(CallingIdentityAsRoot, IsTheConnectingProcessAsTheKernelSaysAndNotTheService) {
    expectChildSeenAsShell(false);
    const Identity own = askIdentity(mService);
    EXPECT_EQ(own.status, android::NO_ERROR);
    EXPECT_EQ(own.uid, 0);
    EXPECT_EQ(own.pid, getpid());
}

// The client keeps the pid and gid it claims between calls: a child forked after the parent's
// call claims its own pid, and a process that has dropped the gid it claimed before is still
// heard, as its new uid.
TEST_F(CallingIdentityAsRoot, FollowsAClientThatForkedAndSwitchedIdsBetweenItsCalls) {
    ASSERT_EQ(askIdentity(mService).pid, getpid());
    expectChildSeenAsShell(true);
}

TEST(CallingIdentity, OutsideACallIsTheProcessItself) {
    IPCThreadState* state = IPCThreadState::self();
    EXPECT_EQ(state->getCallingUid(), getuid());
    EXPECT_EQ(state->getCallingPid(), getpid());

    state->setCallingIdentity(2000, 4242, 0);
    const int64_t token = state->clearCallingIdentity();
    EXPECT_EQ(state->getCallingUid(), getuid());
    EXPECT_EQ(state->getCallingPid(), getpid());
    state->restoreCallingIdentity(token);
    EXPECT_EQ(state->getCallingUid(), 2000u);
    EXPECT_EQ(state->getCallingPid(), 4242);
    state->setCallingIdentity(getuid(), getpid(), 0);
}

TEST(CallingIdentity, EachThreadHasItsOwnState) {
    IPCThreadState* mine = IPCThreadState::self();
    IPCThreadState* other = nullptr;
    std::thread([&] { other = IPCThreadState::self(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, IPCThreadState::self());
}

}  // namespace
