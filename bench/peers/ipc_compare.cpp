// Puts the binder runtime next to the floor under it (a raw SOCK_SEQPACKET ping-pong of the same
// bytes) and next to what a user would otherwise pick on Linux: D-Bus (sd-bus, peer to peer and
// through a private dbus-daemon) and gRPC unary over a Unix socket. Every path serves the same
// method with the same payload, and every path is driven by the same closed-loop client (see
// harness.h), so the figures differ only by the path.
//
// One run is several rounds; each round measures every path once each way: one client unpinned,
// one client with client and server (and the daemon) pinned to one CPU, and 8 client processes
// unpinned. In every measurement the clients call the path and raw in turns of 20 ms, all
// switching at once (harness.h), so that a path and its baseline meet the same load of the
// machine; a path's ratio in a round is its figure over raw's in the same measurement. The order
// of the paths rotates from round to round. The table gives medians over the rounds (the raw
// row: over all its measurements); a ratio is the median of the rounds' ratios. With --runs 2
// the runs follow each other and the ratios of the two are compared.
//
// The paths whose executable was not built (their libraries were missing) are left out.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_root.h"
#include "harness.h"

namespace {

struct Options {
    int runs = 1;
    int rounds = 9;
    double seconds = 2.0;
    int clients = 8;
    int cpu = -1;
    std::string paths;  // comma-separated keys; empty for all
};

struct Path {
    std::string key;
    std::string label;
    std::string executable;
    std::string argument;  // the path argument of the peer executable
    bool viaDaemon = false;
};

// What one measurement printed.
struct Sample {
    double calls = 0;
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double rate() const { return seconds > 0 ? calls / seconds : 0; }
};

enum Mode { UNPINNED, PINNED, MANY_CLIENTS, MODES };

std::string gDirectory;
std::string gBinDirectory;

std::string binDirectory() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    buffer[length] = '\0';
    std::string path(buffer);
    return path.substr(0, path.rfind('/'));
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string findProgram(const char* name) {
    const char* pathVariable = getenv("PATH");
    std::stringstream directories(pathVariable != nullptr ? pathVariable : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (executable(candidate)) return candidate;
    }
    return "";
}

// A child running `arguments`, optionally pinned, with its stdout on a pipe (and, when quiet,
// its stderr on /dev/null: the daemon warns that it may not raise its descriptor limit).
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawn(const std::vector<std::string>& arguments, int cpu, bool quiet = false) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(pipeFds[1], STDOUT_FILENO);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
        }
        if (cpu >= 0) kq::bench::pinToCpu(cpu);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Reads one line from the child within `seconds`; empty on time-out or end of file.
std::string readLine(int fd, double seconds) {
    std::string line;
    struct pollfd entry = {fd, POLLIN, 0};
    const int64_t deadline = static_cast<int64_t>(seconds * 1000);
    int64_t waited = 0;
    while (waited < deadline) {
        const int ready = poll(&entry, 1, 100);
        if (ready <= 0) {
            waited += 100;
            continue;
        }
        char byte;
        if (read(fd, &byte, 1) != 1) return "";
        if (byte == '\n') return line;
        line += byte;
    }
    return "";
}

void stop(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    if (child.output >= 0) close(child.output);
    child = {};
}

// The servers of one path, unpinned and pinned, at their own addresses.
struct Servers {
    Child daemon[2];
    Child server[2];
    std::string address[2];
};

std::string writeDaemonConfig(const std::string& name) {
    const std::string config = gDirectory + "/" + name + ".conf";
    std::ofstream file(config);
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" << gDirectory << "/" << name << ".bus</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
    return config;
}

bool startServers(const Path& path, int cpu, Servers* servers) {
    for (int pinned = 0; pinned < 2; ++pinned) {
        const int serverCpu = pinned ? cpu : -1;
        const std::string name = path.key + (pinned ? "-pinned" : "");
        if (path.viaDaemon) {
            const std::string daemon = findProgram("dbus-daemon");
            servers->daemon[pinned] = spawn({daemon, "--nofork", "--print-address",
                                             "--config-file=" + writeDaemonConfig(name)},
                                            serverCpu, true);
            servers->address[pinned] = readLine(servers->daemon[pinned].output, 10);
            if (servers->address[pinned].empty()) {
                fprintf(stderr, "%s: dbus-daemon did not start\n", path.key.c_str());
                return false;
            }
        } else if (path.key == "runtime") {
            servers->address[pinned] = "bench." + name;
        } else if (path.key == "grpc") {
            servers->address[pinned] = "unix:" + gDirectory + "/" + name + ".sock";
        } else {
            servers->address[pinned] = gDirectory + "/" + name + ".sock";
        }
        servers->server[pinned] =
                spawn({path.executable, "serve", path.argument, servers->address[pinned]}, serverCpu);
        if (readLine(servers->server[pinned].output, 10) != "ready") {
            fprintf(stderr, "%s: the server did not start\n", path.key.c_str());
            return false;
        }
    }
    return true;
}

void stopServers(Servers* servers) {
    for (int pinned = 0; pinned < 2; ++pinned) {
        stop(servers->server[pinned]);
        stop(servers->daemon[pinned]);
    }
}

// One measurement of a path, in turns with raw (see harness.h): the path's figures and raw's.
struct Pair {
    Sample path;
    Sample raw;
};

bool parseSample(const std::string& line, const char* format, Sample* sample) {
    return sscanf(line.c_str(), format, &sample->calls, &sample->seconds, &sample->p50, &sample->p99, &sample->p999) ==
           5;
}

std::optional<Pair> measure(const Path& path, const std::string& address, const std::string& rawAddress,
                            const Options& options, Mode mode) {
    const int clients = mode == MANY_CLIENTS ? options.clients : 1;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", options.seconds);
    Child child = spawn({path.executable, "call", path.argument, address, "--seconds", seconds, "--clients",
                         std::to_string(clients), "--baseline", rawAddress},
                        mode == PINNED ? options.cpu : -1);
    const std::string line = readLine(child.output, options.seconds + 30);
    const std::string baseline = readLine(child.output, 10);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.output);
    Pair pair;
    if (!parseSample(line, "calls=%lf seconds=%lf p50=%lf p99=%lf p999=%lf", &pair.path) ||
        !parseSample(baseline, "baseline calls=%lf seconds=%lf p50=%lf p99=%lf p999=%lf", &pair.raw) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: the measurement failed\n", path.key.c_str());
        return std::nullopt;
    }
    return pair;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0;
    double five = 0;
    double fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// The medians of one run: per path and mode, the figures, and per ratio name its value.
struct RunResult {
    std::map<std::string, double> ratios;  // "<path>/<mode>/<figure>"
    std::string table;
};

std::string microseconds(double nanoseconds) {
    char text[32];
    if (std::isnan(nanoseconds)) return "–";
    snprintf(text, sizeof text, nanoseconds < 100000 ? "%.1f µs" : "%.0f µs", nanoseconds / 1000);
    return text;
}

std::string number(double value, const char* format) {
    if (std::isnan(value)) return "–";
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
}

RunResult runOnce(const std::vector<Path>& paths, std::vector<Servers>& servers, const Options& options,
                  int runNumber) {
    const std::string loadBefore = loadAverage();
    // samples[path][mode] over the rounds
    std::vector<std::vector<std::vector<Sample>>> samples(paths.size(), std::vector<std::vector<Sample>>(MODES));
    std::vector<std::vector<std::map<std::string, std::vector<double>>>> ratios(
            paths.size(), std::vector<std::map<std::string, std::vector<double>>>(MODES));
    for (int round = 0; round < options.rounds; ++round) {
        for (int mode = 0; mode < MODES; ++mode) {
            // Every path in turns with raw; the order of the paths rotates from round to round.
            for (size_t turn = 0; turn + 1 < paths.size(); ++turn) {
                const size_t index = 1 + (turn + round) % (paths.size() - 1);
                const std::optional<Pair> got =
                        measure(paths[index], servers[index].address[mode == PINNED], servers[0].address[mode == PINNED],
                                options, static_cast<Mode>(mode));
                if (!got) continue;
                samples[0][mode].push_back(got->raw);
                samples[index][mode].push_back(got->path);
                ratios[index][mode]["p50"].push_back(got->path.p50 / got->raw.p50);
                ratios[index][mode]["p99"].push_back(got->path.p99 / got->raw.p99);
                ratios[index][mode]["rate"].push_back(got->path.rate() / got->raw.rate());
            }
            for (const char* figure : {"p50", "p99", "rate"}) ratios[0][mode][figure].push_back(1.0);
        }
        fprintf(stderr, "run %d: round %d of %d done (load %s)\n", runNumber, round + 1, options.rounds,
                loadAverage().c_str());
    }
    const std::string loadAfter = loadAverage();

    RunResult result;
    std::ostringstream table;
    table << "Run " << runNumber << ": " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs, load average " << loadBefore
          << " before, " << loadAfter << " after; " << options.rounds << " rounds of " << options.seconds
          << " s per path and way; pinned to CPU " << options.cpu << "; medians over the rounds.\n\n";
    table << "| path | p50 | p99 | p99.9 | p50 ratio | p99 ratio | calls/s, " << options.clients
          << " clients | ratio |\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int mode : {UNPINNED, PINNED}) {
        for (size_t index = 0; index < paths.size(); ++index) {
            auto figure = [&](int inMode, double (*get)(const Sample&)) {
                std::vector<double> values;
                for (const Sample& sample : samples[index][inMode]) values.push_back(get(sample));
                return median(values);
            };
            const double p50Ratio = median(ratios[index][mode]["p50"]);
            const double p99Ratio = median(ratios[index][mode]["p99"]);
            const std::string prefix = paths[index].key + (mode == PINNED ? "/pinned/" : "/unpinned/");
            result.ratios[prefix + "p50"] = p50Ratio;
            result.ratios[prefix + "p99"] = p99Ratio;
            table << "| " << paths[index].label << (mode == PINNED ? ", pinned to one CPU" : "") << " | "
                  << microseconds(figure(mode, [](const Sample& s) { return s.p50; })) << " | "
                  << microseconds(figure(mode, [](const Sample& s) { return s.p99; })) << " | "
                  << microseconds(figure(mode, [](const Sample& s) { return s.p999; })) << " | "
                  << number(p50Ratio, "%.2f") << " | " << number(p99Ratio, "%.2f") << " | ";
            if (mode == UNPINNED) {
                const double rateRatio = median(ratios[index][MANY_CLIENTS]["rate"]);
                result.ratios[paths[index].key + "/clients/rate"] = rateRatio;
                table << number(figure(MANY_CLIENTS, [](const Sample& s) { return s.rate(); }), "%.0f") << " | "
                      << number(rateRatio, "%.2f") << " |\n";
            } else {
                table << " | |\n";
            }
        }
    }
    result.table = table.str();
    return result;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

bool parse(int argc, char** argv, Options* options) {
    for (int index = 1; index < argc; ++index) {
        const std::string flag = argv[index];
        if (flag == "--help" || index + 1 >= argc) return false;
        const char* value = argv[++index];
        if (flag == "--runs") {
            options->runs = atoi(value);
        } else if (flag == "--rounds") {
            options->rounds = atoi(value);
        } else if (flag == "--seconds") {
            options->seconds = atof(value);
        } else if (flag == "--clients") {
            options->clients = atoi(value);
        } else if (flag == "--cpu") {
            options->cpu = atoi(value);
        } else if (flag == "--paths") {
            options->paths = value;
        } else {
            return false;
        }
    }
    return options->runs >= 1 && options->rounds >= 1 && options->seconds > 0 && options->clients >= 1;
}

// The last CPU this process may run on: the pinned measurements use it.
int lastAllowedCpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s [--runs N] [--rounds N] [--seconds S] [--clients K] [--cpu N] [--paths a,b]\n"
                "Measures the binder runtime beside a raw socket, D-Bus and gRPC; prints a Markdown table.\n"
                "Defaults: 1 run of 9 rounds, 2 s per path and way (half of it raw's turns), 8 clients, the last allowed CPU, all paths\n"
                "(raw, raw-ids, runtime, dbus-p2p, dbus-daemon, grpc; raw is always measured).\n",
                argv[0]);
        return 2;
    }
    if (options.cpu < 0) options.cpu = lastAllowedCpu();
    signal(SIGPIPE, SIG_IGN);
    char directory[] = "/tmp/kq-ipc-XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    gDirectory = directory;
    gBinDirectory = binDirectory();
    setDeviceRoot(directory);

    const std::string runtimePeer = gBinDirectory + "/ipc_peer_runtime";
    const std::string sdbusPeer = gBinDirectory + "/ipc_peer_sdbus";
    const std::string grpcPeer = gBinDirectory + "/ipc_peer_grpc";
    std::vector<Path> candidates = {
            {"raw", "raw SEQPACKET, thread per connection", runtimePeer, "raw"},
            {"raw-ids", "raw, with the sender's ids in every request", runtimePeer, "raw-ids"},
            {"runtime", "this runtime", runtimePeer, "runtime"},
            {"dbus-p2p", "D-Bus peer to peer (sd-bus)", sdbusPeer, "p2p"},
            {"dbus-daemon", "D-Bus through dbus-daemon (sd-bus)", sdbusPeer, "daemon", true},
            {"grpc", "gRPC unary over a Unix socket", grpcPeer, "grpc"},
    };
    std::vector<Path> paths;
    for (const Path& path : candidates) {
        if (path.key != "raw" && !options.paths.empty() &&
            ("," + options.paths + ",").find("," + path.key + ",") == std::string::npos) {
            continue;
        }
        if (!executable(path.executable)) {
            fprintf(stderr, "left out: %s (%s not built)\n", path.label.c_str(), path.executable.c_str());
        } else if (path.viaDaemon && findProgram("dbus-daemon").empty()) {
            fprintf(stderr, "left out: %s (no dbus-daemon)\n", path.label.c_str());
        } else {
            paths.push_back(path);
        }
    }
    int status = 1;
    std::vector<Servers> servers(paths.size());
    bool started = !paths.empty() && paths[0].key == "raw";
    for (size_t index = 0; started && index < paths.size(); ++index) {
        started = startServers(paths[index], options.cpu, &servers[index]);
    }
    if (started) {
        std::vector<RunResult> results;
        for (int run = 1; run <= options.runs; ++run) {
            results.push_back(runOnce(paths, servers, options, run));
            printf("%s\n", results.back().table.c_str());
            fflush(stdout);
        }
        status = 0;
        if (results.size() >= 2) {
            // Every ratio of the last run against the one before it: the worst of all, and of the
            // runtime's own (the targets are set on those).
            const RunResult& first = results[results.size() - 2];
            const RunResult& second = results.back();
            std::map<std::string, double> differences;  // by ratio, relative to the first run's
            std::string apart;
            for (const auto& [name, value] : second.ratios) {
                auto other = first.ratios.find(name);
                if (other == first.ratios.end() || std::isnan(value) || std::isnan(other->second)) continue;
                const double difference = std::fabs(value - other->second) / other->second;
                differences[name] = difference;
                if (difference <= 0.10) continue;
                char entry[160];
                snprintf(entry, sizeof entry, "%s%s %.2f and %.2f (%.0f %%)", apart.empty() ? "" : "; ", name.c_str(),
                         other->second, value, difference * 100);
                apart += entry;
            }
            if (!apart.empty()) printf("Ratios more than 10 %% apart: %s\n", apart.c_str());
            for (const std::string prefix : {"", "runtime/"}) {
                double worst = 0;
                std::string worstName;
                for (const auto& [name, difference] : differences) {
                    if (name.rfind(prefix, 0) == 0 && difference > worst) {
                        worst = difference;
                        worstName = name;
                    }
                }
                printf("Agreement of the last two runs, %s: they differ by %.1f %% at most (%s); %s\n",
                       prefix.empty() ? "all ratios" : "the runtime's ratios", worst * 100, worstName.c_str(),
                       worst <= 0.10 ? "within 10 %" : "NOT within 10 %");
            }
        }
    }
    for (Servers& server : servers) stopServers(&server);
    nftw(directory, removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    return status;
}
