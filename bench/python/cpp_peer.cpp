// The C++ half of bench/python/call_latency.py: makes COUNT calls of each kind to the LED service
// of the device at DEVICE_ROOT, as a C++ client makes them (a PING through the binder proxy, and
// getRgbColor through the proxy generated from the AIDL file), and prints the latency of each call
// kind as one line: "<kind> <median ns> <p99 ns>".
//
//   python_bench_cpp_peer COUNT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <com/kq/rgbleds/IRgbLedsService.h>
#include <utils/String16.h>

namespace {

using Clock = std::chrono::steady_clock;

template <typename Call>
bool measure(const char* kind, int count, Call call) {
    std::vector<long long> samples;
    samples.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "python_bench_cpp_peer: a %s call failed\n", kind);
            return false;
        }
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%s %lld %lld\n", kind, samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: python_bench_cpp_peer COUNT (with DEVICE_ROOT set)\n");
        return 2;
    }
    const android::sp<android::IBinder> service =
            android::defaultServiceManager()->checkService(android::String16("com.kq.rgbleds.IRgbLedsService"));
    if (service == nullptr) {
        std::fprintf(stderr, "python_bench_cpp_peer: no LED service\n");
        return 1;
    }
    const auto leds = android::interface_cast<com::kq::rgbleds::IRgbLedsService>(service);
    int32_t color = 0;
    const bool done = measure("ping", count, [&] { return service->pingBinder() == android::OK; }) &&
                      measure("getRgbColor", count, [&] { return leds->getRgbColor(26, &color).isOk(); });
    return done ? 0 : 1;
}
