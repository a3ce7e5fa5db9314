// The web view of a running devsim: one page that shows the LEDs as they look, the chip
// registers, chips, buses, the effect, the journal's last entries and the services' log, pushed
// to the page as Server-Sent Events, with the fault controls of `devsim ctl` as buttons.
//
// It listens on 127.0.0.1 only. Every request must carry the access token (?token=...), else
// 403; the Host header must name the address it listens on (no DNS rebinding), else 403;
// controls are POST only.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control.h"

namespace devsim {

class WebView {
public:
    // `logPath` is the services' log that the page shows (it may not exist yet).
    WebView(ControlTarget target, std::string root, std::string logPath);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and serves on threads of its own; false with the
    // reason when it cannot listen. Call before the device takes requests: it watches the journal.
    bool start(int port, std::string* why);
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
