// The serving side of the host transport: the listening sockets of this process's services,
// their connections, and the pool of threads that serves them.
//
// All listening sockets and connections are in one epoll set, each armed EPOLLONESHOT. Every
// idle pool thread waits in epoll_wait itself; the thread that gets a connection owns it until
// it re-arms it: it reads the request, dispatches it, sends the reply, waits briefly in recv on
// that connection alone for the next request, and re-arms. No request is handed from one thread
// to another. The pool's state (threads idle, on their way back, started; two-way turns per uid)
// is kept under one lock, and the decision to start a thread is made in one function
// (wantsThread): when the last idle thread takes work while none is on its way back.
//
// A request owns its bytes: they are copied out of the receive buffer before anything else runs,
// so a handler may make calls of its own (nested, one-way) in any transaction.
//
// Two-way calls share the pool by uid (mayTakeTurn): a uid that holds half the pool's threads or
// more takes another only while a thread stays idle for other uids' calls, or one can still be
// started; otherwise the connection waits in the pool's deferred list until a thread ends a turn.
// The system's own uids (0 and 1000) are not held to the share.
//
// One-way transactions go through OneWayWork and its OneWayQueue (see there for the rules): each
// is run, also after its client has gone, on at most a quarter of the pool. While a uid's queued one-way bytes
// are at its budget, each of its connections that delivers a one-way transaction is held back
// (not read) until the queue has drained to half of it, so that its sender waits in its send and
// fails past the message time limit. Two-way calls are never held back, as the kernel driver
// never makes a two-way call wait for a full async space: a one-way handler may call a process
// of the same uid (itself included) whose calls it then waits for. So a uid can queue beyond its
// budget at most one transaction per connection (its connection cap bounds them). A call on a
// connection first runs the one-way transactions sent on it before, through the same queue.
//
// A forked child starts with an empty server: it serves none of its parent's services.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

#include "ConnectionAdmission.h"
#include "OneWayWork.h"
#include "RateLimitedLog.h"
#include "Transport.h"
#include "UniqueFd.h"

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

    // The counters that kStatsTransaction answers with, one "name value" per line:
    //   threads.started (serving: the started pool threads and those that joined), threads.idle
    //   (waiting in the epoll set), threads.busy (serving a connection or running one-way work),
    //   threads.max; connections.open, connections.uid.<uid>; oneway.queued (read, not yet
    //   finished), oneway.run (finished since the start), oneway.queued_bytes.uid.<uid> (what
    //   counts against the uid's budget), oneway.held_back_connections; twoway.deferred_connections
    //   (waiting for their uid's share of the pool); refused.<reason> (connections turned away, by
    //   ConnectionAdmission::Refusal) and dropped.<reason> (connections closed for a client's
    //   fault, by ClientFault).
    std::string stats();

private:
    struct Endpoint {
        bool listener;
        UniqueFd fd;
        sp<IBinder> binder;
        uid_t uid;  // the connecting process's, for the caps and shares
        pid_t pid;
        uint64_t id;  // names it in the one-way queue, which outlives it
    };

    // What became of a connection's turn.
    enum class Turn {
        SERVED,     // its turn is over; to be re-armed
        CLOSED,     // closed and freed
        HELD_BACK,  // its uid's one-way budget is used up: listed to be re-armed when it drains
    };

    // The pool's threads, as the kernel driver keeps them (mPoolLock).
    struct PoolState {
        bool started = false;   // startThreadPool was called
        size_t maxThreads;      // threads that may be started beyond the first
        size_t spawned = 0;     // threads started beyond the first
        size_t serving = 0;     // threads in serve(): the started ones and those that joined
        size_t idle = 0;        // waiting in epoll_wait
        // On their way to epoll_wait, which will be idle in a moment: started ones before their
        // first wait, and those that re-arm what they served. The thread that takes the last idle
        // place starts no new one while any arrive.
        size_t arriving = 0;
        std::unordered_map<uid_t, size_t> turnsPerUid;  // connections being served, by uid
        std::deque<Endpoint*> deferred;                 // waiting for their uid's share
    };

    Server();
    void lockForFork();
    void unlockInParent();
    void resetInChild();
    bool startPoolThread(bool spawned);
    // Called with mPoolLock held: whether to start a thread now (and counts it as started).
    bool wantsThread();
    // Called with mPoolLock held: whether a thread may now take a turn of the uid's connection.
    bool mayTakeTurn(uid_t uid) const;
    size_t shareOfPool() const;
    // Waits in the epoll set for the next endpoint whose turn this thread takes; null when the
    // epoll set fails.
    Endpoint* waitForWork(bool arriving);
    // Ends a turn of the uid: a deferred connection this thread serves next, or null (the thread
    // then counts as arriving).
    Endpoint* endTurn(uid_t uid);
    // Called with mPoolLock held: the first deferred connection that may now be served, its turn
    // counted; null when none.
    Endpoint* takeDeferred();
    void acceptConnections(Endpoint* listener);
    void admitConnection(UniqueFd fd, const sp<IBinder>& binder);
    Turn serveConnection(Endpoint* connection);
    status_t dispatch(const sp<IBinder>& binder, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      uid_t uid, pid_t pid);
    status_t answerStats(uid_t caller, Parcel* reply);
    void runQueuedOneWay(bool* arriving);
    void rearm(Endpoint* endpoint);
    void closeConnection(Endpoint* connection, const ClientFault* fault, const char* detail);

    int mEpoll;
    WaitBudget mSlowWaits;
    std::atomic<unsigned> mThreadSequence{0};
    std::atomic<uint64_t> mNextConnectionId{1};
    // Lines about dropped connections, which clients can cause.
    RateLimitedLog mClientFaultLog{5};
    std::atomic<uint64_t> mDropped[kClientFaults] = {};

    mutable std::mutex mPoolLock;  // guards mPool
    PoolState mPool;
    // A copy of mPool.idle for the one read outside the lock: whether a served connection may be
    // waited on for its next request (another thread then waits for everyone else).
    std::atomic<size_t> mIdleHint{0};

    mutable std::mutex mLock;  // guards mEndpoints and mAdmission; taken after mOneWay's lock
    std::unordered_set<Endpoint*> mEndpoints;
    ConnectionAdmission mAdmission;

    OneWayWork mOneWay;
};

}  // namespace transport
}  // namespace android
