// rgb_leds_service on devsim with 8 clients at once, this build's service against a baseline
// build's service on the same simulated device, in alternating rounds (ABBA), so that what the
// service's locks cost is a number:
// (a) setRgbColor only, 8 clients: calls per second; the target is no drop beyond 10 % against
//     the baseline;
// (b) mixed calls, 8 clients, each making one of the eight LED calls over and over (the two
//     read-backs, which share a lock, the stop and the load of a small effect, which share
//     another, and four single writes): calls per second of each kind.
//
//   rgbleds_clients_bench [--baseline-build=DIR] [--rounds=N] [--seconds=S]
//
// DIR is the build tree of the baseline (its bin/rgb_leds_service is started); without it only
// this build is measured. Each figure is the median of the rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "device_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using Clock = std::chrono::steady_clock;

constexpr char kServiceName[] = "com.kq.rgbleds.IRgbLedsService";
constexpr char kEffectPath[] = "/vendor/etc/leds/bench-small.xml";
constexpr int kClients = 8;
constexpr int kEffectLines = 20;

struct Call {
    const char* kind;
    uint32_t code;
    void (*arguments)(Parcel& data, int client, int serial);
};

const Call kSetColor = {"setRgbColor", 1, [](Parcel& data, int client, int serial) {
                            data.writeInt32(client * 10 + 1);
                            data.writeInt32(serial);
                        }};

// The calls of the mixed load, one per client, with LEDs on all three chips.
const Call kMixedCalls[] = {
        kSetColor,
        {"setRgbBrightness", 2, [](Parcel& data, int client, int serial) {
             data.writeInt32(client * 10 + 2);
             data.writeInt32(serial & 0xff);
         }},
        {"getRgbColor", 6, [](Parcel& data, int client, int) { data.writeInt32(client * 10 + 1); }},
        {"getRgbBrightness", 5, [](Parcel& data, int client, int) { data.writeInt32(client * 10 + 2); }},
        {"setLedList", 8, [](Parcel& data, int client, int serial) {
             data.writeInt32Vector(std::vector<int32_t>{client + 1, client + 30, client + 70});
             data.writeInt32(serial);
             data.writeInt32(0x80);
         }},
        {"setRgbEffect", 7, [](Parcel& data, int client, int serial) {
             for (int32_t value : {client * 10 + 3, 1, 0xff0000, 0x80, serial, 100}) data.writeInt32(value);
         }},
        {"stopLampEffect", 4, [](Parcel&, int, int) {}},
        {"loadXmlFile", 3, [](Parcel& data, int, int) { data.writeString16(String16(kEffectPath)); }},
};

struct Figures {
    double setColorPerSecond = 0;
    double mixedPerSecond = 0;
    std::map<std::string, double> mixedPerKind;  // calls per second of each kind
};

// Runs kClients clients for `seconds`, each on its own connection making the call of `calls` at
// its index (modulo `length`) over and over; the calls per second of each kind, or an empty map
// when a call failed.
std::map<std::string, double> drive(const Call* calls, size_t length, double seconds) {
    std::atomic<bool> failed{false};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::map<std::string, long>> counts(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16(kServiceName));
            if (binder == nullptr) {
                failed = true;
                return;
            }
            while (!go) std::this_thread::yield();
            for (int serial = 0; !stop && !failed; ++serial) {
                const Call& call = calls[static_cast<size_t>(client) % length];
                Parcel data;
                data.writeInterfaceToken(String16(kServiceName));
                call.arguments(data, client, serial);
                Parcel reply;
                if (binder->transact(call.code, data, &reply) != android::OK || reply.dataSize() != 8) {
                    failed = true;
                    return;
                }
                ++counts[client][call.kind];
            }
        });
    }
    go = true;
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::map<std::string, double> perSecond;
    if (failed) return perSecond;
    for (const auto& clientCounts : counts) {
        for (const auto& [kind, count] : clientCounts) perSecond[kind] += count / elapsed;
    }
    return perSecond;
}

double total(const std::map<std::string, double>& perKind) {
    double sum = 0;
    for (const auto& entry : perKind) sum += entry.second;
    return sum;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Starts the service of the build tree (this one when empty) on the device, measures both loads
// and stops it again.
bool measure(kq::test::Device& device, const std::string& buildDir, double seconds, Figures* figures) {
    const std::string ownBuild = kq::test::buildDir();
    if (!buildDir.empty()) setenv("KQ_BUILD_DIR", buildDir.c_str(), 1);
    kq::test::Process* service = device.startService("rgb_leds_service");
    setenv("KQ_BUILD_DIR", ownBuild.c_str(), 1);
    if (service == nullptr || !device.waitForService(kServiceName)) {
        fprintf(stderr, "rgbleds_clients_bench: the service of %s did not register\n",
                buildDir.empty() ? ownBuild.c_str() : buildDir.c_str());
        return false;
    }
    drive(kMixedCalls, std::size(kMixedCalls), seconds / 2);  // warm-up: the pool grows to its size
    device.clearJournal();
    const std::map<std::string, double> setColor = drive(&kSetColor, 1, seconds);
    device.clearJournal();
    figures->mixedPerKind = drive(kMixedCalls, std::size(kMixedCalls), seconds);
    device.clearJournal();
    service->stop(SIGKILL);
    figures->setColorPerSecond = total(setColor);
    figures->mixedPerSecond = total(figures->mixedPerKind);
    return !setColor.empty() && !figures->mixedPerKind.empty();
}

std::string effectFile() {
    std::string content = R"(<effect loop="0" interval="20" duration="1000">)";
    for (int line = 0; line < kEffectLines; ++line) {
        content += "<led id=\"" + std::to_string(line % 81 + 1) + "\"><eff s=\"" + std::to_string(line) +
                   "\">ff00ff</eff></led>";
    }
    return content + "</effect>\n";
}

const char* optionValue(const char* argument, const char* name) {
    const size_t length = strlen(name);
    return strncmp(argument, name, length) == 0 ? argument + length : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string baseline;
    int rounds = 4;
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (const char* value = optionValue(argv[i], "--baseline-build=")) {
            baseline = value;
        } else if (const char* value = optionValue(argv[i], "--rounds=")) {
            rounds = std::max(1, atoi(value));
        } else if (const char* value = optionValue(argv[i], "--seconds=")) {
            seconds = std::max(0.5, atof(value));
        } else {
            fprintf(stderr, "usage: %s [--baseline-build=DIR] [--rounds=N] [--seconds=S]\n", argv[0]);
            return 2;
        }
    }
    kq::test::Device device;
    std::string why;
    if (!device.startDevsim(&why)) {
        fprintf(stderr, "rgbleds_clients_bench: %s\n", why.c_str());
        return 1;
    }
    device.writeFile(kEffectPath, effectFile());

    // ABBA: this build first in odd rounds, the baseline first in even ones.
    std::vector<std::string> variants = {""};
    if (!baseline.empty()) variants.push_back(baseline);
    std::map<std::string, std::vector<Figures>> results;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> order = variants;
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::string& variant : order) {
            Figures figures;
            if (!measure(device, variant, seconds, &figures)) return 1;
            const char* name = variant.empty() ? "this build" : "baseline";
            printf("round %d %-10s setRgbColor x8 %8.0f calls/s   mixed x8 %8.0f calls/s\n", round + 1, name,
                   figures.setColorPerSecond, figures.mixedPerSecond);
            fflush(stdout);
            results[variant].push_back(figures);
        }
    }

    printf("\nmedians of %d rounds, %d clients, %.1f s per figure\n", rounds, kClients, seconds);
    printf("%-18s %14s %14s %9s\n", "calls/s", "this build", baseline.empty() ? "" : "baseline",
           baseline.empty() ? "" : "change");
    auto row = [&](const std::string& label, double (*of)(const Figures&, const std::string&), const std::string& kind) {
        std::vector<double> own;
        std::vector<double> base;
        for (const Figures& figures : results[""]) own.push_back(of(figures, kind));
        for (const Figures& figures : results[baseline]) base.push_back(of(figures, kind));
        const double ownMedian = median(own);
        if (baseline.empty()) {
            printf("%-18s %14.0f\n", label.c_str(), ownMedian);
            return;
        }
        const double baseMedian = median(base);
        printf("%-18s %14.0f %14.0f %+8.1f%%\n", label.c_str(), ownMedian, baseMedian,
               baseMedian > 0 ? (ownMedian / baseMedian - 1) * 100 : 0.0);
    };
    row("setRgbColor only", [](const Figures& f, const std::string&) { return f.setColorPerSecond; }, "");
    row("mixed, all", [](const Figures& f, const std::string&) { return f.mixedPerSecond; }, "");
    for (const Call& call : kMixedCalls) {
        row(std::string("  ") + call.kind,
            [](const Figures& f, const std::string& kind) {
                const auto found = f.mixedPerKind.find(kind);
                return found == f.mixedPerKind.end() ? 0.0 : found->second;
            },
            call.kind);
    }
    if (!baseline.empty()) printf("target: setRgbColor only drops by no more than 10 %% against the baseline\n");
    return 0;
}
