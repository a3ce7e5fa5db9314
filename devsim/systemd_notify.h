// The service manager's readiness protocol: a datagram of "KEY=value" lines to the socket named by
// NOTIFY_SOCKET (a path, or an abstract name after '@'), so that a unit of Type=notify knows when
// the device is up. Does nothing when the variable is not set.
#pragma once

#include <string>

namespace devsim {

// Sends the state lines ("READY=1", "STOPPING=1"); false when NOTIFY_SOCKET is set and the
// message could not be sent.
bool notifyServiceManager(const std::string& state);

}  // namespace devsim
