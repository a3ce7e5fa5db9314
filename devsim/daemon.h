// `devsim <root>`: mounts the simulated device on a device root and runs until SIGINT/SIGTERM.
#pragma once

#include <string>

namespace devsim {

// Runs devsim in the foreground; returns the process exit status (0 after a clean stop).
int runDevsim(const std::string& root);

}  // namespace devsim
