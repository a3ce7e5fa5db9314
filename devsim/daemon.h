// `devsim <root>`: mounts the simulated device on a device root and runs until SIGINT/SIGTERM.
#pragma once

#include <string>

namespace devsim {

struct DevsimOptions {
    // The web view's port on 127.0.0.1: 0 for a free one, -1 for no web view.
    int webPort = -1;
};

// Runs devsim in the foreground; returns the process exit status (0 after a clean stop).
int runDevsim(const std::string& root, const DevsimOptions& options = {});

}  // namespace devsim
