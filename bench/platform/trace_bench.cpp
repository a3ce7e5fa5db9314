// What the transaction events cost. In alternating batches on one service, so that all three
// meet the same load of the machine:
//   bypass  the proxy's connection called directly: no client-side hook (the server's hook, one
//           cached check, is in every call)
//   off     the proxy with tracing off: the client's cached check, and the server's
//   on      the proxy with debug.kq.binder.trace on: both sides write an event line
// and, alone, the cached check itself. Counters: the mean round trip of each and of its fastest
// batch, and the ratios to the bypass.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <device_root.h>

#include "Trace.h"
#include "TransportClient.h"

namespace {

using android::Parcel;
using android::String16;

const char kServiceName[] = "bench.trace";
constexpr uint32_t kCall = android::IBinder::FIRST_CALL_TRANSACTION;

class EchoService : public android::BBinder {
public:
    const String16& getInterfaceDescriptor() const override {
        static const String16 descriptor("com.kq.bench.ITrace");
        return descriptor;
    }

protected:
    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kCall) return BBinder::onTransact(code, data, reply, flags);
        return reply->writeInt32(data.readInt32() + 1);
    }
};

pid_t forkService() {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    android::defaultServiceManager()->addService(String16(kServiceName), new EchoService());
    android::ProcessState::self()->startThreadPool();
    android::IPCThreadState::self()->joinThreadPool(true);
    _exit(1);
}

// Sets the property and waits until both processes have looked at it again.
void setTracing(bool on) {
    property_set(android::trace::kProperty, on ? "1" : "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(android::trace::kRecheckMillis + 100));
}

void BM_EnabledCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(android::trace::enabled());
}
BENCHMARK(BM_EnabledCheck);

void BM_TraceCost(benchmark::State& state) {
    constexpr int kBatch = 500;
    constexpr int kRounds = 10;
    const android::sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(String16(kServiceName));
    if (proxy == nullptr) return state.SkipWithError("no service");
    android::ClientConnection direct{String16(kServiceName)};
    enum { BYPASS, OFF, ON, KINDS };
    double total[KINDS] = {};
    double best[KINDS] = {1e9, 1e9, 1e9};
    const auto batch = [&](int kind) {
        Parcel data;
        data.writeInt32(1);
        Parcel reply;
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < kBatch; ++call) {
            const android::status_t status =
                    kind == BYPASS ? direct.transact(kCall, data, &reply, 0) : proxy->transact(kCall, data, &reply);
            if (status != android::NO_ERROR) state.SkipWithError("call failed");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total[kind] += seconds;
        best[kind] = std::min(best[kind], seconds);
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            setTracing(false);
            batch(BYPASS);
            batch(OFF);
            batch(BYPASS);
            batch(OFF);
            setTracing(true);
            batch(ON);
        }
        setTracing(false);
    }
    const double calls = static_cast<double>(state.iterations()) * kRounds * kBatch;
    const char* const names[] = {"bypass", "off", "on"};
    const double weight[] = {2, 2, 1};  // batches per round
    for (int kind = 0; kind < KINDS; ++kind) {
        state.counters[std::string(names[kind]) + "_us"] = total[kind] / (calls * weight[kind]) * 1e6;
        state.counters[std::string(names[kind]) + "_best_us"] = best[kind] / kBatch * 1e6;
    }
    state.counters["off_ratio"] = (total[OFF] / weight[OFF]) / (total[BYPASS] / weight[BYPASS]);
    state.counters["on_ratio"] = (total[ON] / weight[ON]) / (total[BYPASS] / weight[BYPASS]);
    state.counters["off_best_ratio"] = best[OFF] / best[BYPASS];
    state.counters["on_best_ratio"] = best[ON] / best[BYPASS];
}
BENCHMARK(BM_TraceCost)->Iterations(1)->Unit(benchmark::kMillisecond);

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/kq-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setDeviceRoot(root);
    const pid_t service = forkService();
    bool ready = false;
    for (int attempt = 0; attempt < 500 && !ready; ++attempt) {
        ready = android::defaultServiceManager()->checkService(String16(kServiceName)) != nullptr;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 1;
    if (ready) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
    }
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    nftw(root, removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    return status;
}
