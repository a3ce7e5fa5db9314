// devsim: the simulated device.
//   devsim <root>                      mount it on a device root, until SIGINT/SIGTERM
//   devsim ctl <root> <command words>  control a running devsim
//   devsim view <root> [--top]         draw its LEDs in a truecolor terminal
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "daemon.h"
#include "view.h"

namespace {

int usage() {
    fputs("usage: devsim <root>\n"
          "       devsim ctl <root> <command words...>\n"
          "       devsim view <root> [--top]\n",
          stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1][0] != '-') return devsim::runDevsim(argv[1]);
    if (argc >= 3 && strcmp(argv[1], "ctl") == 0) {
        return devsim::runControlClient(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (argc == 3 && strcmp(argv[1], "view") == 0) return devsim::runView(argv[2], false);
    if (argc == 4 && strcmp(argv[1], "view") == 0 && strcmp(argv[3], "--top") == 0) {
        return devsim::runView(argv[2], true);
    }
    return usage();
}
