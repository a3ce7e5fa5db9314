#include "harness.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kq::bench {

namespace {

// Connections are warmed this long before the clock runs: the first calls of a connection pay
// for its set-up (and some libraries' lazy initialisation), which is not what is measured.
constexpr int64_t kWarmUpNanoseconds = 200 * 1000 * 1000;
// Room for one latency per microsecond of run; faster calls than that would stop recording.
constexpr int64_t kSlotsPerSecond = 1000 * 1000;
// With a baseline, the clients call the path and raw in turns of this long. Short enough that
// both meet the same load of the machine (a virtual machine's host changes it from one tenth of
// a second to the next), long enough that a turn is hundreds of calls of the slowest path.
constexpr int64_t kTurnNanoseconds = 20 * 1000 * 1000;


int64_t now() {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// What one client process leaves for the parent, in memory shared before the fork.
struct ClientResult {
    int64_t start;
    int64_t end;
    int64_t calls[2];  // of the path, of the baseline
    int failed;
};

struct Options {
    std::string mode;
    std::string path;
    std::string address;
    double seconds = 1;
    int clients = 1;
    int cpu = -1;
    std::string baseline;  // the raw server's socket, or empty
};

bool parse(int argc, char** argv, Options* options) {
    if (argc < 4) return false;
    options->mode = argv[1];
    options->path = argv[2];
    options->address = argv[3];
    for (int index = 4; index + 1 < argc; index += 2) {
        const std::string flag = argv[index];
        const char* value = argv[index + 1];
        if (flag == "--seconds") {
            options->seconds = atof(value);
        } else if (flag == "--clients") {
            options->clients = atoi(value);
        } else if (flag == "--cpu") {
            options->cpu = atoi(value);
        } else if (flag == "--baseline") {
            options->baseline = value;
        } else {
            return false;
        }
    }
    return (options->mode == "serve" || options->mode == "call") && options->seconds > 0 && options->clients > 0 &&
           options->clients <= 64;
}

// One client process: warms its connections, reports in on `ready`, waits until `go` is closed,
// then calls until the time is up, writing each latency (ns) to `latencies[0]` (the path) or
// `latencies[1]` (the baseline, in its turns).
[[noreturn]] void runClient(const Peer& peer, const Options& options, int ready, int go, uint32_t* latencies[2],
                            int64_t capacity, ClientResult* result) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::unique_ptr<Caller> callers[2];
    callers[0] = peer.connect(options.path, options.address);
    if (!options.baseline.empty()) {
        const int fd = connectRawSocket(options.baseline);
        if (fd >= 0) callers[1] = std::make_unique<RawCaller>(fd);
    }
    if (callers[0] == nullptr || (!options.baseline.empty() && callers[1] == nullptr)) {
        result->failed = 1;
        _exit(1);
    }
    const int kinds = callers[1] != nullptr ? 2 : 1;
    // The latency slots are touched now, so that no page fault lands in a timed call.
    for (int kind = 0; kind < kinds; ++kind) memset(latencies[kind], 0, capacity * sizeof *latencies[kind]);
    // The turn of a call: whole turns counted from `start`, the path's first.
    auto kindAt = [kinds](int64_t start, int64_t at) { return kinds == 1 ? 0 : ((at - start) / kTurnNanoseconds) % 2; };
    int32_t first = 0;
    const int64_t warmStart = now();
    for (const int64_t warmEnd = warmStart + kWarmUpNanoseconds; now() < warmEnd;) {
        if (!callers[kindAt(warmStart, now())]->call(++first % 16)) {
            fprintf(stderr, "%s: a warm-up call failed\n", options.path.c_str());
            result->failed = 1;
            _exit(1);
        }
    }
    char byte = 'r';
    if (write(ready, &byte, 1) != 1) _exit(1);
    close(ready);
    while (read(go, &byte, 1) < 0) {
    }
    // Every client starts its turns at the same moment, the one after `go` rounded up to a
    // whole turn, so that all call the same path at once.
    const int64_t start = (now() / kTurnNanoseconds + 1) * kTurnNanoseconds;
    while (now() < start) {
    }
    const int64_t deadline = start + static_cast<int64_t>(options.seconds * 1e9);
    int64_t calls[2] = {0, 0};
    int64_t before = start;
    for (;;) {
        const int kind = kindAt(start, before);
        if (!callers[kind]->call(++first % 16)) {
            fprintf(stderr, "%s: a call failed\n", kind == 0 ? options.path.c_str() : "baseline");
            result->failed = 1;
            _exit(1);
        }
        const int64_t after = now();
        if (calls[kind] < capacity) {
            latencies[kind][calls[kind]] = static_cast<uint32_t>(std::min<int64_t>(after - before, UINT32_MAX));
        }
        ++calls[kind];
        before = after;
        if (after >= deadline) break;
    }
    result->start = start;
    result->end = before;
    result->calls[0] = calls[0];
    result->calls[1] = calls[1];
    _exit(0);
}

int runCall(const Peer& peer, const Options& options) {
    const int kinds = options.baseline.empty() ? 1 : 2;
    const int64_t capacity = static_cast<int64_t>(options.seconds * kSlotsPerSecond) + 1024;
    const size_t latencyBytes = static_cast<size_t>(capacity) * sizeof(uint32_t) * options.clients * kinds;
    const size_t resultBytes = sizeof(ClientResult) * options.clients;
    void* shared = mmap(nullptr, latencyBytes + resultBytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* latencies = static_cast<uint32_t*>(shared);
    auto* results = reinterpret_cast<ClientResult*>(static_cast<char*>(shared) + latencyBytes);
    // Client c's latencies of kind k start at latencies + capacity * (c * kinds + k).
    auto slots = [&](int client, int kind) { return latencies + capacity * (client * kinds + kind); };
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return 1;
    std::vector<pid_t> clients;
    for (int client = 0; client < options.clients; ++client) {
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            uint32_t* own[2] = {slots(client, 0), kinds == 2 ? slots(client, 1) : nullptr};
            runClient(peer, options, ready[1], go[0], own, capacity, &results[client]);
        }
        clients.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Every client has warmed up (or died, which closes its end early) before any starts.
    int reported = 0;
    char byte;
    while (reported < options.clients && read(ready[0], &byte, 1) == 1) ++reported;
    close(go[1]);
    bool failed = reported < options.clients;
    for (pid_t pid : clients) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) {
        fprintf(stderr, "%s: a client failed\n", options.path.c_str());
        return 1;
    }
    int64_t start = INT64_MAX;
    int64_t end = 0;
    for (int client = 0; client < options.clients; ++client) {
        start = std::min(start, results[client].start);
        end = std::max(end, results[client].end);
    }
    // Throughput counts every client's calls over the window in which any was calling; with a
    // baseline, each kind had half of it.
    const double seconds = (end - start) / 1e9 / kinds;
    for (int kind = 0; kind < kinds; ++kind) {
        int64_t calls = 0;
        std::vector<uint32_t> all;
        for (int client = 0; client < options.clients; ++client) {
            calls += results[client].calls[kind];
            const uint32_t* first = slots(client, kind);
            all.insert(all.end(), first, first + std::min(results[client].calls[kind], capacity));
        }
        auto percentile = [&all](double fraction) -> uint32_t {
            if (all.empty()) return 0;
            auto at = all.begin() + static_cast<ptrdiff_t>(fraction * (all.size() - 1));
            std::nth_element(all.begin(), at, all.end());
            return *at;
        };
        printf("%scalls=%lld seconds=%.6f p50=%u p99=%u p999=%u\n", kind == 0 ? "" : "baseline ",
               static_cast<long long>(calls), seconds, percentile(0.50), percentile(0.99), percentile(0.999));
    }
    return 0;
}

}  // namespace

RawCaller::RawCaller(int fd) : mFd(fd), mRequest(kRawRequestSize, 0x11), mReply(64 * 1024) {}

RawCaller::~RawCaller() { close(mFd); }

bool RawCaller::call(int32_t) {
    return send(mFd, mRequest.data(), mRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(mRequest.size()) &&
           recv(mFd, mReply.data(), mReply.size(), 0) == static_cast<ssize_t>(kRawReplySize);
}

int connectRawSocket(const std::string& path) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        perror(("raw: connect " + path).c_str());
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int listenAt(const std::string& path, int type) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        fprintf(stderr, "%s: path too long\n", path.c_str());
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size());
    const int listener = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        perror(path.c_str());
        if (listener >= 0) close(listener);
        return -1;
    }
    return listener;
}

void serveThreadPerConnection(int listener, void (*serve)(int fd)) {
    struct Work {
        void (*serve)(int);
        int fd;
    };
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        pthread_t thread;
        auto* work = new Work{serve, fd};
        auto run = [](void* argument) -> void* {
            std::unique_ptr<Work> work(static_cast<Work*>(argument));
            work->serve(work->fd);
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, run, work) != 0) {
            delete work;
            close(fd);
            continue;
        }
        pthread_detach(thread);
    }
}

bool pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

void printReady() {
    printf("ready\n");
    fflush(stdout);
}

int peerMain(int argc, char** argv, const Peer& peer) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr, "usage: %s serve|call <path> <address> [--seconds S] [--clients K] [--cpu N] [--baseline SOCKET]\n", argv[0]);
        return 2;
    }
    if (options.cpu >= 0 && !pinToCpu(options.cpu)) {
        perror("sched_setaffinity");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (options.mode == "serve") {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return peer.serve(options.path, options.address);
    }
    return runCall(peer, options);
}

}  // namespace kq::bench
