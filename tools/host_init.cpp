// host_init: starts the device's services from their init scripts (device/*.rc) as the device's
// init does, keeps them running and writes their output to one log.
//
// - Start: the classes in the order in which the device's boot starts them (hal, core, main,
//   late_start, then default); a `disabled` service is not started with its class.
// - Exit: a line says how the service ended (exit status or signal), what is left of its process
//   group is killed, and the service starts again 5 s after its last start (at once when it ran
//   longer), unless it is `oneshot`. A `critical` service that exits more than 4 times within 4
//   minutes ends the device (on a device it reboots into the boot loader).
// - Output: each service's standard output and standard error share a pseudo-terminal, so its
//   standard output is line-buffered and the order of its lines is kept. A line that is already a
//   log line (the platform log writes logcat's threadtime format to standard error) is kept as it
//   is; any other line becomes one INFO line tagged with the program's name, as the device's log
//   wrapper does.
// - Log: one file, rotated at a size: the file is renamed to FILE.1 (replacing an older one) and a
//   new FILE begins, so the two hold the latest lines; a line is never split between them.
// - Lifetime: host_init ends (stopping its services) when its parent ends, however that ends, and
//   a service dies when host_init does, even by SIGKILL.
//
// user and group are read but not applied: on the host every service runs as the user of
// host_init, the user who owns the simulated device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <log_line.h>
#include <utf8.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The classes in the order the device's boot starts them.
constexpr const char* kClassOrder[] = {"hal", "core", "main", "late_start", "default"};
// A service restarts no sooner than this after its last start.
constexpr auto kRestartPeriod = std::chrono::seconds(5);
// A critical service that exits more than kCriticalExits times within kCriticalWindow ends it all.
constexpr int kCriticalExits = 4;
constexpr auto kCriticalWindow = std::chrono::minutes(4);
// How long the services get for SIGTERM at a stop before they are killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// A line longer than this is logged in pieces of this length, as the device's log wrapper does.
constexpr size_t kMaxLine = 4096;
constexpr long long kDefaultLogLimit = 16LL << 20;

constexpr const char* kUsage =
    "usage: host_init [--bin DIR] [--log FILE] [--log-limit SIZE] [--echo] RC_FILE...\n"
    "\n"
    "Starts the services of the init scripts as the device's init does (by class: hal, core,\n"
    "main, late_start, default; a service that exits is logged and restarted unless oneshot) and\n"
    "writes their output as log lines: lines that are log lines already as they are, any other\n"
    "line as an INFO line tagged with the program's name. Runs until SIGTERM, SIGINT or SIGHUP,\n"
    "or until its parent ends, and then stops the services.\n"
    "\n"
    "  --bin DIR         where the programs are: /vendor/bin/NAME of a script runs DIR/NAME\n"
    "                    (default: the program's own path)\n"
    "  --log FILE        append the log to FILE (default: standard output only)\n"
    "  --log-limit SIZE  rotate FILE at this size: bytes, or with a k, M or G suffix (default\n"
    "                    16M); FILE becomes FILE.1, replacing an older one, and a new FILE begins\n"
    "  --echo            with --log, also copy every line to standard output\n"
    "  -h, --help        print this and do nothing else\n"
    "\n"
    "Exit status: 0 after a stop, 1 when a critical service failed or nothing could start, 2 for\n"
    "wrong arguments or scripts.\n";

// ---- Log lines ----

// The prefix of a line host_init writes for a service (its pid stands for the tid too).
std::string logPrefix(int pid, char priority, const std::string& tag) { return logline::prefix(pid, pid, priority, tag); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text with its control characters escaped as the platform log escapes them (C1 controls
// included): a program's output must not act on the terminal that shows the log.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    utf8::appendLogEscaped(&out, text);
    return out;
}

// The one log: a file rotated at a size, and optionally standard output.
class LogWriter {
public:
    LogWriter(std::string path, long long limit, bool echo) : mPath(std::move(path)), mLimit(limit), mEcho(echo) {}

    bool open() {
        if (mPath.empty()) return true;
        mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (mFd < 0) std::fprintf(stderr, "host_init: cannot open %s: %s\n", mPath.c_str(), std::strerror(errno));
        return mFd >= 0;
    }

    // Whole lines, each ending in a newline. Those that fit the file go out in one write; the
    // file is rotated before the first line that would take it past the limit.
    void write(const std::string& lines) {
        if (lines.empty()) return;
        if (mPath.empty() || mEcho) writeAll(STDOUT_FILENO, lines);
        if (mFd < 0) return;
        struct stat status {};
        long long size = fstat(mFd, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
        size_t begin = 0;
        while (begin < lines.size()) {
            size_t end = begin;
            while (end < lines.size()) {
                const size_t next = lines.find('\n', end) + 1;  // every line ends in one
                if (size + static_cast<long long>(next - begin) > mLimit && (end > begin || size > 0)) break;
                end = next;
            }
            if (end == begin) {
                rotate();
                size = 0;
                continue;
            }
            writeAll(mFd, lines.substr(begin, end - begin));
            size += static_cast<long long>(end - begin);
            begin = end;
        }
    }

    void line(int pid, char priority, const std::string& tag, const std::string& text) {
        write(logPrefix(pid, priority, tag) + escaped(text) + "\n");
    }

private:
    void rotate() {
        const std::string previous = mPath + ".1";
        if (rename(mPath.c_str(), previous.c_str()) != 0) {
            std::fprintf(stderr, "host_init: cannot rotate %s: %s\n", mPath.c_str(), std::strerror(errno));
            return;  // the file grows on rather than lose lines
        }
        const int fd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "host_init: cannot open %s: %s\n", mPath.c_str(), std::strerror(errno));
            return;  // the lines go on into the renamed file
        }
        close(mFd);
        mFd = fd;
    }

    static void writeAll(int fd, const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    std::string mPath;
    long long mLimit;
    bool mEcho;
    int mFd = -1;
};

// ---- Init scripts ----

struct ServiceDefinition {
    std::string name;
    std::vector<std::string> argv;  // argv[0] is the program's path on the host
    std::string className = "default";
    bool oneshot = false;
    bool disabled = false;
    bool critical = false;
};

std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        if (token[0] == '#') break;
        result.push_back(token);
    }
    return result;
}

// Reads the service sections of one script ("on" sections are the device's boot and left out);
// false after a message on a line it cannot take.
bool parseScript(const std::string& path, const std::string& binDir, std::vector<ServiceDefinition>* services) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "host_init: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    ServiceDefinition* current = nullptr;
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> words = tokens(line);
        if (words.empty()) continue;
        auto fail = [&](const std::string& what) {
            std::fprintf(stderr, "host_init: %s:%d: %s\n", path.c_str(), number, what.c_str());
            return false;
        };
        const std::string& keyword = words[0];
        if (keyword == "service") {
            if (words.size() < 3) return fail("a service needs a name and a program");
            ServiceDefinition service;
            service.name = words[1];
            const std::string& program = words[2];
            const std::string base = program.substr(program.rfind('/') + 1);
            service.argv.push_back(binDir.empty() ? program : binDir + "/" + base);
            service.argv.insert(service.argv.end(), words.begin() + 3, words.end());
            for (const ServiceDefinition& other : *services) {
                if (other.name == service.name) return fail("service '" + service.name + "' is defined twice");
            }
            services->push_back(service);
            current = &services->back();
        } else if (keyword == "on" || keyword == "import") {
            current = nullptr;
        } else if (current == nullptr) {
            // An option of an "on" section: the boot's own business.
        } else if (keyword == "class") {
            if (words.size() < 2) return fail("class needs a name");
            current->className = words[1];
        } else if (keyword == "oneshot") {
            current->oneshot = true;
        } else if (keyword == "disabled") {
            current->disabled = true;
        } else if (keyword == "critical") {
            current->critical = true;
        }
        // Other options (user, group, seclabel, capabilities, ...) change nothing on the host.
    }
    return true;
}

// ---- Services ----

struct Service {
    ServiceDefinition definition;
    pid_t pid = -1;
    int output = -1;  // the pseudo-terminal's master side
    int slave = -1;   // and its slave side, the service's standard output and error
    std::string partial;
    Clock::time_point started;
    bool restartPending = false;
    Clock::time_point restartAt;
    std::deque<Clock::time_point> exits;

    std::string tag() const {
        const std::string& program = definition.argv[0];
        return program.substr(program.rfind('/') + 1);
    }
};

class Init {
public:
    Init(LogWriter* log, std::vector<Service> services) : mLog(log), mServices(std::move(services)) {}

    int run(int signals);

private:
    void note(char priority, const std::string& text) { mLog->line(getpid(), priority, "init", text); }
    void start(Service* service);
    void readOutput(Service* service);
    void flushPartial(Service* service);
    void reap();
    void ended(Service* service, int status);
    void beginStop();
    bool anyRunning() const;

    LogWriter* mLog;
    std::vector<Service> mServices;
    bool mStopping = false;
    Clock::time_point mKillAt;
    bool mKilled = false;
    int mStatus = kExitOk;
};

void Init::start(Service* service) {
    service->restartPending = false;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        note('E', "could not start service '" + service->definition.name + "': no pseudo-terminal: " + std::strerror(errno));
        if (master >= 0) close(master);
        return;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // We hold the slave side open too, for as long as the service runs: a master whose slave
    // was never opened, or is closed for a moment, reads as ended.
    char slaveName[128];
    const int slave = ptsname_r(master, slaveName, sizeof slaveName) == 0
                              ? open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC)
                              : -1;
    if (slave < 0) {
        note('E', "could not start service '" + service->definition.name + "': no pseudo-terminal: " + std::strerror(errno));
        close(master);
        return;
    }
    struct termios mode {};
    if (tcgetattr(slave, &mode) == 0) {
        cfmakeraw(&mode);  // no \r before \n, no echo
        tcsetattr(slave, TCSANOW, &mode);
    }
    std::vector<char*> argv;
    for (std::string& word : service->definition.argv) argv.push_back(word.data());
    argv.push_back(nullptr);

    note('I', "starting service '" + service->definition.name + "'...");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        note('E', "could not start service '" + service->definition.name + "': fork: " + std::strerror(errno));
        close(master);
        close(slave);
        return;
    }
    if (pid == 0) {
        // A session and process group of its own, as init gives every service; it dies with us.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
        execv(argv[0], argv.data());
        dprintf(STDERR_FILENO, "cannot execute %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    service->slave = slave;
    service->pid = pid;
    service->output = master;
    service->started = Clock::now();
}

void Init::readOutput(Service* service) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(service->output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EAGAIN: nothing more now; EIO or 0: every writer has closed its side.
            if (n == 0 || errno != EAGAIN) {
                flushPartial(service);
                close(service->output);
                service->output = -1;
            }
            return;
        }
        std::string lines;
        service->partial.append(buffer, static_cast<size_t>(n));
        size_t begin = 0;
        for (;;) {
            const size_t newline = service->partial.find('\n', begin);
            const size_t end = std::min(newline, begin + kMaxLine);
            if (end >= service->partial.size()) break;
            const std::string line = service->partial.substr(begin, end - begin);
            lines += logline::outputLine(service->pid, service->tag(), line) + "\n";
            begin = end == newline ? end + 1 : end;
        }
        service->partial.erase(0, begin);
        mLog->write(lines);
    }
}

void Init::flushPartial(Service* service) {
    if (service->partial.empty()) return;
    const std::string line = service->partial;
    service->partial.clear();
    mLog->write(logline::outputLine(service->pid, service->tag(), line) + "\n");
}

void Init::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (Service& service : mServices) {
            if (service.pid == pid) ended(&service, status);
        }
    }
}

void Init::ended(Service* service, int status) {
    // Its last words before the line that says it ended.
    if (service->output >= 0) readOutput(service);
    flushPartial(service);
    const std::string name = service->definition.name;
    const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "killed by signal " + std::to_string(WTERMSIG(status));
    note('I', "Service '" + name + "' (pid " + std::to_string(service->pid) + ") " + how);
    // What it started goes with it, as on the device.
    if (kill(-service->pid, 0) == 0) {
        note('I', "Sending signal 9 to service '" + name + "' (pid " + std::to_string(service->pid) + ") process group...");
        kill(-service->pid, SIGKILL);
    }
    if (service->output >= 0) {
        flushPartial(service);
        close(service->output);
        service->output = -1;
    }
    close(service->slave);
    service->slave = -1;
    service->pid = -1;
    if (mStopping || service->definition.oneshot) return;

    const Clock::time_point now = Clock::now();
    if (service->definition.critical) {
        service->exits.push_back(now);
        while (!service->exits.empty() && now - service->exits.front() > kCriticalWindow) service->exits.pop_front();
        if (static_cast<int>(service->exits.size()) > kCriticalExits) {
            note('E', "critical process '" + name + "' exited " + std::to_string(service->exits.size()) +
                          " times in 4 minutes; stopping the device");
            mStatus = kExitFailure;
            beginStop();
            return;
        }
    }
    service->restartPending = true;
    service->restartAt = std::max(now, service->started + kRestartPeriod);
}

void Init::beginStop() {
    if (mStopping) return;
    mStopping = true;
    mKillAt = Clock::now() + kStopGrace;
    for (Service& service : mServices) {
        service.restartPending = false;
        if (service.pid > 0) kill(-service.pid, SIGTERM);
    }
}

bool Init::anyRunning() const {
    for (const Service& service : mServices) {
        if (service.pid > 0) return true;
    }
    return false;
}

int Init::run(int signals) {
    for (const char* className : kClassOrder) {
        for (Service& service : mServices) {
            if (service.definition.className == className && !service.definition.disabled) start(&service);
        }
    }
    if (!anyRunning()) {
        note('E', "no service could start");
        return kExitFailure;
    }
    for (;;) {
        if (mStopping && !anyRunning()) return mStatus;
        const Clock::time_point now = Clock::now();
        if (mStopping && !mKilled && now >= mKillAt) {
            mKilled = true;
            for (Service& service : mServices) {
                if (service.pid > 0) kill(-service.pid, SIGKILL);
            }
        }
        Clock::time_point wake = mStopping && !mKilled ? mKillAt : Clock::time_point::max();
        for (Service& service : mServices) {
            if (!service.restartPending) continue;
            if (service.restartAt <= now) {
                start(&service);
            } else {
                wake = std::min(wake, service.restartAt);
            }
        }
        std::vector<pollfd> fds = {{signals, POLLIN, 0}};
        for (const Service& service : mServices) {
            if (service.output >= 0) fds.push_back({service.output, POLLIN, 0});
        }
        int timeout = -1;
        if (wake != Clock::time_point::max()) {
            timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1);
            timeout = std::max(timeout, 0);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return kExitFailure;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            for (Service& service : mServices) {
                if (service.output == fds[i].fd) readOutput(&service);
            }
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info {};
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    reap();
                } else {
                    beginStop();
                }
            }
        }
    }
}

// "16M" -> 16777216; -1 when it is no size.
long long parseSize(const std::string& text) {
    if (text.empty() || !isDigit(text[0])) return -1;
    size_t end = 0;
    long long value = std::stoll(text, &end);
    const std::string suffix = text.substr(end);
    if (suffix == "k" || suffix == "K") value <<= 10;
    else if (suffix == "M") value <<= 20;
    else if (suffix == "G") value <<= 30;
    else if (!suffix.empty()) return -1;
    return value > 0 ? value : -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string binDir;
    std::string logPath;
    long long logLimit = kDefaultLogLimit;
    bool echo = false;
    std::vector<std::string> scripts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](const char* option) -> const char* {
            if (i + 1 < argc) return argv[++i];
            std::fprintf(stderr, "host_init: %s needs a value (see --help)\n", option);
            std::exit(kExitUsage);
        };
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (argument == "--bin") {
            binDir = value("--bin");
        } else if (argument == "--log") {
            logPath = value("--log");
        } else if (argument == "--log-limit") {
            const char* text = value("--log-limit");
            logLimit = parseSize(text);
            if (logLimit < 0) {
                std::fprintf(stderr, "host_init: --log-limit needs a size such as 1048576, 512k or 16M, not '%s'\n", text);
                return kExitUsage;
            }
        } else if (argument == "--echo") {
            echo = true;
        } else if (!argument.empty() && argument[0] == '-') {
            std::fprintf(stderr, "host_init: unknown option %s (see --help)\n", argument.c_str());
            return kExitUsage;
        } else {
            scripts.push_back(argument);
        }
    }
    if (scripts.empty()) {
        std::fprintf(stderr, "host_init: no init script given (see --help)\n");
        return kExitUsage;
    }

    // Ends with its parent: SIGTERM then, handled as any stop.
    const pid_t parent = getppid();
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return kExitOk;
    signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::perror("host_init: signalfd");
        return kExitFailure;
    }

    std::vector<ServiceDefinition> definitions;
    for (const std::string& script : scripts) {
        if (!parseScript(script, binDir, &definitions)) return kExitUsage;
    }
    std::vector<Service> services;
    for (ServiceDefinition& definition : definitions) {
        Service service;
        service.definition = std::move(definition);
        services.push_back(std::move(service));
    }
    LogWriter log(logPath, logLimit, echo);
    if (!log.open()) return kExitFailure;
    Init init(&log, std::move(services));
    return init.run(signals);
}
