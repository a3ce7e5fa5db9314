// Control of a running devsim over the Unix socket <root>/run/devsim/ctl.sock: one request per
// connection, a line of command words; the answer is "ok\n" and the text, or "error\n" and a
// message. Only root and the user devsim runs as may connect. Each connection is served on a
// thread of its own, with deadlines for its request and its answer, so that a client that sends
// or reads slowly (or never) holds up no other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "filesystem.h"

namespace devsim {

struct ControlTarget {
    Device& device;
    Filesystem& sysfs;
    Filesystem& dev;
};

// Whether the web page may send the command of this name: the fault controls only.
bool isPageCommand(const std::string& name);
// The names of those commands, as "chip, bus, ...", in the order of the command table.
std::string pageCommandNames();

// Runs one command on the device; true with the answer text, or false with an error message.
bool runControlCommand(ControlTarget& target, const std::vector<std::string>& words, std::string* answer);

class ControlServer {
public:
    explicit ControlServer(ControlTarget target) : mTarget(target) {}
    ~ControlServer() { stop(); }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at the path and serves requests on a thread; false (errno set) on failure.
    bool start(const std::string& socketPath);
    // Stops serving: closes every open connection, waits for their threads, removes the socket.
    void stop();

private:
    void serve();
    void answer(int connection);
    bool admit(int connection);
    void release(int connection);

    ControlTarget mTarget;
    std::string mPath;
    int mListener = -1;
    std::thread mThread;
    std::mutex mLock;  // guards the connections and the stop
    std::condition_variable mAllClosed;
    std::set<int> mConnections;  // being served, each by a detached thread
    bool mStopping = false;
};

// Sends one request line to the devsim listening at the socket. True with the answer text; false
// with the error message, and *reached tells whether devsim answered at all.
bool askDevsim(const std::string& socketPath, const std::string& line, std::string* answer, bool* reached);

// `devsim ctl <root> <words...>`: prints the answer; 0 on success, 1 with a message on stderr.
int runControlClient(const std::string& root, const std::vector<std::string>& words);

// The control socket of a device root.
std::string controlSocketPath(const std::string& root);

// Whether the word names a control command (for checks made before a device runs).
bool isControlCommand(const std::string& name);

}  // namespace devsim
