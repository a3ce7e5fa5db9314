// The device root: where the device's "/" is. On a device it is "/" itself and every path is
// used as it is. On a host the environment variable DEVICE_ROOT names a directory that stands
// for "/" (unset or empty: "/"), so that /sys, /dev, /vendor and /run live under it.
#pragma once

#include <cstdlib>
#include <string>

#if !defined(__ANDROID__)
// The host directory that stands for the device's "/": DEVICE_ROOT, or "/" when it is unset.
inline std::string deviceRoot() {
    const char* root = std::getenv("DEVICE_ROOT");
    return root == nullptr || root[0] == '\0' ? "/" : root;
}
#endif

// The file-system path at which the device path (an absolute path such as "/dev/i2c-1") is
// opened on this machine.
inline std::string devicePath(const char* path) {
#if defined(__ANDROID__)
    return path;
#else
    const char* root = std::getenv("DEVICE_ROOT");
    if (root == nullptr || root[0] == '\0') return path;
    std::string full(root);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    if (full == "/") return path;
    // A relative path is relative to "/", the working directory of a service started by init.
    return path[0] == '/' ? full + path : full + "/" + path;
#endif
}
