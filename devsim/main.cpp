// devsim: the simulated device.
//   devsim <root> [--web[=PORT]]       mount it on a device root, until SIGINT/SIGTERM
//   devsim ctl <root> <command words>  control a running devsim
//   devsim view <root> [--top]         draw its LEDs in a truecolor terminal
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "daemon.h"
#include "view.h"

namespace {

const char kUsage[] =
    "usage: devsim <root> [--web[=PORT]]\n"
    "       devsim ctl <root> <command words...>\n"
    "       devsim view <root> [--top]\n"
    "\n"
    "devsim <root>       mounts the simulated device on the device root <root> and runs until\n"
    "                    Ctrl-C or SIGTERM. --web also serves the web view on 127.0.0.1 (a free\n"
    "                    port, or PORT); its address with the access token is written to\n"
    "                    <root>/run/devsim/web-url.\n"
    "devsim ctl <root>   sends one control command to the devsim running on <root>; without a\n"
    "                    command it lists them.\n"
    "devsim view <root>  draws the LEDs in a truecolor terminal; --top keeps the picture in the top\n"
    "                    rows and lets the rows below scroll.\n"
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 wrong arguments.\n";

const char kControlUsage[] =
    "usage: devsim ctl <root> <command words...>\n"
    "commands:\n"
    "  chip <bus>-<addr4> off|on\n"
    "  bus <n> absent|present\n"
    "  fail <device path> <ERRNO>\n"
    "  unfail <device path>\n"
    "  rgbled absent|present\n"
    "  journal clear\n"
    "  show | state | pixels\n";

const char kViewUsage[] =
    "usage: devsim view <root> [--top]\n"
    "Draws the LEDs of the devsim running on <root> in a truecolor terminal until Ctrl-C.\n";

bool isHelp(const char* word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0; }

// Prints the reason, if there is one, then the usage text, and returns 2 for the caller to hand on
// as the exit status. kUsage promises that number, so the two must stay in step.
int usageError(const char* usage, const std::string& message = "") {
    if (!message.empty()) fprintf(stderr, "devsim: %s\n", message.c_str());
    fputs(usage, stderr);
    return 2;
}

// stat follows symbolic links, so a link to a directory counts. A path that cannot be examined,
// for whatever reason, reads as no directory.
bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A device root that devsim has run on: it has run/devsim/.
bool checkRoot(const char* tool, const std::string& root, const char* usage, int* status) {
    // This test comes before the path is built: an empty root would turn the next check into one
    // of /run/devsim on the host itself.
    if (root.empty() || root[0] == '-') {
        *status = usageError(usage, std::string(tool) + " needs a device root first");
        return false;
    }
    if (!isDirectory(root + "/run/devsim")) {
        *status = usageError(usage, root + " is no device root (devsim has not run there: no run/devsim)");
        return false;
    }
    return true;
}

// The first word picks the mode, and one that is not ctl, view, help or an option is taken as a
// device root. A root directory called ctl must therefore be given as ./ctl.
int runMain(int argc, char** argv) {
    if (argc < 2) return usageError(kUsage);
    const std::string first = argv[1];
    if (isHelp(argv[1])) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (first == "ctl") {
        // Help is looked for among all the words before the root is checked, so it works where no
        // devsim has run. It also means that --help cannot be passed on as a command word.
        for (int i = 2; i < argc; ++i) {
            if (isHelp(argv[i])) {
                fputs(kControlUsage, stdout);
                return 0;
            }
        }
        int status = 0;
        // argc is tested first because argv[2] is a null pointer when only ctl was given, and a
        // std::string cannot be made from that. status is set only when checkRoot refuses, hence
        // the second look at argc.
        if (argc < 3 || !checkRoot("ctl", argv[2], kControlUsage, &status)) return argc < 3 ? usageError(kControlUsage) : status;
        return devsim::runControlClient(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (first == "view") {
        bool top = false;
        std::string root;
        for (int i = 2; i < argc; ++i) {
            if (isHelp(argv[i])) {
                fputs(kViewUsage, stdout);
                return 0;
            }
            if (strcmp(argv[i], "--top") == 0) {
                top = true;
            } else if (root.empty() && argv[i][0] != '-') {
                // Only the first plain word becomes the root; a second one finds root filled and
                // ends as an unknown argument. --top may stand before or after it.
                root = argv[i];
            } else {
                return usageError(kViewUsage, std::string("unknown argument ") + argv[i]);
            }
        }
        int status = 0;
        if (!checkRoot("view", root, kViewUsage, &status)) return status;
        return devsim::runView(root, top);
    }
    if (first[0] == '-') return usageError(kUsage, "unknown option " + first);
    devsim::DevsimOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (isHelp(argv[i])) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--web") {
            options.webPort = 0;
        } else if (option.compare(0, 6, "--web=") == 0) {
            char* end = nullptr;
            const long port = strtol(option.c_str() + 6, &end, 10);
            // 8080x leaves end on the x, 70000 is out of range, and a number too large for long
            // comes back as LONG_MAX and fails the same upper bound.
            if (option.size() == 6 || *end != '\0' || port < 1 || port > 65535) {
                return usageError(kUsage, "--web=PORT needs a port from 1 to 65535");
            }
            options.webPort = static_cast<int>(port);
        } else {
            return usageError(kUsage, "unknown argument " + option);
        }
    }
    // checkRoot is not asked here, since a root that devsim has never run on has no run/devsim
    // yet.
    return devsim::runDevsim(first, options);
}

}  // namespace

int main(int argc, char** argv) { return runMain(argc, argv); }
