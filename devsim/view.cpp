#include "view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

#include "control.h"

namespace devsim {

namespace {

constexpr int kColumns = 9;
constexpr long kPollNanoseconds = 200L * 1000 * 1000;
// Rows of the picture in the top pane: title, blank, two per row of LEDs, blank, status lines.
constexpr int kStatusRows = 4;
constexpr int kTopRows = 2 + 2 * ((81 + kColumns - 1) / kColumns) + 1 + kStatusRows;

std::atomic<bool> stopRequested{false};
std::atomic<bool> resized{true};

void onStopSignal(int) { stopRequested = true; }
void onResize(int) { resized = true; }

// The whole text in one write(2): the terminal never mixes another writer's output into it.
void writeAll(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int terminalRows() {
    struct winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return 24;
    return size.ws_row;
}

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
std::string picture(const std::vector<Pixel>& pixels, const std::string& status, bool top) {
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
    if (!top) return frame + "\n" + status + "\x1b[J";
    // The top pane has a fixed height: as many status lines as fit, blank lines for the rest.
    std::istringstream lines(status);
    std::string line;
    frame += "\x1b[K\n";
    for (int row = 0; row < kStatusRows; ++row) {
        if (!std::getline(lines, line)) line = "\x1b[K";
        frame += line + (row + 1 < kStatusRows ? "\n" : "");
    }
    return frame;
}

}  // namespace

int runView(const std::string& root, bool top) {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onResize;
    sigaction(SIGWINCH, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string socketPath = controlSocketPath(root);
    std::string last;
    if (!top) writeAll("\x1b[?25l\x1b[2J");
    while (!stopRequested) {
        if (top && resized.exchange(false)) {
            // Rows below the picture scroll by themselves; the cursor starts there.
            const int rows = terminalRows();
            writeAll("\x1b[2J\x1b[" + std::to_string(kTopRows + 1) + ";" + std::to_string(rows) + "r\x1b[" +
                     std::to_string(kTopRows + 1) + ";1H");
            last.clear();
        }
        std::string answer;
        bool reached = false;
        std::string frame;
        std::vector<Pixel> pixels;
        std::string status;
        if (askDevsim(socketPath, "pixels", &answer, &reached) && parsePixels(answer, &pixels, &status)) {
            frame = picture(pixels, status, top);
        } else {
            frame = top ? "\x1b[Hdevsim view: waiting for devsim on " + root + "\x1b[K"
                        : "\x1b[H\x1b[Jdevsim view: waiting for devsim on " + root + "\n";
        }
        if (frame != last) {
            // In the top pane the cursor is saved and restored around the picture, so the other
            // writer's lines go on where they were.
            writeAll(top ? "\x1b" "7" + frame + "\x1b" "8" : frame);
            last = frame;
        }
        struct timespec pause = {0, kPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    writeAll(top ? "\x1b[0m\x1b[r" : "\x1b[0m\x1b[?25h\n");
    return 0;
}

}  // namespace devsim
