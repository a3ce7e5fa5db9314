#define LOG_TAG "binder"

#include "TransportServer.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/String8.h>

#include "Transport.h"

namespace android {
namespace transport {

namespace {

constexpr size_t kDefaultMaxThreads = 15;
constexpr size_t kMaxConnectionsPerUid = 256;
constexpr size_t kMaxConnections = 4096;
// Connections accepted, and requests of one connection served, before the thread lets the
// epoll set choose again.
constexpr int kAcceptBatch = 64;
constexpr int kMostServedInARow = 1024;
// How long a thread that served a connection waits on it for the next request (the socket's
// receive timeout).
constexpr suseconds_t kLingerMicroseconds = 1000;
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLONESHOT;

// Descriptors enough for the connection caps; raised only as far as the hard limit allows.
void raiseDescriptorLimit() {
    constexpr rlim_t wanted = kMaxConnections + kMaxConnectionsPerUid + 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The threads that may wait at once on clients that do not take their replies or do not finish
// their messages: a quarter of the pool, so that slow clients never hold all of it.
int slowWaitLimit(size_t maxThreads) { return static_cast<int>(std::max<size_t>(1, (maxThreads + 1) / 4)); }

void setSocketTimeouts(int fd) {
    const struct timeval receive = {0, kLingerMicroseconds};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

void* poolThreadMain(void* argument) {
    Server* server = static_cast<Server*>(argument);
    server->nameThread();
    server->serve();
    return nullptr;
}

bool startPoolThread(Server* server) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, poolThreadMain, server);
    pthread_attr_destroy(&attributes);
    return result == 0;
}

// The identity of the caller for the duration of one dispatch; the previous one comes back
// afterwards, so that a thread that serves while inside a call keeps its caller.
class CallingIdentityScope {
public:
    CallingIdentityScope(uid_t uid, pid_t pid, uint32_t flags) : mState(IPCThreadState::self()) {
        mUid = mState->getCallingUid();
        mPid = mState->getCallingPid();
        mFlags = mState->getLastTransactionFlags();
        mState->setCallingIdentity(uid, pid, flags);
    }
    ~CallingIdentityScope() { mState->setCallingIdentity(mUid, mPid, mFlags); }

private:
    IPCThreadState* mState;
    uid_t mUid;
    pid_t mPid;
    uint32_t mFlags;
};

}  // namespace

Server& Server::instance() {
    static Server* server = new Server();
    return *server;
}

Server::Server() : mEpoll(epoll_create1(EPOLL_CLOEXEC)), mMaxThreads(kDefaultMaxThreads) {
    mSlowWaits.limit = slowWaitLimit(kDefaultMaxThreads);
    if (mEpoll < 0) ALOGE("epoll_create1 failed: %s", strerror(errno));
    raiseDescriptorLimit();
    pthread_atfork([] { instance().lockForFork(); }, [] { instance().unlockInParent(); },
                   [] { instance().resetInChild(); });
}

void Server::lockForFork() { mLock.lock(); }

void Server::unlockInParent() { mLock.unlock(); }

// Runs in the child on the thread that forked, which holds mLock since lockForFork. The pool
// threads of the parent do not exist here, and its sockets are the parent's to serve: the
// child's copies are closed and the child serves only what it registers itself.
void Server::resetInChild() {
    for (Endpoint* endpoint : mEndpoints) close(endpoint->fd);
    mEndpoints.clear();
    close(mEpoll);
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mIdleThreads.store(0);
    mSlowWaits.waiting.store(0);
    mPoolStarted = false;
    mSpawnedThreads = 0;
    mConnections = 0;
    mConnectionsPerUid.clear();
    mTotalCapLogged = false;
    mUidCapLogged.clear();
    mLock.unlock();
}

void Server::track(Endpoint* endpoint) {
    std::lock_guard<std::mutex> guard(mLock);
    mEndpoints.insert(endpoint);
}

status_t Server::addService(const String16& name, const sp<IBinder>& binder) {
    if (binder == nullptr || !isValidServiceName(name)) return PERMISSION_DENIED;
    bool replacedLive = false;
    const int fd = listenForService(name, &replacedLive);
    if (fd < 0) {
        ALOGE("addService('%s') failed: %s", String8(name).string(), strerror(-fd));
        return fd;
    }
    if (replacedLive) ALOGI("addService('%s'): ALREADY REGISTERED, OVERRIDE", String8(name).string());
    Endpoint* listener = new Endpoint{true, fd, binder, 0, 0};
    track(listener);
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = listener;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        ALOGE("addService('%s') failed: %s", String8(name).string(), strerror(error));
        {
            std::lock_guard<std::mutex> guard(mLock);
            mEndpoints.erase(listener);
        }
        close(fd);
        delete listener;
        return -error;
    }
    // A listener replaced later by another registration of the name stays open: connections
    // that were queued on it are still served, and no new ones can reach it.
    return NO_ERROR;
}

void Server::startThreadPool() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mPoolStarted) return;
        mPoolStarted = true;
    }
    if (!startPoolThread(this)) ALOGE("could not start the first pool thread");
}

void Server::setMaxThreads(size_t maxThreads) {
    std::lock_guard<std::mutex> guard(mLock);
    mMaxThreads = maxThreads;
    mSlowWaits.limit = slowWaitLimit(maxThreads);
}

size_t Server::maxThreads() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mMaxThreads;
}

void Server::nameThread() {
    char name[16];
    snprintf(name, sizeof name, "Binder:%d_%X", static_cast<int>(getpid()), mThreadSequence.fetch_add(1) + 1);
    pthread_setname_np(pthread_self(), name);
}

void Server::serve() {
    for (;;) {
        struct epoll_event event;
        mIdleThreads.fetch_add(1);
        const int ready = epoll_wait(mEpoll, &event, 1, -1);
        const int idleLeft = mIdleThreads.fetch_sub(1) - 1;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ALOGE("epoll_wait failed: %s", strerror(errno));
            return;
        }
        if (ready == 0) continue;
        if (idleLeft == 0) spawnThreadIfAllIdleBusy();
        Endpoint* endpoint = static_cast<Endpoint*>(event.data.ptr);
        if (endpoint->listener) {
            acceptConnections(endpoint);
        } else {
            serveConnection(endpoint);
        }
    }
}

void Server::spawnThreadIfAllIdleBusy() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mPoolStarted || mSpawnedThreads >= mMaxThreads || mIdleThreads.load() > 0) return;
        ++mSpawnedThreads;
    }
    if (startPoolThread(this)) return;
    std::lock_guard<std::mutex> guard(mLock);
    --mSpawnedThreads;
}

void Server::acceptConnections(Endpoint* listener) {
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            admitConnection(fd, listener->binder);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection stays queued; wait a moment instead of spinning on it.
            ALOGW("accept failed: %s", strerror(errno));
            const struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        break;
    }
    rearm(listener);
}

void Server::admitConnection(int fd, const sp<IBinder>& binder) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        close(fd);
        return;
    }
    if (!reserveConnectionSlot(credentials.uid, credentials.pid)) {
        close(fd);
        return;
    }
    setSocketTimeouts(fd);
    Endpoint* connection = new Endpoint{false, fd, binder, credentials.uid, credentials.pid};
    track(connection);
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = connection;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) closeConnection(connection, "epoll_ctl failed");
}

bool Server::reserveConnectionSlot(uid_t uid, pid_t pid) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mConnections >= kMaxConnections) {
        if (!mTotalCapLogged) {
            ALOGW("refusing connections: %zu open, the most this process serves", mConnections);
        }
        mTotalCapLogged = true;
        return false;
    }
    size_t& ofUid = mConnectionsPerUid[uid];
    if (ofUid >= kMaxConnectionsPerUid) {
        if (mUidCapLogged.insert(uid).second) {
            ALOGW("refusing connections of uid %d (pid %d): %zu open, the most per uid",
                  static_cast<int>(uid), static_cast<int>(pid), ofUid);
        }
        return false;
    }
    ++ofUid;
    ++mConnections;
    return true;
}

// A client that calls again soon is served by the thread that served it last, waiting in
// recv on its socket alone (up to the receive timeout): handing every request through the
// shared epoll set costs far more. That wait is only taken while another thread waits in the
// epoll set for everyone else.
void Server::serveConnection(Endpoint* connection) {
    thread_local Message message;
    thread_local Parcel data;
    thread_local Parcel reply;
    bool waitForNext = false;
    for (int served = 0; served < kMostServedInARow; ++served) {
        const char* fault = nullptr;
        const ReceiveResult received =
                receiveMessage(connection->fd, KIND_TRANSACTION, waitForNext, &message, &fault, &mSlowWaits);
        if (received == ReceiveResult::NOTHING) break;
        if (received == ReceiveResult::CLOSED) return closeConnection(connection, nullptr);
        if (received == ReceiveResult::MALFORMED) return closeConnection(connection, fault);

        const bool oneWay = (message.flags & IBinder::FLAG_ONEWAY) != 0;
        data.setData(message.data, message.size);
        reply.setData(nullptr, 0);  // keeps the buffer for the next reply
        status_t status;
        {
            CallingIdentityScope identity(connection->uid, connection->pid, message.flags);
            status = connection->binder->transact(message.word, data, &reply, message.flags);
        }
        if (!oneWay) {
            // A failed transaction answers with its status and an empty parcel.
            if (status >= 0 && reply.dataSize() > kMaxParcelSize) status = FAILED_TRANSACTION;
            const bool withParcel = status >= 0;
            const status_t sent = sendMessage(connection->fd, KIND_REPLY, static_cast<uint32_t>(withParcel ? NO_ERROR : status),
                                              0, withParcel ? reply.data() : nullptr, withParcel ? reply.dataSize() : 0,
                                              &mSlowWaits);
            if (sent == -EAGAIN) return closeConnection(connection, "the client does not take its reply");
            if (sent == -EBUSY) return closeConnection(connection, "too many clients slow at once");
            if (sent != NO_ERROR) return closeConnection(connection, nullptr);
        }
        waitForNext = mIdleThreads.load() > 0;
    }
    rearm(connection);
}

void Server::rearm(Endpoint* endpoint) {
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = endpoint;
    if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, endpoint->fd, &event) == 0) return;
    if (endpoint->listener) {
        ALOGE("could not re-arm a listening socket: %s", strerror(errno));
        return;
    }
    closeConnection(endpoint, "epoll_ctl failed");
}

void Server::closeConnection(Endpoint* connection, const char* fault) {
    if (fault != nullptr) {
        ALOGW("dropping the connection of uid %d pid %d: %s", static_cast<int>(connection->uid),
              static_cast<int>(connection->pid), fault);
    }
    // Removed before the close: a child forked by the service may still hold the descriptor.
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto entry = mConnectionsPerUid.find(connection->uid);
        if (entry != mConnectionsPerUid.end() && --entry->second < kMaxConnectionsPerUid) {
            mUidCapLogged.erase(connection->uid);
            if (entry->second == 0) mConnectionsPerUid.erase(entry);
        }
        --mConnections;
        if (mConnections < kMaxConnections) mTotalCapLogged = false;
        mEndpoints.erase(connection);
    }
    delete connection;
}

}  // namespace transport
}  // namespace android
