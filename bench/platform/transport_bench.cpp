// The binder runtime against a raw SOCK_SEQPACKET ping-pong of the same bytes, and its
// throughput with 1, 2, 4 and 8 clients. Prints the ratios at the end.
//
// The servers are child processes forked before any benchmark runs: the runtime's service
// (default pool, main thread joined) and, for the raw baseline, one echo process per client on
// a socketpair. The machine may be shared, so raw and runtime run in alternating batches and
// the fastest batch is reported beside the mean.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <device_root.h>

namespace {

using android::Parcel;
using android::sp;
using android::String16;

const char kServiceName[] = "bench.transport";
constexpr uint32_t kCompare = android::IBinder::FIRST_CALL_TRANSACTION;
constexpr size_t kHeaderSize = 20;  // the runtime's record header

const String16& descriptor() {
    static const String16 value("com.kq.bench.ICompare");
    return value;
}

// The minimal transaction: interface token and two int32 in; status and a bool out.
class CompareService : public android::BBinder {
public:
    const String16& getInterfaceDescriptor() const override { return descriptor(); }

protected:
    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kCompare) return BBinder::onTransact(code, data, reply, flags);
        if (!data.checkInterface(this)) return android::BAD_TYPE;
        int32_t first = 0;
        int32_t second = 0;
        android::status_t status = data.readInt32(&first);
        if (status != android::NO_ERROR) return status;
        status = data.readInt32(&second);
        if (status != android::NO_ERROR) return status;
        status = android::binder::Status::ok().writeToParcel(reply);
        if (status != android::NO_ERROR) return status;
        return reply->writeBool(first < second);
    }
};

void fillRequest(Parcel* data, int32_t first) {
    data->writeInterfaceToken(descriptor());
    data->writeInt32(first);
    data->writeInt32(7);
}

bool compare(const sp<android::IBinder>& proxy, int32_t first) {
    Parcel data;
    fillRequest(&data, first);
    Parcel reply;
    if (proxy->transact(kCompare, data, &reply) != android::NO_ERROR) return false;
    android::binder::Status status;
    if (status.readFromParcel(reply) != android::NO_ERROR || !status.isOk()) return false;
    bool result = false;
    return reply.readBool(&result) == android::NO_ERROR;
}

constexpr int kMaxClients = 8;

pid_t gServicePid = -1;
std::vector<pid_t> gEchoPids;
std::vector<int> gEchoSockets;
size_t gRequestSize = 0;
size_t gReplySize = 0;

pid_t forkService() {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sp<android::ProcessState> process = android::ProcessState::self();
    android::defaultServiceManager()->addService(String16(kServiceName), new CompareService());
    process->startThreadPool();
    android::IPCThreadState::self()->joinThreadPool(true);
    _exit(1);
}

// The raw baseline: one record in, one record of the reply's size out, on a socketpair.
pid_t forkEcho(int* clientSocket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(pair[1]);
        *clientSocket = pair[0];
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(pair[0]);
    std::vector<uint8_t> request(64 * 1024);
    const std::vector<uint8_t> reply(gReplySize, 0);
    for (;;) {
        if (recv(pair[1], request.data(), request.size(), 0) <= 0) _exit(0);
        if (send(pair[1], reply.data(), reply.size(), MSG_NOSIGNAL) < 0) _exit(0);
    }
}

bool rawCall(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0 && recv(fd, reply->data(), reply->size(), 0) > 0;
}

void BM_RawPingPong(benchmark::State& state) {
    const std::vector<uint8_t> request(gRequestSize, 0x11);
    std::vector<uint8_t> reply(64 * 1024);
    for (auto _ : state) {
        if (!rawCall(gEchoSockets[0], request, &reply)) state.SkipWithError("raw call failed");
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr int kCallsPerClient = 5000;

// Raw and runtime round trips in alternating batches, so that both meet the same load of the
// machine. The counters are the mean round trip of each, and of each its fastest batch (the
// least disturbed by other work on the machine), with the ratios.
void BM_RoundTripRatio(benchmark::State& state) {
    constexpr int kBatch = 500;
    const sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(String16(kServiceName));
    if (proxy == nullptr) return state.SkipWithError("no service");
    const std::vector<uint8_t> request(gRequestSize, 0x11);
    std::vector<uint8_t> reply(64 * 1024);
    double rawSeconds = 0;
    double runtimeSeconds = 0;
    double rawBest = 1e9;
    double runtimeBest = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < kBatch; ++call) rawCall(gEchoSockets[0], request, &reply);
        const auto middle = std::chrono::steady_clock::now();
        for (int call = 0; call < kBatch; ++call) compare(proxy, call);
        const auto end = std::chrono::steady_clock::now();
        const double raw = std::chrono::duration<double>(middle - start).count();
        const double runtime = std::chrono::duration<double>(end - middle).count();
        rawSeconds += raw;
        runtimeSeconds += runtime;
        rawBest = std::min(rawBest, raw);
        runtimeBest = std::min(runtimeBest, runtime);
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["raw_us"] = rawSeconds / calls * 1e6;
    state.counters["runtime_us"] = runtimeSeconds / calls * 1e6;
    state.counters["ratio"] = runtimeSeconds / rawSeconds;
    state.counters["raw_best_us"] = rawBest / kBatch * 1e6;
    state.counters["runtime_best_us"] = runtimeBest / kBatch * 1e6;
    state.counters["best_ratio"] = runtimeBest / rawBest;
}

void BM_RuntimeRoundTrip(benchmark::State& state) {
    const sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(String16(kServiceName));
    if (proxy == nullptr) return state.SkipWithError("no service");
    int32_t value = 0;
    for (auto _ : state) {
        if (!compare(proxy, ++value)) state.SkipWithError("transaction failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs `call(client, index)` kCallsPerClient times on each of `clients` threads; the wall time.
template <typename Call>
double runClients(int clients, const Call& call) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int index = 0; index < kCallsPerClient; ++index) call(client, index);
        });
    }
    for (std::thread& thread : threads) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same transaction on the service object in this process: the parcel and dispatch work
// that the runtime adds to the socket round trip.
void BM_LocalTransact(benchmark::State& state) {
    const sp<android::IBinder> local = new CompareService();
    int32_t value = 0;
    for (auto _ : state) {
        if (!compare(local, ++value)) state.SkipWithError("transaction failed");
    }
}

// Throughput with `clients` client threads, raw and runtime in alternating batches so that
// both meet the same load of the machine. Raw: each client has its own echo process, blocked
// in recv. Runtime: each client has its own proxy, and so its own connection, to the one
// service. Counters: the mean rate of each and the rate of its fastest batch.
void BM_Throughput(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const std::vector<uint8_t> request(gRequestSize, 0x11);
    std::vector<std::vector<uint8_t>> replies(clients, std::vector<uint8_t>(64 * 1024));
    std::vector<sp<android::IBinder>> proxies;
    for (int client = 0; client < clients; ++client) {
        proxies.push_back(android::defaultServiceManager()->checkService(String16(kServiceName)));
        if (proxies.back() == nullptr) return state.SkipWithError("no service");
        compare(proxies.back(), 0);  // connects before the clock runs
    }
    double rawSeconds = 0;
    double runtimeSeconds = 0;
    double rawBest = 1e9;
    double runtimeBest = 1e9;
    for (auto _ : state) {
        const double raw = runClients(clients, [&](int client, int) {
            rawCall(gEchoSockets[client], request, &replies[client]);
        });
        const double runtime = runClients(clients, [&](int client, int index) { compare(proxies[client], index); });
        rawSeconds += raw;
        runtimeSeconds += runtime;
        rawBest = std::min(rawBest, raw);
        runtimeBest = std::min(runtimeBest, runtime);
    }
    const double calls = static_cast<double>(clients) * kCallsPerClient;
    state.counters["raw_per_second"] = calls * state.iterations() / rawSeconds;
    state.counters["runtime_per_second"] = calls * state.iterations() / runtimeSeconds;
    state.counters["raw_best_per_second"] = calls / rawBest;
    state.counters["runtime_best_per_second"] = calls / runtimeBest;
}

BENCHMARK(BM_RawPingPong);
BENCHMARK(BM_RuntimeRoundTrip);
BENCHMARK(BM_RoundTripRatio)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LocalTransact);
BENCHMARK(BM_Throughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->MinTime(3.0)->UseRealTime();

// Keeps each run's time per iteration and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            mNanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            for (const auto& [name, counter] : run.counters) mCounters[run.benchmark_name() + ":" + name] = counter.value;
        }
    }

    void printSummary() const {
        const double raw = value(mNanoseconds, "BM_RawPingPong");
        const double runtime = value(mNanoseconds, "BM_RuntimeRoundTrip");
        std::printf("\nround trip: runtime %.2f us, raw ping-pong %.2f us, ratio %.2fx (target <= 1.5x)\n",
                    runtime / 1000, raw / 1000, runtime / raw);
        const std::string alternating = "BM_RoundTripRatio/min_time:2.000/real_time:";
        std::printf("round trip, alternating batches: runtime %.2f us, raw %.2f us, ratio %.2fx; "
                    "fastest batches: runtime %.2f us, raw %.2f us, ratio %.2fx\n",
                    value(mCounters, alternating + "runtime_us"), value(mCounters, alternating + "raw_us"),
                    value(mCounters, alternating + "ratio"), value(mCounters, alternating + "runtime_best_us"),
                    value(mCounters, alternating + "raw_best_us"), value(mCounters, alternating + "best_ratio"));
        for (const char* kind : {"", "best_"}) {
            std::printf("throughput%s:\n", kind[0] == '\0' ? " (mean)" : " (fastest batches)");
            const double runtimeOne = rate(1, std::string("runtime_") + kind + "per_second");
            const double rawOne = rate(1, std::string("raw_") + kind + "per_second");
            for (int clients : {1, 2, 4, 8}) {
                const double runtime = rate(clients, std::string("runtime_") + kind + "per_second");
                const double raw = rate(clients, std::string("raw_") + kind + "per_second");
                std::printf("  %d client(s): runtime %.0f calls/s (%.2fx one client%s), raw %.0f calls/s (%.2fx), "
                            "runtime/raw %.2f\n",
                            clients, runtime, runtime / runtimeOne, clients == 8 ? ", target >= 5x" : "", raw,
                            raw / rawOne, runtime / raw);
            }
        }
    }

private:
    double rate(int clients, const std::string& counter) const {
        return value(mCounters, "BM_Throughput/" + std::to_string(clients) + "/min_time:3.000/real_time:" + counter);
    }

    static double value(const std::map<std::string, double>& values, const std::string& name) {
        auto entry = values.find(name);
        return entry == values.end() ? 0 : entry->second;
    }

    std::map<std::string, double> mNanoseconds;
    std::map<std::string, double> mCounters;  // "<benchmark>:<counter>"

};

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// The wire sizes of the minimal transaction, for the raw baseline.
void measureWireSizes() {
    Parcel data;
    fillRequest(&data, 1);
    gRequestSize = kHeaderSize + data.dataSize();
    Parcel reply;
    android::binder::Status::ok().writeToParcel(&reply);
    reply.writeBool(true);
    gReplySize = kHeaderSize + reply.dataSize();
}

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/kq-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setDeviceRoot(root);
    measureWireSizes();
    gServicePid = forkService();
    for (int client = 0; client < kMaxClients; ++client) {
        int socket = -1;
        const pid_t pid = forkEcho(&socket);
        if (pid <= 0) break;
        gEchoPids.push_back(pid);
        gEchoSockets.push_back(socket);
    }
    bool ready = false;
    for (int attempt = 0; attempt < 500 && !ready; ++attempt) {
        ready = android::defaultServiceManager()->checkService(String16(kServiceName)) != nullptr;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int status = 1;
    if (ready && gEchoSockets.size() == kMaxClients) {
        benchmark::Initialize(&argc, argv);
        SummaryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printSummary();
        status = 0;
    }
    gEchoPids.push_back(gServicePid);
    for (pid_t pid : gEchoPids) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    nftw(root, removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    return status;
}
