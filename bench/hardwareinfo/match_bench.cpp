// One match of a client's peripheral list against the table, for lists of 1,000, 10,000 and
// 100,000 items in the same run. Every item names a row and fits it, so each one takes the
// full path (row lookup, tokenising the row's value, substring search). The fitted complexity
// is reported; the cost should grow linearly with the list.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <device_root.h>
#include <utils/String16.h>

#include "hardware_info.h"

namespace {

using android::String16;
namespace hardwareInfo = com::kq::hardwareInfo;

constexpr char kDescription[] = R"(<?xml version="1.0" encoding="utf-8"?>
<device product="bench">
  <hardwre_info index="1" overlay_id="5" hw_version="bench">
    <hw Peripheral="wifi">kq-wlan-a1</hw>
    <hw Peripheral="codec">kq-codec-c2</hw>
    <hw Peripheral="internal_camera">kq-cam-8m</hw>
    <hw Peripheral="usb_camera">kq-uvc-2m</hw>
    <hw Peripheral="bt">kq-bt-a1</hw>
    <hw Peripheral="lcd">kq-panel-480,kq-panel-720</hw>
    <hw Peripheral="switch">kq-switch-s1</hw>
    <hw Peripheral="emmc">kq-emmc-32g</hw>
    <hw Peripheral="led_ic">is31fl3743a</hw>
    <hw Peripheral="keyboard_ic">kq-keys-k1</hw>
    <hw Peripheral="tp">kq-touch-t1 kq-touch-fw3</hw>
  </hardwre_info>
</device>
)";

const char* const kFittingItems[] = {
        "wifi:kq-wlan-a1",        "codec:kq-codec-c2",  "internal_camera:kq-cam-8m",
        "usb_camera:kq-uvc-2m",   "bt:kq-bt-a1",        "lcd:kq-panel-480,kq-panel-720",
        "switch:kq-switch-s1",    "emmc:kq-emmc-32g",   "led_ic:is31fl3743a",
        "keyboard_ic:kq-keys-k1", "tp:kq-touch-t1 kq-touch-fw3"};

// A device root for this process with one variant's properties and description.
class BenchDevice {
public:
    BenchDevice() {
        char pattern[] = "/tmp/kq-hwinfo-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        mRoot = pattern;
        mkdir((mRoot + "/run").c_str(), 0755);
        mkdir((mRoot + "/vendor").c_str(), 0755);
        mkdir((mRoot + "/vendor/etc").c_str(), 0755);
        std::ofstream(mRoot + "/run/properties")
                << "ro.vendor.hardwareinfo_index=1\n"
                << "ro.boot.dtbo_overlay_st=storageId-0_FindIdOK_overlayId-5-OK\n";
        std::ofstream(mRoot + "/vendor/etc/hardwareInfo.xml") << kDescription;
        setDeviceRoot(mRoot);
    }
    ~BenchDevice() {
        unlink((mRoot + "/vendor/etc/hardwareInfo.xml").c_str());
        unlink((mRoot + "/run/properties").c_str());
        rmdir((mRoot + "/vendor/etc").c_str());
        rmdir((mRoot + "/vendor").c_str());
        rmdir((mRoot + "/run").c_str());
        rmdir(mRoot.c_str());
    }

private:
    std::string mRoot;
};

void BM_MatchList(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<String16> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) items.emplace_back(kFittingItems[i % std::size(kFittingItems)]);
    for (auto _ : state) {
        const bool fits = hardwareInfo::_isMatchHardwareInfo(items);
        if (!fits) state.SkipWithError("the list should fit the device");
        benchmark::DoNotOptimize(fits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
    state.SetComplexityN(static_cast<int64_t>(count));
}
BENCHMARK(BM_MatchList)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchDevice device;
    // The service logs every given item; the log goes to standard error, which would otherwise
    // measure the terminal.
    const int savedError = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    if (savedError < 0 || devNull < 0 || dup2(devNull, STDERR_FILENO) < 0) return 1;
    hardwareInfo::initHardwareInfo();
    benchmark::RunSpecifiedBenchmarks();
    dup2(savedError, STDERR_FILENO);
    benchmark::Shutdown();
    return 0;
}
