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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "Settings.h"
#include "Trace.h"

namespace android {
namespace transport {

namespace {

constexpr size_t kDefaultMaxThreads = 15;
// Connections accepted, and requests of one connection served, before the thread lets the
// epoll set choose again; while no other thread waits for work, a connection's turn ends
// sooner, so that many busy connections are served in turn.
constexpr int kAcceptBatch = 64;
constexpr int kMostServedInARow = 1024;
constexpr int kServedInATurnWhenBusy = 16;
// How long a thread that served a connection waits on it for the next request (the socket's
// receive timeout).
constexpr suseconds_t kLingerMicroseconds = 1000;
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLONESHOT;
constexpr uid_t kSystemUid = 1000;

// Descriptors enough for the connection caps; raised only as far as the hard limit allows.
void raiseDescriptorLimit(const ConnectionAdmission::Limits& limits) {
    const rlim_t wanted = limits.total + limits.reserve + limits.perUid + 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The threads that may wait at once on clients that do not take their replies or do not finish
// their messages, and those that may run one-way work at once: a quarter of the pool each, so
// that neither slow clients nor one-way floods ever hold all of it.
size_t quarterOfPool(size_t maxThreads) { return std::max<size_t>(1, (maxThreads + 1) / 4); }
int slowWaitLimit(size_t maxThreads) { return static_cast<int>(quarterOfPool(maxThreads)); }

void setSocketTimeouts(int fd) {
    const struct timeval receive = {0, kLingerMicroseconds};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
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

Server::Server()
        : mEpoll(epoll_create1(EPOLL_CLOEXEC)),
          mAdmission(connectionLimits()),
          mOneWay(quarterOfPool(kDefaultMaxThreads),
                  [this](const OneWayJob& job) {
                      thread_local Parcel reply;
                      reply.setData(nullptr, 0);
                      dispatch(job.binder, job.code, job.data, &reply, job.flags, job.uid, job.pid);
                  },
                  [this](void* connection) { rearm(static_cast<Endpoint*>(connection)); }) {
    mPool.maxThreads = kDefaultMaxThreads;
    mSlowWaits.limit = slowWaitLimit(kDefaultMaxThreads);
    if (mEpoll < 0) ALOGE("epoll_create1 failed: %s", strerror(errno));
    raiseDescriptorLimit(mAdmission.limits());
    pthread_atfork([] { instance().lockForFork(); }, [] { instance().unlockInParent(); },
                   [] { instance().resetInChild(); });
}

// In the lock order: mPoolLock is never held with another; the one-way work's lock may be held
// while mLock is taken (a re-arm that fails closes the connection).
void Server::lockForFork() {
    mPoolLock.lock();
    mOneWay.lockForFork();
    mLock.lock();
    mClientFaultLog.lockForFork();
}

void Server::unlockInParent() {
    mClientFaultLog.unlockInParent();
    mLock.unlock();
    mOneWay.unlockInParent();
    mPoolLock.unlock();
}

// Runs in the child on the thread that forked, which holds the locks since lockForFork. The
// pool threads of the parent do not exist here, and its sockets are the parent's to serve: the
// child's copies are closed and the child serves only what it registers itself.
void Server::resetInChild() {
    mClientFaultLog.resetInChild();
    // The parent's queued jobs and endpoints are left as they are (not freed): threads of the
    // parent that are gone here may have been using them.
    mOneWay.resetInChild();
    for (Endpoint* endpoint : mEndpoints) endpoint->fd.reset();
    mEndpoints.clear();
    mAdmission.reset(connectionLimits());
    mLock.unlock();
    close(mEpoll);
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mSlowWaits.waiting.store(0);
    for (std::atomic<uint64_t>& dropped : mDropped) dropped.store(0);
    const size_t maxThreads = mPool.maxThreads;
    mPool = PoolState();
    mPool.maxThreads = maxThreads;
    mIdleHint.store(0);
    mPoolLock.unlock();
}

status_t Server::addService(const String16& name, const sp<IBinder>& binder) {
    if (binder == nullptr || !isValidServiceName(name)) return PERMISSION_DENIED;
    bool replacedLive = false;
    UniqueFd fd(listenForService(name, &replacedLive));
    if (!fd.valid()) {
        ALOGE("addService('%s') failed: %s", String8(name).string(), strerror(-fd.get()));
        return fd.get();
    }
    if (replacedLive) ALOGI("addService('%s'): ALREADY REGISTERED, OVERRIDE", String8(name).string());
    Endpoint* listener = new Endpoint{true, std::move(fd), binder, 0, 0, 0};
    {
        std::lock_guard<std::mutex> guard(mLock);
        mEndpoints.insert(listener);
    }
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = listener;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, listener->fd.get(), &event) != 0) {
        const int error = errno;
        ALOGE("addService('%s') failed: %s", String8(name).string(), strerror(error));
        {
            std::lock_guard<std::mutex> guard(mLock);
            mEndpoints.erase(listener);
        }
        delete listener;
        return -error;
    }
    // A listener replaced later by another registration of the name stays open: connections
    // that were queued on it are still served, and no new ones can reach it.
    return NO_ERROR;
}

void Server::startThreadPool() {
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        if (mPool.started) return;
        mPool.started = true;
        ++mPool.arriving;
    }
    if (!startPoolThread(false)) ALOGE("could not start the first pool thread");
}

// The new thread was counted as arriving (and, if `spawned`, as started beyond the first) by the
// caller; it is counted no longer if it cannot start.
bool Server::startPoolThread(bool spawned) {
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        result = pthread_create(
                &thread, &attributes,
                [](void* server) -> void* {
                    static_cast<Server*>(server)->nameThread();
                    static_cast<Server*>(server)->serve(true);
                    return nullptr;
                },
                this);
        pthread_attr_destroy(&attributes);
    }
    if (result == 0) return true;
    std::lock_guard<std::mutex> guard(mPoolLock);
    --mPool.arriving;
    if (spawned) --mPool.spawned;
    return false;
}

// The one decision to start a thread: the pool is started and below its maximum, and no thread
// is idle or on its way to be. A started thread counts as arriving until its first wait.
bool Server::wantsThread() {
    if (!mPool.started || mPool.spawned >= mPool.maxThreads || mPool.idle > 0 || mPool.arriving > 0) return false;
    ++mPool.spawned;
    ++mPool.arriving;
    return true;
}

// Half the threads the pool may have: the first, the started ones and a main thread that joins.
size_t Server::shareOfPool() const { return std::max<size_t>(1, (mPool.maxThreads + 2) / 2); }

// The two-way share: a uid with half the pool or more takes another thread only while another
// stays idle for other uids' calls, or one can still be started. The system's uids are exempt.
bool Server::mayTakeTurn(uid_t uid) const {
    if (uid == 0 || uid == kSystemUid) return true;
    if (mPool.idle > 0 || mPool.spawned < mPool.maxThreads) return true;
    const auto entry = mPool.turnsPerUid.find(uid);
    return entry == mPool.turnsPerUid.end() || entry->second < shareOfPool();
}

void Server::setMaxThreads(size_t maxThreads) {
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        mPool.maxThreads = maxThreads;
        mSlowWaits.limit = slowWaitLimit(maxThreads);
    }
    mOneWay.setRunnerLimit(quarterOfPool(maxThreads));
}

size_t Server::maxThreads() const {
    std::lock_guard<std::mutex> guard(mPoolLock);
    return mPool.maxThreads;
}

void Server::nameThread() {
    char name[16];
    snprintf(name, sizeof name, "Binder:%d_%X", static_cast<int>(getpid()), mThreadSequence.fetch_add(1) + 1);
    pthread_setname_np(pthread_self(), name);
}

// The idle count is raised after the re-arm of the thread's last endpoint (under the pool's
// lock, which the next owner takes after its epoll_wait), so that all the thread did with the
// endpoint happens before what its next owner does.
void Server::serve(bool arriving) {
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        ++mPool.serving;
    }
    Endpoint* endpoint = nullptr;
    for (;;) {
        if (endpoint == nullptr) {
            endpoint = waitForWork(arriving);
            arriving = false;
            if (endpoint == nullptr) break;
        }
        if (endpoint->listener) {
            acceptConnections(endpoint);
            {
                std::lock_guard<std::mutex> guard(mPoolLock);
                ++mPool.arriving;
            }
            arriving = true;
            rearm(endpoint);
            endpoint = nullptr;
            runQueuedOneWay(&arriving);
            continue;
        }
        const uid_t uid = endpoint->uid;
        const Turn turn = serveConnection(endpoint);
        // Arriving from before the re-arm: a request that comes at once may wake another idle
        // thread before this one counts itself idle again, and that one must not take the pool
        // for busy and start a thread.
        Endpoint* handed = endTurn(uid);
        if (turn == Turn::SERVED) rearm(endpoint);
        endpoint = handed;
        if (handed != nullptr) continue;
        arriving = true;
        runQueuedOneWay(&arriving);
    }
    std::lock_guard<std::mutex> guard(mPoolLock);
    --mPool.serving;
}

Server::Endpoint* Server::waitForWork(bool arriving) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mPoolLock);
            if (arriving) --mPool.arriving;
            arriving = false;
            // A thread that becomes free may be what a deferred connection waits for.
            Endpoint* deferred = takeDeferred();
            if (deferred != nullptr) return deferred;
            mIdleHint.store(++mPool.idle);
        }
        struct epoll_event event;
        const int ready = epoll_wait(mEpoll, &event, 1, -1);
        const int error = errno;
        Endpoint* endpoint = ready > 0 ? static_cast<Endpoint*>(event.data.ptr) : nullptr;
        bool start = false;
        bool take = endpoint != nullptr;
        {
            std::lock_guard<std::mutex> guard(mPoolLock);
            mIdleHint.store(--mPool.idle);
            if (take && !endpoint->listener) {
                if (mayTakeTurn(endpoint->uid)) {
                    ++mPool.turnsPerUid[endpoint->uid];
                } else {
                    mPool.deferred.push_back(endpoint);  // this thread stays for other uids
                    take = false;
                }
            }
            if (take) start = wantsThread();
        }
        if (start) startPoolThread(true);
        if (take) return endpoint;
        if (ready < 0 && error != EINTR) {
            ALOGE("epoll_wait failed: %s", strerror(error));
            return nullptr;
        }
    }
}

Server::Endpoint* Server::endTurn(uid_t uid) {
    std::lock_guard<std::mutex> guard(mPoolLock);
    const auto entry = mPool.turnsPerUid.find(uid);
    if (entry != mPool.turnsPerUid.end() && --entry->second == 0) mPool.turnsPerUid.erase(entry);
    Endpoint* deferred = takeDeferred();
    if (deferred == nullptr) ++mPool.arriving;
    return deferred;
}

// Each change that may let a deferred connection be served (a thread ends a turn, or becomes
// free) looks here, so none waits while a thread could take it.
Server::Endpoint* Server::takeDeferred() {
    for (auto deferred = mPool.deferred.begin(); deferred != mPool.deferred.end(); ++deferred) {
        Endpoint* endpoint = *deferred;
        if (!mayTakeTurn(endpoint->uid)) continue;
        mPool.deferred.erase(deferred);
        ++mPool.turnsPerUid[endpoint->uid];
        return endpoint;
    }
    return nullptr;
}

void Server::acceptConnections(Endpoint* listener) {
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        UniqueFd fd(accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.valid()) {
            admitConnection(std::move(fd), listener->binder);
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
}

void Server::admitConnection(UniqueFd fd, const sp<IBinder>& binder) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return;
    Endpoint* connection = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mAdmission.admit(credentials.uid, credentials.pid)) return;
        setSocketTimeouts(fd.get());
        connection = new Endpoint{false, std::move(fd), binder, credentials.uid, credentials.pid,
                                  mNextConnectionId.fetch_add(1)};
        mEndpoints.insert(connection);
    }
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = connection;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, connection->fd.get(), &event) != 0) {
        const ClientFault fault = ClientFault::EPOLL_FAILED;
        closeConnection(connection, &fault, strerror(errno));
    }
}

// A client that calls again soon is served by the thread that served it last, waiting in
// recv on its socket alone (up to the receive timeout): handing every request through the
// shared epoll set costs far more. That wait is only taken while another thread waits in the
// epoll set for everyone else.
Server::Turn Server::serveConnection(Endpoint* connection) {
    thread_local Message message;
    thread_local Parcel data;
    thread_local Parcel reply;
    const auto drop = [this, connection](ClientFault fault, const char* detail) {
        closeConnection(connection, &fault, detail);
        return Turn::CLOSED;
    };
    bool waitForNext = false;
    for (int served = 0; served < kMostServedInARow; ++served) {
        if (!waitForNext && served >= kServedInATurnWhenBusy) break;
        const char* fault = nullptr;
        const ReceiveResult received =
                receiveMessage(connection->fd.get(), KIND_TRANSACTION, waitForNext, &message, &fault, &mSlowWaits);
        if (received == ReceiveResult::NOTHING) break;
        if (received == ReceiveResult::CLOSED) {
            closeConnection(connection, nullptr, nullptr);
            return Turn::CLOSED;
        }
        if (received == ReceiveResult::MALFORMED) return drop(ClientFault::MALFORMED_MESSAGE, fault);
        const char* refusal = credentialsRefusal(message, connection->uid);
        if (refusal != nullptr) return drop(ClientFault::REFUSED_CREDENTIALS, refusal);

        waitForNext = mIdleHint.load() > 0;
        if ((message.flags & IBinder::FLAG_ONEWAY) != 0) {
            if (!mOneWay.queue(connection, connection->id, connection->uid, connection->binder, message)) {
                return Turn::HELD_BACK;
            }
            continue;
        }
        // The request's own copy, made before anything else runs on this thread: the one-way
        // calls run first and the handler may make calls of their own, which receive into the
        // thread's buffer.
        data.setData(message.data, message.size);
        mOneWay.runOwnFirst(connection->id, connection->uid);
        reply.setData(nullptr, 0);  // keeps the buffer for the next reply
        status_t status = message.word == kStatsTransaction
                ? answerStats(message.uid, &reply)
                : dispatch(connection->binder, message.word, data, &reply, message.flags, message.uid, message.pid);
        // A failed transaction answers with its status and an empty parcel.
        if (status >= 0 && reply.dataSize() > kMaxParcelSize) status = FAILED_TRANSACTION;
        const bool withParcel = status >= 0;
        const status_t sent = sendMessage(connection->fd.get(), KIND_REPLY,
                                          static_cast<uint32_t>(withParcel ? NO_ERROR : status), 0,
                                          withParcel ? reply.data() : nullptr, withParcel ? reply.dataSize() : 0,
                                          &mSlowWaits);
        if (sent == -EAGAIN) return drop(ClientFault::REPLY_NOT_TAKEN, "the client does not take its reply");
        if (sent == -EBUSY) return drop(ClientFault::TOO_MANY_SLOW, "too many clients slow at once");
        if (sent != NO_ERROR) {
            closeConnection(connection, nullptr, nullptr);
            return Turn::CLOSED;
        }
        waitForNext = mIdleHint.load() > 0;
    }
    return Turn::SERVED;
}

status_t Server::dispatch(const sp<IBinder>& binder, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, uid_t uid, pid_t pid) {
    CallingIdentityScope identity(uid, pid, flags);
    if (!trace::enabled()) return binder->transact(code, data, reply, flags);
    const int64_t start = trace::nowMicros();
    const status_t status = binder->transact(code, data, reply, flags);
    trace::served(binder, code, flags, uid, pid, start, status);
    return status;
}

status_t Server::answerStats(uid_t caller, Parcel* reply) {
    if (caller != 0 && caller != kSystemUid && caller != getuid()) return PERMISSION_DENIED;
    return reply->writeString16(String16(stats().c_str()));
}

std::string Server::stats() {
    std::string text;
    const auto line = [&text](const std::string& name, uint64_t value) {
        text += name + " " + std::to_string(value) + "\n";
    };
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        size_t busy = mPool.serving - std::min(mPool.serving, mPool.idle + mPool.arriving);
        line("threads.started", mPool.serving);
        line("threads.idle", mPool.idle);
        line("threads.busy", busy);
        line("threads.max", mPool.maxThreads);
        line("twoway.deferred_connections", mPool.deferred.size());
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        line("connections.open", mAdmission.open());
        for (const auto& entry : mAdmission.perUid()) line("connections.uid." + std::to_string(entry.first), entry.second);
        for (int refusal = 1; refusal < ConnectionAdmission::kRefusals; ++refusal) {
            const auto kind = static_cast<ConnectionAdmission::Refusal>(refusal);
            line(std::string("refused.") + ConnectionAdmission::nameOf(kind), mAdmission.refused(kind));
        }
    }
    mOneWay.appendStats(&text);
    for (size_t fault = 0; fault < kClientFaults; ++fault) {
        line(std::string("dropped.") + nameOf(static_cast<ClientFault>(fault)), mDropped[fault].load());
    }
    return text;
}

// Runs queued one-way work until none is left that may run now. A thread that runs it is no
// longer arriving.
void Server::runQueuedOneWay(bool* arriving) {
    OneWayJob* job = mOneWay.takeNext();
    if (job == nullptr) return;
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        if (*arriving) --mPool.arriving;
        start = wantsThread();
    }
    *arriving = false;
    if (start) startPoolThread(true);
    mOneWay.runQueued(job);
}

void Server::rearm(Endpoint* endpoint) {
    struct epoll_event event = {};
    event.events = kConnectionEvents;
    event.data.ptr = endpoint;
    if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, endpoint->fd.get(), &event) == 0) return;
    if (endpoint->listener) {
        ALOGE("could not re-arm a listening socket: %s", strerror(errno));
        return;
    }
    const ClientFault fault = ClientFault::EPOLL_FAILED;
    closeConnection(endpoint, &fault, strerror(errno));
}

// The connection's one-way jobs stay queued: they run without it.
void Server::closeConnection(Endpoint* connection, const ClientFault* fault, const char* detail) {
    if (fault != nullptr) {
        mDropped[static_cast<size_t>(*fault)].fetch_add(1);
        mClientFaultLog.print(*fault, ANDROID_LOG_WARN, LOG_TAG, "dropping the connection of uid %d pid %d: %s",
                              static_cast<int>(connection->uid), static_cast<int>(connection->pid), detail);
    }
    // Removed before the close: a child forked by the service may still hold the descriptor.
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->fd.get(), nullptr);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mAdmission.release(connection->uid);
        mEndpoints.erase(connection);
    }
    delete connection;
}

}  // namespace transport
}  // namespace android
