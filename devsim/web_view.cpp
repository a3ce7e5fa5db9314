/*
 * Serves one HTML page from the running process and keeps it current over event streams. start()
 * binds the port and runs the server on a thread of its own. From then on device changes and
 * journal entries wake the open streams through device.changes, and streamStep() takes a snapshot,
 * compares it with what that stream last sent and writes the differences. Commands go the other
 * way: control() splits a POST body into words for runControlCommand(). Streams read the device
 * under its own lock and the journal copy under journalLock. stop() wakes the streams before it
 * joins the server thread.
 */
#include "web_view.h"

#include <httplib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "effect_player.h"
#include "journal.h"
#include "report.h"

namespace devsim {

extern const char kWebPage[];  // web_page.cpp, made from web/view.html at build time

namespace {

constexpr const char* kHost = "127.0.0.1";
// The page gets at most one update this often (about 66 a second); faster changes are merged.
constexpr Millis kShortestGap = 15;
// How often the services' log is looked at, and a comment line keeps an idle stream open.
constexpr Millis kLogCheck = 250;
constexpr Millis kKeepAlive = 15000;
// onJournal() drops the oldest entry once it holds more than this.
constexpr size_t kJournalLines = 40;
// The log is bounded twice: kLogTailBytes limits what is read from the end of the file, and of the
// lines found there the last kLogLines are kept.
constexpr size_t kLogLines = 60;
constexpr size_t kLogTailBytes = 16384;
// Serving threads; each open page holds one for its event stream.
constexpr size_t kThreads = 6;
// Must stay below kThreads: four streams hold four of the six threads, which leaves two for
// loading the page and for controls.
constexpr int kMaxStreams = 4;

// The commands that the page's buttons send: the fault controls, nothing else.
const char* const kPageCommands[] = {"chip", "bus", "fail", "unfail", "rgbled"};

// Sixteen random bytes, each written as two hex digits, give a token of 32 characters that needs
// no escaping in a URL.
std::string randomToken() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom() may be interrupted or return fewer bytes than asked, so the loop asks for the
    // rest until the buffer is full.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string token;
    char hex[3];
    for (unsigned char byte : bytes) {
        snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Collects the differing bits of all positions; one unequal character leaves a bit set that
    // later equal ones cannot clear.
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Line ends separate words just as blanks do, so a body of several lines becomes one command:
// "chip 1\nbus" gives "chip", "1", "bus". A body of blanks gives no words.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n' && line[i] != '\r') ++i;
        // After trailing blanks the scan stops where it started; the test keeps an empty word out
        // of the list.
        if (i > start) words.push_back(line.substr(start, i - start));
        while (i < line.size() && (line[i] == '\n' || line[i] == '\r')) ++i;
    }
    return words;
}

// Makes a JSON array of strings; an empty list gives "[]".
std::string jsonLines(const std::vector<std::string>& lines) {
    std::string json = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) json += ',';
        appendJsonString(json, lines[i]);
    }
    return json + "]";
}

// The device paths the fail control may name.
std::string simulatedFiles() {
    std::vector<std::string> files;
    for (size_t d = 0; d < kSysfsDeviceCount; ++d) {
        for (size_t a = 0; a < kSysfsDevices[d].attributeCount; ++a) {
            files.push_back(std::string("/sys") + kSysfsDevices[d].directory + "/" + kSysfsDevices[d].attributes[a].name);
        }
    }
    for (size_t b = 0; b < kBusNodeCount; ++b) files.push_back(std::string("/dev/") + kBusNodes[b].name);
    return jsonLines(files);
}

// Server-Sent Events framing: the blank line ends the event. The data goes out as a single data
// line, so it must not contain a raw newline.
std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// What one event stream has sent, so that it sends only what changed.
struct StreamState {
    // False until the first step is done; that step skips the wait, so a newly opened page is
    // filled at once.
    bool started = false;
    uint64_t version = 0;
    Millis lastSent = 0;
    Millis lastLogCheck = 0;
    // No file has this size, so the first look at the log counts as a change even when the file is
    // empty or missing.
    off_t logSize = -1;
    std::string frame, state, journal, log;
};

}  // namespace

struct WebView::Impl {
    Impl(ControlTarget target, std::string root, std::string logPath)
        : target(target), root(std::move(root)), logPath(std::move(logPath)), token(randomToken()) {}

    ControlTarget target;
    const std::string root;
    const std::string logPath;
    const std::string token;
    // Built once with the Impl and repeated in each state event.
    const std::string files = simulatedFiles();
    // Set by start() before the server thread exists, so requests can read it without a lock.
    // checks() and url() depend on it.
    int port = 0;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};

    std::mutex journalLock;
    std::deque<std::string> journal;  // the last lines, oldest first

    // Called by the device's journal with each entry. An empty line clears the copy kept here.
    void onJournal(const std::string& line) {
        {
            std::lock_guard<std::mutex> guard(journalLock);
            if (line.empty()) {
                journal.clear();
            } else {
                journal.push_back(line);
                if (journal.size() > kJournalLines) journal.pop_front();
            }
        }
        // Wakes the waiting streams. The lock is released by now, so a woken stream can take it in
        // journalJson() without waiting for this thread.
        target.device.changes.bump();
    }

    std::string journalJson() {
        std::lock_guard<std::mutex> guard(journalLock);
        return jsonLines(std::vector<std::string>(journal.begin(), journal.end()));
    }

    // The last lines of the services' log, when it changed since the stream last looked.
    bool logJson(StreamState& stream, std::string* json) {
        struct stat status;
        // A log that does not exist yet counts as size 0 and gives an empty list.
        const off_t size = stat(logPath.c_str(), &status) == 0 ? status.st_size : 0;
        if (size == stream.logSize) return false;
        stream.logSize = size;
        std::ifstream in(logPath, std::ios::binary);
        // Reads just the tail: for a file of 20000 bytes the start is 20000 - 16384 = 3616.
        const off_t start = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
        std::string text(static_cast<size_t>(size - start), '\0');
        if (in) {
            in.seekg(start);
            in.read(&text[0], static_cast<std::streamsize>(text.size()));
            // The file can shrink between stat() and the read, so the text is cut to the bytes
            // that really arrived.
            text.resize(static_cast<size_t>(in.gcount()));
        } else {
            text.clear();
        }
        std::vector<std::string> lines;
        // If the tail holds no newline, find() returns npos and adding 1 wraps to 0, so the whole
        // piece is kept as one line.
        size_t begin = start > 0 ? text.find('\n') + 1 : 0;  // a cut first line is left out
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(begin, end - begin);
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            if (!line.empty()) lines.push_back(line);
            begin = end + 1;
        }
        if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
        *json = jsonLines(lines);
        return true;
    }

    // Waits for a change (or a due look at the log) and writes what changed to the stream.
    bool streamStep(StreamState& stream, httplib::DataSink& sink) {
        Device& device = target.device;
        Millis now = steadyMillis();
        if (stream.started) {
            // The wait ends at whichever is due first. With the last log check at 1000 and the
            // last send at 900 that is min(1250, 15900) = 1250.
            const Millis deadline = std::min(stream.lastLogCheck + kLogCheck, stream.lastSent + kKeepAlive);
            // The deadline may already have passed; now + 1 keeps it in the future.
            stream.version = device.changes.waitPast(stream.version, std::max(deadline, now + 1));
            // stop() sets the flag before it wakes the streams, so a stream woken by it leaves
            // here without another update.
            if (stopping) return false;
            now = steadyMillis();
            // Changes that come faster than the page is updated are merged into one update.
            if (now - stream.lastSent < kShortestGap) {
                // Sleeps for the rest of the gap: 4 ms after the last send it waits 11 ms more.
                std::this_thread::sleep_for(std::chrono::milliseconds(kShortestGap - (now - stream.lastSent)));
                now = steadyMillis();
            }
        }
        // Read again after the sleep and before the snapshot. Changes merged so far are not
        // reported twice, while one that arrives during the snapshot has a newer version and ends
        // the next wait.
        stream.version = device.changes.version();
        std::string frame = "{\"shown\":\"";
        std::string state;
        {
            // One hold of the lock covers the colors, the player text and the state, so they all
            // describe the same moment.
            std::lock_guard<std::mutex> guard(device.lock);
            const Millis at = device.state.clock();
            std::string lit;
            for (int id = 1; id <= kLedCount; ++id) {
                char text[8];
                // The mask limits the value to six hex digits, which with the terminator fit the
                // 8-byte buffer.
                snprintf(text, sizeof text, "%06x", shownColor(device.state, id, at) & 0xFFFFFF);
                frame += (id > 1 ? " " : "") + std::string(text);
                const Rgb chip = chipColor(device, id);
                snprintf(text, sizeof text, "%02x%02x%02x", chip.red, chip.green, chip.blue);
                lit += (id > 1 ? " " : "") + std::string(text);
            }
            frame += "\",\"lit\":\"" + lit + "\",\"player\":";
            appendJsonString(frame, playerLines(device.state, at));
            frame += "}";
            state = stateJson(device, true);
        }
        while (!state.empty() && state.back() == '\n') state.pop_back();
        // The closing newlines had to go first: more JSON follows the device object, and a newline
        // between them would end the event's data line early.
        state = "{\"device\":" + state + ",\"files\":" + files + ",\"root\":";
        appendJsonString(state, root);
        state += "}";
        std::string journalText = journalJson();
        std::string logText;
        // The order of the tests matters: logJson() records the new size, so it must run when a
        // look is due and its result is used. lastLogCheck moves on afterwards, whether or not the
        // log changed.
        const bool logChanged = now - stream.lastLogCheck >= kLogCheck && logJson(stream, &logText);
        if (now - stream.lastLogCheck >= kLogCheck) stream.lastLogCheck = now;

        std::string out;
        // Each part is stored in the stream as it is queued, which makes it the text the next step
        // compares with. A part that did not change costs no traffic.
        if (state != stream.state) out += event("state", stream.state = std::move(state));
        if (frame != stream.frame) out += event("frame", stream.frame = std::move(frame));
        if (journalText != stream.journal) out += event("journal", stream.journal = std::move(journalText));
        if (logChanged && logText != stream.log) out += event("log", stream.log = std::move(logText));
        // A line that starts with a colon is a comment in an event stream, so the page's script
        // sees no event. It is sent when nothing else went out for 15 seconds.
        if (out.empty() && now - stream.lastSent >= kKeepAlive) out = ": still here\n\n";
        stream.started = true;
        if (out.empty()) return true;
        stream.lastSent = now;
        // A failed write returns false, which ends the stream in the content provider.
        return sink.write(out.data(), out.size());
    }

    void routes() {
        // Every request: the Host it was opened on and the token, else 403.
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_header("Referrer-Policy", "no-referrer");
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("X-Frame-Options", "DENY");
            // Runs ahead of the routes, so a refused request reaches none of the handlers below.
            if (!checks(request.get_header_value("Host"), request.get_param_value("token"))) {
                response.status = 403;
                response.set_content("forbidden: this page needs the address with its token, as devsim gave it\n",
                                     "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            // The page carries its script and styles inline, hence 'unsafe-inline'; connect-src
            // 'self' lets it reach /events and /ctl on this server.
            response.set_header("Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'");
            response.set_content(kWebPage, "text/html; charset=utf-8");
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            // fetch_add() returns the count before the addition: the fourth stream sees 3 and
            // passes, the fifth sees 4, gives its place back and gets 503.
            if (streams.fetch_add(1) >= kMaxStreams) {
                streams.fetch_sub(1);
                response.status = 503;
                response.set_content("too many open pages\n", "text/plain");
                return;
            }
            auto stream = std::make_shared<StreamState>();
            // The server calls the provider again and again, one streamStep() per call, and the
            // shared pointer keeps the stream's state alive between calls. The last callback runs
            // when the response is over and frees the place taken above.
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, stream](size_t, httplib::DataSink& sink) {
                    if (stopping || !streamStep(*stream, sink)) {
                        sink.done();
                        return false;
                    }
                    return true;
                },
                [this](bool) { streams.fetch_sub(1); });
        });
        server.Post("/ctl", [this](const httplib::Request& request, httplib::Response& response) {
            control(request, response);
        });
        server.Get("/ctl", [](const httplib::Request&, httplib::Response& response) {
            response.status = 405;
            response.set_header("Allow", "POST");
            response.set_content("controls are POST only\n", "text/plain");
        });
    }

    bool checks(const std::string& host, const std::string& given) const {
        // The Host must match exactly, port included; "localhost" with the right port is refused
        // although it leads to the same server.
        return host == std::string(kHost) + ":" + std::to_string(port) && sameSecret(given, token);
    }

    // A fault control, as `devsim ctl` runs it: same command, same journal line.
    void control(const httplib::Request& request, httplib::Response& response) {
        const std::string origin = request.get_header_value("Origin");
        // Browsers name the sending page in Origin. A request without the header passes, since the
        // token was already checked before routing.
        if (!origin.empty() && origin != "http://" + std::string(kHost) + ":" + std::to_string(port)) {
            response.status = 403;
            response.set_content("forbidden: another origin\n", "text/plain");
            return;
        }
        const std::vector<std::string> words = splitWords(request.body);
        // Just the first word is compared with the list; the arguments after it go to
        // runControlCommand() as they came.
        const bool known = !words.empty() && std::any_of(std::begin(kPageCommands), std::end(kPageCommands),
                                                         [&](const char* name) { return words[0] == name; });
        if (!known) {
            response.status = 400;
            response.set_content("the page sends the fault controls only: chip, bus, fail, unfail, rgbled\n",
                                 "text/plain");
            return;
        }
        std::string answer;
        const bool done = runControlCommand(target, words, &answer);
        if (!answer.empty() && answer.back() != '\n') answer += '\n';
        response.status = done ? 200 : 400;
        // The first line of the body repeats the outcome of the status code, and the command's own
        // answer follows.
        response.set_content((done ? "ok\n" : "error\n") + answer, "text/plain");
    }
};

WebView::WebView(ControlTarget target, std::string root, std::string logPath)
    : mImpl(std::make_unique<Impl>(target, std::move(root), std::move(logPath))) {}

WebView::~WebView() { stop(); }

bool WebView::start(int port, std::string* why) {
    Impl& impl = *mImpl;
    // The observer refers to the Impl, so it has to be removed before the Impl is destroyed;
    // stop() does that.
    impl.target.device.journal.setObserver([&impl](const std::string& line) { impl.onJournal(line); });
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // An idle kept-alive connection occupies a serving thread, so it is dropped after two seconds.
    impl.server.set_keep_alive_timeout(2);
    impl.server.set_payload_max_length(4096);
    impl.routes();
    if (port == 0) {
        impl.port = impl.server.bind_to_any_port(kHost);
    } else {
        impl.port = impl.server.bind_to_port(kHost, port) ? port : -1;
    }
    // Covers both ways of binding, as each leaves -1 in port on failure.
    if (impl.port <= 0) {
        *why = "cannot listen on " + std::string(kHost) + (port == 0 ? "" : ":" + std::to_string(port));
        return false;
    }
    // The socket is bound by now, so url() is valid as soon as start() returns true.
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    return true;
}

void WebView::stop() {
    Impl& impl = *mImpl;
    // A second call, such as the destructor's after an explicit stop(), finds no thread to join
    // and returns.
    if (!impl.thread.joinable()) return;
    impl.stopping = true;
    // Ends the streams' waits now instead of at their next deadline; the join below waits for the
    // serving threads to finish.
    impl.target.device.changes.bump();
    impl.server.stop();
    impl.thread.join();
    impl.target.device.journal.setObserver(nullptr);
}

std::string WebView::url() const {
    // Meaningful after a successful start(); before that the port is still 0.
    return "http://" + std::string(kHost) + ":" + std::to_string(mImpl->port) + "/?token=" + mImpl->token;
}

bool WebView::allowed(const std::string& host, const std::string& token) const { return mImpl->checks(host, token); }

}  // namespace devsim
