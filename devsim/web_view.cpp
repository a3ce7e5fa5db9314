#include "web_view.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "effect_player.h"
#include "journal.h"
#include "report.h"
#include "words.h"

namespace devsim {

extern const char kWebPage[];  // web_page.cpp, made from web/view.html at build time

namespace {

constexpr const char* kHost = "127.0.0.1";
// The page gets at most one update this often (about 66 a second); faster changes are merged.
constexpr Millis kShortestGap = 15;
// How often the services' log is looked at, and a comment line keeps an idle stream open.
constexpr Millis kLogCheck = 250;
constexpr Millis kKeepAlive = 15000;
constexpr size_t kJournalLines = 40;
constexpr size_t kLogLines = 60;
constexpr size_t kLogTailBytes = 16384;
// At most this many open pages; each holds its connection's thread for its event stream.
constexpr int kMaxStreams = 4;
// A response that cannot be sent on within this long ends its connection.
constexpr Millis kWriteTimeout = 5000;
// Waits are cut into steps of this length, so that a stop is seen promptly.
constexpr Millis kStopCheck = 100;
// How long a stop waits for the open event streams to send their last event.
constexpr Millis kStreamEndGrace = 1000;
constexpr int kKeepAliveRequests = 100;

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

void reuseAddressOnly(int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why the port cannot be bound (httplib does not say): the errno of a bind as the server makes it.
int bindProblem(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    reuseAddressOnly(fd);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHost, &address.sin_addr);
    const int error = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The local user who opened a loopback connection, from the kernel's socket table (the peer's
// socket is the one whose source is our remote end); -1 when the table does not say.
long peerUid(int fd) {
    struct sockaddr_in local = {}, remote = {};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr*>(&remote), &remoteLength) != 0 ||
        local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        return -1;
    }
    const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) return -1;
    struct timeval timeout = {0, 200000};
    setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = remote.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    long uid = -1;
    alignas(struct nlmsghdr) char answer[1024];
    if (send(netlink, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        const ssize_t length = recv(netlink, answer, sizeof answer, 0);
        const auto* header = reinterpret_cast<const struct nlmsghdr*>(answer);
        if (length > 0 && NLMSG_OK(header, static_cast<size_t>(length)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            uid = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
        }
    }
    close(netlink);
    return uid;
}

// Who a connection counts against: the local user that opened it, or else its address.
std::string peerOf(int fd) {
    const long uid = peerUid(fd);
    if (uid >= 0) return "uid " + std::to_string(uid);
    struct sockaddr_in remote = {};
    socklen_t length = sizeof remote;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&remote), &length) == 0) {
        inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
    }
    return std::string("address ") + text;
}

// Set on the listening thread while it hands a connection over that no thread can take: the
// connection is closed at once.
thread_local bool refuseConnection = false;

// One thread per connection, started as they come, up to a limit; a connection beyond it is
// closed at once (httplib's own pool would queue it behind the ones it serves, however slow).
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(size_t limit) : mLimit(limit) {}

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (!mShutdown && mBusy < mLimit) {
                ++mBusy;
                mJobs.push_back(std::move(job));
                if (mJobs.size() > mIdle) mThreads.emplace_back([this] { work(); });
                mWake.notify_one();
                return;
            }
        }
        refuseConnection = true;
        job();
        refuseConnection = false;
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mShutdown = true;
        }
        mWake.notify_all();
        for (std::thread& thread : mThreads) thread.join();
    }

private:
    void work() {
        std::unique_lock<std::mutex> guard(mLock);
        for (;;) {
            ++mIdle;
            mWake.wait(guard, [this] { return !mJobs.empty() || mShutdown; });
            --mIdle;
            if (mJobs.empty()) return;
            std::function<void()> job = std::move(mJobs.front());
            mJobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
            --mBusy;
        }
    }

    const size_t mLimit;
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mJobs;
    std::vector<std::thread> mThreads;
    size_t mBusy = 0;  // connections being served or about to be
    size_t mIdle = 0;  // threads waiting for a connection
    bool mShutdown = false;
};

// A connection as httplib reads and writes it, with one deadline for all reads of a request (its
// head and its body), where httplib's own waits up to its read timeout for every read and has no
// limit for the whole.
class ConnectionStream : public httplib::Stream {
public:
    // `listener` is the server's listening socket, which its stop sets to INVALID_SOCKET.
    ConnectionStream(int fd, const std::atomic<int>& listener) : mFd(fd), mListener(listener) {}

    void setReadDeadline(Millis deadline) { mDeadline = deadline; }

    bool is_readable() const override { return mBegin < mEnd || wait(POLLIN, mDeadline - steadyMillis()); }
    bool is_writable() const override { return wait(POLLOUT, kWriteTimeout); }

    ssize_t read(char* data, size_t size) override {
        if (mBegin == mEnd) {
            if (!wait(POLLIN, mDeadline - steadyMillis())) return -1;
            ssize_t n;
            do {
                n = recv(mFd, mBuffer, sizeof mBuffer, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            mBegin = 0;
            mEnd = static_cast<size_t>(n);
        }
        const size_t taken = std::min(size, mEnd - mBegin);
        memcpy(data, mBuffer + mBegin, taken);
        mBegin += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = send(mFd, data, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    int socket() const override { return mFd; }

    // Whether a next request has begun within the time.
    bool waitForRequest(Millis timeout) const { return mBegin < mEnd || wait(POLLIN, timeout); }

private:
    // Whether the event comes within the time; once the server stops, only an event that is
    // there already counts.
    bool wait(short event, Millis timeout) const {
        const Millis end = steadyMillis() + timeout;
        for (;;) {
            const Millis left = end - steadyMillis();
            if (left <= 0) return false;
            struct pollfd entry = {mFd, event, 0};
            const bool stopping = mListener == INVALID_SOCKET;
            const int ready = poll(&entry, 1, stopping ? 0 : static_cast<int>(std::min(left, kStopCheck)));
            if (ready > 0) return (entry.revents & (event | POLLHUP | POLLERR)) != 0;
            if (ready < 0 && errno != EINTR) return false;
            if (stopping) return false;
        }
    }

    void address(int (*get)(int, struct sockaddr*, socklen_t*), std::string& ip, int& port) const {
        struct sockaddr_in where = {};
        socklen_t length = sizeof where;
        char text[INET_ADDRSTRLEN] = "";
        if (get(mFd, reinterpret_cast<struct sockaddr*>(&where), &length) == 0) {
            inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
        }
        ip = text;
        port = ntohs(where.sin_port);
    }

    const int mFd;
    const std::atomic<int>& mListener;
    Millis mDeadline = 0;
    char mBuffer[4096];
    size_t mBegin = 0;
    size_t mEnd = 0;
};

// httplib's server with our own handling of each connection: a deadline for every request, a
// limit of connections per peer, and an end to idle keep-alive connections.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(const WebLimits& limits) : mLimits(limits) {}

private:
    bool process_and_close_socket(int fd) override {
        bool served = false;
        if (!refuseConnection) {
            const std::string peer = peerOf(fd);
            if (takePeerSlot(peer)) {
                served = serve(fd);
                releasePeerSlot(peer);
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        close(fd);
        return served;
    }

    bool serve(int fd) {
        ConnectionStream stream(fd, svr_sock_);
        bool served = true;
        for (int left = kKeepAliveRequests; left > 0 && served; --left) {
            if (!stream.waitForRequest(mLimits.idleTimeout) || svr_sock_ == INVALID_SOCKET) break;
            stream.setReadDeadline(steadyMillis() + mLimits.requestDeadline);
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (closed) break;
        }
        return served;
    }

    bool takePeerSlot(const std::string& peer) {
        std::lock_guard<std::mutex> guard(mPeersLock);
        int& count = mPeers[peer];
        if (count >= mLimits.connectionsPerPeer) {
            if (count == 0) mPeers.erase(peer);
            return false;
        }
        ++count;
        return true;
    }

    void releasePeerSlot(const std::string& peer) {
        std::lock_guard<std::mutex> guard(mPeersLock);
        if (--mPeers[peer] <= 0) mPeers.erase(peer);
    }

    const WebLimits mLimits;
    std::mutex mPeersLock;
    std::map<std::string, int> mPeers;  // open connections by peer
};

// The whole lines in the last kLogTailBytes of a regular file; `identity` gets its device, inode,
// size and time of change (empty when there is no such file). Not blocking: a FIFO or device there is no log.
std::vector<std::string> tailLines(const std::string& path, std::string* identity) {
    identity->clear();
    std::vector<std::string> lines;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return lines;
    }
    *identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                std::to_string(status.st_mtim.tv_nsec);
    const off_t start = status.st_size > static_cast<off_t>(kLogTailBytes) ? status.st_size - static_cast<off_t>(kLogTailBytes) : 0;
    std::string text(static_cast<size_t>(status.st_size - start), '\0');
    ssize_t got = 0;
    while (static_cast<size_t>(got) < text.size()) {
        const ssize_t n = pread(fd, &text[static_cast<size_t>(got)], text.size() - static_cast<size_t>(got), start + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    text.resize(static_cast<size_t>(got));
    size_t begin = 0;
    if (start > 0) {  // a cut first line is left out
        const size_t newline = text.find('\n');
        begin = newline == std::string::npos ? text.size() : newline + 1;
    }
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (!line.empty()) lines.push_back(line);
        begin = end + 1;
    }
    if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
    return lines;
}

// What one event stream has sent, so that it sends only what changed.
struct StreamState {
    bool started = false;
    uint64_t version = 0;
    Millis lastSent = 0;
    Millis lastLogCheck = 0;
    std::string logIdentity = "unread";  // the log file(s) last read: device, inode, size, time
    std::string frame, state, journal, log;
};

}  // namespace

struct WebView::Impl {
    Impl(ControlTarget target, std::string root, std::string logPath, const WebLimits& limits)
        : target(target), root(std::move(root)), logPath(std::move(logPath)), limits(limits), token(randomToken()),
          server(limits) {}

    ControlTarget target;
    const std::string root;
    const std::string logPath;
    const WebLimits limits;
    std::string token;
    const std::string files = simulatedFiles();
    int port = 0;
    GuardedServer server;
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

    // The last lines of the services' log, when it changed since the stream last looked. The log
    // may be rotated (device.log renamed to device.log.1 and a new device.log begun): each look
    // opens the file anew, a file of another inode or a smaller size counts as a change, and while
    // the new file holds fewer lines than the page shows, the rest come from the previous part.
    bool logJson(StreamState& stream, std::string* json) {
        std::string identity;
        std::vector<std::string> lines = tailLines(logPath, &identity);
        if (lines.size() < kLogLines) {
            std::string previousIdentity;
            std::vector<std::string> previous = tailLines(logPath + ".1", &previousIdentity);
            identity += " " + previousIdentity;
            if (!previous.empty()) {
                previous.insert(previous.end(), lines.begin(), lines.end());
                lines = std::move(previous);
            }
        }
        if (identity == stream.logIdentity) return false;
        stream.logIdentity = identity;
        if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
        *json = jsonLines(lines);
        return true;
    }

    // Waits for a change (or a due look at the log) and writes what changed to the stream.
    bool streamStep(StreamState& stream, httplib::DataSink& sink) {
        Device& device = target.device;
        Millis now = steadyMillis();
        if (stream.started) {
            const Millis deadline = std::min(stream.lastLogCheck + kLogCheck, stream.lastSent + kKeepAlive);
            stream.version = device.changes.waitPast(stream.version, std::max(deadline, now + 1));
            if (stopping) return false;
            now = steadyMillis();
            // Changes that come faster than the page is updated are merged into one update.
            if (now - stream.lastSent < kShortestGap) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kShortestGap - (now - stream.lastSent)));
                now = steadyMillis();
            }
        }
        stream.version = device.changes.version();
        std::string frame = "{\"shown\":\"";
        std::string state;
        {
            std::lock_guard<std::mutex> guard(device.lock);
            const Millis at = device.state.clock();
            std::string lit;
            for (int id = 1; id <= kLedCount; ++id) {
                char text[8];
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
        state = "{\"device\":" + state + ",\"files\":" + files + ",\"root\":";
        appendJsonString(state, root);
        state += "}";
        std::string journalText = journalJson();
        std::string logText;
        const bool logChanged = now - stream.lastLogCheck >= kLogCheck && logJson(stream, &logText);
        if (now - stream.lastLogCheck >= kLogCheck) stream.lastLogCheck = now;

        // A page whose stream ends tries again every second (a new run on this port may have come).
        std::string out = stream.started ? "" : "retry: 1000\n\n";
        if (state != stream.state) out += event("state", stream.state = std::move(state));
        if (frame != stream.frame) out += event("frame", stream.frame = std::move(frame));
        if (journalText != stream.journal) out += event("journal", stream.journal = std::move(journalText));
        if (logChanged && logText != stream.log) out += event("log", stream.log = std::move(logText));
        if (out.empty() && now - stream.lastSent >= kKeepAlive) out = ": still here\n\n";
        stream.started = true;
        if (out.empty()) return true;
        stream.lastSent = now;
        return sink.write(out.data(), out.size());
    }

    void routes() {
        // Every request: the Host it was opened on and the token, else 403.
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_header("Referrer-Policy", "no-referrer");
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("X-Frame-Options", "DENY");
            if (!checks(request.get_header_value("Host"), request.get_param_value("token"))) {
                response.status = 403;
                response.set_content("forbidden: this page needs the address with its token, as devsim gave it\n",
                                     "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'");
            response.set_content(kWebPage, "text/html; charset=utf-8");
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            if (streams.fetch_add(1) >= kMaxStreams) {
                streams.fetch_sub(1);
                response.status = 503;
                response.set_content("too many open pages\n", "text/plain");
                return;
            }
            auto stream = std::make_shared<StreamState>();
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, stream](size_t, httplib::DataSink& sink) {
                    if (!stopping && streamStep(*stream, sink)) return true;
                    if (stopping) {
                        // The page shows the device as stopped at once, not at its next reconnect.
                        const std::string last = event("stopped", "{}");
                        sink.write(last.data(), last.size());
                    }
                    sink.done();
                    return false;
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
        if (!origin.empty() && origin != "http://" + std::string(kHost) + ":" + std::to_string(port)) {
            response.status = 403;
            response.set_content("forbidden: another origin\n", "text/plain");
            return;
        }
        const std::vector<std::string> words = splitWords(request.body, " \t\r\n");
        if (words.empty() || !isPageCommand(words[0])) {
            response.status = 400;
            response.set_content("the page sends the fault controls only: " + pageCommandNames() + "\n", "text/plain");
            return;
        }
        std::string answer;
        const bool done = runControlCommand(target, words, &answer);
        if (!answer.empty() && answer.back() != '\n') answer += '\n';
        response.status = done ? 200 : 400;
        response.set_content((done ? "ok\n" : "error\n") + answer, "text/plain");
    }
};

WebView::WebView(ControlTarget target, std::string root, std::string logPath, const WebLimits& limits)
    : mImpl(std::make_unique<Impl>(target, std::move(root), std::move(logPath), limits)) {}

WebView::~WebView() { stop(); }

bool WebView::start(int port, std::string* why, const std::string& token) {
    Impl& impl = *mImpl;
    if (!token.empty()) impl.token = token;
    impl.target.device.journal.setObserver([&impl](const std::string& line) { impl.onJournal(line); });
    const size_t connections = impl.limits.connections;
    impl.server.new_task_queue = [connections] { return new ConnectionThreads(connections); };
    impl.server.set_payload_max_length(4096);
    // httplib's default also sets SO_REUSEPORT, with which a second devsim on the same port would
    // listen beside the first and take half of its requests. SO_REUSEADDR alone lets a new run
    // take the port of one that stopped, and refuses a port that is in use.
    impl.server.set_socket_options(reuseAddressOnly);
    impl.routes();
    if (port == 0) {
        impl.port = impl.server.bind_to_any_port(kHost);
    } else {
        impl.port = impl.server.bind_to_port(kHost, port) ? port : -1;
    }
    if (impl.port <= 0) {
        *why = "cannot listen on " + std::string(kHost) + (port == 0 ? "" : ":" + std::to_string(port));
        const int bindError = bindProblem(port);
        if (bindError == EADDRINUSE) {
            *why += ": the port is in use (another devsim or another program listens there); choose another --web=PORT";
        } else if (bindError != 0) {
            *why += std::string(": ") + strerror(bindError);
        }
        return false;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl.thread = std::thread([&impl, ended] {
        impl.server.listen_after_bind();
        *ended = true;
    });
    // httplib's stop() does nothing before its loop runs, and the loop would then serve for ever:
    // start() returns once it runs, so that a stop right after it ends it.
    while (!impl.server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebView::stop() {
    Impl& impl = *mImpl;
    if (!impl.thread.joinable()) return;
    impl.stopping = true;
    impl.target.device.changes.bump();
    // The open streams end first, each with its "stopped" event: once httplib's stop has begun,
    // it ends a stream between two steps without asking for more. A stream whose page does not
    // read is not waited for longer than a second; the server's stop then ends it.
    const Millis end = steadyMillis() + kStreamEndGrace;
    while (impl.streams > 0 && steadyMillis() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    impl.server.stop();
    impl.thread.join();
    impl.target.device.journal.setObserver(nullptr);
}

std::string WebView::tokenToKeep(const std::string& urlFile, int port) {
    if (port <= 0) return "";
    const int fd = open(urlFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat status;
    char text[256];
    ssize_t length = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 077) == 0) {
        length = read(fd, text, sizeof text - 1);
    }
    close(fd);
    if (length <= 0) return "";
    std::string line(text, static_cast<size_t>(length));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string prefix = "http://" + std::string(kHost) + ":" + std::to_string(port) + "/?token=";
    if (line.compare(0, prefix.size(), prefix) != 0) return "";
    const std::string token = line.substr(prefix.size());
    // Only a token of the form this view makes: 32 lowercase hex digits.
    if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    return token;
}

std::string WebView::url() const {
    // Meaningful after a successful start(); before that the port is still 0.
    return "http://" + std::string(kHost) + ":" + std::to_string(mImpl->port) + "/?token=" + mImpl->token;
}

bool WebView::allowed(const std::string& host, const std::string& token) const { return mImpl->checks(host, token); }

}  // namespace devsim
