// The one-way queue's rules over tables of arrivals, without sockets or threads: the uids' turns,
// one job of a uid at a time, the runner limit, the budget's hold-back and its release, and a
// two-way call's own jobs first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OneWayQueue.h"

namespace {

using android::transport::OneWayJob;
using android::transport::OneWayQueue;

// One step: what is done and what it must give.
enum Op : char {
    PUSH = 'p',         // a job of `uid` on `connection` with `size` bytes; expect: held back (0/1)
    NEXT = 'n',         // a pool thread asks; expect: the job's push number, or -1
    NEXT_OWN = 'o',     // the call on `connection` asks; expect: as NEXT
    FINISH = 'f',       // job number `size` ends; expect: its uid released (0/1)
    WAIT_OWN = 'w',     // a call of `uid` starts waiting for its connection's jobs
    END_WAIT_OWN = 'e', // that call stops waiting
    HAS_WORK = 'h',     // expect: whether `connection` has jobs queued or running (0/1)
};

struct Step {
    Op op;
    uid_t uid;
    uint64_t connection;
    size_t size;
    int expect;
};

struct QueueCase {
    const char* name;
    OneWayQueue::Limits limits;
    std::vector<Step> steps;
};

constexpr uid_t A = 10001;
constexpr uid_t B = 10002;
constexpr uid_t C = 10003;

const QueueCase kCases[] = {
    {"UidsTakeTurnsOneJobEach", {100000, 0, 8},
     {{PUSH, A, 1, 10, 0}, {PUSH, A, 1, 10, 0}, {PUSH, A, 1, 10, 0}, {PUSH, B, 2, 10, 0}, {PUSH, C, 3, 10, 0},
      {NEXT, 0, 0, 0, 0}, {NEXT, 0, 0, 0, 3}, {NEXT, 0, 0, 0, 4}, {FINISH, 0, 0, 0, 0}, {FINISH, 0, 0, 3, 0},
      {NEXT, 0, 0, 0, 1}, {NEXT, 0, 0, 0, -1}, {FINISH, 0, 0, 1, 0}, {NEXT, 0, 0, 0, 2}}},
    {"OneJobOfAUidRunsAtATimeInOrder", {100000, 0, 8},
     {{PUSH, A, 1, 10, 0}, {PUSH, A, 2, 10, 0}, {NEXT, 0, 0, 0, 0}, {NEXT, 0, 0, 0, -1}, {FINISH, 0, 0, 0, 0},
      {NEXT, 0, 0, 0, 1}, {HAS_WORK, 0, 2, 0, 1}, {FINISH, 0, 0, 1, 0}, {HAS_WORK, 0, 2, 0, 0}}},
    {"AtMostTheRunnerLimitRunAtOnce", {100000, 0, 2},
     {{PUSH, A, 1, 10, 0}, {PUSH, B, 2, 10, 0}, {PUSH, C, 3, 10, 0}, {NEXT, 0, 0, 0, 0}, {NEXT, 0, 0, 0, 1},
      {NEXT, 0, 0, 0, -1}, {FINISH, 0, 0, 1, 0}, {NEXT, 0, 0, 0, 2}}},
    // Budget 1000, each job 100 more than its size: the third push reaches it; the uid is released
    // once under half.
    {"TheBudgetHoldsBackUntilHalfOfItIsLeft", {1000, 100, 8},
     {{PUSH, A, 1, 300, 0}, {PUSH, A, 1, 300, 0}, {PUSH, A, 1, 300, 1}, {PUSH, B, 2, 300, 0},
      {NEXT, 0, 0, 0, 0}, {FINISH, 0, 0, 0, 0}, {NEXT, 0, 0, 0, 3}, {NEXT, 0, 0, 0, 1}, {FINISH, 0, 0, 1, 1},
      {NEXT, 0, 0, 0, 2}, {FINISH, 0, 0, 2, 0}}},
    {"AJobOverTheWholeBudgetIsKeptAndRun", {1000, 100, 8},
     {{PUSH, A, 1, 5000, 1}, {PUSH, A, 1, 10, 1}, {NEXT, 0, 0, 0, 0}, {FINISH, 0, 0, 0, 1}, {NEXT, 0, 0, 0, 1},
      {FINISH, 0, 0, 1, 0}}},
    // A call on connection 2 waits: its uid gets no pool turn and the free runner place is its own.
    {"AWaitingCallRunsItsOwnJobsFirst", {100000, 0, 2},
     {{PUSH, A, 1, 10, 0}, {PUSH, A, 2, 10, 0}, {PUSH, A, 2, 10, 0}, {PUSH, B, 3, 10, 0}, {PUSH, C, 4, 10, 0},
      {WAIT_OWN, A, 2, 0, 0}, {NEXT, 0, 0, 0, 3}, {NEXT, 0, 0, 0, -1}, {NEXT_OWN, 0, 2, 0, 1},
      {NEXT, 0, 0, 0, -1}, {FINISH, 0, 0, 1, 0}, {NEXT_OWN, 0, 2, 0, 2}, {FINISH, 0, 0, 2, 0},
      {HAS_WORK, 0, 2, 0, 0}, {END_WAIT_OWN, A, 2, 0, 0}, {NEXT, 0, 0, 0, 4}, {FINISH, 0, 0, 3, 0},
      {NEXT, 0, 0, 0, 0}}},
    // The call's uid already runs a job of another connection: the call waits for it.
    {"AWaitingCallWaitsForItsUidsRunningJob", {100000, 0, 4},
     {{PUSH, A, 1, 10, 0}, {PUSH, A, 2, 10, 0}, {NEXT, 0, 0, 0, 0}, {WAIT_OWN, A, 2, 0, 0},
      {NEXT_OWN, 0, 2, 0, -1}, {FINISH, 0, 0, 0, 0}, {NEXT_OWN, 0, 2, 0, 1}, {FINISH, 0, 0, 1, 0},
      {END_WAIT_OWN, A, 2, 0, 0}, {NEXT, 0, 0, 0, -1}}},
    // With every runner place taken, the waiting call gets the next one that frees.
    {"AFreedRunnerPlaceGoesToTheWaitingCall", {100000, 0, 1},
     {{PUSH, B, 3, 10, 0}, {PUSH, C, 4, 10, 0}, {PUSH, A, 2, 10, 0}, {NEXT, 0, 0, 0, 0}, {WAIT_OWN, A, 2, 0, 0},
      {NEXT_OWN, 0, 2, 0, -1}, {FINISH, 0, 0, 0, 0}, {NEXT, 0, 0, 0, -1}, {NEXT_OWN, 0, 2, 0, 2},
      {FINISH, 0, 0, 2, 0}, {END_WAIT_OWN, A, 2, 0, 0}, {NEXT, 0, 0, 0, 1}}},
};

class OneWayQueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(OneWayQueueRules, FollowTheTable) {
    const QueueCase& test = GetParam();
    OneWayQueue queue(test.limits);
    std::vector<std::unique_ptr<OneWayJob>> jobs;
    const auto numberOf = [](const OneWayJob* job) { return job == nullptr ? -1 : static_cast<int>(job->code); };
    for (size_t i = 0; i < test.steps.size(); ++i) {
        const Step& step = test.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " '" + std::string(1, step.op) + "'");
        switch (step.op) {
            case PUSH: {
                jobs.push_back(std::make_unique<OneWayJob>());
                OneWayJob* job = jobs.back().get();
                job->uid = step.uid;
                job->connection = step.connection;
                job->code = static_cast<uint32_t>(jobs.size() - 1);
                EXPECT_EQ(queue.push(job, step.size), step.expect != 0);
                EXPECT_EQ(queue.heldBack(step.uid), step.expect != 0);
                break;
            }
            case NEXT:
                EXPECT_EQ(numberOf(queue.next()), step.expect);
                break;
            case NEXT_OWN:
                EXPECT_EQ(numberOf(queue.nextOwn(step.connection)), step.expect);
                break;
            case FINISH:
                EXPECT_EQ(queue.finish(jobs.at(step.size).get()), step.expect != 0);
                break;
            case WAIT_OWN:
                queue.beginWaitOwn(step.uid);
                break;
            case END_WAIT_OWN:
                queue.endWaitOwn(step.uid);
                break;
            case HAS_WORK:
                EXPECT_EQ(queue.hasWork(step.connection), step.expect != 0);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, OneWayQueueRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// Every job pushed comes out and every byte charged is given back, whatever the interleaving.
TEST(OneWayQueue, EveryJobPushedRunsAndItsChargeIsGivenBack) {
    OneWayQueue queue({4096, 64, 3});
    std::vector<std::unique_ptr<OneWayJob>> jobs;
    std::vector<OneWayJob*> running;
    size_t finished = 0;
    for (int round = 0; round < 500; ++round) {
        jobs.push_back(std::make_unique<OneWayJob>());
        jobs.back()->uid = 10000 + round % 7;
        jobs.back()->connection = round % 11;
        queue.push(jobs.back().get(), static_cast<size_t>(round * 37 % 900));
        while (OneWayJob* job = queue.next()) running.push_back(job);
        if (round % 3 == 0 && !running.empty()) {
            queue.finish(running.front());
            running.erase(running.begin());
            ++finished;
        }
        EXPECT_LE(queue.runners(), 3u);
    }
    while (!running.empty() || queue.pushed() != queue.finished()) {
        while (OneWayJob* job = queue.next()) running.push_back(job);
        ASSERT_FALSE(running.empty()) << "queued jobs that never come out";
        queue.finish(running.front());
        running.erase(running.begin());
        ++finished;
    }
    EXPECT_EQ(finished, jobs.size());
    EXPECT_TRUE(queue.chargedPerUid().empty());
    for (uid_t uid = 10000; uid < 10007; ++uid) EXPECT_FALSE(queue.heldBack(uid));
}

}  // namespace
