// Registration and lookup by name: the socket directory as the registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <utils/String8.h>

#include "binder_test_service.h"
#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using android::defaultServiceManager;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using kq::test::ForkedService;

// Keeps the order the service manager gives, which one test checks. Tests that do not care about
// order sort the result themselves.
std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const String16& name : defaultServiceManager()->listServices()) names.push_back(android::String8(name).string());
    return names;
}

// Leaves a socket file at the path whose owner is gone, as a killed service does.
void leaveStaleSocket(const std::string& path) {
    // bind creates the file and close does not remove it, so the name stays with nobody behind it.
    // The directory must exist and the path must be free, or bind fails. The function returns void
    // because ASSERT_EQ requires that.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    close(fd);
}

// Asks the service itself which process answers. The pid is the third integer of the reply, so the
// first two are read only to step past them. A failed transaction gives -1.
int32_t servingPid(const sp<IBinder>& proxy) {
    Parcel data;
    Parcel reply;
    if (proxy->transact(kq::test::IDENTITY, data, &reply) != android::NO_ERROR) return -1;
    reply.readInt32();
    reply.readInt32();
    return reply.readInt32();
}

TEST(ServiceManager, AnEmptyDeviceHasNoServices) {
    kq::test::Device device;
    EXPECT_TRUE(defaultServiceManager()->listServices().empty());
    EXPECT_EQ(defaultServiceManager()->checkService(String16("absent")), nullptr);
}

struct NameCase {
    // Shown in failure messages in place of the name, which may be empty or hold a NUL.
    const char* label;
    String16 name;
    bool accepted;
};

TEST(ServiceManager, AddServiceRefusesNamesThatAreNotPlainFileNames) {
    kq::test::Device device;
    // These arrays have no terminator, so the length 3 is passed along with them. It also keeps
    // the text after the inner NUL.
    const char16_t withNul[] = {u'a', u'\0', u'b'};
    // A lone surrogate is dropped in the socket's UTF-8 file name: "a<D800>b" would be "ab".
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b'};
    // With both surrogates dropped only "." would be left, the directory itself, so checking the
    // name for "." before conversion is not enough.
    const char16_t surrogateDot[] = {0xDC00, u'.', 0xD800};
    const NameCase cases[] = {
        {"empty", String16(""), false},
        {"dot", String16("."), false},
        {"dot dot", String16(".."), false},
        {"slash", String16("a/b"), false},
        {"climbs out", String16("../outside"), false},
        {"NUL inside", String16(withNul, 3), false},
        {"lone surrogate", String16(loneSurrogate, 3), false},
        {"dot between surrogates", String16(surrogateDot, 3), false},
        {"128 units", String16(std::string(128, 'n').c_str()), false},
        {"plain", String16("com.kq.test.IPlain"), true},
        {"dots inside", String16("..hidden.."), true},
        {"long", String16(std::string(80, 'l').c_str()), true},
    };
    for (const NameCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        const android::status_t status = defaultServiceManager()->addService(entry.name, new kq::test::TestService());
        EXPECT_EQ(status, entry.accepted ? android::NO_ERROR : android::PERMISSION_DENIED);
    }
    EXPECT_EQ(defaultServiceManager()->addService(String16("null.binder"), nullptr), android::PERMISSION_DENIED);
    struct stat status;
    // "../outside" taken from /run/binder would have ended up here.
    EXPECT_NE(stat(device.path("/run/outside").c_str(), &status), 0);
    std::vector<std::string> names = listed();
    // Sorted because the listing goes by registration time, which is not the point here. The exact
    // match also shows that no refused name left an entry.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..hidden..", "com.kq.test.IPlain", std::string(80, 'l')}));
}

TEST(ServiceManager, AddServiceReplacesAStaleSocket) {
    kq::test::Device device;
    // Nothing has been registered yet, so the directory the socket file goes into is made by hand.
    mkdir(device.path("/run/binder").c_str(), 0755);
    leaveStaleSocket(kq::test::socketPath("stale.service"));
    EXPECT_EQ(defaultServiceManager()->checkService(String16("stale.service")), nullptr) << "a stale socket is not a service";

    ForkedService service("stale.service");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->pingBinder(), android::NO_ERROR);
    // A single entry shows that the new socket took over the old file's name.
    EXPECT_EQ(listed(), std::vector<std::string>{"stale.service"});
}

TEST(ServiceManager, ASecondRegistrationOverridesTheFirst) {
    kq::test::Device device;
    ForkedService first("twice.registered");
    ASSERT_TRUE(first.waitReady());
    // Fetched before the second service starts, because afterwards the same name leads to the
    // other process.
    const sp<IBinder> toFirst = defaultServiceManager()->checkService(first.name());
    ASSERT_EQ(servingPid(toFirst), first.pid());

    ForkedService second("twice.registered");
    int32_t serving = -1;
    // The name already resolves to the first service, so finding it proves nothing. The lookup is
    // repeated until the answering pid is the second one's.
    kq::test::waitUntil([&] {
        serving = servingPid(defaultServiceManager()->checkService(second.name()));
        return serving == second.pid();
    });
    EXPECT_EQ(serving, second.pid());
    EXPECT_EQ(servingPid(toFirst), first.pid()) << "a proxy to the first one keeps reaching it";
    EXPECT_EQ(listed(), std::vector<std::string>{"twice.registered"});
    EXPECT_NE(second.log().find("ALREADY REGISTERED, OVERRIDE"), std::string::npos) << second.log();
}

TEST(ServiceManager, GetServiceWaitsForANameThatAppears) {
    kq::test::Device device;
    ForkedService service("late.service", 15, true, std::chrono::milliseconds(300));
    // This has to run before the delayed service registers, so it comes straight after the start.
    // getService below then waits for the same name.
    EXPECT_EQ(defaultServiceManager()->checkService(service.name()), nullptr) << "checkService does not wait";
    const sp<IBinder> proxy = defaultServiceManager()->getService(service.name());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->pingBinder(), android::NO_ERROR);
}

TEST(ServiceManager, ListsTheMostRecentlyRegisteredFirstThenByName) {
    kq::test::Device device;
    mkdir(device.path("/run/binder").c_str(), 0755);
    // name, registration time (seconds)
    const std::pair<const char*, time_t> sockets[] = {
        {"b.middle", 2000}, {"oldest", 1000}, {"newest", 3000}, {"a.middle", 2000},
    };
    for (const auto& [name, seconds] : sockets) {
        const std::string path = kq::test::socketPath(name);
        leaveStaleSocket(path);
        // The entries are access and modification time. Setting them by hand gives clear gaps
        // between files created almost at once.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Not a socket: not a service.
    std::ofstream(device.path("/run/binder/notes.txt")) << "x";
    // The sockets are stale yet still listed, so listing goes by the files, whereas checkService
    // gives null for a stale one.
    EXPECT_EQ(listed(), (std::vector<std::string>{"newest", "a.middle", "b.middle", "oldest"}));
}

}  // namespace
