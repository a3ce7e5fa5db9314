/*
 * Sends one datagram per call over a socket opened and closed within it, so no connection or state
 * is kept between notifications.
 */
#include "systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "settings.h"

namespace devsim {

bool notifyServiceManager(const std::string& state) {
    const std::string setting = notifySocketSetting();
    if (setting.empty()) return true;
    const char* name = setting.c_str();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    // The strict length limit leaves room for a path's closing NUL, which the zeroed address
    // supplies.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, name, length);
    // An abstract name begins with a NUL byte and is exactly as long as given.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path counts its closing NUL, an abstract name must not: "/run/x" adds 7 bytes to the
    // offset, "@abc" adds 4.
    const socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length + (name[0] == '/'));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace devsim
