#include "view.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

#include "control.h"

namespace devsim {

namespace {

constexpr int kColumns = 9;
constexpr long kPollNanoseconds = 200L * 1000 * 1000;

std::atomic<bool> stopRequested{false};

void onStopSignal(int) { stopRequested = true; }

struct Pixel {
    int id = 0;
    unsigned drawn = 0;
    unsigned lit = 0;
};

// The "pixels" answer: 81 lines "<id> <rrggbb> <rrggbb>" and "status" lines.
bool parsePixels(const std::string& text, std::vector<Pixel>* pixels, std::string* status) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "status ") == 0) {
            *status += line.substr(7) + "\x1b[K\n";
            continue;
        }
        Pixel pixel;
        if (sscanf(line.c_str(), "%d %x %x", &pixel.id, &pixel.drawn, &pixel.lit) != 3) return false;
        pixels->push_back(pixel);
    }
    return !pixels->empty();
}

std::string colorEscape(bool background, unsigned rgb) {
    char text[32];
    snprintf(text, sizeof text, "\x1b[%d;2;%u;%u;%um", background ? 48 : 38, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF,
             rgb & 0xFF);
    return text;
}

// Each LED is a cell whose upper half shows the colour set through sysfs and whose lower half
// shows the light of the chip registers.
std::string picture(const std::vector<Pixel>& pixels, const std::string& status) {
    std::string frame = "\x1b[H\x1b[1mdevsim\x1b[0m  upper half: sysfs colour x brightness   "
                        "lower half: chip registers\x1b[K\n\n";
    for (size_t row = 0; row < pixels.size(); row += kColumns) {
        std::string labels;
        std::string cells;
        for (size_t i = row; i < row + kColumns && i < pixels.size(); ++i) {
            char label[16];
            snprintf(label, sizeof label, " %4d ", pixels[i].id);
            labels += label;
            cells += "  " + colorEscape(false, pixels[i].drawn) + colorEscape(true, pixels[i].lit) +
                     "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\x1b[0m ";
        }
        frame += labels + "\x1b[K\n" + cells + "\x1b[K\n";
    }
    return frame + "\n" + status + "\x1b[J";
}

}  // namespace

int runView(const std::string& root) {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string socketPath = controlSocketPath(root);
    std::string last;
    fputs("\x1b[?25l\x1b[2J", stdout);
    while (!stopRequested) {
        std::string answer;
        bool reached = false;
        std::string frame;
        std::vector<Pixel> pixels;
        std::string status;
        if (askDevsim(socketPath, "pixels", &answer, &reached) && parsePixels(answer, &pixels, &status)) {
            frame = picture(pixels, status);
        } else {
            frame = "\x1b[H\x1b[Jdevsim view: waiting for devsim on " + root + "\n";
        }
        if (frame != last) {
            fputs(frame.c_str(), stdout);
            fflush(stdout);
            last = frame;
        }
        struct timespec pause = {0, kPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    fputs("\x1b[0m\x1b[?25h\n", stdout);
    fflush(stdout);
    return 0;
}

}  // namespace devsim
