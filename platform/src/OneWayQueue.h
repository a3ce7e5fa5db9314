// The one-way transactions a server has read and not yet finished, and the rules by which they
// run. No descriptors and no threads: the server puts arrivals in and takes the next job out.
//
// Rules:
// - Every job that is pushed is run: nothing is dropped, also when its connection has gone.
// - One job of a calling uid runs at a time, so one connection's jobs run in the order sent.
// - The uids with queued jobs take turns: a uid's next job comes after one job of each other uid
//   that waits, so no uid's backlog delays another's by more than one job.
// - At most `runnerLimit` jobs run at once (a quarter of the pool), so one-way work never holds
//   the threads that answer ordinary calls.
// - Own calls first: a two-way call waits until the one-way jobs its connection sent before it
//   have run. The thread of that call runs them itself (nextOwn), as a runner of the same limit;
//   a uid with such a waiter gets its next turn for it, and runner places go to waiters first.
// - Budget: the bytes a uid has queued or running are charged (each job also counts a fixed cost,
//   so that empty ones are bounded too). A push that leaves the uid at its budget or beyond tells
//   the server to hold back the connection it came on; finish() tells it when the uid is back
//   under half of it and its held-back connections may be read again. Their senders meanwhile
//   wait in their sends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/StrongPointer.h>

namespace android {
namespace transport {

struct OneWayJob {
    OneWayJob* next = nullptr;
    uint64_t connection = 0;  // the id of the connection it came on
    uid_t uid = 0;
    size_t charge = 0;  // what it counts against its uid's budget; set by push
    bool own = false;   // run by the thread of a call on its connection (nextOwn)
    // What the server runs; the queue does not look at it.
    sp<IBinder> binder;
    uint32_t code = 0;
    uint32_t flags = 0;
    pid_t pid = 0;
    Parcel data;
};

class OneWayQueue {
public:
    struct Limits {
        size_t budget;       // bytes per uid
        size_t jobCost;      // added to every job's size
        size_t runnerLimit;  // jobs running at once
    };
    explicit OneWayQueue(const Limits& limits) : mLimits(limits) {}
    OneWayQueue(const OneWayQueue&) = delete;
    OneWayQueue& operator=(const OneWayQueue&) = delete;

    void setRunnerLimit(size_t runnerLimit) { mLimits.runnerLimit = runnerLimit; }

    // Queues the job, whose parcel is `size` bytes; true when its uid is now at or over its budget.
    bool push(OneWayJob* job, size_t size);
    // Whether the uid's connections are held back: its charge reached the budget and has not yet
    // come down to half of it.
    bool heldBack(uid_t uid) const;

    // For a pool thread: the next job by the uids' turns, counted as running; null when no job may
    // start now.
    OneWayJob* next();
    // Whether the connection has jobs queued or running.
    bool hasWork(uint64_t connection) const;
    // For the thread of a two-way call on the connection, which waits while hasWork(): its oldest
    // queued job when it may start now (counted as running), else null. Between calls the thread
    // is counted as waiting (see beginWaitOwn).
    OneWayJob* nextOwn(uint64_t connection);
    void beginWaitOwn(uid_t uid);
    void endWaitOwn(uid_t uid);
    // Ends a running job (of next or nextOwn); true when its uid was held back and may be read
    // again. The job is the caller's again.
    bool finish(OneWayJob* job);

    size_t runners() const { return mRunners; }
    // The bytes charged to each uid with jobs queued or running.
    std::map<uid_t, size_t> chargedPerUid() const;
    // Jobs pushed and finished since the start.
    uint64_t pushed() const { return mPushed; }
    uint64_t finished() const { return mFinished; }
    // Forgets everything (the jobs are not freed: threads that are gone may have held them).
    void clear();

private:
    struct UidWork {
        size_t charged = 0;
        OneWayJob* head = nullptr;
        OneWayJob* tail = nullptr;
        bool running = false;
        bool inTurns = false;
        bool heldBack = false;
        size_t ownWaiters = 0;
        UidWork* nextTurn = nullptr;
    };

    void addTurn(UidWork* work);
    void startJob(UidWork* work, OneWayJob* job);

    Limits mLimits;
    std::unordered_map<uid_t, UidWork> mWork;
    std::unordered_map<uint64_t, size_t> mPerConnection;  // jobs queued or running
    UidWork* mFirstTurn = nullptr;
    UidWork* mLastTurn = nullptr;
    size_t mRunners = 0;
    size_t mOwnWaiters = 0;
    uint64_t mPushed = 0;
    uint64_t mFinished = 0;
};

}  // namespace transport
}  // namespace android
