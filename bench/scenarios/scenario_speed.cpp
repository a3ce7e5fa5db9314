// How fast devsim run gives a scenario a device, and how fast it runs the steps: each iteration
// is one `devsim run` of a scenario of 100 steps (calls to all three services, control commands,
// expectations on the journal, the pixels, the state and the log) on a fresh device. Reported,
// from the run's JUnit report: device_up_ms, from the start of the scenario until all three
// services answer; steps_ms, the 100 steps; the benchmark's time is the whole run, teardown
// included.
//   scenario_speed [--benchmark_repetitions=N]
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "test_settings.h"

namespace {

// 100 steps: the boot effect's stop, ten groups of ten, and the last group's fault and repair
// made by one control command instead of two.
std::string hundredSteps() {
    std::ostringstream text;
    text << "name: one hundred steps\nsteps:\n"
         << "  - call: {service: IRgbLedsService, method: stopLampEffect, expect: {result: 1}}\n";
    for (int i = 0; i < 10; ++i) {
        const int id = 1 + i * 8;
        text << "  - call: {service: IRgbLedsService, method: setRgbColor, args: [" << id << ", 0x10" << i << "0ff], expect: {result: true}}\n"
             << "  - call: {service: IRgbLedsService, method: setRgbBrightness, args: [" << id << ", 255], expect: {result: true}}\n"
             << "  - call: {service: IRgbLedsService, method: getRgbColor, args: [" << id << "], expect: {result: 0x10" << i << "0ff}}\n"
             << "  - expect: {pixels: {\"" << id << "\": 10" << i << "0ff}}\n"
             << "  - expect: {journal: {entries: [{writes: [\"" << std::hex << id << std::dec << " 10" << i << "0ff\"]}]}}\n"
             << "  - call: {service: IHardwareInfoService, method: isMatchHardwareInfo, args: [[\"wifi:x\"]], expect: {result: false}}\n"
             << "  - shell: {command: echo " << i << ", expect: {result: 0, output: \"" << i << "\\n\"}}\n"
             << (i < 9 ? "  - ctl: fail /sys/class/rgbled/led_trans_state EIO\n" : "")
             << "  - ctl: unfail /sys/class/rgbled/led_trans_state\n"
             << "  - expect: {state: {/failures: []}, log: {tag: rgbLedsService, message: \"setRgbColor:id=" << id << ",reg=" << (0x1000ff + (i << 12)) << "\"}}\n";
    }
    return text.str();
}

double property(const std::string& report, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("name=\"" + name + "\" value=\"([0-9.]+)\""))) return -1;
    return std::stod(match[1]);
}

void BM_HundredStepScenario(benchmark::State& state) {
    char directory[] = "/tmp/scenario-speed.XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string scenario = std::string(directory) + "/hundred.yaml";
    const std::string report = std::string(directory) + "/report.xml";
    std::ofstream(scenario) << hundredSteps();
    const std::string command = kq::test::binaryPath("devsim") + " run --junit " + report + " " + scenario + " > " +
                                directory + "/out.txt 2>&1";
    double up = 0;
    double steps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            std::ifstream out(std::string(directory) + "/out.txt");
            std::stringstream text;
            text << out.rdbuf();
            state.SkipWithError(("devsim run failed: " + text.str()).c_str());
            break;
        }
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        up += property(text.str(), "device-up-ms");
        steps += property(text.str(), "steps-ms");
        state.SetIterationTime(seconds);
    }
    state.counters["device_up_ms"] = benchmark::Counter(up, benchmark::Counter::kAvgIterations);
    state.counters["steps_ms"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
    std::system(("rm -rf " + std::string(directory)).c_str());
}
BENCHMARK(BM_HundredStepScenario)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
