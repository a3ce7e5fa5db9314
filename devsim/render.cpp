#include "render.h"

#include <gif_lib.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "control.h"
#include "device_model.h"
#include "errno_names.h"
#include "files.h"

namespace devsim {

namespace rgbleds = com::kq::rgbleds;

namespace {

constexpr int kColumns = 9;
// The web view's colours: page background, the ring of an LED, its label.
constexpr Color kBackground = 0x15171a;
constexpr Color kRing = 0x333333;
constexpr Color kLabel = 0x777777;
// A finite effect's last picture, the LEDs after it, is held this long (hundredths).
constexpr int kEndDelay = 100;
// render draws at most this much of an effect's play.
constexpr Millis kLongestRender = 60 * 1000;
// record asks for the pixels this often: a new picture can begin every kShortestDelay.
constexpr Millis kRecordPoll = 10 * kShortestDelay;

const std::string kTransState = "/sys/class/rgbled/led_trans_state";
const std::string kTransVals = "/sys/class/rgbled/led_trans_vals";
const std::string kTransData = "/sys/class/rgbled/led_trans_data";

// Collects what the walk of the loader gives, in the order the service sends it.
class InputCollector : public rgbleds::EffectVisitor {
public:
    explicit InputCollector(EffectInput* input) : mInput(input) {}

    bool parameter(const std::string& command) override {
        mInput->writes.push_back({kTransVals, command});
        return true;
    }
    bool dataLine(const tinyxml2::XMLElement* led, const tinyxml2::XMLElement*, const std::string& line) override {
        mInput->writes.push_back({kTransData, line});
        const char* id = led->Attribute("id");
        const std::string key = id != nullptr ? id : "";
        auto found = std::find_if(mInput->linesPerLed.begin(), mInput->linesPerLed.end(),
                                  [&](const auto& entry) { return entry.first == key; });
        if (found == mInput->linesPerLed.end()) mInput->linesPerLed.emplace_back(key, 1);
        else ++found->second;
        return true;
    }
    bool emptyEff(const tinyxml2::XMLElement* eff, const char* id) override {
        mInput->emptyEffs.push_back({eff->GetLineNum(), id != nullptr, id != nullptr ? id : ""});
        return true;
    }

private:
    EffectInput* mInput;
};

// A 3x5 digit font, one row a byte, the leftmost pixel the highest of three bits.
const uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// The picture's geometry: LEDs of `size` pixels with the web view's gap (6 at 40) around them.
struct Layout {
    int size;
    int gap;
    int width;
    int height;
    int scale;  // of the label font; 0: no labels
    // Of each pixel of an LED's square: 0 outside the disc, 1 its ring, 2 inside.
    std::vector<uint8_t> disc;
    explicit Layout(int ledSize)
        : size(ledSize),
          gap(std::max(1, (ledSize * 6 + 20) / 40)),
          width(kColumns * ledSize + (kColumns + 1) * gap),
          height(width),
          scale(ledSize >= 16 ? std::max(1, ledSize / 20) : 0),
          disc(static_cast<size_t>(ledSize * ledSize)) {
        const double radius = size / 2.0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const double dx = x + 0.5 - radius;
                const double dy = y + 0.5 - radius;
                const double distance = std::sqrt(dx * dx + dy * dy);
                disc[static_cast<size_t>(y * size + x)] = distance > radius ? 0 : distance > radius - 1 ? 1 : 2;
            }
        }
    }
};

// The whole picture of one frame, one colour a pixel.
class Canvas {
public:
    explicit Canvas(const Layout& layout) : mLayout(layout), mPixels(static_cast<size_t>(layout.width * layout.height)) {}

    void draw(const Frame& frame) {
        std::fill(mPixels.begin(), mPixels.end(), kBackground);
        const int size = mLayout.size;
        for (int id = 1; id <= kLedCount; ++id) {
            const int left = mLayout.gap + (id - 1) % kColumns * (size + mLayout.gap);
            const int top = mLayout.gap + (id - 1) / kColumns * (size + mLayout.gap);
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const uint8_t part = mLayout.disc[static_cast<size_t>(y * size + x)];
                    if (part != 0) at(left + x, top + y) = part == 1 ? kRing : frame.leds[id];
                }
            }
            if (mLayout.scale > 0) label(id, left + size, top + size);
        }
    }

    Color& at(int x, int y) { return mPixels[static_cast<size_t>(y * mLayout.width + x)]; }
    const std::vector<Color>& pixels() const { return mPixels; }

private:
    // The id's digits, ending one pixel left of `right`, their foot at `bottom`.
    void label(int id, int right, int bottom) {
        const std::string digits = std::to_string(id);
        const int scale = mLayout.scale;
        int x = right - scale - static_cast<int>(digits.size()) * 4 * scale + scale;
        const int y = bottom - 5 * scale;
        for (char digit : digits) {
            for (int row = 0; row < 5; ++row) {
                for (int column = 0; column < 3; ++column) {
                    if ((kDigits[digit - '0'][row] >> (2 - column) & 1) == 0) continue;
                    for (int py = 0; py < scale; ++py) {
                        for (int px = 0; px < scale; ++px) at(x + column * scale + px, y + row * scale + py) = kLabel;
                    }
                }
            }
            x += 4 * scale;
        }
    }

    const Layout& mLayout;
    std::vector<Color> mPixels;
};

int appendBytes(GifFileType* gif, const GifByteType* bytes, int count) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    return count;
}

// A colour map of the colours in the rectangle, in the order they first appear.
struct Palette {
    std::vector<Color> colors;
    std::map<Color, int> index;
};

// The hundredths from the start at which a moment `ms` milliseconds in falls.
int64_t hundredths(Millis ms) { return ms / 10; }

std::atomic<bool> stopRecording{false};
void onRecordStop(int) { stopRecording = true; }

bool writeOutput(const std::string& path, const std::string& bytes) {
    if (writeFile(path, bytes)) return true;
    fprintf(stderr, "devsim: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// Parses the "pixels" answer: what each LED shows.
bool shownPixels(const std::string& answer, Frame* frame) {
    std::istringstream in(answer);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        int id = 0;
        unsigned shown = 0;
        unsigned lit = 0;
        if (line.compare(0, 7, "status ") == 0) continue;
        if (sscanf(line.c_str(), "%d %x %x", &id, &shown, &lit) != 3 || id < 1 || id > kLedCount) return false;
        frame->leds[id] = shown & 0xFFFFFF;
        ++seen;
    }
    return seen == kLedCount;
}

bool sameLeds(const Frame& a, const Frame& b) { return std::equal(a.leds + 1, a.leds + kLedSlots, b.leds + 1); }

}  // namespace

EffectInput readEffectInput(const std::string& hostPath) {
    EffectInput input;
    // As the service parses: entity processing on, whitespace preserved.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* root = rgbleds::loadEffectDocument(hostPath, &document, &input.verdict);
    if (root == nullptr) return input;
    input.writes.push_back({kTransState, "1"});
    InputCollector collector(&input);
    rgbleds::walkEffect(root, collector);
    input.writes.push_back({kTransState, "0"});
    return input;
}

void feedDriver(DeviceState& state, const std::vector<DriverWrite>& writes, std::vector<std::string>* refused) {
    for (const DriverWrite& write : writes) {
        const Attribute* attribute = nullptr;
        for (size_t d = 0; d < kSysfsDeviceCount && attribute == nullptr; ++d) {
            const SysfsDevice& device = kSysfsDevices[d];
            for (size_t a = 0; a < device.attributeCount; ++a) {
                if (write.path == std::string("/sys") + device.directory + "/" + device.attributes[a].name) {
                    attribute = &device.attributes[a];
                }
            }
        }
        const std::string name = write.path.substr(write.path.rfind('/') + 1);
        int result = attribute == nullptr ? -ENOENT : 0;
        // A store sees at most one page, as sysfs takes it.
        if (result == 0 && write.text.size() > 4096) result = -E2BIG;
        if (result == 0) result = attribute->store(state, -1, write.text);
        if (result != 0 && refused != nullptr) refused->push_back(name + ": " + errnoName(-result) + ": " + write.text);
    }
}

Rendering renderEffect(const DeviceState& played, int foreverPasses) {
    Rendering rendering;
    if (played.player.lamp == nullptr) return rendering;
    rendering.lamp = *played.player.lamp;
    const LampFrames& lamp = rendering.lamp;
    const Millis start = played.player.lampStart;
    auto picture = [&](Millis at) {
        Frame frame;
        for (int id = 1; id <= kLedCount; ++id) frame.leds[id] = shownColor(played, id, at);
        return frame;
    };
    if (!lamp.playable) {
        rendering.frames.push_back(picture(start));
        rendering.frames.back().delay = kEndDelay;
        return rendering;
    }
    rendering.loops = lamp.passes == 0;
    const int64_t passes = rendering.loops ? std::max(foreverPasses, 1) : lamp.passes;
    // Long plays are cut: at most kLongestRender of them is drawn.
    const int64_t frames = std::min(lamp.frames * passes, std::max<int64_t>(kLongestRender / lamp.interval, 1));
    rendering.cut = frames < lamp.frames * passes;
    const Millis end = frames * lamp.interval;
    // The starts (in hundredths) of the frames shown: each at least kShortestDelay after the last.
    std::vector<int64_t> shown;
    std::vector<Millis> times;
    for (int64_t k = 0; k < frames; ++k) {
        const Millis at = k * lamp.interval;
        if (!shown.empty() && hundredths(at) - shown.back() < kShortestDelay) continue;
        shown.push_back(hundredths(at));
        times.push_back(at);
    }
    // The last one shown must last as long too: else the one before it is held to the end.
    if (shown.size() > 1 && hundredths(end) - shown.back() < kShortestDelay) {
        shown.pop_back();
        times.pop_back();
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        Frame frame = picture(start + times[i]);
        const int64_t next = i + 1 < shown.size() ? shown[i + 1] : hundredths(end);
        frame.delay = static_cast<int>(std::max<int64_t>(next - shown[i], kShortestDelay));
        rendering.frames.push_back(frame);
    }
    if (!rendering.loops) {
        rendering.frames.push_back(picture(start + end));
        rendering.frames.back().delay = kEndDelay;
    }
    return rendering;
}

std::string encodeGif(const std::vector<Frame>& frames, bool loops, int size) {
    const Layout layout(size);
    std::string bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, appendBytes, &error);
    if (gif == nullptr) return "";
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, layout.width, layout.height, 8, 0, nullptr);
    if (loops) {
        // The application extension that makes viewers play the frames again and again.
        const GifByteType loopForever[] = {1, 0, 0};
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        EGifPutExtensionBlock(gif, 3, loopForever);
        EGifPutExtensionTrailer(gif);
    }
    Canvas canvas(layout);
    std::vector<Color> previous;
    for (const Frame& frame : frames) {
        canvas.draw(frame);
        const std::vector<Color>& pixels = canvas.pixels();
        // Only the rectangle that changed is written; the rest stays from the frame before.
        int left = 0, top = 0, right = layout.width - 1, bottom = layout.height - 1;
        if (!previous.empty()) {
            left = layout.width, top = layout.height, right = -1, bottom = -1;
            for (int y = 0; y < layout.height; ++y) {
                for (int x = 0; x < layout.width; ++x) {
                    const size_t i = static_cast<size_t>(y * layout.width + x);
                    if (pixels[i] == previous[i]) continue;
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
            if (right < 0) left = top = right = bottom = 0;  // the same picture: one pixel
        }
        const int width = right - left + 1;
        const int height = bottom - top + 1;
        Palette palette;
        std::vector<GifPixelType> raster(static_cast<size_t>(width * height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Color color = pixels[static_cast<size_t>((top + y) * layout.width + left + x)];
                auto found = palette.index.find(color);
                if (found == palette.index.end()) {
                    found = palette.index.emplace(color, static_cast<int>(palette.colors.size())).first;
                    palette.colors.push_back(color);
                }
                raster[static_cast<size_t>(y * width + x)] = static_cast<GifPixelType>(found->second);
            }
        }
        // At most 81 LED colours and the three of the view: a map of 256 always holds them.
        int bits = 1;
        while ((1 << bits) < static_cast<int>(palette.colors.size())) ++bits;
        ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
        for (size_t i = 0; i < palette.colors.size(); ++i) {
            map->Colors[i] = {static_cast<GifByteType>(palette.colors[i] >> 16),
                              static_cast<GifByteType>(palette.colors[i] >> 8 & 0xFF),
                              static_cast<GifByteType>(palette.colors[i] & 0xFF)};
        }
        GraphicsControlBlock control = {};
        control.DisposalMode = DISPOSE_DO_NOT;
        control.DelayTime = frame.delay;
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
        EGifPutImageDesc(gif, left, top, width, height, false, map);
        for (int y = 0; y < height; ++y) EGifPutLine(gif, &raster[static_cast<size_t>(y * width)], width);
        GifFreeMapObject(map);
        previous = pixels;
    }
    EGifCloseFile(gif, &error);
    return bytes;
}

int runRender(const std::string& effect, const std::string& output, int size, int foreverPasses) {
    const EffectInput input = readEffectInput(effect);
    if (!input.verdict.loads()) {
        std::string why = rgbleds::refusalText(input.verdict.refusal);
        if (input.verdict.refusal == rgbleds::EffectRefusal::kCannotOpen) why += std::string(": ") + strerror(input.verdict.error);
        if (input.verdict.line > 0) why += " (line " + std::to_string(input.verdict.line) + ")";
        fprintf(stderr, "devsim: rgb_leds_service would not load %s: %s\n", effect.c_str(), why.c_str());
        return 1;
    }
    // A driver of its own, on a clock that stands at 0 while the effect is given to it.
    DeviceState state;
    state.clock = [] { return Millis{0}; };
    std::vector<std::string> refused;
    feedDriver(state, input.writes, &refused);
    for (const std::string& line : refused) fprintf(stderr, "devsim: the driver refuses %s\n", line.c_str());
    const Rendering rendering = renderEffect(state, foreverPasses);
    if (!rendering.lamp.playable) {
        fprintf(stderr, "devsim: the effect does not play: %s\n", rendering.lamp.why.c_str());
    }
    if (rendering.cut) fprintf(stderr, "devsim: only the first %lld s of the play are drawn\n", static_cast<long long>(kLongestRender / 1000));
    const std::string bytes = encodeGif(rendering.frames, rendering.loops, size);
    return !bytes.empty() && writeOutput(output, bytes) ? 0 : 1;
}

int runRecord(const std::string& root, const std::string& output, int size, double seconds) {
    const std::string socket = controlSocketPath(root);
    struct sigaction action = {};
    action.sa_handler = onRecordStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Each picture that differs from the one before begins a frame, at the host time it was
    // taken; a frame lasts until the next one begins (at least kRecordPoll later).
    std::vector<Frame> frames;
    std::vector<Millis> starts;
    const Millis begin = steadyMillis();
    const Millis until = seconds > 0 ? begin + static_cast<Millis>(seconds * 1000) : kNever;
    Millis end = begin;
    bool announced = false;
    bool retried = false;
    for (;;) {
        const bool last = stopRecording || steadyMillis() >= until;
        std::string answer;
        bool reached = false;
        Frame frame;
        const Millis now = steadyMillis();
        if (!askDevsim(socket, "pixels", &answer, &reached) || !shownPixels(answer, &frame)) {
            // The stop signal may have cut the question short: the last picture is asked again.
            if (stopRecording && !retried) {
                retried = true;
                continue;
            }
            if (frames.empty()) {
                fprintf(stderr, "devsim: no devsim answers on %s: %s\n", root.c_str(), answer.c_str());
                return 1;
            }
            fprintf(stderr, "devsim: devsim on %s went away; the recording ends\n", root.c_str());
            break;
        }
        end = now;
        if (frames.empty() || !sameLeds(frame, frames.back())) {
            frames.push_back(frame);
            starts.push_back(now - begin);
        }
        if (!announced) {
            fprintf(stderr, "devsim: recording %s to %s\n", root.c_str(), output.c_str());
            announced = true;
        }
        if (last) break;
        // The next picture kRecordPoll after this one (so that every frame holds at least
        // kShortestDelay hundredths), or at the end of the recording, or at once after a stop.
        const Millis next = std::min(now + kRecordPoll, until);
        for (Millis left; !stopRecording && (left = next - steadyMillis()) > 0;) {
            struct timespec pause = {0, static_cast<long>(left) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    const Millis total = std::max(end - begin, starts.back() + kRecordPoll);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Millis next = i + 1 < frames.size() ? starts[i + 1] : total;
        frames[i].delay = static_cast<int>(std::max<int64_t>(hundredths(next) - hundredths(starts[i]), kShortestDelay));
    }
    const std::string bytes = encodeGif(frames, true, size);
    if (bytes.empty() || !writeOutput(output, bytes)) return 1;
    fprintf(stderr, "devsim: %zu frames, %.2f s written to %s\n", frames.size(), static_cast<double>(total) / 1000,
            output.c_str());
    return 0;
}

}  // namespace devsim
