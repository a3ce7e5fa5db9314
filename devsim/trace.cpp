/*
 * Records a running device for a while and draws the result as one timeline. runTrace asks devsim
 * for the device's start time, switches tracing on, waits, restores the property, and gathers
 * transaction and journal lines into a TraceInput, which buildChromeTrace turns into JSON.
 * Transactions carry wall-clock microseconds and journal entries device milliseconds, so both are
 * converted to microseconds since beginMicros before they are compared. buildChromeTrace places
 * the transactions first, then fits journal entries into them, and draws the effect frames last,
 * because those may run up to the latest end found by then.
 */
#include "trace.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <cutils/properties.h>

#include "control.h"
#include "device_root.h"
#include "files.h"

namespace devsim {

namespace {

using nlohmann::json;

constexpr char kTraceProperty[] = "debug.kq.binder.trace";
// The runtime reads the property again at most every 200 ms, at its next transaction: after
// this long every transaction is traced.
constexpr int kTakesEffectMillis = 300;
// The journal's times are whole milliseconds of the device clock, whose start is known to the
// millisecond: an event of a transaction's thread counts as the transaction's within this margin.
constexpr int64_t kJournalSlackMicros = 2000;
// A cap for the whole timeline, not for one effect: an effect without a known end would otherwise
// fill a long trace with frames.
constexpr size_t kMostFrames = 20000;

// The tracks of devsim's own process.
enum Track { ATTRIBUTES = 1, I2C = 2, CONTROL = 3, FRAMES = 4 };
// Indexed by Track, so the order must match the enum. Entry 0 is only a filler, as the metadata
// helper takes tid 0 to mean "no thread".
const char* const kTrackNames[] = {"", "attributes", "i2c", "control", "effect frames"};

struct Reserved {
    uint32_t code;
    const char* name;
};
// The first character lands in the highest byte: '_', 'P', 'N', 'G' are 0x5F, 0x50, 0x4E, 0x47 and
// give 0x5F504E47.
constexpr uint32_t pack(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}
const Reserved kReserved[] = {
    {pack('_', 'P', 'N', 'G'), "ping"},         {pack('_', 'D', 'M', 'P'), "dump"},
    {pack('_', 'C', 'M', 'D'), "shellCommand"}, {pack('_', 'N', 'T', 'F'), "interface"},
    {pack('_', 'S', 'P', 'R'), "syspropsChanged"}, {pack('_', 'K', 'S', 'T'), "stats"},
};

// Realtime rather than monotonic, because the result is compared with the events' own ts and with
// the device's start, which is a calendar time.
int64_t wallMicros() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The whole JSON lines of the text; a line that does not parse is left out.
void parseLines(const std::string& text, std::vector<json>* lines) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        // With exceptions turned off, bad input yields a discarded value instead of a throw. The
        // is_object test below drops that along with valid JSON that is no object.
        json line = json::parse(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end), nullptr,
                                false);
        if (line.is_object()) lines->push_back(std::move(line));
        start = end + 1;
    }
}

// The event files of processes that are gone (a file's name is its writer's pid), so that the
// directory does not grow with every restart of a service.
void removeFilesOfEndedProcesses(const std::string& directory) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    // Paths are collected first and unlinked after the listing is closed, so the directory does
    // not change while readdir walks it.
    std::vector<std::string> ended;
    while (const struct dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Only the first six characters after the digits are compared, so "1234.jsonl" and a
        // rotated "1234.jsonl.1" both count as files of pid 1234. Names without a leading positive
        // number are left alone.
        if (end == entry->d_name || std::strncmp(end, ".jsonl", 6) != 0 || pid <= 0) continue;
        // Signal 0 delivers nothing and only tests for existence. A failure with EPERM means that
        // the process lives under another user, so ESRCH alone marks it as gone.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ended.push_back(directory + "/" + entry->d_name);
    }
    closedir(listing);
    for (const std::string& path : ended) unlink(path.c_str());
}

// Works for a thread id as well, since Linux resolves /proc/<tid> too; buildChromeTrace relies on
// that. The kernel cuts comm to 15 characters and ends it with a newline.
std::string processName(int pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// "2027-01-03T01:40:04.123Z" as microseconds since the Unix epoch; 0 when it is not that.
int64_t parseWallTime(const std::string& text) {
    struct tm utc {};
    int millis = 0;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
               &utc.tm_min, &utc.tm_sec, &millis) != 7) {
        return 0;
    }
    // struct tm counts years from 1900 and months from 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the local zone is. "1970-01-01T00:00:01.500Z" gives
    // (1 * 1000 + 500) * 1000 = 1500000.
    return (static_cast<int64_t>(timegm(&utc)) * 1000 + millis) * 1000;
}

// A missing key or a value of another type gives the fallback, so an odd line in an event file
// does not throw. Most callers therefore see 0 for "not recorded".
int64_t number(const json& object, const char* key, int64_t fallback = 0) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<int64_t>() : fallback;
}

std::string text(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
// shortName relies on the same wrap for a name without a dot.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
// An interface without its package ("com.kq.rgbleds.IRgbLedsService" -> "IRgbLedsService").
std::string shortName(const std::string& interface) {
    return interface.empty() ? "?" : interface.substr(interface.rfind('.') + 1);
}

// A transaction as drawn: its slice and what the timeline knows of it.
struct Slice {
    // Points into TraceInput::transactions, so that vector must stay unchanged while slices exist.
    const json* event;
    int64_t ts;  // relative to the trace's start
    int64_t dur;
    int pid;
    int tid;
    bool server;
};

// The effect player's frames from the journal's stores: a `0` on led_trans_state plays the loaded
// effect at its interval (10 ms at least) for `loop` passes of duration / interval frames, until
// the next store on led_trans_state; frames without a known end stop at the trace's end.
void addFrames(const TraceInput& input, int64_t end, json* events) {
    // These values carry over from one journal entry to the next, as a player's settings and its
    // start arrive in separate stores. An interval of 0 means that none is known, and then nothing
    // is drawn.
    int64_t interval = 0;
    int64_t duration = 0;
    int64_t loop = 1;
    int64_t playing = -1;  // device ms at which the effect began, or -1
    // Counts across all runs of emit, which makes kMostFrames a limit for the whole trace.
    size_t frames = 0;
    // Draws the run that began at `playing`, up to `until`, which is relative to the trace's start
    // like every ts here.
    const auto emit = [&](int64_t until) {
        if (playing < 0 || interval <= 0) return;
        // Rounds up, so a last partial interval still gets a frame: duration 25 at interval 10 is
        // (25 + 9) / 10 = 3 frames. 0 stands for an unknown length.
        const int64_t perPass = duration > 0 ? std::max<int64_t>(1, (duration + interval - 1) / interval) : 0;
        // Without a duration or with a loop count of 0 or less there is no last frame; only
        // `until` and the frame cap end the run.
        const int64_t total = perPass > 0 && loop > 0 ? perPass * loop : INT64_MAX;
        for (int64_t frame = 0; frame < total && frames < kMostFrames; ++frame, ++frames) {
            // Device milliseconds become trace microseconds: with the device started at 1000000,
            // the trace begun at 1200000, playing 500 and interval 40, frame 2 lies at 1000000 +
            // 580 * 1000 - 1200000 = 380000.
            const int64_t at = input.deviceStartMicros + (playing + frame * interval) * 1000 - input.beginMicros;
            if (at >= until) break;
            // Numbering starts again with each pass: with 3 frames per pass, frame 7 is drawn as
            // "frame 1".
            const int64_t index = perPass > 0 ? frame % perPass : frame;
            events->push_back({{"ph", "X"}, {"name", "frame " + std::to_string(index)}, {"cat", "effect"},
                               {"pid", input.devsimPid}, {"tid", FRAMES}, {"ts", at}, {"dur", interval * 1000}});
        }
    };
    for (const json& entry : input.journal) {
        if (text(entry, "kind") != "attr" || !entry.contains("writes")) continue;
        const std::string path = text(entry, "path");
        for (const json& write : entry["writes"]) {
            if (!write.is_string()) continue;
            const std::string value = write.get<std::string>();
            if (path == "/sys/class/rgbled/led_trans_vals") {
                char* after = nullptr;
                // The text after the first space: in "interval 40" the space is at 8, so the
                // number starts at 9. Without a space the sum wraps to 0 and parsing starts at the
                // beginning.
                const char* word = value.c_str() + std::min(value.size(), value.find(' ') + 1);
                const long long parsed = strtoll(word, &after, 10);
                const bool isNumber = after != word;
                // rfind with position 0 is a prefix test. Values from 1 to 9 are raised to 10,
                // while zero, negative or unreadable ones turn drawing off.
                if (value.rfind("interval ", 0) == 0) interval = isNumber && parsed > 0 ? std::max(10LL, parsed) : 0;
                if (value.rfind("duration ", 0) == 0) duration = isNumber ? parsed : 0;
                if (value.rfind("loop ", 0) == 0) loop = isNumber ? parsed : 1;
            } else if (path == "/sys/class/rgbled/led_trans_state") {
                const int64_t now = number(entry, "time");
                // Any store here ends the current run, so it is drawn before `playing` is
                // overwritten. A value that does not start with 0 leaves nothing playing.
                emit(input.deviceStartMicros + now * 1000 - input.beginMicros);
                playing = value.rfind('0', 0) == 0 ? now : -1;
            }
        }
    }
    // A run that no later store ended is drawn up to the trace's end.
    emit(end);
}

}  // namespace

std::string methodName(const std::map<std::string, AidlInterface>& interfaces, const std::string& descriptor,
                       uint32_t code) {
    // Reserved codes are looked up before the interface, so they get their names even when the
    // descriptor is empty or unknown.
    for (const Reserved& reserved : kReserved) {
        if (reserved.code == code) return reserved.name;
    }
    const auto found = interfaces.find(descriptor);
    if (found != interfaces.end()) {
        for (const AidlMethod& method : found->second.methods) {
            if (method.code == code) return method.name;
        }
    }
    return "code " + std::to_string(code);
}

json buildChromeTrace(const TraceInput& input) {
    json events = json::array();
    // A tid of 0 is left out of the event, which then describes the process as a whole.
    const auto metadata = [&events](const char* what, int pid, int tid, const std::string& name) {
        json event = {{"ph", "M"}, {"name", what}, {"pid", pid}, {"args", {{"name", name}}}};
        if (tid != 0) event["tid"] = tid;
        events.push_back(event);
    };

    // The transactions, and for each client slice the server slice it caused.
    std::vector<Slice> slices;
    for (const json& event : input.transactions) {
        slices.push_back({&event, number(event, "ts") - input.beginMicros, number(event, "dur"),
                          static_cast<int>(number(event, "pid")), static_cast<int>(number(event, "tid")),
                          text(event, "side") == "server"});
    }
    // The latest end of anything drawn so far. Journal events push it further below, and addFrames
    // finally uses it as its limit.
    int64_t end = 0;
    for (const Slice& slice : slices) end = std::max(end, slice.ts + slice.dur);
    int64_t flowId = 0;
    // A two-way client slice gets the interface of the server slice inside it (a proxy seldom
    // learns its descriptor) and an arrow to it.
    std::vector<std::string> interfaces(slices.size());
    // Kept beside the slices because the input is const: a name found through the matching server
    // slice is filled in here and used when the slices are drawn.
    for (size_t i = 0; i < slices.size(); ++i) interfaces[i] = text(*slices[i].event, "interface");
    std::vector<json> flows;
    for (size_t c = 0; c < slices.size(); ++c) {
        const Slice& client = slices[c];
        if (client.server || (*client.event)["oneway"] == true) continue;
        for (size_t s = 0; s < slices.size(); ++s) {
            const Slice& server = slices[s];
            // A server slice matches when its caller is the client's process, the codes agree and
            // its time lies wholly inside the client's. For a client at 100 lasting 50, a server
            // slice from 110 to 140 fits, while one from 110 to 160 does not.
            if (!server.server || number(*server.event, "callerPid") != client.pid ||
                number(*server.event, "code") != number(*client.event, "code") || server.ts < client.ts ||
                server.ts + server.dur > client.ts + client.dur) {
                continue;
            }
            if (interfaces[c].empty()) interfaces[c] = interfaces[s];
            ++flowId;
            // Both ends of the arrow use the server's start, a moment that lies within both
            // slices, so the viewer can attach each end to its slice. The "bp" of "e" on the far
            // end binds it to the enclosing slice.
            flows.push_back({{"ph", "s"}, {"id", flowId}, {"name", "call"}, {"cat", "binder"}, {"pid", client.pid},
                             {"tid", client.tid}, {"ts", server.ts}});
            flows.push_back({{"ph", "f"}, {"bp", "e"}, {"id", flowId}, {"name", "call"}, {"cat", "binder"},
                             {"pid", server.pid}, {"tid", server.tid}, {"ts", server.ts}});
            // One arrow per client slice. runTrace sorts the transactions by start, so the
            // earliest fitting server slice wins.
            break;
        }
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        const Slice& slice = slices[i];
        const json& event = *slice.event;
        const uint32_t code = static_cast<uint32_t>(number(event, "code"));
        const std::string method = methodName(input.interfaces, interfaces[i], code);
        // The service name stands in for an unknown interface in the slice's title only; args keep
        // the empty interface. With neither, the title starts with "?".
        const std::string interface = interfaces[i].empty() ? text(event, "service") : interfaces[i];
        json args = {{"interface", interfaces[i]}, {"method", method}, {"code", code},
                     {"uid", number(event, "uid")}, {"callerPid", number(event, "callerPid")},
                     {"oneway", event.value("oneway", false)},
                     {"status", number(event, "status")},
                     {"statusName", statusName(static_cast<int32_t>(number(event, "status")))}};
        if (event.contains("service")) args["service"] = event["service"];
        events.push_back({{"ph", "X"}, {"name", shortName(interface) + "." + method},
                          {"cat", slice.server ? "binder,server" : "binder,client"}, {"pid", slice.pid},
                          {"tid", slice.tid}, {"ts", slice.ts}, {"dur", slice.dur}, {"args", args}});
    }

    // The journal's events on devsim's tracks; those of a transaction's thread are drawn inside
    // its slice (the journal's times are whole milliseconds) with an arrow from it.
    std::map<int64_t, int> sameMoment;  // events at one device ms follow each other by a microsecond
    for (const json& entry : input.journal) {
        const std::string kind = text(entry, "kind");
        const Track track = kind == "i2c" ? I2C : kind == "ctl" ? CONTROL : ATTRIBUTES;
        if (kind != "attr" && kind != "dev" && kind != "i2c" && kind != "ctl") continue;
        const int64_t deviceMs = number(entry, "time");
        // Track values are below 8, so deviceMs * 8 + track is a separate key for each pair: 1000
        // ms on track 2 is 8002. The first event there is shifted by 0, the next by 1.
        int64_t ts = input.deviceStartMicros + deviceMs * 1000 - input.beginMicros + sameMoment[deviceMs * 8 + track]++;
        std::string name;
        if (kind == "ctl") {
            name = text(entry, "cmd");
        } else if (kind == "i2c") {
            // Bus 1 and address 32 read "i2c-1 0x20 write". A missing "read" counts as a write and
            // a missing "ack" as acknowledged, so only an explicit false adds NACK.
            name = "i2c-" + std::to_string(number(entry, "bus")) + " 0x" +
                   [&] { char hex[8]; snprintf(hex, sizeof hex, "%02llx", static_cast<long long>(number(entry, "addr"))); return std::string(hex); }() +
                   (entry.value("read", false) ? " read" : " write") + (entry.value("ack", true) ? "" : " NACK");
        } else {
            name = baseName(text(entry, "path"));
            if (entry.contains("error")) name += " " + text(entry, "error");
        }
        const int pid = static_cast<int>(number(entry, "pid"));
        const int tid = static_cast<int>(number(entry, "tid"));
        const Slice* owner = nullptr;
        // Without a thread id the entry cannot be tied to a transaction; it is drawn on its track
        // without an arrow.
        if (tid != 0) {
            const int64_t wall = ts + input.beginMicros;
            int64_t best = INT64_MAX;
            for (const Slice& slice : slices) {
                if (!slice.server || slice.pid != pid || slice.tid != tid) continue;
                const int64_t begin = slice.ts + input.beginMicros - kJournalSlackMicros;
                const int64_t finish = slice.ts + input.beginMicros + slice.dur + kJournalSlackMicros;
                if (wall < begin || wall > finish) continue;
                // 0 inside the slice, otherwise the gap to its nearer edge: for a slice from 5000
                // to 8000, an event at 9500 is 1500 away and still within the margin.
                const int64_t distance = std::max<int64_t>(0, std::max(slice.ts + input.beginMicros - wall,
                                                                        wall - (slice.ts + input.beginMicros + slice.dur)));
                // The innermost of nested slices, then the nearest.
                if (owner == nullptr || distance < best || (distance == best && slice.dur < owner->dur)) {
                    owner = &slice;
                    best = distance;
                }
            }
        }
        // Moves the event to the slice's nearer edge when it fell into the margin, 9500 to 8000 in
        // that example. The arrow starts at this ts and has to lie within the owner's slice to
        // attach to it.
        if (owner != nullptr) ts = std::min(std::max(ts, owner->ts), owner->ts + owner->dur);
        json args = entry;
        events.push_back({{"ph", "X"}, {"name", name}, {"cat", kind}, {"pid", input.devsimPid}, {"tid", track},
                          {"ts", ts}, {"dur", 1}, {"args", args}});
        end = std::max(end, ts + 1);
        if (owner == nullptr) continue;
        ++flowId;
        flows.push_back({{"ph", "s"}, {"id", flowId}, {"name", kind}, {"cat", "device"}, {"pid", owner->pid},
                         {"tid", owner->tid}, {"ts", ts}});
        flows.push_back({{"ph", "f"}, {"bp", "e"}, {"id", flowId}, {"name", kind}, {"cat", "device"},
                         {"pid", input.devsimPid}, {"tid", track}, {"ts", ts}});
    }
    // Has to follow the journal loop, since only then is `end` final.
    addFrames(input, end, &events);
    for (json& flow : flows) events.push_back(std::move(flow));

    // Names of the processes and threads.
    metadata("process_name", input.devsimPid, 0, "devsim");
    for (int track = ATTRIBUTES; track <= FRAMES; ++track) metadata("thread_name", input.devsimPid, track, kTrackNames[track]);
    // Sets, so that a thread with many transactions is named once.
    std::map<int, std::set<int>> threadsOf;
    for (const Slice& slice : slices) threadsOf[slice.pid].insert(slice.tid);
    for (const auto& process : threadsOf) {
        const auto known = input.processNames.find(process.first);
        metadata("process_name", process.first, 0,
                 known != input.processNames.end() && !known->second.empty() ? known->second
                                                                            : "pid " + std::to_string(process.first));
        for (const int tid : process.second) {
            // Looked up now, after the tracing, so a thread may have ended meanwhile; an empty
            // name is shown as "tid 1234".
            const std::string name = processName(tid);
            metadata("thread_name", process.first, tid, (name.empty() ? std::string("tid") : name) + " " + std::to_string(tid));
        }
    }
    return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

int runTrace(const TraceOptions& options) {
    const std::string& root = options.root;
    setDeviceRoot(root);
    std::string answer;
    bool reached = false;
    if (!askDevsim(controlSocketPath(root), "state", &answer, &reached)) {
        fprintf(stderr, "devsim trace: %s\n", answer.c_str());
        return 1;
    }
    const json state = json::parse(answer, nullptr, false);
    const int64_t deviceStart = state.is_object() && state.contains("clock")
                                        ? parseWallTime(state["clock"].value("started", std::string()))
                                        : 0;
    // 0 is parseWallTime's failure value. Without the start, the journal's device times could not
    // be placed beside the transactions' wall times.
    if (deviceStart == 0) {
        fprintf(stderr, "devsim trace: devsim's state does not say when the device started\n");
        return 1;
    }
    TraceInput input;
    input.deviceStartMicros = deviceStart;
    input.devsimPid = atoi(readFile(root + "/run/devsim/ready").c_str());
    std::string why;
    // Not fatal: the trace is still useful with "code N" in place of method names.
    if (!options.aidl.empty() && !loadAidlDirectory(options.aidl, &input.interfaces, &why)) {
        fprintf(stderr, "devsim trace: %s (methods are shown by code)\n", why.c_str());
    }

    // Signals are taken by sigtimedwait only, so a Ctrl-C ends the wait and the trace is written.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the property is changed: a Ctrl-C during the setup stays pending and ends the
    // later wait at once, instead of killing the process with tracing left on.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const std::string journalPath = root + "/run/devsim/journal.jsonl";
    struct stat journalStatus {};
    // The journal's size now marks where the traced part begins. A journal that does not exist yet
    // gives 0, so all of it is read later.
    const off_t journalStart = stat(journalPath.c_str(), &journalStatus) == 0 ? journalStatus.st_size : 0;
    char previous[PROPERTY_VALUE_MAX];
    property_get(kTraceProperty, previous, "");
    // When tracing was already on, the property is neither set nor restored, and it stays on after
    // this trace.
    const bool wasOn = property_get_bool(kTraceProperty, 0) != 0;
    if (!wasOn && property_set(kTraceProperty, "1") != 0) {
        fprintf(stderr, "devsim trace: cannot set %s\n", kTraceProperty);
        return 1;
    }
    input.beginMicros = wallMicros();
    // Done before the wait, so the file of a process that ends during the trace is still there to
    // be read.
    removeFilesOfEndedProcesses(root + "/run/trace");
    // tv_nsec has to stay below one second, so kTakesEffectMillis must be under 1000; 300 gives
    // 300000000.
    const struct timespec settle = {0, kTakesEffectMillis * 1000000L};
    nanosleep(&settle, nullptr);
    fprintf(stderr, "devsim trace: tracing %s%s\n", root.c_str(),
            options.seconds > 0 ? "" : " until Ctrl-C");

    struct timespec wait = {0, 0};
    // With no limit given, the wait is a year long, in effect until a signal comes.
    const double seconds = options.seconds > 0 ? options.seconds : 365.0 * 24 * 3600;
    wait.tv_sec = static_cast<time_t>(seconds);
    // The fraction of a second goes into nanoseconds: 2.5 becomes 2 s and 500000000 ns.
    wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // A stop signal returns its number and a timeout fails with EAGAIN; both leave the loop, and
    // only an interruption by another signal waits again.
    while (sigtimedwait(&stops, nullptr, &wait) < 0 && errno == EINTR) {
    }
    const int64_t endMicros = wallMicros();
    if (!wasOn) property_set(kTraceProperty, previous);

    // The journal since the start (from its beginning when it was cleared or rotated meanwhile).
    const std::string journal = readFile(journalPath);
    // With a start of 4096 and 6000 bytes now, the last 1904 are parsed. A journal shorter than
    // its start was replaced, so it is taken whole.
    parseLines(journal.size() >= static_cast<size_t>(journalStart) ? journal.substr(static_cast<size_t>(journalStart))
                                                                     : journal,
               &input.journal);
    // The transactions of every process that began in the traced time, rotated parts included.
    const std::string directory = root + "/run/trace";
    // Without the directory the trace is still written, just without transactions.
    if (DIR* listing = opendir(directory.c_str())) {
        std::vector<json> lines;
        while (const struct dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.find(".jsonl") == std::string::npos) continue;
            parseLines(readFile(directory + "/" + name), &lines);
        }
        closedir(listing);
        for (json& line : lines) {
            const int64_t ts = number(line, "ts");
            // The start decides: a transaction that began before the trace is left out even if it
            // ended during it.
            if (ts < input.beginMicros || ts > endMicros) continue;
            const int pid = static_cast<int>(number(line, "pid"));
            if (input.processNames.count(pid) == 0) input.processNames[pid] = processName(pid);
            input.transactions.push_back(std::move(line));
        }
    }
    // Files are read in directory order, so the merged lines need sorting by start.
    // buildChromeTrace depends on this order when it picks the first matching server slice.
    std::sort(input.transactions.begin(), input.transactions.end(),
              [](const json& a, const json& b) { return number(a, "ts") < number(b, "ts"); });

    const std::string written = buildChromeTrace(input).dump() + "\n";
    // Written beside the target and renamed over it, so a failed write leaves an earlier trace at
    // that path intact and no reader sees half a file.
    const std::string temporary = options.out + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << written;
        // Flushing brings out errors such as a full disk while the old file is still in place. The
        // enclosing block then closes the stream before the rename.
        if (!file.flush()) {
            fprintf(stderr, "devsim trace: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (rename(temporary.c_str(), options.out.c_str()) != 0) {
        fprintf(stderr, "devsim trace: cannot write %s: %s\n", options.out.c_str(), strerror(errno));
        return 1;
    }
    // Counts the lines collected, not the slices drawn: journal entries of other kinds are
    // included although buildChromeTrace skips them.
    fprintf(stderr, "devsim trace: %zu transactions, %zu journal events in %s\n", input.transactions.size(),
            input.journal.size(), options.out.c_str());
    return 0;
}

}  // namespace devsim
