// A server's one-way transactions as they are read and run: the OneWayQueue under its lock, the
// jobs with their own copies of the parcels, and the connections held back by the budget. The
// server hands it what it reads, lends it threads to run jobs on, and re-arms the connections it
// gives back. (The queue's rules are in OneWayQueue.h.)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include "OneWayQueue.h"
#include "Transport.h"

namespace android {
namespace transport {

class OneWayWork {
public:
    // `run` dispatches a job (under its caller's identity); `rearm` hands a held-back connection
    // back to the server's epoll set once its uid's queue has drained.
    OneWayWork(size_t runnerLimit, std::function<void(const OneWayJob&)> run, std::function<void(void*)> rearm);
    OneWayWork(const OneWayWork&) = delete;
    OneWayWork& operator=(const OneWayWork&) = delete;

    void setRunnerLimit(size_t runnerLimit);

    // Queues the one-way transaction read on the connection (`handle` is the server's, `id` names
    // it in the queue); false when its uid is now at its budget and the connection is held back:
    // the server must not re-arm it, the connection comes back through `rearm`.
    bool queue(void* handle, uint64_t id, uid_t uid, const sp<IBinder>& binder, const Message& message);
    // For a two-way call on the connection: runs the one-way transactions it sent before, in
    // order, each when the queue lets it start.
    void runOwnFirst(uint64_t id, uid_t uid);
    // Whether a job may start now; if so it is taken and counted as running, and runQueued
    // must be called with it.
    OneWayJob* takeNext();
    // Runs the job and every next one that may start, until none may.
    void runQueued(OneWayJob* job);

    // Appends "name value" lines: oneway.queued, oneway.run, oneway.queued_bytes.uid.<uid>,
    // oneway.held_back_connections.
    void appendStats(std::string* text);

    void lockForFork() { mLock.lock(); }
    void unlockInParent() { mLock.unlock(); }
    // Forgets the parent's jobs and connections (not freed: threads that are gone here may have
    // been using them) and unlocks.
    void resetInChild();

private:
    // Called with mLock held, after the job ran.
    void finish(OneWayJob* job);

    const std::function<void(const OneWayJob&)> mRun;
    const std::function<void(void*)> mRearm;
    // Jobs queued or running, for the checks that find none without locking.
    std::atomic<size_t> mPending{0};

    std::mutex mLock;  // guards everything below
    std::condition_variable mDone;
    OneWayQueue mQueue;
    std::unordered_map<uid_t, std::vector<void*>> mHeldBack;
    OneWayJob* mFreeJobs = nullptr;
    size_t mFreeJobCount = 0;
};

}  // namespace transport
}  // namespace android
