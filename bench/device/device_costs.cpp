// What the device path costs beside its floors, and what the services hold in memory, on a
// simulated device (devsim mounted on a temporary root, the three services started on it):
//
// - setRgbColor against a raw SOCK_SEQPACKET ping-pong of the same sizes whose server makes the
//   bare open("w+")/write/close of the attribute before it answers: what the service and the
//   runtime add to the work they cannot avoid, with the same chain of wake-ups (the caller
//   sleeps while another thread writes the attribute, which on a virtual machine costs more the
//   longer the sleep);
// - that attribute write on devsim against the same write on a FUSE file system with one
//   writable file (one_file_fs: the same API, options and thread loop): devsim's own cost;
// - the resident memory of each service idle, after a warm-up and after 100,000 calls, against
//   a bare program linking the same libraries.
//
// The timed parts run in rounds, each side once per round, and report medians over the rounds
// of each round's p50 and ratio. Prints Markdown tables.
//
//   device_costs [--rounds N] [--calls N] [--memory-calls N]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "device_fixture.h"
#include "process.h"
#include "service_interfaces.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
namespace led = kq::test::led;
namespace hardwareinfo = kq::test::hardwareinfo;
namespace shell = kq::test::shell;

// The LED and the text setRgbColor(26, 255) writes to its chip's colour attribute.
constexpr int32_t kLed = 26;
constexpr int32_t kColor = 255;
const std::string kColorAttribute = led::kChip23 + "led_color";
constexpr char kColorText[] = "1a ff";
constexpr size_t kRecordHeader = 20;  // the runtime's record header, sent in front of the parcel
// The runtime's reply to setRgbColor: the header, the status and the bool.
constexpr size_t kReplySize = kRecordHeader + 4 + 4;

int64_t now() {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The p50 of `calls` timed calls of `call` (ns), after a tenth as many untimed ones.
double p50(int calls, const std::function<bool()>& call) {
    for (int index = 0; index < calls / 10; ++index) call();
    std::vector<double> latencies;
    latencies.reserve(calls);
    for (int index = 0; index < calls; ++index) {
        const int64_t start = now();
        if (!call()) {
            fprintf(stderr, "a timed call failed\n");
            exit(1);
        }
        latencies.push_back(static_cast<double>(now() - start));
    }
    return median(latencies);
}

// The attribute write the LED service makes: fopen "w+", unbuffered, one fwrite, fclose.
bool writeAttribute(const std::string& hostPath, const char* text) {
    FILE* file = fopen(hostPath.c_str(), "w+");
    if (file == nullptr) return false;
    setvbuf(file, nullptr, _IONBF, 0);
    const bool written = fwrite(text, 1, strlen(text), file) == strlen(text);
    return fclose(file) == 0 && written;
}

void fillSetRgbColor(Parcel* data) {
    data->writeInterfaceToken(String16(led::kName));
    data->writeInt32(kLed);
    data->writeInt32(kColor);
}

// A call whose reply must carry Status ok and a true result; false otherwise.
bool callForTrue(const sp<IBinder>& service, uint32_t code, const Parcel& data) {
    Parcel reply;
    if (service->transact(code, data, &reply) != android::OK) return false;
    int32_t exception = -1;
    int32_t result = 0;
    return reply.readInt32(&exception) == android::OK && exception == 0 && reply.readInt32(&result) == android::OK &&
           result != 0;
}

bool setRgbColor(const sp<IBinder>& service) {
    Parcel data;
    fillSetRgbColor(&data);
    return callForTrue(service, led::kSetRgbColor, data);
}

// The floor under setRgbColor: a raw SOCK_SEQPACKET server on a thread of its own that writes the
// attribute as the LED service does, then answers with a reply as long as the runtime's. It ends
// when the caller closes its end (`fd`).
std::thread startRawWriter(const std::string& attribute, int* fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        *fd = -1;
        return {};
    }
    *fd = pair[0];
    return std::thread([attribute, server = pair[1]] {
        std::vector<uint8_t> request(64 * 1024);
        uint8_t reply[kReplySize] = {};
        while (recv(server, request.data(), request.size(), 0) > 0) {
            reply[kReplySize - 4] = writeAttribute(attribute, kColorText) ? 1 : 0;
            if (send(server, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
        }
        close(server);
    });
}

// A field of /proc/<pid>/status in KiB: VmRSS (all resident pages) or RssAnon (the heap, stacks
// and other anonymous pages: where a leak shows, whereas library pages come and go with the
// machine's memory pressure).
long statusKiB(pid_t pid, const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + field.size());
    }
    return -1;
}

std::string mib(long kib) {
    char text[32];
    snprintf(text, sizeof text, "%.2f MiB", kib / 1024.0);
    return text;
}

struct Options {
    int rounds = 15;
    int calls = 2000;
    long memoryCalls = 100000;
};

bool parse(int argc, char** argv, Options* options) {
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string flag = argv[index];
        if (flag == "--rounds") {
            options->rounds = atoi(argv[index + 1]);
        } else if (flag == "--calls") {
            options->calls = atoi(argv[index + 1]);
        } else if (flag == "--memory-calls") {
            options->memoryCalls = atol(argv[index + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options->rounds > 0 && options->calls > 0 && options->memoryCalls > 0;
}

std::unique_ptr<kq::test::Process> startReady(const std::vector<std::string>& argv) {
    std::unique_ptr<kq::test::Process> process = kq::test::Process::start({argv, {}, -1});
    if (process == nullptr || !process->waitForOutput("ready", std::chrono::seconds(10))) {
        fprintf(stderr, "%s did not start\n", argv[0].c_str());
        return nullptr;
    }
    return process;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr, "usage: %s [--rounds N] [--calls N] [--memory-calls N]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    kq::test::Device device;
    device.installSampleVariant();
    std::string why;
    if (!device.startDevsim(&why)) {
        fprintf(stderr, "devsim: %s\n", why.c_str());
        return 1;
    }
    struct Service {
        const char* binary;
        const char* name;
        kq::test::Process* process = nullptr;
        sp<IBinder> proxy;
    };
    Service services[] = {{"rgb_leds_service", led::kName, nullptr, nullptr},
                          {"hardware_info_service", hardwareinfo::kName, nullptr, nullptr},
                          {"shell_service", shell::kName, nullptr, nullptr}};
    for (Service& service : services) {
        // Each logs to a file of its own, as it would to the log daemon: a terminal read by a
        // thread of this benchmark would add that thread's wake-ups to every call measured.
        service.process = device.startService(service.binary, {}, -1,
                                              device.root() + "/" + service.binary + ".log");
        if (service.process == nullptr || !device.waitForService(service.name)) {
            fprintf(stderr, "%s did not start\n", service.binary);
            return 1;
        }
        service.proxy = android::defaultServiceManager()->checkService(String16(service.name));
        if (service.proxy == nullptr) return 1;
    }
    const std::string mountPoint = device.root() + "/onefile";
    mkdir(mountPoint.c_str(), 0755);
    std::unique_ptr<kq::test::Process> oneFile = startReady({kq::test::binaryPath("one_file_fs"), mountPoint});
    // Stopped with SIGTERM, on which it unmounts, before the Device removes the root; a killed
    // file system would leave its mount behind.
    struct StopOnExit {
        kq::test::Process* process;
        ~StopOnExit() {
            if (process != nullptr) process->stop(SIGTERM);
        }
    } stopOneFile{oneFile.get()};
    std::unique_ptr<kq::test::Process> bare = startReady({kq::test::binaryPath("bare_program")});
    if (oneFile == nullptr || bare == nullptr) return 1;

    // ---- the LED path
    const std::string attribute = device.path(kColorAttribute);
    int rawFd = -1;
    std::thread rawWriter = startRawWriter(attribute, &rawFd);
    if (rawFd < 0) return 1;
    Parcel request;
    fillSetRgbColor(&request);
    const std::vector<uint8_t> rawRequest(kRecordHeader + request.dataSize(), 0x11);
    std::vector<uint8_t> rawReply(64 * 1024);
    const std::string oneFileValue = mountPoint + "/value";
    const sp<IBinder>& leds = services[0].proxy;
    std::vector<double> setRatios, writeRatios, setP50s, floorP50s, devsimP50s, oneFileP50s;
    for (int round = 0; round < options.rounds; ++round) {
        // Each pair in one order in even rounds and in the other in odd ones.
        const bool swap = round % 2 == 1;
        double set = 0;
        double floor = 0;
        double devsimWrite = 0;
        double oneFileWrite = 0;
        auto measureSet = [&] { set = p50(options.calls, [&] { return setRgbColor(leds); }); };
        auto measureFloor = [&] {
            floor = p50(options.calls, [&] {
                return send(rawFd, rawRequest.data(), rawRequest.size(), MSG_NOSIGNAL) > 0 &&
                       recv(rawFd, rawReply.data(), rawReply.size(), 0) == static_cast<ssize_t>(kReplySize) &&
                       rawReply[kReplySize - 4] == 1;
            });
        };
        auto measureDevsim = [&] {
            devsimWrite = p50(options.calls, [&] { return writeAttribute(attribute, kColorText); });
        };
        auto measureOneFile = [&] {
            oneFileWrite = p50(options.calls, [&] { return writeAttribute(oneFileValue, kColorText); });
        };
        if (swap) {
            measureFloor();
            measureSet();
            measureOneFile();
            measureDevsim();
        } else {
            measureSet();
            measureFloor();
            measureDevsim();
            measureOneFile();
        }
        setP50s.push_back(set);
        floorP50s.push_back(floor);
        devsimP50s.push_back(devsimWrite);
        oneFileP50s.push_back(oneFileWrite);
        setRatios.push_back(set / floor);
        writeRatios.push_back(devsimWrite / oneFileWrite);
        fprintf(stderr, "round %d of %d done\n", round + 1, options.rounds);
    }
    close(rawFd);
    rawWriter.join();
    printf("%ld CPUs; %d rounds of %d calls per figure; medians over the rounds of each round's p50.\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), options.rounds, options.calls);
    printf("| figure | p50 | baseline | baseline p50 | ratio | target |\n|---|---:|---|---:|---:|---:|\n");
    printf("| setRgbColor on devsim | %.1f µs | raw ping-pong whose server makes the bare attribute write | %.1f µs | %.2f | "
           "<= 1.15 |\n",
           median(setP50s) / 1000, median(floorP50s) / 1000, median(setRatios));
    printf("| attribute write on devsim | %.1f µs | the same write on a one-file FUSE file system | %.1f µs | %.2f | "
           "<= 1.2 |\n\n",
           median(devsimP50s) / 1000, median(oneFileP50s) / 1000, median(writeRatios));
    fflush(stdout);

    // ---- memory: idle, after a tenth of the calls (the warm-up), after all of them
    auto hardwareCall = [&] {
        Parcel data;
        data.writeInterfaceToken(String16(hardwareinfo::kName));
        Parcel reply;
        return services[1].proxy->transact(hardwareinfo::kGetHardwareInfo, data, &reply) == android::OK &&
               reply.readInt32() == 0;
    };
    // The shell service forks a command per call, too slow for this many calls: its calls are
    // the reserved INTERFACE transaction, which goes through its transport and dispatch; a run
    // of real commands comes first (memoryCalls / 100 of them).
    auto shellCall = [&] {
        Parcel data;
        Parcel reply;
        return services[2].proxy->transact(IBinder::INTERFACE_TRANSACTION, data, &reply) == android::OK;
    };
    auto shellCommand = [&] {
        Parcel data;
        data.writeInterfaceToken(String16(shell::kName));
        data.writeString16(String16("true"));
        Parcel reply;
        return services[2].proxy->transact(shell::kExecuteCommand, data, &reply) == android::OK &&
               reply.readInt32() == 0;
    };
    const std::function<bool()> calls[] = {[&] { return setRgbColor(leds); }, hardwareCall, shellCall};
    const long bareKiB = statusKiB(bare->pid());
    printf("| process | resident, idle | anonymous, after %ld calls | anonymous, after %ld calls | idle above the bare "
           "program | growth after the warm-up |\n|---|---:|---:|---:|---:|---:|\n",
           options.memoryCalls / 10, options.memoryCalls);
    printf("| bare program (same libraries) | %s | | | | |\n", mib(bareKiB).c_str());
    for (size_t index = 0; index < std::size(services); ++index) {
        const long idle = statusKiB(services[index].process->pid());
        if (index == 2) {
            for (long call = 0; call < options.memoryCalls / 100; ++call) {
                if (!shellCommand()) {
                    fprintf(stderr, "a shell command failed\n");
                    return 1;
                }
            }
        }
        long warm = 0;
        for (long call = 0; call < options.memoryCalls; ++call) {
            if (!calls[index]()) {
                fprintf(stderr, "%s: a call failed\n", services[index].binary);
                return 1;
            }
            if (call + 1 == options.memoryCalls / 10) warm = statusKiB(services[index].process->pid(), "RssAnon:");
        }
        const long after = statusKiB(services[index].process->pid(), "RssAnon:");
        printf("| %s | %s | %s | %s | %s | %+ld KiB |\n", services[index].binary, mib(idle).c_str(), mib(warm).c_str(),
               mib(after).c_str(), mib(idle - bareKiB).c_str(), after - warm);
        fflush(stdout);
    }
    return 0;
}
