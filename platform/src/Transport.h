// The host binder transport inside the platform: what the server and the client add to the
// framing of <transport/wire.h> (the server's wait budget; the time limit for a message's records
// is a setting, Settings.h), and the socket paths under which services are registered.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <transport/wire.h>
#include <utils/String16.h>

namespace android {
namespace transport {

// Admission of a server's threads to long waits on one peer: a reply the client does not take,
// a message it does not finish. Only `limit` threads may wait so at once; past that the peer is
// given up at once, so that slow clients can never hold the whole pool. The first kGraceWait of
// waiting on a message needs no admission: a client that is merely busy gets through.
struct WaitBudget {
    std::atomic<int> waiting{0};
    std::atomic<int> limit{1};

    bool tryEnter() {
        int current = waiting.load();
        while (current < limit.load()) {
            if (waiting.compare_exchange_weak(current, current + 1)) return true;
        }
        return false;
    }
    void leave() { waiting.fetch_sub(1); }
};
constexpr std::chrono::milliseconds kGraceWait(20);

// Whether the peer of the connection has shut it down (what it sent before may still be
// queued); never waits.
bool peerHasGone(int fd);

// Whether the name may be registered: non-empty, at most 127 UTF-16 units, no '/' or NUL,
// not "." or "..".
bool isValidServiceName(const String16& name);

// The host directory that holds the service sockets: <device root>/run/binder.
std::string serviceDirectory();

// Binds a listening socket for the service, replacing a socket left at its path (stale or
// live); the listening descriptor (non-blocking), or the negated errno (EPERM for a name or a
// directory that may not be used). `replacedLive` tells whether a live registration was
// overridden.
int listenForService(const String16& name, bool* replacedLive);

// The names of the registered sockets, most recently registered first (then by name).
std::vector<String16> listServiceNames();

}  // namespace transport
}  // namespace android
