// Three paths of the IPC comparison: "runtime", the binder runtime (a service registered with the
// service manager, its default thread pool, a proxy per client); "raw", the floor under it: the
// same bytes as one SOCK_SEQPACKET record each way, one server thread per connection; and
// "raw-ids", raw with the identity the runtime sends with every request: the client claims its
// pid, effective uid and gid (SCM_CREDENTIALS; as the runtime does, the uid is read for every
// call and the pid and gid are kept) and the server's socket receives them (SO_PASSCRED).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>

#include "compare_service.h"
#include "harness.h"

namespace {

using android::Parcel;
using android::sp;
using android::String16;
using kq::bench::Caller;

class RuntimeCaller : public Caller {
public:
    explicit RuntimeCaller(sp<android::IBinder> proxy) : mProxy(std::move(proxy)) {}
    bool call(int32_t first) override { return kq::bench::callCompare(mProxy, first); }

private:
    sp<android::IBinder> mProxy;
};

int serveRuntime(const std::string& name) {
    sp<android::ProcessState> process = android::ProcessState::self();
    if (android::defaultServiceManager()->addService(String16(name.c_str()), new kq::bench::CompareService()) != android::OK) {
        fprintf(stderr, "runtime: addService failed\n");
        return 1;
    }
    process->startThreadPool();
    kq::bench::printReady();
    android::IPCThreadState::self()->joinThreadPool(true);
    return 1;
}

std::unique_ptr<Caller> connectRuntime(const std::string& name) {
    sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(String16(name.c_str()));
    if (proxy == nullptr) {
        fprintf(stderr, "runtime: no service %s\n", name.c_str());
        return nullptr;
    }
    return std::make_unique<RuntimeCaller>(std::move(proxy));
}

// The raw paths send as many bytes as the runtime's compare call: its 20-byte record header
// and its parcels, each way.
bool rawSizesAreTheRuntimes() {
    Parcel data;
    kq::bench::fillCompareRequest(&data, 1);
    Parcel reply;
    android::binder::Status::ok().writeToParcel(&reply);
    reply.writeBool(true);
    if (20 + data.dataSize() == kq::bench::kRawRequestSize && 20 + reply.dataSize() == kq::bench::kRawReplySize) {
        return true;
    }
    fprintf(stderr, "raw: the runtime sends %zu and %zu bytes, raw %zu and %zu\n", 20 + data.dataSize(),
            20 + reply.dataSize(), kq::bench::kRawRequestSize, kq::bench::kRawReplySize);
    return false;
}

void echoConnection(int fd) {
    std::vector<uint8_t> request(64 * 1024);
    const std::vector<uint8_t> reply(kq::bench::kRawReplySize, 0);
    for (;;) {
        if (recv(fd, request.data(), request.size(), 0) <= 0) break;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
}

// The echo of raw-ids: every request comes with the sender's credentials, which must be there.
void echoConnectionWithIds(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::vector<uint8_t> request(64 * 1024);
    const std::vector<uint8_t> reply(kq::bench::kRawReplySize, 0);
    for (;;) {
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))];
        struct iovec io = {request.data(), request.size()};
        struct msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_CMSG_CLOEXEC) <= 0) break;
        const struct cmsghdr* entry = CMSG_FIRSTHDR(&message);
        if (entry == nullptr || entry->cmsg_type != SCM_CREDENTIALS) break;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
}

int serveRaw(const std::string& path, void (*echo)(int)) {
    const int listener = kq::bench::listenAt(path, SOCK_SEQPACKET);
    if (listener < 0) return 1;
    kq::bench::printReady();
    kq::bench::serveThreadPerConnection(listener, echo);
}

class RawCallerWithIds : public kq::bench::RawCaller {
public:
    explicit RawCallerWithIds(int fd) : RawCaller(fd), mPid(getpid()), mGid(getegid()) {}

    bool call(int32_t) override {
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))] = {};
        struct cmsghdr* entry = reinterpret_cast<struct cmsghdr*>(control);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_CREDENTIALS;
        entry->cmsg_len = CMSG_LEN(sizeof(struct ucred));
        const struct ucred claimed = {mPid, geteuid(), mGid};
        memcpy(CMSG_DATA(entry), &claimed, sizeof claimed);
        struct iovec io = {const_cast<uint8_t*>(mRequest.data()), mRequest.size()};
        struct msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        return sendmsg(mFd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(mRequest.size()) &&
               recv(mFd, mReply.data(), mReply.size(), 0) > 0;
    }

private:
    const pid_t mPid;
    const gid_t mGid;
};

template <typename RawKind>
std::unique_ptr<Caller> connectRaw(const std::string& path) {
    const int fd = kq::bench::connectRawSocket(path);
    return fd >= 0 ? std::make_unique<RawKind>(fd) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    kq::bench::Peer peer;
    peer.serve = [](const std::string& path, const std::string& address) {
        if (path == "raw") return serveRaw(address, echoConnection);
        if (path == "raw-ids") return serveRaw(address, echoConnectionWithIds);
        if (path == "runtime") return serveRuntime(address);
        fprintf(stderr, "unknown path %s\n", path.c_str());
        return 2;
    };
    peer.connect = [](const std::string& path, const std::string& address) -> std::unique_ptr<Caller> {
        if (path == "raw") return connectRaw<kq::bench::RawCaller>(address);
        if (path == "raw-ids") return connectRaw<RawCallerWithIds>(address);
        if (path == "runtime") return connectRuntime(address);
        return nullptr;
    };
    if (!rawSizesAreTheRuntimes()) return 1;
    return kq::bench::peerMain(argc, argv, peer);
}
