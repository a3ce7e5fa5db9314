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

// The runtime's record header, which the raw path sends in front of the same parcel bytes.
constexpr size_t kHeaderSize = 20;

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

// The wire sizes of the runtime's compare call: header and parcel, each way.
size_t requestSize() {
    Parcel data;
    kq::bench::fillCompareRequest(&data, 1);
    return kHeaderSize + data.dataSize();
}

size_t replySize() {
    Parcel reply;
    android::binder::Status::ok().writeToParcel(&reply);
    reply.writeBool(true);
    return kHeaderSize + reply.dataSize();
}

void echoConnection(int fd) {
    std::vector<uint8_t> request(64 * 1024);
    const std::vector<uint8_t> reply(replySize(), 0);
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
    const std::vector<uint8_t> reply(replySize(), 0);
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

class RawCaller : public Caller {
public:
    explicit RawCaller(int fd) : mFd(fd), mRequest(requestSize(), 0x11), mReply(64 * 1024) {}
    ~RawCaller() override { close(mFd); }

    bool call(int32_t) override {
        return send(mFd, mRequest.data(), mRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(mRequest.size()) &&
               recv(mFd, mReply.data(), mReply.size(), 0) > 0;
    }

protected:
    const int mFd;
    const std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
};

class RawCallerWithIds : public RawCaller {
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
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        perror("raw: connect");
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<RawKind>(fd);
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
        if (path == "raw") return connectRaw<RawCaller>(address);
        if (path == "raw-ids") return connectRaw<RawCallerWithIds>(address);
        if (path == "runtime") return connectRuntime(address);
        return nullptr;
    };
    return kq::bench::peerMain(argc, argv, peer);
}
