// `devsim view <root>`: the 81 LEDs as a picture in a truecolor terminal, redrawn on change.
#pragma once

#include <string>

namespace devsim {

// Draws until SIGINT or SIGTERM; returns the exit status.
int runView(const std::string& root);

}  // namespace devsim
