#include "OneWayWork.h"

#include <utility>

namespace android {
namespace transport {

namespace {

// The one-way bytes a calling uid may have queued or running before its connections are held
// back, as the kernel driver gives one-way work half of a process's transaction buffer. Each
// transaction also counts a fixed cost, so that empty ones are bounded too.
constexpr size_t kOneWayBudget = 512 * 1024;
constexpr size_t kOneWayJobCost = 128;
// Jobs kept for reuse with their parcel buffers; a larger buffer is freed after its job.
constexpr size_t kFreeJobsKept = 64;
constexpr size_t kKeptParcelSize = 4096;

}  // namespace

OneWayWork::OneWayWork(size_t runnerLimit, std::function<void(const OneWayJob&)> run,
                       std::function<void(void*)> rearm)
        : mRun(std::move(run)), mRearm(std::move(rearm)), mQueue({kOneWayBudget, kOneWayJobCost, runnerLimit}) {}

void OneWayWork::setRunnerLimit(size_t runnerLimit) {
    std::lock_guard<std::mutex> guard(mLock);
    mQueue.setRunnerLimit(runnerLimit);
}

bool OneWayWork::queue(void* handle, uint64_t id, uid_t uid, const sp<IBinder>& binder, const Message& message) {
    OneWayJob* job = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLock);
        job = mFreeJobs;
        if (job != nullptr) {
            mFreeJobs = job->next;
            --mFreeJobCount;
        }
    }
    if (job == nullptr) job = new OneWayJob();
    job->connection = id;
    job->uid = uid;
    job->binder = binder;
    job->code = message.word;
    job->flags = message.flags;
    job->pid = message.pid;
    job->data.setData(message.data, message.size);  // copied outside the lock
    std::lock_guard<std::mutex> guard(mLock);
    mPending.fetch_add(1);
    if (!mQueue.push(job, message.size)) return true;
    mHeldBack[uid].push_back(handle);
    return false;
}

// Called with mLock held.
void OneWayWork::finish(OneWayJob* job) {
    const uid_t uid = job->uid;
    const bool released = mQueue.finish(job);
    mPending.fetch_sub(1);
    mDone.notify_all();
    job->binder = nullptr;
    if (mFreeJobCount < kFreeJobsKept) {
        if (job->data.dataSize() > kKeptParcelSize) job->data.freeData();
        job->next = mFreeJobs;
        mFreeJobs = job;
        ++mFreeJobCount;
    } else {
        delete job;
    }
    if (!released) return;
    const auto held = mHeldBack.find(uid);
    if (held == mHeldBack.end()) return;
    for (void* handle : held->second) mRearm(handle);
    mHeldBack.erase(held);
}

void OneWayWork::runOwnFirst(uint64_t id, uid_t uid) {
    if (mPending.load() == 0) return;
    std::unique_lock<std::mutex> lock(mLock);
    if (!mQueue.hasWork(id)) return;
    mQueue.beginWaitOwn(uid);
    while (mQueue.hasWork(id)) {
        OneWayJob* job = mQueue.nextOwn(id);
        if (job == nullptr) {
            mDone.wait(lock);
            continue;
        }
        lock.unlock();
        mRun(*job);
        lock.lock();
        finish(job);
    }
    mQueue.endWaitOwn(uid);
}

OneWayJob* OneWayWork::takeNext() {
    if (mPending.load() == 0) return nullptr;
    std::lock_guard<std::mutex> guard(mLock);
    return mQueue.next();
}

void OneWayWork::runQueued(OneWayJob* job) {
    while (job != nullptr) {
        mRun(*job);
        std::lock_guard<std::mutex> guard(mLock);
        finish(job);
        job = mQueue.next();
    }
}

void OneWayWork::appendStats(std::string* text) {
    const auto line = [text](const std::string& name, uint64_t value) {
        *text += name + " " + std::to_string(value) + "\n";
    };
    std::lock_guard<std::mutex> guard(mLock);
    line("oneway.queued", mQueue.pushed() - mQueue.finished());
    line("oneway.run", mQueue.finished());
    for (const auto& entry : mQueue.chargedPerUid()) {
        line("oneway.queued_bytes.uid." + std::to_string(entry.first), entry.second);
    }
    size_t held = 0;
    for (const auto& entry : mHeldBack) held += entry.second.size();
    line("oneway.held_back_connections", held);
}

void OneWayWork::resetInChild() {
    mQueue.clear();
    mHeldBack.clear();
    mPending.store(0);
    mLock.unlock();
}

}  // namespace transport
}  // namespace android
