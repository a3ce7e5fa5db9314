#include "view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

#include "control.h"

namespace devsim {

namespace {

constexpr int kColumns = 9;
// Asked this often, the picture follows an effect of 25 frames a second.
constexpr long kPollNanoseconds = 40L * 1000 * 1000;
// The top pane is compact, so that the log keeps rows below it: a title, one row per nine LEDs
// and five status lines (the last one the hint of whoever started the device, if any).
constexpr int kStatusRows = 5;
constexpr int kTopRows = 1 + (kLedCount + kColumns - 1) / kColumns + kStatusRows;
// The smallest terminal that keeps six rows of log below the pane.
constexpr int kLogRows = 6;
constexpr int kTopColumns = 44;
// The labelled picture: title, blank, two rows per nine LEDs, blank, the status lines. A smaller
// terminal gets the compact one.
constexpr int kFullRows = 2 + 2 * ((kLedCount + kColumns - 1) / kColumns) + 1 + 7;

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

struct TerminalSize {
    int rows = 24;
    int columns = 80;
};

TerminalSize terminalSize() {
    struct winsize size = {};
    TerminalSize result;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return result;
    if (size.ws_row > 0) result.rows = size.ws_row;
    if (size.ws_col > 0) result.columns = size.ws_col;
    return result;
}

// Status text cut to the width (it is plain ASCII), with the rest of the row cleared.
std::string fitted(std::string line, int columns) {
    if (static_cast<int>(line.size()) >= columns) line.resize(static_cast<size_t>(columns > 1 ? columns - 1 : 0));
    return line + "\x1b[K";
}

// The first line of a small file under the root ("" when there is none): the web view's
// address, when this devsim serves one, and the hint that scripts/run.sh leaves for the view.
std::string firstLine(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return "";
    char line[256] = "";
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string webAddress(const std::string& root) { return firstLine(root + "/run/devsim/web-url"); }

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
            *status += line.substr(7) + "\n";
            continue;
        }
        Pixel pixel;
        if (sscanf(line.c_str(), "%d %x %x", &pixel.id, &pixel.drawn, &pixel.lit) != 3) return false;
        pixels->push_back(pixel);
    }
    return !pixels->empty();
}

// The status lines in four rows: the effect, what plays, the chips, the buses and rgbled.
std::vector<std::string> compactStatus(const std::string& status) {
    std::istringstream in(status);
    std::string line;
    std::string effect, playing = "nothing plays", chips, presence;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "effect ") == 0) {
            effect = line;
        } else if (line.compare(0, 7, "player ") == 0) {
            playing = line.substr(7);
        } else if (line.compare(0, 5, "chip ") == 0) {
            // "chip 1-0020 on, page 0, ..." -> "1-0020 on"
            const std::string chip = line.substr(5, line.find(',') == std::string::npos ? std::string::npos : line.find(',') - 5);
            chips += (chips.empty() ? "chips " : ", ") + chip;
        } else {
            presence += line;
        }
    }
    return {effect, playing, chips, presence};
}

// An LED that is off is drawn dark grey, not black, so that it stands out from a dark background.
constexpr unsigned kOffColor = 0x303030;

std::string colorEscape(bool background, unsigned rgb) {
    if (rgb == 0) rgb = kOffColor;
    char text[32];
    snprintf(text, sizeof text, "\x1b[%d;2;%u;%u;%um", background ? 48 : 38, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF,
             rgb & 0xFF);
    return text;
}

std::string cell(const Pixel& pixel) {
    return colorEscape(false, pixel.drawn) + colorEscape(true, pixel.lit) + "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80\x1b[0m";
}

// Each LED is a cell whose upper half shows what the LED shows and whose lower half shows the
// light of the chip registers. The full picture labels each LED.
std::string picture(const std::vector<Pixel>& pixels, const std::string& status) {
    std::string frame = "\x1b[H\x1b[1mdevsim\x1b[0m  upper half: what the LED shows   "
                        "lower half: chip registers\x1b[K\n\n";
    for (size_t row = 0; row < pixels.size(); row += kColumns) {
        std::string labels;
        std::string cells;
        for (size_t i = row; i < row + kColumns && i < pixels.size(); ++i) {
            char label[16];
            snprintf(label, sizeof label, " %4d ", pixels[i].id);
            labels += label;
            cells += "  " + cell(pixels[i]) + " ";
        }
        frame += labels + "\x1b[K\n" + cells + "\x1b[K\n";
    }
    std::string lines;
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) lines += line + "\x1b[K\n";
    return frame + "\n" + lines + "\x1b[J";
}

// The compact pane at the top: a title (the web view's address, whole at 80 columns), nine rows of
// nine LEDs led by their first id, and the status rows, each cut to the width.
std::string topPane(const std::vector<Pixel>& pixels, const std::string& status, const std::string& web,
                    const std::string& hint, int columns) {
    std::string frame = "\x1b[H\x1b[1mdevsim\x1b[0m " +
                        fitted(web.empty() ? "upper half: what the LED shows, lower: chip registers" : "web: " + web,
                               columns - 7) +
                        "\n";
    for (size_t row = 0; row < pixels.size(); row += kColumns) {
        char label[16];
        snprintf(label, sizeof label, "%2d-%-2d ", pixels[row].id,
                 pixels[std::min(row + kColumns, pixels.size()) - 1].id);
        frame += label;
        for (size_t i = row; i < row + kColumns && i < pixels.size(); ++i) frame += cell(pixels[i]) + " ";
        frame += "\x1b[K\n";
    }
    std::vector<std::string> lines = compactStatus(status);
    lines.push_back(hint);
    for (size_t i = 0; i < lines.size(); ++i) frame += fitted(lines[i], columns) + (i + 1 < lines.size() ? "\n" : "");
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
    TerminalSize size;
    bool fits = true;
    if (!top) writeAll("\x1b[?25l\x1b[2J");
    while (!stopRequested) {
        if (!top && resized.exchange(false)) {
            size = terminalSize();
            writeAll("\x1b[2J");
            last.clear();
        }
        if (top && resized.exchange(false)) {
            size = terminalSize();
            fits = size.rows >= kTopRows + kLogRows && size.columns >= kTopColumns;
            // Rows below the pane scroll by themselves; the cursor starts there. A terminal too
            // small for the pane gets one line that says what it needs, and the log below it.
            const int paneRows = fits ? kTopRows : 1;
            writeAll("\x1b[2J\x1b[" + std::to_string(paneRows + 1) + ";" + std::to_string(size.rows) + "r\x1b[" +
                     std::to_string(paneRows + 1) + ";1H");
            last.clear();
        }
        std::string answer;
        bool reached = false;
        std::string frame;
        std::vector<Pixel> pixels;
        std::string status;
        if (top && !fits) {
            frame = "\x1b[H" + fitted("devsim view: the LEDs need " + std::to_string(kTopColumns) + "x" +
                                          std::to_string(kTopRows + kLogRows) + " or more; this is " +
                                          std::to_string(size.columns) + "x" + std::to_string(size.rows),
                                      size.columns);
        } else if (askDevsim(socketPath, "pixels", &answer, &reached) && parsePixels(answer, &pixels, &status)) {
            if (top) {
                frame = topPane(pixels, status, webAddress(root), firstLine(root + "/run/view-hint"), size.columns);
            } else if (size.rows < kFullRows) {
                frame = topPane(pixels, status, webAddress(root), firstLine(root + "/run/view-hint"), size.columns) + "\x1b[J";
            } else {
                frame = picture(pixels, status);
            }
        } else {
            frame = top ? "\x1b[H" + fitted("devsim view: waiting for devsim on " + root, size.columns)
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
