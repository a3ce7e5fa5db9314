// `devsim view <root> [--top]`: the 81 LEDs as a picture in a truecolor terminal, redrawn on change.
#pragma once

#include <string>

namespace devsim {

// Draws until SIGINT or SIGTERM; returns the exit status. With `top`, the picture keeps to the top
// rows of the terminal and the rows below it scroll on their own, so that another program (the
// device's log) can write there.
int runView(const std::string& root, bool top);

}  // namespace devsim
