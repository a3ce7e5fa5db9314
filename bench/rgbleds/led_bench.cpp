// rgb_leds_service on devsim, each figure against its baseline in the same run:
// (a) one setRgbColor round trip against a PING round trip to the same service plus one
//     open("w+")/write/close of the same attribute made here; the service should add little
//     (ratio at most 1.3);
// (b) loadXmlFile of effect files with 1k, 10k and 100k eff elements, against one bare
//     open/write/close of a transition attribute: the time per data line should stay flat, so
//     the 100k load takes at most 11 times the 10k load;
// (c) stopLampEffect asked while the 100k load is being sent, against the bare attribute write:
//     the stop ends the load before its next data line, so it should answer within 100 ms.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <com/kq/rgbleds/IRgbLedsService.h>
#include <utils/String16.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

const std::string kColorAttribute = kq::test::led::kChip23 + "led_color";
const std::string& kDataAttribute = kq::test::led::kTransData;
constexpr int kEffsPerLed = 10;

std::unique_ptr<kq::test::Device> device;
std::unique_ptr<kq::test::LedService> led;
sp<IBinder> service;
// The calls go through the generated client proxy, as a device client makes them.
sp<com::kq::rgbleds::IRgbLedsService> leds;

// The call must succeed as a working service answers it; otherwise the figure is void.
bool succeeded(benchmark::State& state, const android::binder::Status& status) {
    if (!status.isOk()) {
        state.SkipWithError("call failed");
        return false;
    }
    return true;
}

bool transact(benchmark::State& state, uint32_t code, const Parcel& data) {
    Parcel reply;
    if (service->transact(code, data, &reply) != android::OK || reply.dataSize() == 0) {
        state.SkipWithError("transaction failed");
        return false;
    }
    return true;
}

void writeAttribute(const std::string& hostPath, const char* text) {
    FILE* file = fopen(hostPath.c_str(), "w+");
    if (file == nullptr) return;
    fwrite(text, 1, strlen(text), file);
    fclose(file);
}

void BM_SetRgbColor(benchmark::State& state) {
    bool written = false;
    for (auto _ : state) {
        if (!succeeded(state, leds->setRgbColor(26, 255, &written))) break;
    }
}
// Both halves of (a) are repeated and compared by their medians, so that a burst of load on the
// machine during one of them does not decide the ratio.
BENCHMARK(BM_SetRgbColor)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same round trip with nothing to do on the service's side, plus the attribute write that
// setRgbColor makes, done here.
void BM_PingPlusAttributeWrite(benchmark::State& state) {
    const std::string attribute = device->path(kColorAttribute);
    for (auto _ : state) {
        Parcel data;
        if (!transact(state, IBinder::PING_TRANSACTION, data)) break;
        writeAttribute(attribute, "1a ff");
    }
}
BENCHMARK(BM_PingPlusAttributeWrite)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareAttributeWrite(benchmark::State& state) {
    const std::string attribute = device->path(kDataAttribute);
    for (auto _ : state) writeAttribute(attribute, "12 ff00ff 3");
}
BENCHMARK(BM_BareAttributeWrite)->UseRealTime();

std::string effectFile(int effs) {
    const std::string path = "/vendor/etc/leds/bench-" + std::to_string(effs) + ".xml";
    std::string content = R"(<effect loop="0" interval="20" duration="1000">)";
    for (int first = 0; first < effs; first += kEffsPerLed) {
        content += "<led id=\"" + std::to_string(first / kEffsPerLed % 81 + 1) + "\">";
        for (int i = first; i < first + kEffsPerLed && i < effs; ++i) {
            content += "<eff s=\"" + std::to_string(i) + "\">ff00ff</eff>";
        }
        content += "</led>";
    }
    device->writeFile(path, content + "</effect>\n");
    return path;
}

void BM_LoadXmlFile(benchmark::State& state) {
    const int effs = static_cast<int>(state.range(0));
    const std::string path = effectFile(effs);
    const String16 path16(path.c_str());
    int32_t result = 0;
    for (auto _ : state) {
        if (!succeeded(state, leds->loadXmlFile(path16, &result))) break;
        state.PauseTiming();
        device->clearJournal();  // keeps the journal file from growing by a line per write
        state.ResumeTiming();
    }
    state.counters["lines"] = effs;
}
BENCHMARK(BM_LoadXmlFile)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string hostFileText(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char buffer[64];
    for (size_t count; (count = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, count);
    fclose(file);
    return text;
}

// Only the stop is timed: each iteration starts a load of its own and waits until it is being
// sent (the state attribute shows its "1") before the stop is asked.
void BM_StopDuringLoad(benchmark::State& state) {
    const String16 path16(effectFile(100000).c_str());
    const std::string statePath = device->path(kq::test::led::kTransState);
    int32_t result = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::thread loader([&] {
            int32_t loaded = 0;
            leds->loadXmlFile(path16, &loaded);
        });
        while (hostFileText(statePath) != "1\n") std::this_thread::yield();
        state.ResumeTiming();
        const bool stopped = succeeded(state, leds->stopLampEffect(&result));
        state.PauseTiming();
        loader.join();
        device->clearJournal();
        state.ResumeTiming();
        if (!stopped) break;
    }
}
BENCHMARK(BM_StopDuringLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Keeps the console output and remembers each benchmark's real time per iteration in seconds,
// by "function/args": the median of repeated benchmarks, else the single run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!single && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double of(const std::string& name) const {
        const auto found = seconds.find(name);
        return found == seconds.end() ? 0 : found->second;
    }
    std::map<std::string, double> seconds;
};

void printFigures(const RecordingReporter& reporter) {
    const double setColor = reporter.of("BM_SetRgbColor");
    const double baseline = reporter.of("BM_PingPlusAttributeWrite");
    if (setColor > 0 && baseline > 0) {
        printf("setRgbColor round trip %.1f us, ping + attribute write %.1f us: ratio %.2f (target <= 1.3)\n",
               setColor * 1e6, baseline * 1e6, setColor / baseline);
    }
    const double bare = reporter.of("BM_BareAttributeWrite");
    for (const int effs : {1000, 10000, 100000}) {
        const double load = reporter.of("BM_LoadXmlFile/" + std::to_string(effs));
        if (load <= 0 || bare <= 0) continue;
        printf("loadXmlFile %6d eff: %8.1f ms, %.1f us per data line, %.2f x a bare attribute write (%.1f us)\n",
               effs, load * 1e3, load / effs * 1e6, load / effs / bare, bare * 1e6);
    }
    const double stop = reporter.of("BM_StopDuringLoad");
    if (stop > 0) printf("stopLampEffect during a 100k load: %.2f ms (target <= 100 ms)\n", stop * 1e3);
    const double load10k = reporter.of("BM_LoadXmlFile/10000");
    const double load100k = reporter.of("BM_LoadXmlFile/100000");
    if (load10k > 0 && load100k > 0) {
        printf("loadXmlFile 100k / 10k: %.2f (target <= 11)\n", load100k / load10k);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    device = std::make_unique<kq::test::Device>();
    std::string why;
    if (!device->startDevsim(&why)) {
        fprintf(stderr, "rgbleds_bench: %s\n", why.c_str());
        return 1;
    }
    led = std::make_unique<kq::test::LedService>(*device);
    if (!led->start(&why)) {
        fprintf(stderr, "rgbleds_bench: %s\n", why.c_str());
        return 1;
    }
    service = led->binder();
    leds = android::interface_cast<com::kq::rgbleds::IRgbLedsService>(service);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printFigures(reporter);
    leds.clear();
    service.clear();
    led.reset();
    device.reset();
    benchmark::Shutdown();
    return 0;
}
