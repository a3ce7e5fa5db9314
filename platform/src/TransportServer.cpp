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

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <utils/String8.h>

#include "Transport.h"

namespace android {
namespace transport {

namespace {

constexpr size_t kDefaultMaxThreads = 15;
// The connections one process serves, those of one uid, and the reserve above the total that
// only the system's uids (below the first application uid) may use, so that a full process
// still admits its system clients.
constexpr size_t kMaxConnectionsPerUid = 256;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kSystemReserve = 64;
constexpr uid_t kFirstApplicationUid = 10000;
// Replaces the three limits above ("total,perUid,reserve"), for tests and small devices.
constexpr char kLimitsVariable[] = "KQ_BINDER_CONNECTION_LIMITS";
// Connections accepted, and requests of one connection served, before the thread lets the
// epoll set choose again; while no other thread waits for work, a connection's turn ends
// sooner, so that many busy connections are served in turn.
constexpr int kAcceptBatch = 64;
constexpr int kMostServedInARow = 1024;
constexpr int kServedInATurnWhenBusy = 16;
// The one-way bytes a calling uid may have queued or running, as the kernel driver gives
// one-way work half of a process's transaction buffer. Each transaction also counts a fixed
// cost, so that empty ones are bounded too.
constexpr size_t kOneWayBudget = 512 * 1024;
constexpr size_t kOneWayJobCost = 128;
// Parcel buffers kept for reuse by queued one-way jobs; a larger buffer is freed after its job.
constexpr size_t kFreeJobsKept = 64;
// The kind of the rate-limited line about a one-way call over the budget.
constexpr char kOneWayBudgetLine[] = "one-way budget";
constexpr size_t kKeptParcelSize = 4096;
// How long a thread that served a connection waits on it for the next request (the socket's
// receive timeout).
constexpr suseconds_t kLingerMicroseconds = 1000;
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLONESHOT;

// Descriptors enough for the connection caps; raised only as far as the hard limit allows.
void raiseDescriptorLimit(size_t connections) {
    const rlim_t wanted = connections + kMaxConnectionsPerUid + 64;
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

Server::ConnectionLimits Server::connectionLimits() {
    ConnectionLimits limits = {kMaxConnections, kMaxConnectionsPerUid, kSystemReserve};
    const char* text = getenv(kLimitsVariable);
    if (text == nullptr) return limits;
    unsigned long total = 0, perUid = 0, reserve = 0;
    char end = 0;
    if (sscanf(text, "%lu,%lu,%lu%c", &total, &perUid, &reserve, &end) != 3 || total == 0 || perUid == 0) {
        ALOGW("%s=\"%s\" is not \"total,perUid,reserve\"; the defaults apply", kLimitsVariable, text);
        return limits;
    }
    return {total, perUid, reserve};
}

Server::Server()
        : mEpoll(epoll_create1(EPOLL_CLOEXEC)),
          mMaxThreads(kDefaultMaxThreads),
          mLimits(connectionLimits()),
          mOneWayRunnerLimit(quarterOfPool(kDefaultMaxThreads)) {
    mSlowWaits.limit = slowWaitLimit(kDefaultMaxThreads);
    if (mEpoll < 0) ALOGE("epoll_create1 failed: %s", strerror(errno));
    raiseDescriptorLimit(mLimits.total + mLimits.reserve);
    pthread_atfork([] { instance().lockForFork(); }, [] { instance().unlockInParent(); },
                   [] { instance().resetInChild(); });
}

void Server::lockForFork() {
    mLock.lock();
    mOneWayLock.lock();
    mClientFaultLog.lockForFork();
}

void Server::unlockInParent() {
    mClientFaultLog.unlockInParent();
    mOneWayLock.unlock();
    mLock.unlock();
}

// Runs in the child on the thread that forked, which holds mLock since lockForFork. The pool
// threads of the parent do not exist here, and its sockets are the parent's to serve: the
// child's copies are closed and the child serves only what it registers itself.
void Server::resetInChild() {
    mClientFaultLog.resetInChild();
    // The parent's queued jobs and endpoints are left as they are (not freed): threads of the
    // parent that are gone here may have been using them.
    mOneWay.clear();
    mFirstTurn = mLastTurn = nullptr;
    mOneWayRunners = 0;
    mOneWayLock.unlock();
    for (Endpoint* endpoint : mEndpoints) close(endpoint->fd);
    mEndpoints.clear();
    close(mEpoll);
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mIdleThreads.store(0);
    mArrivingThreads.store(0);
    mSlowWaits.waiting.store(0);
    mPoolStarted = false;
    mSpawnedThreads = 0;
    mConnections = 0;
    mConnectionsPerUid.clear();
    mLimits = connectionLimits();
    mTotalCapLogged = false;
    mReserveCapLogged = false;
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
    if (!startPoolThread()) ALOGE("could not start the first pool thread");
}

// The new thread counts as arriving until it first counts itself idle.
bool Server::startPoolThread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    mArrivingThreads.fetch_add(1);
    pthread_t thread;
    const int result = pthread_create(
            &thread, &attributes,
            [](void* server) -> void* {
                static_cast<Server*>(server)->nameThread();
                static_cast<Server*>(server)->serve(true);
                return nullptr;
            },
            this);
    pthread_attr_destroy(&attributes);
    if (result != 0) mArrivingThreads.fetch_sub(1);
    return result == 0;
}

void Server::setMaxThreads(size_t maxThreads) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mMaxThreads = maxThreads;
        mSlowWaits.limit = slowWaitLimit(maxThreads);
    }
    std::lock_guard<std::mutex> guard(mOneWayLock);
    mOneWayRunnerLimit = quarterOfPool(maxThreads);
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

// The idle count is raised after the re-arm of the thread's last endpoint (an atomic
// read-modify-write that the next owner's count after its epoll_wait acquires), so that all the
// thread did with the endpoint happens before what its next owner does.
void Server::serve(bool arriving) {
    for (;;) {
        struct epoll_event event;
        mIdleThreads.fetch_add(1);
        if (arriving) mArrivingThreads.fetch_sub(1);
        arriving = false;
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
        } else if (!serveConnection(endpoint)) {
            continue;  // closed
        }
        // Arriving from before the re-arm: a request that comes at once may wake another idle
        // thread before this one counts itself idle again, and that one must not take the pool
        // for busy and start a thread.
        mArrivingThreads.fetch_add(1);
        arriving = true;
        rearm(endpoint);
        runQueuedOneWay(&arriving);
    }
}

void Server::spawnThreadIfAllIdleBusy() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mPoolStarted || mSpawnedThreads >= mMaxThreads || mIdleThreads.load() > 0 ||
            mArrivingThreads.load() > 0) {
            return;
        }
        ++mSpawnedThreads;
    }
    if (startPoolThread()) return;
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
    if (mConnections >= mLimits.total) {
        if (!mTotalCapLogged) {
            ALOGW("refusing connections: %zu open, the most this process serves; %zu more for system uids",
                  mConnections, mLimits.reserve);
        }
        mTotalCapLogged = true;
        if (uid >= kFirstApplicationUid) return false;
        if (mConnections >= mLimits.total + mLimits.reserve) {
            if (!mReserveCapLogged) {
                ALOGW("refusing connections of system uids too: %zu open, the reserve is used up", mConnections);
            }
            mReserveCapLogged = true;
            return false;
        }
    }
    size_t& ofUid = mConnectionsPerUid[uid];
    if (ofUid >= mLimits.perUid) {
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
bool Server::serveConnection(Endpoint* connection) {
    thread_local Message message;
    thread_local Parcel data;
    thread_local Parcel reply;
    const auto drop = [this, connection](const char* fault) {
        closeConnection(connection, fault);
        return false;
    };
    bool waitForNext = false;
    for (int served = 0; served < kMostServedInARow; ++served) {
        if (!waitForNext && served >= kServedInATurnWhenBusy) break;
        const char* fault = nullptr;
        const ReceiveResult received =
                receiveMessage(connection->fd, KIND_TRANSACTION, waitForNext, &message, &fault, &mSlowWaits);
        if (received == ReceiveResult::NOTHING) break;
        if (received == ReceiveResult::CLOSED) return drop(nullptr);
        if (received == ReceiveResult::MALFORMED) return drop(fault);
        const char* refusal = credentialsRefusal(message, connection->uid);
        if (refusal != nullptr) return drop(refusal);

        waitForNext = mIdleThreads.load() > 0;
        if ((message.flags & IBinder::FLAG_ONEWAY) != 0) {
            queueOneWay(connection, message);
            continue;
        }
        runOwnOneWayFirst(connection);
        data.setData(message.data, message.size);
        reply.setData(nullptr, 0);  // keeps the buffer for the next reply
        status_t status =
                dispatch(connection->binder, message.word, data, &reply, message.flags, message.uid, message.pid);
        // A failed transaction answers with its status and an empty parcel.
        if (status >= 0 && reply.dataSize() > kMaxParcelSize) status = FAILED_TRANSACTION;
        const bool withParcel = status >= 0;
        const status_t sent = sendMessage(connection->fd, KIND_REPLY, static_cast<uint32_t>(withParcel ? NO_ERROR : status),
                                          0, withParcel ? reply.data() : nullptr, withParcel ? reply.dataSize() : 0,
                                          &mSlowWaits);
        if (sent == -EAGAIN) return drop("the client does not take its reply");
        if (sent == -EBUSY) return drop("too many clients slow at once");
        if (sent != NO_ERROR) return drop(nullptr);
        waitForNext = mIdleThreads.load() > 0;
    }
    return true;
}
status_t Server::dispatch(const sp<IBinder>& binder, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, uid_t uid, pid_t pid) {
    CallingIdentityScope identity(uid, pid, flags);
    return binder->transact(code, data, reply, flags);
}

void Server::queueOneWay(Endpoint* connection, const Message& message) {
    const size_t charge = message.size + kOneWayJobCost;
    UidWork* work = nullptr;
    OneWayJob* job = nullptr;
    size_t charged = 0;
    {
        std::lock_guard<std::mutex> guard(mOneWayLock);
        work = &mOneWay[connection->uid];
        charged = work->charged;
        if (charged + charge <= kOneWayBudget) {
            work->charged += charge;  // held from now on, so that the copy is made unlocked
            job = mFreeJobs;
            if (job != nullptr) {
                mFreeJobs = job->next;
                --mFreeJobCount;
            }
        }
    }
    if (charged + charge > kOneWayBudget) {
        mClientFaultLog.print(kOneWayBudgetLine, ANDROID_LOG_WARN, LOG_TAG,
                         "dropping a one-way call of uid %d pid %d (code %u, %zu bytes): %zu bytes of its one-way "
                         "calls wait, the most one uid may queue is %zu",
                         static_cast<int>(connection->uid), static_cast<int>(message.pid), message.word, message.size,
                         charged, kOneWayBudget);
        return;
    }
    if (job == nullptr) job = new OneWayJob();
    job->next = nullptr;
    job->connection = connection;
    job->binder = connection->binder;
    job->code = message.word;
    job->flags = message.flags;
    job->uid = connection->uid;
    job->pid = message.pid;
    job->charge = charge;
    job->data.setData(message.data, message.size);
    connection->pendingOneWay.fetch_add(1);
    std::lock_guard<std::mutex> guard(mOneWayLock);
    if (work->tail != nullptr) {
        work->tail->next = job;
    } else {
        work->head = job;
    }
    work->tail = job;
    if (work->running == nullptr && !work->inTurns) addTurn(work);
}

void Server::addTurn(UidWork* work) {
    work->inTurns = true;
    work->nextTurn = nullptr;
    if (mLastTurn != nullptr) {
        mLastTurn->nextTurn = work;
    } else {
        mFirstTurn = work;
    }
    mLastTurn = work;
}

// The first job of the uid whose turn it is, taken out of its queue and marked as running; null
// when no uid has a job that may run now. Called with mOneWayLock held.
Server::OneWayJob* Server::nextTurn(UidWork** workOfJob) {
    while (mFirstTurn != nullptr) {
        UidWork* work = mFirstTurn;
        mFirstTurn = work->nextTurn;
        if (mFirstTurn == nullptr) mLastTurn = nullptr;
        work->inTurns = false;
        if (work->running != nullptr || work->head == nullptr) continue;
        OneWayJob* job = work->head;
        work->head = job->next;
        if (work->head == nullptr) work->tail = nullptr;
        work->running = job;
        job->connection->oneWayRunning = true;
        *workOfJob = work;
        return job;
    }
    return nullptr;
}

// Called with mOneWayLock held, when the job ran or was discarded; the uid's next job (if any)
// takes its turn after those of the other uids.
void Server::finishJob(UidWork* work, OneWayJob* job) {
    if (work->running == job) work->running = nullptr;
    work->charged -= job->charge;
    if (job->connection != nullptr) {
        job->connection->oneWayRunning = false;
        job->connection->pendingOneWay.fetch_sub(1);
    }
    mOneWayDone.notify_all();
    if (work->head != nullptr && work->running == nullptr && !work->inTurns) addTurn(work);
    recycle(job);
}

// Called with mOneWayLock held.
void Server::recycle(OneWayJob* job) {
    job->connection = nullptr;
    job->binder = nullptr;
    if (mFreeJobCount >= kFreeJobsKept) {
        delete job;
        return;
    }
    if (job->data.dataSize() > kKeptParcelSize) job->data.freeData();
    job->next = mFreeJobs;
    mFreeJobs = job;
    ++mFreeJobCount;
}

// A call must not overtake the one-way calls its client sent before it on the connection: they
// run here first, in order, after the one that runs elsewhere (if any) has finished.
void Server::runOwnOneWayFirst(Endpoint* connection) {
    if (connection->pendingOneWay.load() == 0) return;
    OneWayJob* taken = nullptr;
    UidWork* work = nullptr;
    {
        std::unique_lock<std::mutex> lock(mOneWayLock);
        mOneWayDone.wait(lock, [connection] { return !connection->oneWayRunning; });
        work = &mOneWay[connection->uid];
        unlinkJobsOf(connection, work, &taken);
    }
    thread_local Parcel reply;
    while (taken != nullptr) {
        OneWayJob* job = taken;
        taken = job->next;
        reply.setData(nullptr, 0);
        dispatch(job->binder, job->code, job->data, &reply, job->flags, job->uid, job->pid);
        std::lock_guard<std::mutex> guard(mOneWayLock);
        finishJob(work, job);
    }
}

// Moves the queued jobs of the connection, in order, from its uid's queue to `taken`. Called
// with mOneWayLock held.
void Server::unlinkJobsOf(Endpoint* connection, UidWork* work, OneWayJob** taken) {
    OneWayJob** link = &work->head;
    OneWayJob* previous = nullptr;
    OneWayJob** takenTail = taken;
    while (*link != nullptr) {
        OneWayJob* job = *link;
        if (job->connection != connection) {
            previous = job;
            link = &job->next;
            continue;
        }
        *link = job->next;
        job->next = nullptr;
        *takenTail = job;
        takenTail = &job->next;
    }
    work->tail = previous;
}

// Runs queued one-way work until none is left that may run now, unless as many threads as may
// run it already do. A thread that runs it is no longer arriving.
void Server::runQueuedOneWay(bool* arriving) {
    {
        std::lock_guard<std::mutex> guard(mOneWayLock);
        if (mFirstTurn == nullptr || mOneWayRunners >= mOneWayRunnerLimit) return;
        ++mOneWayRunners;
    }
    if (*arriving) mArrivingThreads.fetch_sub(1);
    *arriving = false;
    if (mIdleThreads.load() == 0) spawnThreadIfAllIdleBusy();
    thread_local Parcel reply;
    for (;;) {
        UidWork* work = nullptr;
        OneWayJob* job = nullptr;
        bool discarded = false;
        {
            std::lock_guard<std::mutex> guard(mOneWayLock);
            job = nextTurn(&work);
            if (job == nullptr) {
                --mOneWayRunners;
                return;
            }
            // Its client is gone: nobody waits for what it asked any more. (The descriptor stays
            // open while the job is listed: closeConnection takes the job out first.)
            discarded = peerHasGone(job->connection->fd);
        }
        if (!discarded) {
            reply.setData(nullptr, 0);
            dispatch(job->binder, job->code, job->data, &reply, job->flags, job->uid, job->pid);
        }
        std::lock_guard<std::mutex> guard(mOneWayLock);
        finishJob(work, job);
    }
}

// Drops the queued one-way jobs of a closing connection; one that runs finishes without it.
void Server::discardOneWayOf(Endpoint* connection) {
    if (connection->pendingOneWay.load() == 0) return;
    std::lock_guard<std::mutex> guard(mOneWayLock);
    const auto entry = mOneWay.find(connection->uid);
    if (entry == mOneWay.end()) return;
    UidWork* work = &entry->second;
    OneWayJob* taken = nullptr;
    unlinkJobsOf(connection, work, &taken);
    while (taken != nullptr) {
        OneWayJob* job = taken;
        taken = job->next;
        work->charged -= job->charge;
        recycle(job);
    }
    if (work->running != nullptr && work->running->connection == connection) work->running->connection = nullptr;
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
        mClientFaultLog.print(fault, ANDROID_LOG_WARN, LOG_TAG, "dropping the connection of uid %d pid %d: %s",
                       static_cast<int>(connection->uid), static_cast<int>(connection->pid), fault);
    }
    discardOneWayOf(connection);
    // Removed before the close: a child forked by the service may still hold the descriptor.
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto entry = mConnectionsPerUid.find(connection->uid);
        if (entry != mConnectionsPerUid.end() && --entry->second < mLimits.perUid) {
            mUidCapLogged.erase(connection->uid);
            if (entry->second == 0) mConnectionsPerUid.erase(entry);
        }
        --mConnections;
        if (mConnections < mLimits.total) mTotalCapLogged = false;
        if (mConnections < mLimits.total + mLimits.reserve) mReserveCapLogged = false;
        mEndpoints.erase(connection);
    }
    delete connection;
}

}  // namespace transport
}  // namespace android
