// The serving side of the host transport: the listening sockets of this process's services,
// their connections, and the pool of threads that serves them.
//
// All listening sockets and connections are in one epoll set, each armed EPOLLONESHOT. Every
// idle pool thread waits in epoll_wait itself; the thread that gets a connection owns it until
// it re-arms it: it reads the request, dispatches it, sends the reply, waits briefly in recv on
// that connection alone for the next request, and re-arms. No request is handed from one thread to
// another. When the last idle thread takes work while no other is on its way back to the epoll
// set, a new pool thread is started, up to the maximum.
//
// A one-way transaction is not run by the thread that reads it: it is copied into the queue of
// its calling uid, within a budget of queued bytes per uid beyond which it is dropped. Queued
// one-way work runs on at most a quarter of the pool, one transaction of a uid at a time, the
// uids taking turns; so a flood of one-way calls never holds the threads that answer ordinary
// calls, and no uid's backlog delays another's by more than one transaction. One-way work of a
// connection whose client has gone is discarded. A call on a connection first runs the one-way
// transactions sent on it before, so that a client sees its own calls in the order it sent them.
//
// A forked child starts with an empty server: it serves none of its parent's services.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

#include "RateLimitedLog.h"
#include "Transport.h"

namespace android {
namespace transport {

class Server {
public:
    // The process's one server; created on first use and never destroyed.
    static Server& instance();

    // Registers the service's binder under the name: binds its socket and serves connections to
    // it from now on. PERMISSION_DENIED for a refused name, else the bind's status.
    status_t addService(const String16& name, const sp<IBinder>& binder);

    // Starts the first pool thread; later calls do nothing.
    void startThreadPool();
    // Serves transactions on the calling thread; returns only if the epoll set fails. `arriving`:
    // the thread was counted as arriving when it was started.
    void serve(bool arriving = false);

    void setMaxThreads(size_t maxThreads);
    size_t maxThreads() const;
    // Names the calling thread "Binder:<pid>_<n>" with the next sequence number.
    void nameThread();

private:
    struct Endpoint {
        bool listener;
        int fd;
        sp<IBinder> binder;
        uid_t uid;  // the connecting process's, for the connection caps
        pid_t pid;
        // Its one-way transactions queued or running (changed by the thread that serves it as it
        // queues one, by the thread that finishes one), and whether one runs (mOneWayLock).
        std::atomic<size_t> pendingOneWay{0};
        bool oneWayRunning = false;
    };

    // One queued one-way transaction, with its own copy of the parcel.
    struct OneWayJob {
        OneWayJob* next = nullptr;
        Endpoint* connection = nullptr;  // null once the connection is closed
        sp<IBinder> binder;
        uint32_t code = 0;
        uint32_t flags = 0;
        uid_t uid = 0;
        pid_t pid = 0;
        size_t charge = 0;  // what it counts against its uid's budget
        Parcel data;
    };

    // The one-way work of one calling uid: its queue in arrival order and what it holds.
    struct UidWork {
        size_t charged = 0;  // queued and running jobs
        OneWayJob* head = nullptr;
        OneWayJob* tail = nullptr;
        OneWayJob* running = nullptr;
        UidWork* nextTurn = nullptr;
        bool inTurns = false;  // listed in the turns of uids with work to run
    };

    struct ConnectionLimits {
        size_t total;
        size_t perUid;
        size_t reserve;  // above `total`, for the system's uids only
    };
    static ConnectionLimits connectionLimits();

    Server();
    void lockForFork();
    void unlockInParent();
    void resetInChild();
    void track(Endpoint* endpoint);
    bool startPoolThread();
    void spawnThreadIfAllIdleBusy();
    void acceptConnections(Endpoint* listener);
    void admitConnection(int fd, const sp<IBinder>& binder);
    bool reserveConnectionSlot(uid_t uid, pid_t pid);
    // Serves requests of the connection until it is its turn to wait in the epoll set again
    // (true; not yet re-armed) or it is closed (false).
    bool serveConnection(Endpoint* connection);
    status_t dispatch(const sp<IBinder>& binder, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      uid_t uid, pid_t pid);
    void queueOneWay(Endpoint* connection, const Message& message);
    void runOwnOneWayFirst(Endpoint* connection);
    void runQueuedOneWay(bool* arriving);
    void addTurn(UidWork* work);
    OneWayJob* nextTurn(UidWork** workOfJob);
    void finishJob(UidWork* work, OneWayJob* job);
    void discardOneWayOf(Endpoint* connection);
    void unlinkJobsOf(Endpoint* connection, UidWork* work, OneWayJob** taken);
    void recycle(OneWayJob* job);
    void rearm(Endpoint* endpoint);
    void closeConnection(Endpoint* connection, const char* fault);

    int mEpoll;
    std::atomic<int> mIdleThreads{0};
    // Threads on their way to the epoll set, which will be idle in a moment: started ones before
    // their first wait, and those that re-arm what they served. A thread that takes the last
    // idle place starts no new one while any arrive.
    std::atomic<int> mArrivingThreads{0};
    WaitBudget mSlowWaits;
    std::atomic<unsigned> mThreadSequence{0};

    // Lines about dropped connections and refused one-way calls, which clients can cause.
    RateLimitedLog mClientFaultLog{5};

    mutable std::mutex mLock;  // guards everything below up to mOneWayLock
    std::unordered_set<Endpoint*> mEndpoints;
    bool mPoolStarted = false;
    size_t mMaxThreads;
    size_t mSpawnedThreads = 0;
    ConnectionLimits mLimits;
    size_t mConnections = 0;
    std::unordered_map<uid_t, size_t> mConnectionsPerUid;
    bool mTotalCapLogged = false;
    bool mReserveCapLogged = false;
    std::unordered_set<uid_t> mUidCapLogged;

    std::mutex mOneWayLock;  // guards everything below and the one-way fields of the endpoints
    std::condition_variable mOneWayDone;
    std::unordered_map<uid_t, UidWork> mOneWay;
    UidWork* mFirstTurn = nullptr;
    UidWork* mLastTurn = nullptr;
    size_t mOneWayRunners = 0;
    size_t mOneWayRunnerLimit;
    OneWayJob* mFreeJobs = nullptr;
    size_t mFreeJobCount = 0;
};

}  // namespace transport
}  // namespace android
