#include "OneWayQueue.h"

namespace android {
namespace transport {

bool OneWayQueue::push(OneWayJob* job, size_t size) {
    UidWork& work = mWork[job->uid];
    job->next = nullptr;
    job->charge = size + mLimits.jobCost;
    work.charged += job->charge;
    if (work.tail != nullptr) {
        work.tail->next = job;
    } else {
        work.head = job;
    }
    work.tail = job;
    ++mPerConnection[job->connection];
    ++mPushed;
    if (!work.running && !work.inTurns && work.ownWaiters == 0) addTurn(&work);
    if (work.charged >= mLimits.budget) work.heldBack = true;
    return work.heldBack;
}

bool OneWayQueue::heldBack(uid_t uid) const {
    const auto entry = mWork.find(uid);
    return entry != mWork.end() && entry->second.heldBack;
}

void OneWayQueue::addTurn(UidWork* work) {
    work->inTurns = true;
    work->nextTurn = nullptr;
    if (mLastTurn != nullptr) {
        mLastTurn->nextTurn = work;
    } else {
        mFirstTurn = work;
    }
    mLastTurn = work;
}

void OneWayQueue::startJob(UidWork* work, OneWayJob* job) {
    work->running = true;
    ++mRunners;
    job->next = nullptr;
}

OneWayJob* OneWayQueue::next() {
    // Places a waiting two-way call will take are not given to pool threads.
    if (mRunners + mOwnWaiters >= mLimits.runnerLimit) return nullptr;
    while (mFirstTurn != nullptr) {
        UidWork* work = mFirstTurn;
        mFirstTurn = work->nextTurn;
        if (mFirstTurn == nullptr) mLastTurn = nullptr;
        work->inTurns = false;
        // A uid whose own call waits gets its turn back when that call has run its jobs.
        if (work->running || work->head == nullptr || work->ownWaiters > 0) continue;
        OneWayJob* job = work->head;
        work->head = job->next;
        if (work->head == nullptr) work->tail = nullptr;
        startJob(work, job);
        return job;
    }
    return nullptr;
}

bool OneWayQueue::hasWork(uint64_t connection) const {
    const auto entry = mPerConnection.find(connection);
    return entry != mPerConnection.end() && entry->second > 0;
}

OneWayJob* OneWayQueue::nextOwn(uint64_t connection) {
    if (mRunners >= mLimits.runnerLimit) return nullptr;
    for (auto& entry : mWork) {
        UidWork& work = entry.second;
        if (work.running) continue;
        OneWayJob* previous = nullptr;
        for (OneWayJob* job = work.head; job != nullptr; previous = job, job = job->next) {
            if (job->connection != connection) continue;
            (previous != nullptr ? previous->next : work.head) = job->next;
            if (work.tail == job) work.tail = previous;
            startJob(&work, job);
            // The waiter's place is now its running job's.
            job->own = true;
            --mOwnWaiters;
            return job;
        }
    }
    return nullptr;
}

void OneWayQueue::beginWaitOwn(uid_t uid) {
    ++mWork[uid].ownWaiters;
    ++mOwnWaiters;
}

void OneWayQueue::endWaitOwn(uid_t uid) {
    UidWork& work = mWork[uid];
    --work.ownWaiters;
    --mOwnWaiters;
    if (work.ownWaiters == 0 && work.head != nullptr && !work.running && !work.inTurns) addTurn(&work);
}

bool OneWayQueue::finish(OneWayJob* job) {
    UidWork& work = mWork[job->uid];
    work.running = false;
    --mRunners;
    work.charged -= job->charge;
    ++mFinished;
    if (job->own) {
        job->own = false;
        ++mOwnWaiters;
    }
    const auto connection = mPerConnection.find(job->connection);
    if (connection != mPerConnection.end() && --connection->second == 0) mPerConnection.erase(connection);
    if (work.head != nullptr && !work.inTurns && work.ownWaiters == 0) addTurn(&work);
    bool released = false;
    if (work.heldBack && work.charged < mLimits.budget / 2) {
        work.heldBack = false;
        released = true;
    }
    if (work.charged == 0 && work.head == nullptr && work.ownWaiters == 0 && !work.inTurns) mWork.erase(job->uid);
    return released;
}

std::map<uid_t, size_t> OneWayQueue::chargedPerUid() const {
    std::map<uid_t, size_t> charged;
    for (const auto& entry : mWork) {
        if (entry.second.charged > 0) charged[entry.first] = entry.second.charged;
    }
    return charged;
}

void OneWayQueue::clear() {
    mWork.clear();
    mPerConnection.clear();
    mFirstTurn = mLastTurn = nullptr;
    mRunners = 0;
    mOwnWaiters = 0;
}

}  // namespace transport
}  // namespace android
