// The service thread pool: calls served at once, growth on demand up to the maximum.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "binder_test_service.h"
#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using kq::test::ForkedService;

// Makes `calls` RENDEZVOUS calls at once, each from its own thread, each waiting until `target`
// calls are inside the service together. The peaks the calls saw, in no particular order.
std::vector<int32_t> rendezvous(const sp<IBinder>& proxy, int calls, int32_t target) {
    std::vector<int32_t> peaks(calls, 0);
    std::vector<std::thread> threads;
    for (int call = 0; call < calls; ++call) {
        threads.emplace_back([&, call] {
            Parcel data;
            data.writeInt32(target);
            Parcel reply;
            peaks[call] = proxy->transact(kq::test::RENDEZVOUS, data, &reply) == android::NO_ERROR ? reply.readInt32() : -2;
        });
    }
    for (std::thread& thread : threads) thread.join();
    return peaks;
}

TEST(ThreadPool, ServesEightCallsAtOnce) {
    constexpr int kCalls = 8;
    kq::test::Device device;
    ForkedService service("pool.parallel");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    for (int32_t peak : rendezvous(proxy, kCalls, kCalls)) EXPECT_GE(peak, kCalls);
}

struct PoolCase {
    const char* name;
    size_t maxThreads;
    bool joinMain;
    int32_t servingThreads;  // threads that serve at once: the started ones and those that joined
    int poolThreads;         // threads named as pool threads: the first one and the started ones
};

// The first pool thread and the main thread that joins are not counted in the maximum.
const PoolCase kPools[] = {
    {"OneThread", 0, false, 1, 1},
    {"TwoStartedAndMain", 2, true, 4, 3},
    {"Default", 15, true, 17, 16},
};

class ThreadPoolGrowth : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ThreadPoolGrowth, GrowsToTheMaximumAndNotBeyond) {
    const PoolCase& pool = GetParam();
    kq::test::Device device;
    ForkedService service("pool.growth", pool.maxThreads, pool.joinMain);
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    // More calls than threads: the pool fills up, and the calls beyond it wait their turn.
    for (int32_t peak : rendezvous(proxy, pool.servingThreads + 6, pool.servingThreads)) {
        EXPECT_EQ(peak, pool.servingThreads);
    }
    EXPECT_EQ(kq::test::poolThreadCount(service.pid()), pool.poolThreads);
}

INSTANTIATE_TEST_SUITE_P(Pools, ThreadPoolGrowth, ::testing::ValuesIn(kPools),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// One client that calls, pauses a moment and calls again is served by the threads the pool
// has: a thread that has just stopped waiting on the connection and is on its way back to the
// epoll set counts as one that takes the next request, so none is started for it. The pauses
// spread over the service's wait on the connection, so that requests also arrive while that
// thread goes back.
TEST(ThreadPool, OneClientCallingWithPausesNeedsNoMoreThreads) {
    kq::test::Device device;
    ForkedService service("pool.steady");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    const auto call = [&proxy](int32_t value) {
        Parcel data;
        data.writeInt32(value);
        Parcel reply;
        return proxy->transact(kq::test::ECHO, data, &reply);
    };
    // The connections of waitReady may have overlapped this one, and started a thread; the count
    // is taken once that thread has arrived. Settled, the pool has one busy thread (the one that
    // answers the counters) and all others idle: a thread on its way would make busy 0.
    ASSERT_EQ(call(0), android::NO_ERROR);
    const auto settled = [](std::map<std::string, uint64_t>& counters) {
        return counters.count("threads.started") == 1 && counters["threads.busy"] == 1 &&
               counters["threads.idle"] + 1 == counters["threads.started"];
    };
    std::map<std::string, uint64_t> before = kq::test::waitForStats(proxy, settled);
    ASSERT_TRUE(settled(before)) << "the pool settles after the first call";
    std::minstd_rand pauses(1);
    for (int32_t value = 1; value <= 3000; ++value) {
        ASSERT_EQ(call(value), android::NO_ERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 2500));
    }
    std::map<std::string, uint64_t> after = kq::test::waitForStats(proxy, settled);
    ASSERT_TRUE(settled(after));
    EXPECT_EQ(after.at("threads.started"), before.at("threads.started"));
}

}  // namespace
