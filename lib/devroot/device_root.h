// The device root: where the device's "/" is. On a device it is "/" itself and every path is
// used as it is. On a host the environment variable DEVICE_ROOT names a directory that stands
// for "/" (unset or empty: "/"), so that /sys, /dev, /vendor and /run live under it.
#pragma once

#include <optional>
#include <string>

#if defined(__ANDROID__)

// The file-system path at which the device path (an absolute path such as "/dev/i2c-1") is
// opened on this machine.
inline std::string devicePath(const char* path) { return path; }

#else

// DEVICE_ROOT is read from the environment once, on first use; a process that moves its own
// device root later (a test, devsim run) does so with setDeviceRoot, which changes the
// environment too, so that what this process uses and what its children see stay the same.
// All of these may be called from any thread.

// The host directory that stands for the device's "/": DEVICE_ROOT as given, or "/" when it is
// unset or empty.
std::string deviceRoot();

// The file-system path at which the device path (an absolute path such as "/dev/i2c-1") is
// opened on this machine.
std::string devicePath(const char* path);

// DEVICE_ROOT as this process has it; none when it is unset.
std::optional<std::string> deviceRootSetting();

// Sets DEVICE_ROOT of this process and of the children it starts from now on.
void setDeviceRoot(const std::string& root);

// Unsets DEVICE_ROOT: the device's "/" is "/" again.
void clearDeviceRoot();

#endif
