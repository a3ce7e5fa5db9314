/*
 * Runs scenarios on a simulated device and reports how they went. runScenarios checks all files
 * first, then forks a child per scenario through runOne; there a ScenarioRun starts devsim and the
 * services under a temporary root, or attaches to a given one, applies the setup, runs the steps
 * and tears down. Steps act through the control socket, binder calls and properties. Conditions
 * are polled against the journal, the log and devsim's answers until they hold or time runs out.
 * runScenarioHere does this in the caller's process. A stop signal only sets gStopSignal and is
 * passed on, so teardown still happens.
 */
#include "scenario_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <log_line.h>
#include <utils/String16.h>

#include "aidl_client.h"
#include "control.h"
#include "device_clock.h"
#include "device_root.h"
#include "files.h"
#include "journal_diff.h"
#include "scenario.h"
#include "settings.h"

namespace devsim {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Entries with the same index in kServices and kServiceNames belong together: the first is the
// program's file name, the second the name it registers under. startServices pairs them by index,
// and kShellDescriptor picks its name by position, so neither list may be reordered alone.
const char* const kServices[] = {"rgb_leds_service", "hardware_info_service", "shell_service"};
const char* const kServiceNames[] = {"com.kq.rgbleds.IRgbLedsService", "com.kq.hardwareInfo.IHardwareInfoService",
                                     "com.kq.shell.IShellService"};
const char* const kShellDescriptor = kServiceNames[2];
// How long the device may take to come up, and a step's waits when the scenario names none:
// far above what a loaded two-core machine needs, as they end as soon as the event is there.
constexpr Millis kBootDeadline = 60000;
// An expect waits as well, only for a shorter time than an until. Both go through the same polling
// loop in runStep.
constexpr Millis kExpectWithin = 5000;
constexpr Millis kUntilWithin = 30000;
constexpr Millis kPollInterval = 5;
// A condition that has not held for a second is looked at less often: a fleet holds hundreds of
// devices waiting at once, and an event that comes that late is seen at most this much after.
constexpr Millis kSlowPollAfter = 1000;
constexpr Millis kSlowPollInterval = 50;
// Kinds of journal entry that a golden journal compares by default: the I2C messages of the
// services' own timers are left out, as their number depends on how long a run takes.
const std::vector<std::string> kGoldenKinds = {"attr", "dev", "ctl"};

// SIGINT or SIGTERM, once one came: the scenario being run stops at its next step or wait and
// tears its device down, and no further scenario starts.
volatile sig_atomic_t gStopSignal = 0;
// Holds the pid of the running scenario's child from the fork until it was reaped, and -1
// otherwise. The signal handler reads it. In the child itself it stays -1, as it is set only after
// the fork and in the parent.
pid_t gScenarioChild = -1;

// Does only what is allowed inside a signal handler: it stores a sig_atomic_t and calls kill. The
// teardown is left to normal code, which looks at the flag between its steps and waits.
void onStopSignal(int signal) {
    gStopSignal = signal;
    // The runner's child tears its device down on it too (Ctrl-C reaches it through the
    // terminal; a SIGTERM for the runner alone would not).
    if (gScenarioChild > 0) kill(gScenarioChild, signal);
}

void catchStopSignals() {
    // No flags are set, so SA_RESTART is off and a blocked read or waitpid returns with EINTR when
    // the signal comes. readAll and reap repeat the call in that case.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps for the time, or less when a stop signal comes; false then.
bool sleepUnlessStopped(Millis amount) {
    // The end is fixed once, so the slices below do not add up their delays. Each slice is at most
    // 20 ms long because sleep_for may go on sleeping after a signal; the flag is thus seen soon
    // after it was set.
    const auto until = Clock::now() + std::chrono::milliseconds(amount);
    while (gStopSignal == 0) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

// Reads until no process holds the write end any more, so the caller must close its own copy
// first. A read error ends the text like the end of the file; callers notice a cut report because
// it does not parse as JSON.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Blocks until the child has ended. The value is the raw wait status, to be taken apart with
// WIFSIGNALED and the like.
int reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The properties of the sample hardware variant that scripts/run.sh boots.
const std::pair<const char*, const char*> kDefaultProperties[] = {
    {"vendor.boot.led_effect", "/vendor/etc/leds/wave_fast.xml"},
    {"ro.vendor.hardwareinfo_index", "1"},
    {"ro.boot.dtbo_overlay_st", "storageId-0_FindIdOK_overlayId-5-OK"},
};

// Builds the same form as the default property above: 5 gives storageId-0_FindIdOK_overlayId-5-OK.
std::string overlayText(long long overlay) { return "storageId-0_FindIdOK_overlayId-" + std::to_string(overlay) + "-OK"; }

Millis durationOf(const YAML::Node& node, Millis fallback) {
    // The fallback stays in place when the node is missing or holds no single value.
    Millis value = fallback;
    if (node && node.IsScalar()) parseDuration(node.Scalar(), &value);
    return value;
}

// False also stands for a missing node, so callers use the result to tell a given number from one
// that was left out, as countFits does for its bounds.
bool integerOf(const YAML::Node& node, long long* value) {
    return node && node.IsScalar() && YAML::convert<long long>::decode(node, *value);
}

// A YAML value as JSON: quoted scalars are strings; plain ones are booleans, numbers or strings.
json jsonOf(const YAML::Node& node) {
    if (!node || node.IsNull()) return nullptr;
    if (node.IsSequence()) {
        json array = json::array();
        for (const YAML::Node& item : node) array.push_back(jsonOf(item));
        return array;
    }
    if (node.IsMap()) {
        json object = json::object();
        for (const auto& entry : node) object[entry.first.Scalar()] = jsonOf(entry.second);
        return object;
    }
    // yaml-cpp tags a quoted scalar with "!", so "1" in quotes stays text while a bare 1 becomes a
    // number. For bare values the order of the attempts matters: whole numbers come before
    // floating ones, so that 3 does not turn into 3.0. Words such as yes and off are booleans to
    // yaml-cpp and need quotes to stay text.
    if (node.Tag() == "!") return node.Scalar();
    bool flag = false;
    long long integer = 0;
    double number = 0;
    if (YAML::convert<bool>::decode(node, flag)) return flag;
    if (YAML::convert<long long>::decode(node, integer)) return integer;
    if (YAML::convert<double>::decode(node, number)) return number;
    return node.Scalar();
}

// Whether the value seen is the one expected: numbers by value, a string against the expected
// value's text, arrays item by item, objects by the expected keys only.
bool sameValue(const json& expected, const json& seen) {
    // Lets a scenario write a bare 200 or true for a value that the device reports as text: dump
    // gives the expected value's text, which must equal the string seen. The reverse does not
    // hold, as an expected string never equals a number seen.
    if (seen.is_string()) {
        if (expected.is_string()) return expected == seen;
        if (expected.is_number() || expected.is_boolean()) return expected.dump() == seen.get<std::string>();
        return false;
    }
    if (seen.is_number() && expected.is_number()) {
        if (seen.is_number_float() || expected.is_number_float()) return seen.get<double>() == expected.get<double>();
        // If either side is stored as unsigned, both are compared as 64-bit patterns. An expected
        // -1 therefore meets an unsigned 18446744073709551615.
        if (seen.is_number_unsigned() || expected.is_number_unsigned()) {
            return static_cast<uint64_t>(seen.get<int64_t>()) == static_cast<uint64_t>(expected.get<int64_t>());
        }
        return seen.get<int64_t>() == expected.get<int64_t>();
    }
    if (seen.is_array() && expected.is_array()) {
        // Arrays have to agree in length, unlike objects, where further keys on the seen side are
        // ignored.
        if (seen.size() != expected.size()) return false;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (!sameValue(expected[i], seen[i])) return false;
        }
        return true;
    }
    if (seen.is_object() && expected.is_object()) {
        for (const auto& item : expected.items()) {
            if (!seen.contains(item.key()) || !sameValue(item.value(), seen[item.key()])) return false;
        }
        return true;
    }
    return expected == seen;
}

// A path of the scenario: relative to its file's directory unless absolute.
std::string scenarioPath(const Scenario& scenario, const std::string& path) {
    return !path.empty() && path[0] == '/' ? path : scenario.directory + "/" + path;
}

// ---- Log -------------------------------------------------------------------------------------

// Copies what the services print to the device's log, line by line: their log lines as they
// are, and their plain standard output as lines of priority I under the program's name, as the
// platform's log wrapper does on a device.
class LogPump {
public:
    ~LogPump() { stop(); }
    bool open(const std::string& path) {
        // O_TRUNC starts the log afresh for each run, so the offsets kept in a Mark count from the
        // start of this run. O_APPEND puts each write at the end of the file, and O_NOFOLLOW makes
        // the call fail when the path is a symbolic link.
        mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        return mFd >= 0;
    }
    // From here on the pump owns the descriptor: it closes it when the program's output ends, or
    // else in stop. The lock allows a source to be added while the thread is running.
    void add(int master, const std::string& program, pid_t pid) {
        std::lock_guard<std::mutex> guard(mLock);
        mSources.push_back({master, program, pid, ""});
    }
    void start() { mThread = std::thread([this] { run(); }); }
    // The thread sees the flag after at most one poll timeout of 50 ms or the handling of what
    // poll returned. It is joined before the descriptors are closed, so it cannot use one that is
    // gone. A second call, as from the destructor after teardown, finds no thread to join and -1
    // in place of the descriptors.
    void stop() {
        mStopping = true;
        if (mThread.joinable()) mThread.join();
        for (Source& source : mSources) {
            if (source.fd >= 0) close(source.fd);
            source.fd = -1;
        }
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }

private:
    struct Source {
        int fd;
        std::string program;
        pid_t pid;
        // The text after the last newline, held back until the rest of its line arrives.
        std::string partial;
    };

    // Drops one trailing carriage return and skips lines that are then empty. The line and its
    // newline go out in a single write, and a write that fails loses this line without ending the
    // pump.
    void emit(Source& source, std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return;
        line = logline::outputLine(static_cast<int>(source.pid), source.program, line) + '\n';
        if (write(mFd, line.data(), line.size()) < 0) return;
    }

    void run() {
        while (!mStopping) {
            // poll works on a copy of the descriptors made under the lock, so that add need not
            // wait for it. Sources are only ever appended, so index i in the copy still means
            // mSources[i] afterwards. A source that has ended has the descriptor -1, which poll
            // passes over.
            std::vector<struct pollfd> fds;
            {
                std::lock_guard<std::mutex> guard(mLock);
                for (Source& source : mSources) fds.push_back({source.fd, POLLIN, 0});
            }
            // A timeout and an interruption by a signal both lead back to the test of mStopping.
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> guard(mLock);
            for (size_t i = 0; i < fds.size(); ++i) {
                // Not only data counts but also a hang-up: the read below then still returns what
                // is left before it reports the end.
                if (fds[i].revents == 0 || mSources[i].fd < 0) continue;
                char buffer[4096];
                const ssize_t n = read(mSources[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    // The program is gone (EIO on a pty).
                    close(mSources[i].fd);
                    mSources[i].fd = -1;
                    continue;
                }
                Source& source = mSources[i];
                source.partial.append(buffer, static_cast<size_t>(n));
                size_t newline;
                // One read may bring several lines or part of one. With "ab" held back, the bytes
                // "c\nde" give the line "abc" and leave "de" for the next read.
                while ((newline = source.partial.find('\n')) != std::string::npos) {
                    emit(source, source.partial.substr(0, newline));
                    source.partial.erase(0, newline + 1);
                }
            }
        }
    }

    int mFd = -1;
    std::mutex mLock;
    std::vector<Source> mSources;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
};

// ---- Journal ---------------------------------------------------------------------------------

// The journal's entries, read on as the file grows (from the start again after a clear).
class JournalReader {
public:
    explicit JournalReader(std::string path) : mPath(std::move(path)) {}
    // Returns a reference to the reader's own list. Pointers to its items hold only until the next
    // call of entries, lastSeq or restart, which may move or drop them.
    const std::vector<json>& entries() {
        struct stat status {};
        // While the file cannot be found the entries read so far are returned, which before the
        // first one is written is an empty list.
        if (stat(mPath.c_str(), &status) != 0) return mEntries;
        if (static_cast<size_t>(status.st_size) < mOffset) {
            mOffset = 0;
            mPartial.clear();
            mEntries.clear();
        }
        // Reads only what was added since the last call, so that frequent polling of a long
        // journal stays cheap. A last line without its newline waits in mPartial.
        const std::string text = readFile(mPath, mOffset);
        mOffset += text.size();
        mPartial += text;
        size_t newline;
        while ((newline = mPartial.find('\n')) != std::string::npos) {
            // With exceptions turned off, parse gives a discarded value for a broken line. That is
            // no object, so the line is dropped and reading goes on.
            json entry = json::parse(mPartial.substr(0, newline), nullptr, false);
            if (entry.is_object()) mEntries.push_back(std::move(entry));
            mPartial.erase(0, newline + 1);
        }
        return mEntries;
    }
    // After a `journal clear`: the file begins anew (a reader that only compares sizes could
    // miss a clear followed by as many new bytes).
    void restart() {
        mOffset = 0;
        mPartial.clear();
        mEntries.clear();
    }
    // An empty journal gives 0. journalHolds takes entries with a number greater than the mark's,
    // so a mark set then lets through whatever is numbered from 1 on.
    long lastSeq() {
        const std::vector<json>& all = entries();
        return all.empty() ? 0 : all.back().value("seq", 0L);
    }

private:
    std::string mPath;
    size_t mOffset = 0;
    std::string mPartial;
    std::vector<json> mEntries;
};

// All keys have to be met, and a matcher without keys is met by any entry. A few keys have rules
// of their own; the last branch compares the entry's field of the same name through sameValue.
bool matchesEntry(const YAML::Node& matcher, const json& entry) {
    for (const auto& item : matcher) {
        const std::string key = item.first.Scalar();
        const YAML::Node& want = item.second;
        if (key == "chip") {
            // "<bus>-<addr4>" in hex, as the control commands name chips.
            unsigned bus = 0;
            unsigned address = 0;
            // Only the address is read as hex: 1-0020 means bus 1 and address 32. The default of
            // -1 keeps an entry without a bus or address field from matching.
            if (sscanf(want.Scalar().c_str(), "%u-%x", &bus, &address) != 2) return false;
            if (entry.value("bus", -1) != static_cast<int>(bus) || entry.value("addr", -1) != static_cast<int>(address)) return false;
        } else if (key == "write") {
            // "write" asks for one text anywhere among the entry's writes, and the text has to be
            // equal as a whole. "writes" goes to the last branch instead and has to fit the
            // complete list, item by item.
            const json writes = entry.value("writes", json::array());
            bool found = false;
            for (const json& written : writes) found = found || written == want.Scalar();
            if (!found) return false;
        } else if (key == "ack" || key == "read") {
            bool flag = false;
            YAML::convert<bool>::decode(want, flag);
            // A missing field counts as false, so "ack: false" is also met by entries that have no
            // such field.
            if (entry.value(key, false) != flag) return false;
        } else {
            if (!entry.contains(key) || !sameValue(jsonOf(want), entry[key])) return false;
        }
    }
    return true;
}

// How many of the matcher's keys the entry meets, to show the nearest entries.
int closeness(const YAML::Node& matcher, const json& entry) {
    int score = 0;
    for (const auto& item : matcher) {
        // Each key is tried as a matcher of its own, and the bool result adds 0 or 1. An entry
        // that meets two of three keys scores 2.
        YAML::Node one;
        one[item.first.Scalar()] = item.second;
        score += matchesEntry(one, entry);
    }
    return score;
}

std::string nearestEntries(const YAML::Node& matcher, const std::vector<const json*>& entries) {
    std::vector<std::pair<int, const json*>> scored;
    for (const json* entry : entries) scored.emplace_back(closeness(matcher, *entry), entry);
    // The sort is stable, so entries with equal scores stay in journal order and the earliest of
    // them are among the three shown.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for (size_t i = 0; i < scored.size() && i < 3; ++i) text += "\n    " + scored[i].second->dump();
    return text.empty() ? " (none)" : text;
}

std::string yamlText(const YAML::Node& node) {
    YAML::Emitter out;
    // Flow style puts maps and lists in braces and brackets, which keeps a matcher compact inside
    // a message.
    out << YAML::Flow << node;
    return out.c_str();
}

bool countFits(const YAML::Node& count, long long seen, std::string* wanted) {
    long long exact = 0;
    // A plain number has to be met exactly. The wanted text is written for the caller's message
    // whether the count fits or not.
    if (integerOf(count, &exact)) {
        *wanted = std::to_string(exact);
        return seen == exact;
    }
    long long low = 0;
    long long high = 0;
    // A missing bound leaves its side open: min 2 alone accepts 2 and more and reads "at least 2",
    // while min 2 with max 5 reads "2 to 5".
    const bool hasLow = integerOf(count["min"], &low);
    const bool hasHigh = integerOf(count["max"], &high);
    *wanted = hasLow && hasHigh ? std::to_string(low) + " to " + std::to_string(high)
              : hasLow          ? "at least " + std::to_string(low)
                                : "at most " + std::to_string(high);
    return (!hasLow || seen >= low) && (!hasHigh || seen <= high);
}

// ---- Processes -------------------------------------------------------------------------------

// Starts the program; its output goes to `output` (a descriptor, or -1 for /dev/null).
pid_t spawn(const std::vector<std::string>& argv, int output, bool ownTerminal) {
    const pid_t child = fork();
    // The parent leaves here with the child's pid, or with -1 when the fork failed. All that
    // follows runs in the child and ends in execv or _exit.
    if (child != 0) return child;
    // Ended with the scenario's runner however it ends; devsim unmounts on SIGTERM.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Either way the program leaves the runner's process group, so Ctrl-C at the terminal does not
    // reach it and the device stays up for an orderly teardown. For a terminal of its own it has
    // to lead a new session, otherwise TIOCSCTTY below would be refused.
    if (ownTerminal) setsid();
    else setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    // Descriptors made by dup2 do not carry the close-on-exec flag. Descriptors 0 to 2 therefore
    // stay open in the new program, even when the one passed as output was opened with that flag.
    dup2(null, 0);
    dup2(output >= 0 ? output : null, 1);
    dup2(output >= 0 ? output : null, 2);
    // Makes the terminal on descriptor 1 the controlling terminal of the session begun above.
    if (ownTerminal && output >= 0) ioctl(1, TIOCSCTTY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which live until execv has replaced the process.
    // execv finds the end of the list by the null pointer added after the loop.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A signal mask outlives execv. Clearing it makes sure the program gets the SIGTERM that
    // stopProcess sends, whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed; 127 is what shells use for a command that cannot be found.
    // _exit skips exit handlers and the copied stdio buffers, which belong to the parent.
    _exit(127);
}

// Stops the process (SIGTERM, SIGKILL after the grace) and reaps it.
void stopProcess(pid_t pid, Millis grace) {
    // A value of 0 or below names no single process to kill but a whole group or more, so it must
    // not get any further.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(grace);
    int status = 0;
    // WNOHANG gives 0 as long as the process runs. Any other result ends the loop: the pid once it
    // was reaped, or -1 when there is no such child. After the grace the wait may block, since
    // SIGKILL cannot be caught or ignored.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollInterval));
    }
}

bool mountedAt(const std::string& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string field;
        // The mount point is the fifth field of a mountinfo line, and the empty loop leaves it in
        // field. The line "36 35 98:0 / /tmp/x/sys rw" compares /tmp/x/sys. The comparison is by
        // text, so the path has to be spelled as the kernel lists it.
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == path) return true;
    }
    return false;
}

// ---- A scenario on a device ------------------------------------------------------------------

struct StepFailure {
    // Stays 0 when the device did not start, as no step had run by then.
    int step = 0;
    int line = 0;
    std::string text;
};

// A point of the run that later conditions can refer to: journal entries numbered above seq and
// log bytes from logOffset on came after it. The default values stand for the start, and a seq of
// -1 is markOf's sign for an unknown name.
struct Mark {
    long seq = 0;
    size_t logOffset = 0;
};

// One scenario on one device. It keeps references to the scenario, the options and the interfaces,
// so these must outlive it. The destructor calls teardown, so leaving run early, at whatever
// point, still ends the processes started so far. Members from mRoot on are filled by boot and are
// of no use before it.
class ScenarioRun {
public:
    ScenarioRun(const Scenario& scenario, const RunOptions& options,
                const std::map<std::string, AidlInterface>& interfaces)
            : mScenario(scenario), mOptions(options), mInterfaces(interfaces) {}
    ~ScenarioRun() { teardown(); }

    // Boots the device (or attaches), runs the steps; false with the failure.
    bool run(StepFailure* failure);
    void teardown();
    std::string journalPath() const { return mRoot + "/run/devsim/journal.jsonl"; }
    const std::string& root() const { return mRoot; }
    // Milliseconds until the device answered (all its services registered), and of the steps.
    double upMillis = 0;
    double stepsMillis = 0;

private:
    bool boot(std::string* why);
    bool applySetup(std::string* why);
    bool startServices(std::string* why);
    bool runStep(const ScenarioStep& step, std::string* why);
    bool ctl(const std::string& line, std::string* answer);
    bool call(const ScenarioStep& step, std::string* why);
    bool shell(const ScenarioStep& step, std::string* why);
    bool condition(const YAML::Node& body, std::string* why);
    bool journalHolds(const YAML::Node& body, std::string* why);
    bool pixelsHold(const YAML::Node& body, std::string* why);
    bool stateHolds(const YAML::Node& body, std::string* why);
    bool logHolds(const YAML::Node& body, std::string* why);
    Mark markOf(const YAML::Node& since, std::string* why);
    std::string logPath() const { return mRoot + "/run/device.log"; }

    const Scenario& mScenario;
    const RunOptions& mOptions;
    const std::map<std::string, AidlInterface>& mInterfaces;
    std::string mRoot;
    // True from the moment a temporary root was made. Only then may teardown unmount and delete
    // below mRoot; a device that was merely attached to is left as it is.
    bool mOwnDevice = false;
    pid_t mDevsim = -1;
    std::vector<pid_t> mServicePids;
    LogPump mPump;
    // Created in boot, because the path of the journal depends on mRoot.
    std::unique_ptr<JournalReader> mJournal;
    std::map<std::string, Mark> mMarks;
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool ScenarioRun::run(StepFailure* failure) {
    std::string why;
    const auto started = Clock::now();
    if (!boot(&why)) {
        *failure = {0, 0, "the device did not start: " + why};
        return false;
    }
    upMillis = millisSince(started);
    const auto stepsStarted = Clock::now();
    // Its destructor writes the time on each way out of the function, so a failed scenario reports
    // how long its steps took as well.
    struct Timer {
        double& total;
        Clock::time_point start;
        ~Timer() { total = millisSince(start); }
    } timer{stepsMillis, stepsStarted};
    for (const ScenarioStep& step : mScenario.steps) {
        // Looked at before each step, so that a stop between two steps is reported against the
        // step that was not run any more. A stop during a wait is reported by the wait itself.
        if (gStopSignal != 0) why = std::string("stopped by ") + strsignal(gStopSignal);
        if (gStopSignal != 0 || !runStep(step, &why)) {
            *failure = {step.number, step.line,
                        mScenario.file + ":" + std::to_string(step.line) + ": step " + std::to_string(step.number) +
                            " (" + step.kind + (step.title.empty() ? "" : ": " + step.title) + ") failed: " + why};
            return false;
        }
    }
    return true;
}

bool ScenarioRun::boot(std::string* why) {
    // Attaching starts neither devsim nor services. The state command merely shows that a devsim
    // answers at this root before the setup changes anything there.
    if (!mOptions.root.empty()) {
        mRoot = fs::absolute(mOptions.root).lexically_normal().string();
        setDeviceRoot(mRoot);
        mJournal = std::make_unique<JournalReader>(journalPath());
        std::string answer;
        if (!ctl("state", &answer)) {
            *why = answer;
            return false;
        }
        return applySetup(why);
    }
    std::string pattern = temporaryDirectory() + "/devsim-run.XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the path of the new
    // directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        *why = pattern + ": " + strerror(errno);
        return false;
    }
    // Set as soon as the directory exists, so that teardown removes it even when a later part of
    // the boot fails.
    mOwnDevice = true;
    // Symbolic links are resolved because mountedAt compares paths below mRoot with the mount
    // points in the kernel's spelling.
    mRoot = fs::canonical(pattern).string();
    // Programs under test may run as other users: the root is readable by all, written by us.
    chmod(mRoot.c_str(), 0755);
    mkdir((mRoot + "/run").c_str(), 0755);
    setDeviceRoot(mRoot);
    mJournal = std::make_unique<JournalReader>(journalPath());
    // If the log cannot be opened, the -1 makes spawn send devsim's output to /dev/null. The
    // parent closes its copy after the fork, as the child has its own.
    const int log = open((mRoot + "/run/devsim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    mDevsim = spawn({mOptions.bin + "/devsim", mRoot}, log, false);
    if (log >= 0) close(log);
    const std::string ready = mRoot + "/run/devsim/ready";
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBootDeadline);
    for (;;) {
        if (access(ready.c_str(), F_OK) == 0) break;
        int status = 0;
        // A devsim that ended by itself is reaped by this very call. mDevsim is then reset, so
        // that teardown does not signal a pid that may have been given to another process.
        if (waitpid(mDevsim, &status, WNOHANG) == mDevsim) {
            mDevsim = -1;
            *why = "devsim ended: " + readFile(mRoot + "/run/devsim.log");
            return false;
        }
        if (Clock::now() > deadline) {
            *why = "devsim was not ready within " + std::to_string(kBootDeadline / 1000) + " s";
            return false;
        }
        if (!sleepUnlessStopped(1)) {
            *why = "stopped by a signal";
            return false;
        }
    }
    // The order matters: the property store and the files have to be in place before a service
    // starts and reads them.
    return applySetup(why) && startServices(why);
}

bool ScenarioRun::applySetup(std::string* why) {
    const YAML::Node& setup = mScenario.setup;
    std::vector<std::pair<std::string, std::string>> properties;
    // The defaults apply only to a device of our own. On a device attached to, only the properties
    // that the setup names are touched.
    if (mOwnDevice) {
        for (const auto& property : kDefaultProperties) properties.emplace_back(property.first, property.second);
    }
    // Replaces a value already in the list, so the last one given wins: first the defaults, then
    // variant, boot-effect and at the end the explicit properties.
    const auto setProperty = [&](const std::string& name, const std::string& value) {
        for (auto& property : properties) {
            if (property.first == name) {
                property.second = value;
                return;
            }
        }
        properties.emplace_back(name, value);
    };
    if (setup.IsMap()) {
        if (const YAML::Node variant = setup["variant"]) {
            long long index = 0;
            // A plain number sets the index and leaves the overlay at its earlier value. The map
            // form below sets whichever of the two it names.
            if (integerOf(variant, &index)) {
                setProperty("ro.vendor.hardwareinfo_index", std::to_string(index));
            } else {
                long long overlay = 0;
                if (integerOf(variant["index"], &index)) setProperty("ro.vendor.hardwareinfo_index", std::to_string(index));
                if (integerOf(variant["overlay"], &overlay)) setProperty("ro.boot.dtbo_overlay_st", overlayText(overlay));
            }
        }
        if (setup["boot-effect"]) setProperty("vendor.boot.led_effect", setup["boot-effect"].Scalar());
        if (const YAML::Node given = setup["properties"]) {
            for (const auto& entry : given) setProperty(entry.first.Scalar(), entry.second.Scalar());
        }
        if (const YAML::Node files = setup["files"]) {
            for (const auto& entry : files) {
                const std::string devicePath = entry.first.Scalar();
                std::string content;
                if (entry.second.IsScalar()) {
                    content = entry.second.Scalar();
                } else if (entry.second["text"]) {
                    content = entry.second["text"].Scalar();
                } else {
                    const std::string from = scenarioPath(mScenario, entry.second["from"].Scalar());
                    if (!readFile(from, &content)) {
                        *why = "setup file " + devicePath + ": cannot read " + from;
                        return false;
                    }
                }
                // The device path starts with a slash, which checkSetup made sure of, so plain
                // joining gives a path below the root.
                if (!writeFile(mRoot + devicePath, content)) {
                    *why = "setup file " + devicePath + ": cannot write it";
                    return false;
                }
            }
        }
    }
    if (mOwnDevice) {
        // Before any service runs: the store is written whole, read-only properties included.
        std::string store;
        for (const auto& property : properties) store += property.first + "=" + property.second + "\n";
        if (!writeFile(mRoot + "/run/properties", store)) {
            *why = "cannot write the properties";
            return false;
        }
        return true;
    }
    // A device that already runs has its properties set one at a time through the property
    // service, and one that is refused ends the setup. The ones before it stay set.
    for (const auto& property : properties) {
        if (property_set(property.first.c_str(), property.second.c_str()) != 0) {
            *why = "setup property " + property.first + " could not be set";
            return false;
        }
    }
    return true;
}

bool ScenarioRun::startServices(std::string* why) {
    if (!mPump.open(logPath())) {
        *why = logPath() + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> wanted(std::begin(kServices), std::end(kServices));
    if (mScenario.setup.IsMap() && mScenario.setup["services"]) {
        // A list in the setup replaces the three defaults as a whole. The loop further down waits
        // only for services in this list, so one left out on purpose does not hold up the start.
        wanted.clear();
        for (const YAML::Node& service : mScenario.setup["services"]) wanted.push_back(service.Scalar());
    }
    for (const std::string& service : wanted) {
        // A terminal of its own, so that its standard output is line-buffered as on a console
        // and the log keeps the order of events.
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            *why = std::string("openpty: ") + strerror(errno);
            return false;
        }
        struct termios mode {};
        tcgetattr(slave, &mode);
        // Raw mode turns off the terminal's output processing, which would otherwise send each
        // newline as carriage return and newline.
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        // Keeps the programs started after this one from inheriting the master end of its
        // terminal.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        const pid_t pid = spawn({mOptions.bin + "/" + service}, slave, true);
        // The service has its own copies by now. If this one stayed open, the terminal would still
        // have a user after the service ended, and the pump would never see the end of its output.
        close(slave);
        mServicePids.push_back(pid);
        mPump.add(master, service, pid);
    }
    // The thread starts only after the services were forked, so that none of those forks can copy
    // a lock the pump is holding. What the services print before this waits in their terminals.
    mPump.start();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBootDeadline);
    for (size_t i = 0; i < std::size(kServices); ++i) {
        bool started = false;
        for (const std::string& service : wanted) started = started || service == kServices[i];
        if (!started) continue;
        // checkService answers at once with null for an unknown name, so that this loop keeps
        // control of the deadline and of a stop signal.
        while (android::defaultServiceManager()->checkService(android::String16(kServiceNames[i])) == nullptr) {
            if (Clock::now() > deadline) {
                *why = std::string(kServices[i]) + " did not register within " + std::to_string(kBootDeadline / 1000) +
                       " s; the log:\n" + readFile(logPath());
                return false;
            }
            if (!sleepUnlessStopped(1)) {
                *why = "stopped by a signal";
                return false;
            }
        }
    }
    return true;
}

void ScenarioRun::teardown() {
    // The services first, devsim last, so that nothing holds its files at the unmount.
    for (pid_t pid : mServicePids) kill(pid, SIGTERM);
    for (pid_t pid : mServicePids) stopProcess(pid, 5000);
    mServicePids.clear();
    // The pump outlives the services, so that what they print while ending can still reach the
    // log.
    mPump.stop();
    if (mDevsim > 0) stopProcess(mDevsim, 10000);
    mDevsim = -1;
    // The flag is cleared right after this test, so a second teardown, as the one from the
    // destructor, does not unmount or delete again.
    if (!mOwnDevice) return;
    mOwnDevice = false;
    for (const char* mount : {"/sys", "/dev"}) {
        const std::string path = mRoot + mount;
        // Needed when devsim left a mount behind, for instance after a SIGKILL. The lazy unmount
        // detaches it even while something still uses it. Where umount2 is refused, as for an
        // ordinary user, fusermount3 is asked to do it.
        if (mountedAt(path) && umount2(path.c_str(), MNT_DETACH) != 0) {
            const pid_t child = spawn({"/bin/fusermount3", "-u", "-z", path}, -1, false);
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
    // Deletes only when neither mount is left, since remove_all would otherwise walk into the
    // mounted trees. The overload with an error code does not throw for a file that cannot be
    // removed, which matters because this also runs from a destructor.
    if (!mountedAt(mRoot + "/sys") && !mountedAt(mRoot + "/dev")) {
        std::error_code error;
        fs::remove_all(mRoot, error);
    }
}

// On failure the answer holds the reason, and callers pass it on as theirs. Whether devsim was
// reached at all is not told apart here.
bool ScenarioRun::ctl(const std::string& line, std::string* answer) {
    bool reached = false;
    return askDevsim(controlSocketPath(mRoot), line, answer, &reached);
}

Mark ScenarioRun::markOf(const YAML::Node& since, std::string* why) {
    // Without "since" the zero mark covers the whole journal and log. An unknown name gives a
    // negative number, which journalHolds and logHolds test before they use the mark.
    if (!since) return Mark{};
    const auto found = mMarks.find(since.Scalar());
    if (found == mMarks.end()) {
        *why = "no mark " + since.Scalar() + " was set before";
        return Mark{-1, 0};
    }
    return found->second;
}

bool ScenarioRun::runStep(const ScenarioStep& step, std::string* why) {
    const YAML::Node& body = step.body;
    if (step.kind == "ctl") {
        std::string answer;
        if (!ctl(body.Scalar(), &answer)) {
            *why = "devsim ctl " + body.Scalar() + ": " + answer;
            return false;
        }
        // Any command that begins with "journal" restarts the reader, not only a clear. For the
        // others this costs no more than reading the file again from its start.
        if (body.Scalar().rfind("journal", 0) == 0) mJournal->restart();
        return true;
    }
    if (step.kind == "mark") {
        struct stat status {};
        // The journal is marked by entry number and the log by file size, so the next byte written
        // to the log is the first one after the mark. A name used twice keeps the later point.
        const size_t logSize = stat(logPath().c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
        mMarks[body.Scalar()] = Mark{mJournal->lastSeq(), logSize};
        return true;
    }
    if (step.kind == "wait") {
        // Device time: a paused clock is stepped on; a running one is waited for.
        Millis amount = 0;
        parseDuration(body.Scalar(), &amount);
        std::string answer;
        if (!ctl("clock show", &answer)) {
            *why = answer;
            return false;
        }
        // The state of the clock is taken from the word "paused" in the answer. On a paused clock
        // a wait of 10s becomes one step command and nothing sleeps here; on a running clock the
        // time is really slept.
        if (answer.find("paused") != std::string::npos) {
            if (!ctl("clock step " + std::to_string(amount) + "ms", &answer)) {
                *why = answer;
                return false;
            }
        } else {
            if (!sleepUnlessStopped(amount)) {
                *why = "stopped by a signal";
                return false;
            }
        }
        return true;
    }
    if (step.kind == "setprop") {
        for (const auto& entry : body) {
            if (property_set(entry.first.Scalar().c_str(), entry.second.Scalar().c_str()) != 0) {
                *why = "setprop " + entry.first.Scalar() + " " + entry.second.Scalar() + " was refused";
                return false;
            }
        }
        return true;
    }
    if (step.kind == "call") return call(step, why);
    if (step.kind == "shell") return shell(step, why);
    // until and expect: the condition is looked at until it holds or the deadline passes.
    const Millis within = durationOf(step.within, step.kind == "until" ? kUntilWithin : kExpectWithin);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(within);
    for (;;) {
        std::string seen;
        // The condition comes before the deadline test, so it is looked at once even with a
        // deadline of 0, and the message tells what the last look saw.
        if (condition(body, &seen)) return true;
        const auto now = Clock::now();
        if (now >= deadline) {
            *why = "not within " + std::to_string(within) + " ms: " + seen;
            return false;
        }
        const bool slow = now - started >= std::chrono::milliseconds(kSlowPollAfter);
        // The cast cuts to whole milliseconds, and the 1 makes up for it: with 0.4 ms left it
        // gives 1 instead of 0, which would spin without a pause. Taking the smaller of this and
        // the interval ends the last sleep just past the deadline, so one final look follows.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (!sleepUnlessStopped(std::min<Millis>(slow ? kSlowPollInterval : kPollInterval, left))) {
            *why = "stopped by a signal; " + seen;
            return false;
        }
    }
}

// The call in a child that switches to the uid, for a uid other than ours.
CallOutcome callAs(const YAML::Node& uidNode, const std::function<CallOutcome()>& call, std::string* why) {
    long long uid = -1;
    // Without a uid, or with the one this process already has, the call is made right here. Only
    // another uid needs the child.
    if (!integerOf(uidNode, &uid) || static_cast<uid_t>(uid) == geteuid()) return call();
    CallOutcome outcome;
    // Switching to any given uid takes root, so this is turned into a clear error before a child
    // is started.
    if (geteuid() != 0) {
        outcome.error = "a call as uid " + std::to_string(uid) + " needs devsim run to run as root";
        return outcome;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.error = std::string("pipe: ") + strerror(errno);
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        json report;
        // The group has to be changed first, because after giving up uid 0 the process may no
        // longer change its group. All three ids are set, so the child cannot return to the old
        // ones.
        if (setresgid(static_cast<gid_t>(uid), static_cast<gid_t>(uid), static_cast<gid_t>(uid)) != 0 ||
            setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
            report["error"] = std::string("cannot switch to uid: ") + strerror(errno);
        } else {
            // The child's memory is not shared with the parent, so the outcome travels as one JSON
            // object. The keys written here have to match the ones read back at the end of this
            // function.
            const CallOutcome done = call();
            report = {{"status", done.status}, {"exception", done.exception}, {"message", done.exceptionMessage},
                      {"result", done.result}, {"out", done.out}, {"words", done.words}, {"error", done.error}};
        }
        const std::string text = report.dump();
        if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(1);
        // _exit ends the child on the spot. Returning instead would run the scenario on in a
        // second process and tear down the device that the parent still uses.
        _exit(0);
    }
    // As long as the parent held the write end itself, readAll would wait for ever.
    close(pipeFds[1]);
    const std::string text = readAll(pipeFds[0]);
    close(pipeFds[0]);
    reap(child);
    // A child that died early leaves nothing or half a text, which parses to a discarded value and
    // not to an object.
    const json report = json::parse(text, nullptr, false);
    if (!report.is_object()) {
        *why = "the call as uid " + std::to_string(uid) + " ended without an answer";
        outcome.error = *why;
        return outcome;
    }
    outcome.status = report.value("status", 0);
    outcome.exception = report.value("exception", 0);
    outcome.exceptionMessage = report.value("message", "");
    outcome.result = report.value("result", json());
    outcome.out = report.value("out", json::array());
    outcome.words = report.value("words", std::vector<int32_t>());
    outcome.error = report.value("error", "");
    return outcome;
}

// The reply against what the step expects; the status and the exception must be as expected
// (ok and none when the step names neither).
bool replyAsExpected(const YAML::Node& expect, const CallOutcome& outcome, std::string* why) {
    if (!outcome.error.empty()) {
        *why = outcome.error;
        return false;
    }
    // 0 is the status of a call that went through, and it stays the expected one when the step
    // names none.
    int32_t status = 0;
    if (expect && expect["status"]) statusByName(expect["status"].Scalar(), &status);
    if (outcome.status != status) {
        *why = "expected status " + statusName(status) + ", seen " + statusName(outcome.status);
        return false;
    }
    int32_t exception = 0;
    if (expect && expect["exception"]) exceptionByName(expect["exception"].Scalar(), &exception);
    // The exception is part of the reply, so it is judged only when the call went through and the
    // reply has words. After a failed call that the step expected, there is nothing to compare
    // here.
    if (outcome.status == 0 && outcome.words.size() > 0 && outcome.exception != exception) {
        *why = "expected exception " + exceptionName(exception) + ", seen " + exceptionName(outcome.exception) +
               (outcome.exceptionMessage.empty() ? "" : " \"" + outcome.exceptionMessage + "\"");
        return false;
    }
    if (!expect) return true;
    if (expect["result"] && !sameValue(jsonOf(expect["result"]), outcome.result)) {
        *why = "expected result " + jsonOf(expect["result"]).dump() + ", seen " + outcome.result.dump();
        return false;
    }
    if (expect["out"] && !sameValue(jsonOf(expect["out"]), outcome.out)) {
        *why = "expected out-values " + jsonOf(expect["out"]).dump() + ", seen " + outcome.out.dump();
        return false;
    }
    if (expect["words"] && !sameValue(jsonOf(expect["words"]), json(outcome.words))) {
        *why = "expected reply words " + jsonOf(expect["words"]).dump() + ", seen " + json(outcome.words).dump();
        return false;
    }
    return true;
}

const AidlInterface* findInterface(const std::map<std::string, AidlInterface>& interfaces, const std::string& name) {
    for (const auto& entry : interfaces) {
        const std::string& descriptor = entry.first;
        // Takes the full descriptor or its end after a dot: IShellService finds a descriptor
        // ending in .IShellService, while ShellService alone does not. The size test keeps the
        // start position from going below zero. If several fit, the first in the map's sorted
        // order is used.
        if (descriptor == name || (descriptor.size() > name.size() &&
                                   descriptor.compare(descriptor.size() - name.size() - 1, std::string::npos, "." + name) == 0)) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::vector<std::string> rawTokens(const YAML::Node& args) {
    std::vector<std::string> tokens;
    if (!args) return tokens;
    // A string is split at white space, while the items of a list are taken as they are, so an
    // argument that contains a space needs the list form.
    if (args.IsScalar()) {
        std::istringstream words(args.Scalar());
        for (std::string word; words >> word;) tokens.push_back(word);
    } else {
        for (const YAML::Node& arg : args) tokens.push_back(arg.Scalar());
    }
    return tokens;
}

bool ScenarioRun::call(const ScenarioStep& step, std::string* why) {
    const YAML::Node& body = step.body;
    const std::string service = body["service"].Scalar();
    const AidlInterface* interface = findInterface(mInterfaces, service);
    CallOutcome outcome;
    if (body["method"]) {
        // A call by method can use the interface and the method without a null test, because
        // checkAgainstInterfaces has refused scenarios in which either is missing.
        const AidlMethod* method = interface->method(body["method"].Scalar());
        const json arguments = body["args"] ? jsonOf(body["args"]) : json::array();
        outcome = callAs(body["uid"], [&] { return callMethod(*interface, *method, arguments); }, why);
    } else {
        long long code = 0;
        integerOf(body["code"], &code);
        // A raw call works without an AIDL file too: if no interface fits the name, the name
        // itself is taken as the descriptor.
        const std::string descriptor = interface != nullptr ? interface->descriptor : service;
        const std::vector<std::string> tokens = rawTokens(body["args"]);
        // The function may run in a forked child. Capturing by reference still works there, as the
        // fork copies the variables along with the rest of the memory.
        outcome = callAs(body["uid"], [&] {
            CallOutcome raw;
            std::string bad;
            if (!callRaw(descriptor, static_cast<uint32_t>(code), tokens, &raw, &bad)) raw.error = bad;
            return raw;
        }, why);
    }
    if (replyAsExpected(body["expect"], outcome, why)) return true;
    *why = "call " + service + (body["method"] ? "." + body["method"].Scalar() : " code " + body["code"].Scalar()) + ": " + *why;
    return false;
}

bool ScenarioRun::shell(const ScenarioStep& step, std::string* why) {
    const YAML::Node& body = step.body;
    const AidlInterface* interface = findInterface(mInterfaces, kShellDescriptor);
    const AidlMethod* method = interface->method("executeCommand");
    const json arguments = json::array({body["command"].Scalar()});
    const CallOutcome outcome = callAs(body["uid"], [&] { return callMethod(*interface, *method, arguments); }, why);
    const YAML::Node expect = body["expect"];
    // Only these three keys are judged by replyAsExpected. The command's output is compared
    // further down, as plain text and not as a JSON value.
    YAML::Node reply;
    if (expect && expect["status"]) reply["status"] = expect["status"];
    if (expect && expect["exception"]) reply["exception"] = expect["exception"];
    if (expect && expect["result"]) reply["result"] = expect["result"];
    const std::string prefix = "shell \"" + body["command"].Scalar() + "\": ";
    if (!replyAsExpected(reply.size() > 0 ? reply : YAML::Node(), outcome, why)) {
        *why = prefix + *why;
        return false;
    }
    // The output is taken only from the shape it is expected in: one out-value that is an array
    // with one string. Any other shape counts as empty output, so a step that expects some text
    // then fails with a message and not with an exception.
    const std::string output = outcome.out.size() == 1 && outcome.out[0].is_array() && outcome.out[0].size() == 1 &&
                                       outcome.out[0][0].is_string()
                                   ? outcome.out[0][0].get<std::string>()
                                   : "";
    if (expect && expect["output"] && output != expect["output"].Scalar()) {
        *why = prefix + "expected output " + json(expect["output"].Scalar()).dump() + ", seen " + json(output).dump();
        return false;
    }
    // regex_search finds the pattern anywhere in the output, so a match of the whole text needs ^
    // and $.
    if (expect && expect["output-matches"] && !std::regex_search(output, std::regex(expect["output-matches"].Scalar()))) {
        *why = prefix + "expected output matching " + expect["output-matches"].Scalar() + ", seen " + json(output).dump();
        return false;
    }
    return true;
}

// All parts that the step names have to hold in the same look. The first one that does not gives
// the reason, and the later ones are not asked then.
bool ScenarioRun::condition(const YAML::Node& body, std::string* why) {
    if (body["journal"] && !journalHolds(body["journal"], why)) return false;
    if (body["pixels"] && !pixelsHold(body["pixels"], why)) return false;
    if (body["state"] && !stateHolds(body["state"], why)) return false;
    if (body["log"] && !logHolds(body["log"], why)) return false;
    return true;
}

bool ScenarioRun::journalHolds(const YAML::Node& body, std::string* why) {
    const Mark mark = markOf(body["since"], why);
    if (mark.seq < 0) return false;
    // These point into the reader's list, so nothing below may call the journal reader again
    // before the function ends.
    std::vector<const json*> entries;
    for (const json& entry : mJournal->entries()) {
        if (entry.value("seq", 0L) > mark.seq) entries.push_back(&entry);
    }
    if (const YAML::Node after = body["after"]) {
        // Searches for the last match, with the list's size standing for "none". If entries 1 and
        // 3 of 0 to 4 match, only entry 4 is left. As the journal grows while polling, a new match
        // moves the start forward.
        size_t last = entries.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (matchesEntry(after, *entries[i])) last = i;
        }
        if (last == entries.size()) {
            *why = "journal: no entry " + yamlText(after) + "; the nearest:" + nearestEntries(after, entries);
            return false;
        }
        entries.erase(entries.begin(), entries.begin() + static_cast<long>(last) + 1);
    }
    if (const YAML::Node wanted = body["entries"]) {
        // The matchers have to be met in order, but other entries may lie between: for A and B the
        // journal "A x B" passes and "B A" does not. Moving past each match keeps one entry from
        // serving two matchers. "from" remembers where a search began, so that the message shows
        // only entries that could still have counted.
        size_t at = 0;
        int number = 0;
        for (const YAML::Node& matcher : wanted) {
            ++number;
            const size_t from = at;
            while (at < entries.size() && !matchesEntry(matcher, *entries[at])) ++at;
            if (at == entries.size()) {
                const std::vector<const json*> rest(entries.begin() + static_cast<long>(from), entries.end());
                *why = "journal: expected entry " + std::to_string(number) + " of " + std::to_string(wanted.size()) +
                       " " + yamlText(matcher) + (number > 1 ? " after the ones before it" : "") +
                       "; the nearest entries seen:" + nearestEntries(matcher, rest);
                return false;
            }
            ++at;
        }
    }
    if (const YAML::Node count = body["count"]) {
        long long seen = 0;
        // Without "match" the first test is true for each entry, so all of them are counted.
        for (const json* entry : entries) seen += !body["match"] || matchesEntry(body["match"], *entry);
        std::string wanted;
        if (!countFits(count, seen, &wanted)) {
            *why = "journal: expected " + wanted + " entries" + (body["match"] ? " " + yamlText(body["match"]) : "") +
                   ", seen " + std::to_string(seen);
            return false;
        }
    }
    if (const YAML::Node golden = body["golden"]) {
        // A list of kinds in the step replaces the default list and does not add to it.
        std::vector<std::string> kinds = kGoldenKinds;
        if (body["kinds"]) {
            kinds.clear();
            for (const YAML::Node& kind : body["kinds"]) kinds.push_back(kind.Scalar());
        }
        const std::string path = scenarioPath(mScenario, golden.Scalar());
        std::vector<json> stored;
        if (!readJournalFile(path, &stored, why)) return false;
        std::vector<json> seen;
        for (const json* entry : entries) seen.push_back(*entry);
        // Both sides are reduced to the same kinds first, so entries of other kinds cannot show up
        // as a difference. An empty text means that the two agree.
        const std::string difference =
            journalDifference(entriesOfKinds(stored, kinds), entriesOfKinds(seen, kinds), golden.Scalar(), "this run");
        if (!difference.empty()) {
            *why = "journal does not match " + golden.Scalar() + ": " + difference;
            return false;
        }
    }
    return true;
}

bool ScenarioRun::pixelsHold(const YAML::Node& body, std::string* why) {
    std::string answer;
    if (!ctl("pixels", &answer)) {
        *why = answer;
        return false;
    }
    std::map<int, std::pair<std::string, std::string>> leds;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int id = 0;
        std::string shown;
        std::string lit;
        // Only lines that start with a number followed by two words give an LED. The status lines
        // fail at the number and are passed over.
        if (words >> id >> shown >> lit) leds[id] = {shown, lit};
    }
    std::string faults;
    int faultCount = 0;
    for (const auto& entry : body) {
        const std::string selector = entry.first.Scalar();
        int first = 0;
        int last = 0;
        // Three forms select LEDs: "all", a range such as 10-20, and a single id. sscanf finds two
        // numbers only in a range. atoi gives 0 for text that is no number, which the range test
        // below then refuses.
        if (selector == "all") {
            first = 1;
            last = 81;
        } else if (sscanf(selector.c_str(), "%d-%d", &first, &last) != 2) {
            last = first = atoi(selector.c_str());
        }
        // A plain value is the shown colour. An empty text means that this colour was not given
        // and is not compared.
        const std::string shown = entry.second.IsScalar() ? entry.second.Scalar()
                                  : entry.second["shown"] ? entry.second["shown"].Scalar()
                                                          : "";
        const std::string lit = entry.second.IsMap() && entry.second["lit"] ? entry.second["lit"].Scalar() : "";
        if (first < 1 || last > 81 || first > last) {
            *why = "pixels: no LEDs " + selector + " (1 to 81, or first-last, or all)";
            return false;
        }
        for (int id = first; id <= last; ++id) {
            // An LED that the answer did not list gets a pair of empty texts here, which differ
            // from a colour that is expected and are reported like any other difference.
            const auto& seen = leds[id];
            const bool shownOk = shown.empty() || strcasecmp(seen.first.c_str(), shown.c_str()) == 0;
            const bool litOk = lit.empty() || strcasecmp(seen.second.c_str(), lit.c_str()) == 0;
            if (shownOk && litOk) continue;
            // All differing LEDs are counted, but only the first five are described, so that a
            // wrong picture does not fill the report with 81 lines.
            if (++faultCount <= 5) {
                faults += "\n    LED " + std::to_string(id) + ": expected" + (shown.empty() ? "" : " shown " + shown) +
                          (lit.empty() ? "" : " lit " + lit) + ", seen shown " + seen.first + " lit " + seen.second;
            }
        }
    }
    if (faultCount == 0) return true;
    *why = "pixels: " + std::to_string(faultCount) + " LEDs differ" + faults;
    return false;
}

bool ScenarioRun::stateHolds(const YAML::Node& body, std::string* why) {
    std::string answer;
    if (!ctl("state", &answer)) {
        *why = answer;
        return false;
    }
    // An answer that is no JSON becomes a discarded value, in which no pointer finds anything, so
    // the check fails with a message instead of an exception.
    const json state = json::parse(answer, nullptr, false);
    for (const auto& entry : body) {
        const std::string pointer = entry.first.Scalar();
        // Arrays are indexed from 0 in a JSON pointer while LED ids start at 1: /leds/0/color is
        // the colour of LED 1.
        const json::json_pointer at(pointer);
        if (!state.contains(at)) {
            *why = "state: nothing at " + pointer;
            return false;
        }
        if (!sameValue(jsonOf(entry.second), state[at])) {
            *why = "state " + pointer + ": expected " + jsonOf(entry.second).dump() + ", seen " + state[at].dump();
            return false;
        }
    }
    return true;
}

bool ScenarioRun::logHolds(const YAML::Node& body, std::string* why) {
    const Mark mark = markOf(body["since"], why);
    if (mark.seq < 0) return false;
    // Reads from the mark onwards, so lines written before it are neither counted nor shown as
    // near ones.
    const std::string text = readFile(logPath(), mark.logOffset);
    std::regex pattern;
    if (body["matches"]) pattern = std::regex(body["matches"].Scalar());
    std::string priority = body["priority"] ? body["priority"].Scalar() : "";
    // A number as the platform's priorities go (4 INFO, 6 ERROR), or the letter.
    if (priority.size() == 1 && priority[0] >= '2' && priority[0] <= '8') priority = std::string(1, logline::priorityLetter(priority[0] - '0'));
    long long seen = 0;
    std::vector<std::string> nearest;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        logline::Line entry;
        if (!logline::parse(line, &entry)) continue;
        const bool tagOk = !body["tag"] || entry.tag == body["tag"].Scalar();
        const bool priorityOk = priority.empty() || (entry.priority == priority[0]);
        // An exact message has to equal the whole text of the line, while a pattern may be found
        // anywhere in it.
        const bool messageOk = body["message"] ? entry.message == body["message"].Scalar()
                                               : std::regex_search(entry.message, pattern);
        // Only a line that fits in all three respects is counted. Of the others, a line with a
        // fitting message is kept as a near one in any case, and a line with only a fitting tag
        // while fewer than three are held. The message then shows the last three kept, the latest
        // first.
        if (tagOk && priorityOk && messageOk) ++seen;
        else if (messageOk || (tagOk && nearest.size() < 3)) nearest.push_back(line);
    }
    const YAML::Node count = body["count"];
    std::string wanted = "at least 1";
    // Without "count" one line is enough. "count: 0" can be used to say that there is none, but it
    // holds at the first look that finds none and does not wait to see whether one comes later.
    const bool fits = count ? countFits(count, seen, &wanted) : seen >= 1;
    if (fits) return true;
    *why = "log: expected " + wanted + " lines " + yamlText(body) + ", seen " + std::to_string(seen);
    if (!nearest.empty()) {
        *why += "; near it:";
        for (size_t i = 0; i < nearest.size() && i < 3; ++i) *why += "\n    " + nearest[nearest.size() - 1 - i];
    }
    return false;
}

// ---- Checks before anything runs -------------------------------------------------------------

}  // namespace

// Catches what would otherwise fail only in the middle of a run: unknown control commands,
// services, methods and arguments that do not fit. The steps in ScenarioRun build on it, so a
// scenario has to pass here before it is run.
bool checkAgainstInterfaces(const Scenario& scenario, const std::map<std::string, AidlInterface>& interfaces,
                            ScenarioError* error) {
    for (const ScenarioStep& step : scenario.steps) {
        const auto fail = [&](const std::string& message) {
            *error = ScenarioError{scenario.file, step.line, "step " + std::to_string(step.number) + " (" + step.kind + "): " + message};
            return false;
        };
        if (step.kind == "ctl") {
            std::istringstream words(step.body.Scalar());
            std::string first;
            words >> first;
            // Only the first word of the line is checked; what follows it is judged by devsim when
            // the command is sent.
            if (!isControlCommand(first)) return fail("unknown control command '" + first + "'");
        }
        if (step.kind == "shell" && findInterface(interfaces, kShellDescriptor) == nullptr) {
            return fail("no AIDL file of " + std::string(kShellDescriptor));
        }
        // A raw call by code has no method to compare with, so its arguments are not checked here.
        if (step.kind != "call" || !step.body["method"]) continue;
        const std::string service = step.body["service"].Scalar();
        const AidlInterface* interface = findInterface(interfaces, service);
        if (interface == nullptr) return fail("no AIDL interface " + service);
        const std::string name = step.body["method"].Scalar();
        const AidlMethod* method = interface->method(name);
        if (method == nullptr) {
            std::string known;
            for (const AidlMethod& candidate : interface->methods) known += (known.empty() ? "" : ", ") + candidate.name;
            return fail(interface->descriptor + " has no method " + name + " (methods: " + known + ")");
        }
        const json arguments = step.body["args"] ? jsonOf(step.body["args"]) : json::array();
        size_t in = 0;
        // Parameters that are purely "out" take no value from the scenario, while the others take
        // theirs in the order of declaration. For "in a, out b, in c" two values are needed, for a
        // and c, and "in" counts the values used so far.
        for (const AidlParameter& parameter : method->parameters) {
            if (parameter.direction == "out") continue;
            if (in >= arguments.size()) return fail(name + " needs a value for " + parameter.name);
            std::string why;
            if (!aidlValueFits(parameter.type, arguments[in], &why)) return fail(name + " " + parameter.name + ": " + why);
            ++in;
        }
        // Too few values were caught inside the loop, so a difference here means that some are
        // left over.
        if (in != arguments.size()) return fail(name + " takes " + std::to_string(in) + " values, not " + std::to_string(arguments.size()));
    }
    return true;
}

namespace {

// ---- Reports ---------------------------------------------------------------------------------

struct ScenarioResult {
    std::string file;
    std::string name;
    bool passed = false;
    std::string failure;
    int steps = 0;
    double seconds = 0;
    double upMillis = 0;     // until the device answered
    double stepsMillis = 0;  // the steps
};

bool writeJunit(const std::string& path, const std::vector<ScenarioResult>& results) {
    size_t failures = 0;
    double total = 0;
    // The totals are attributes of the opening testsuite tag, which is written before the cases,
    // so they need a pass of their own.
    for (const ScenarioResult& result : results) {
        failures += !result.passed;
        total += result.seconds;
    }
    std::ostringstream xml;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", total);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"devsim run\" tests=\""
        << results.size() << "\" failures=\"" << failures << "\" errors=\"0\" time=\"" << seconds << "\">\n";
    for (const ScenarioResult& result : results) {
        snprintf(seconds, sizeof seconds, "%.3f", result.seconds);
        xml << "    <testcase classname=\"" << xmlEscaped(result.file) << "\" name=\"" << xmlEscaped(result.name)
            << "\" time=\"" << seconds << "\">\n";
        char up[32];
        char steps[32];
        snprintf(up, sizeof up, "%.1f", result.upMillis);
        snprintf(steps, sizeof steps, "%.1f", result.stepsMillis);
        xml << "      <properties><property name=\"device-up-ms\" value=\"" << up
            << "\"/><property name=\"steps-ms\" value=\"" << steps << "\"/></properties>\n";
        if (!result.passed) {
            // The attribute gets the first line as a headline and the element's body the full
            // text. Without a newline find gives npos and the whole text is taken.
            const std::string firstLine = result.failure.substr(0, result.failure.find('\n'));
            xml << "      <failure message=\"" << xmlEscaped(firstLine) << "\">" << xmlEscaped(result.failure)
                << "</failure>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return writeFile(path, xml.str());
}

std::string markdownSummary(const std::vector<ScenarioResult>& results) {
    size_t passed = 0;
    for (const ScenarioResult& result : results) passed += result.passed;
    std::ostringstream text;
    text << "## devsim run\n\n| scenario | file | result | steps | time (device up, steps) |\n|---|---|---|---|---|\n";
    for (const ScenarioResult& result : results) {
        char seconds[80];
        snprintf(seconds, sizeof seconds, "%.2f s (%.2f s, %.2f s)", result.seconds, result.upMillis / 1000,
                 result.stepsMillis / 1000);
        text << "| " << result.name << " | `" << result.file << "` | " << (result.passed ? "passed" : "**failed**")
             << " | " << result.steps << " | " << seconds << " |\n";
    }
    // Failures follow the table in code blocks, because their text can run over several lines,
    // which a table cell cannot hold.
    for (const ScenarioResult& result : results) {
        if (!result.passed) text << "\n### " << result.name << "\n\n```\n" << result.failure << "\n```\n";
    }
    text << "\n" << passed << " passed, " << results.size() - passed << " failed\n";
    return text.str();
}

// Runs one scenario in a child process of its own (its device root is the child's DEVICE_ROOT,
// and a crash of it cannot take the others along); the result comes back through a pipe.
ScenarioResult runOne(const Scenario& scenario, const RunOptions& options,
                      const std::map<std::string, AidlInterface>& interfaces) {
    ScenarioResult result;
    result.file = scenario.file;
    result.name = scenario.name;
    result.steps = static_cast<int>(scenario.steps.size());
    const auto started = Clock::now();
    int pipeFds[2];
    // Close-on-exec makes devsim and the services drop the write end when they start, so that
    // readAll below ends with the child and does not wait for a program that outlives it.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.failure = std::string("pipe: ") + strerror(errno);
        return result;
    }
    // Flushed so that the child does not start with a copy of text that the parent has yet to
    // print.
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        StepFailure failure;
        bool passed = false;
        std::string journalCopy;
        double up = 0;
        double steps = 0;
        {
            // The block ends this object's life before the report is written, so the parent gets
            // the result only after the teardown, and the measured seconds include it.
            ScenarioRun run(scenario, options, interfaces);
            passed = run.run(&failure);
            up = run.upMillis;
            steps = run.stepsMillis;
            // Has to happen inside the block, since the teardown deletes the root with the journal
            // in it. The copy is named after the scenario's file, so tests/boot.yaml gives
            // boot.jsonl, and a later file of the same stem overwrites it. A failed copy does not
            // change the result.
            if (!options.journal.empty()) {
                fs::path stem = fs::path(scenario.file).stem();
                journalCopy = options.journal + "/" + stem.string() + ".jsonl";
                std::error_code error;
                fs::create_directories(options.journal, error);
                fs::copy_file(run.journalPath(), journalCopy, fs::copy_options::overwrite_existing, error);
            }
        }
        const std::string text =
            json{{"passed", passed}, {"failure", failure.text}, {"up", up}, {"steps", steps}}.dump();
        if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(1);
        _exit(0);
    }
    gScenarioChild = child;
    close(pipeFds[1]);
    const std::string text = readAll(pipeFds[0]);
    close(pipeFds[0]);
    const int status = reap(child);
    gScenarioChild = -1;
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const json report = json::parse(text, nullptr, false);
    // No object means that the child ended before it could write its report. The wait status then
    // tells whether a signal or an exit code was the cause.
    if (!report.is_object()) {
        result.failure = "the scenario's runner ended without a result (" +
                         std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status))) + ")";
        return result;
    }
    result.passed = report.value("passed", false);
    result.failure = report.value("failure", "");
    result.upMillis = report.value("up", 0.0);
    result.stepsMillis = report.value("steps", 0.0);
    return result;
}

}  // namespace

// For callers of runScenarioHere, which does not install the handlers itself. runScenarios does so
// on its own.
void catchScenarioStopSignals() { catchStopSignals(); }

ScenarioOutcome runScenarioHere(const Scenario& scenario, const RunOptions& options,
                                const std::map<std::string, AidlInterface>& interfaces,
                                const std::function<void(const std::string& root, const ScenarioOutcome&)>& beforeTeardown) {
    ScenarioOutcome outcome;
    ScenarioRun run(scenario, options, interfaces);
    StepFailure failure;
    outcome.passed = run.run(&failure);
    outcome.failedStep = outcome.passed ? 0 : failure.step;
    outcome.failure = failure.text;
    outcome.upMillis = run.upMillis;
    outcome.stepsMillis = run.stepsMillis;
    // Called while the device is still up, after success and failure alike, so that the caller can
    // look at its files. The root is empty only when no directory could be made. The teardown
    // follows when run goes out of scope on return.
    if (beforeTeardown && !run.root().empty()) beforeTeardown(run.root(), outcome);
    return outcome;
}

// The result is an exit code: 0 when all scenarios passed, 1 when one failed, 2 when something was
// wrong before the first start or the JUnit file could not be written, and 128 plus the signal's
// number after a stop.
int runScenarios(const std::vector<std::string>& files, const RunOptions& options) {
    // Everything is checked before a device starts: the files, their steps, the calls against the
    // interfaces, the programs.
    std::vector<Scenario> scenarios(files.size());
    ScenarioError error;
    std::map<std::string, AidlInterface> interfaces;
    std::string why;
    if (!loadAidlDirectory(options.aidl, &interfaces, &why)) {
        fprintf(stderr, "devsim run: the AIDL files: %s\n", why.c_str());
        return 2;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!loadScenario(files[i], &scenarios[i], &error) || !checkAgainstInterfaces(scenarios[i], interfaces, &error)) {
            fprintf(stderr, "devsim run: %s\n", error.text().c_str());
            return 2;
        }
    }
    // A device that is attached to already has its programs running, so none are looked for then.
    if (options.root.empty()) {
        for (const char* program : {"devsim", "rgb_leds_service", "hardware_info_service", "shell_service"}) {
            const std::string path = options.bin + "/" + program;
            if (access(path.c_str(), X_OK) != 0) {
                fprintf(stderr, "devsim run: no program %s (give the directory of the programs with --bin)\n", path.c_str());
                return 2;
            }
        }
    }
    // Writing to a socket or pipe whose other end is gone then fails with an error instead of
    // ending the process. The forked children inherit this.
    signal(SIGPIPE, SIG_IGN);
    catchStopSignals();
    std::vector<ScenarioResult> results;
    for (const Scenario& scenario : scenarios) {
        // Scenarios that were not started after a stop get no result, so the summary counts only
        // those that ran.
        if (gStopSignal != 0) break;
        results.push_back(runOne(scenario, options, interfaces));
        const ScenarioResult& result = results.back();
        fprintf(stderr, "devsim run: %s: %s (%.2f s)\n", result.file.c_str(), result.passed ? "passed" : "FAILED",
                result.seconds);
        if (!result.passed) fprintf(stderr, "%s\n", result.failure.c_str());
    }
    fputs(markdownSummary(results).c_str(), stdout);
    if (!options.junit.empty() && !writeJunit(options.junit, results)) {
        fprintf(stderr, "devsim run: cannot write %s\n", options.junit.c_str());
        return 2;
    }
    // Comes before the search for failures, so an interrupted run is told apart from a failed one:
    // SIGINT, which is 2, gives 130.
    if (gStopSignal != 0) return 128 + gStopSignal;
    for (const ScenarioResult& result : results) {
        if (!result.passed) return 1;
    }
    return 0;
}

// The double quote is replaced as well, because writeJunit puts the text into attributes that are
// enclosed in double quotes.
std::string xmlEscaped(const std::string& text) {
    std::string result;
    for (const char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            // The cast below keeps bytes from 0x80 on positive where char is signed. Without it
            // they would count as control characters, and UTF-8 text would turn into question
            // marks.
            default:
                // XML 1.0 takes no control characters but tab and newline.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') result += '?';
                else result += c;
        }
    }
    return result;
}

}  // namespace devsim
