// What mapping a device path to its host path costs: devicePath, which reads DEVICE_ROOT once,
// against the same mapping done as it was before, reading the environment on every call. Both
// in the same run, with the same root and as many environment variables as a shell under CI
// typically gives a process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <device_root.h>

namespace {

const char kRoot[] = "/tmp/kq-device-abcdef";
const char kAttribute[] = "/sys/class/leds/rgb_led_1-0020/led_color";

// The baseline: the environment read and the root trimmed on every call.
std::string devicePathFromEnvironment(const char* path) {
    const char* root = std::getenv("DEVICE_ROOT");
    if (root == nullptr || root[0] == '\0') return path;
    std::string full(root);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    if (full == "/") return path;
    return path[0] == '/' ? full + path : full + "/" + path;
}

void prepare() {
    static const bool prepared = [] {
        for (int i = 0; i < 50; ++i) setenv(("KQ_BENCH_FILLER_" + std::to_string(i)).c_str(), "x", 1);
        setDeviceRoot(kRoot);
        return true;
    }();
    (void)prepared;
}

void BM_DevicePathFromEnvironment(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(devicePathFromEnvironment(kAttribute));
}
BENCHMARK(BM_DevicePathFromEnvironment);

void BM_DevicePath(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(devicePath(kAttribute));
}
BENCHMARK(BM_DevicePath);

}  // namespace

BENCHMARK_MAIN();
