// The web view of a running devsim: one page that shows the LEDs as they look, the chip
// registers, chips, buses, the effect, the journal's last entries and the services' log, pushed
// to the page as Server-Sent Events, with the fault controls of `devsim ctl` as buttons.
//
// It listens on 127.0.0.1 only. Every request must carry the access token (?token=...), else
// 403; the Host header must name the address it listens on (no DNS rebinding), else 403;
// controls are POST only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control.h"

namespace devsim {

// How long and how many connections the web view serves. A connection waits at most
// `idleTimeout` ms for its next request; all of a request (head and body) must have come within
// `requestDeadline` ms of its first byte. One peer (a local user, or an address) holds at most
// `connectionsPerPeer` connections, and all peers together `connections` (each has a thread,
// event streams included).
struct WebLimits {
    int64_t idleTimeout = 2000;
    int64_t requestDeadline = 2000;
    int connectionsPerPeer = 16;
    size_t connections = 40;
};

class WebView {
public:
    // `logPath` is the services' log that the page shows (it may not exist yet).
    WebView(ControlTarget target, std::string root, std::string logPath, const WebLimits& limits = WebLimits());
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and serves on threads of its own; false with the
    // reason when it cannot listen. Call before the device takes requests: it watches the journal.
    // A port in use is refused (no sharing of it), with a message that says so. `token` is the
    // access token to use (see tokenToKeep); empty: a new random one.
    bool start(int port, std::string* why, const std::string& token = "");
    // The token of the address in `urlFile` (a line as url() gives it, kept by an earlier run on
    // this root) when it names this port, so that a page still open on it reconnects; else empty. The
    // file must be this user's regular file that no one else may read.
    static std::string tokenToKeep(const std::string& urlFile, int port);
    void stop();

    // The page's address with its token: http://127.0.0.1:<port>/?token=<token>
    std::string url() const;

    // The checks every request passes, for tests: the Host header and the token it carries.
    bool allowed(const std::string& host, const std::string& token) const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace devsim
