// Effects as pictures: `devsim render EFFECT.xml -o OUT.gif` plays an effect file on a driver of
// its own and a clock of its own, and `devsim record ROOT -o OUT.gif` takes what a running devsim
// shows; both write an animated GIF of the 81 LEDs, drawn as the web view draws them. The effect
// reaches the player as rgb_leds_service sends it to the driver: the service's own loader reads
// the file (rgbleds/effect_file.h), and its commands go through the driver's stores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effect_file.h"
#include "effect_player.h"

namespace devsim {

// One write of a load, as the driver receives it.
struct DriverWrite {
    std::string path;  // device path of the attribute
    std::string text;
};

// What rgb_leds_service makes of an effect file.
struct EffectInput {
    com::kq::rgbleds::EffectVerdict verdict;
    // When it loads: "1", the three parameters, the data lines, "0".
    std::vector<DriverWrite> writes;
    // eff elements without text, which give no data line: their line in the file and their id.
    struct EmptyEff {
        int line = 0;
        bool hasId = false;
        std::string id;
    };
    std::vector<EmptyEff> emptyEffs;
    // Data lines by the led id as written, in the order the ids first appear.
    std::vector<std::pair<std::string, size_t>> linesPerLed;
};
EffectInput readEffectInput(const std::string& hostPath);

// Stores the writes in a fresh driver whose clock stands at 0; what the driver refused, one line
// each ("led_trans_data: EINVAL: <text>"), goes to `refused`.
void feedDriver(DeviceState& state, const std::vector<DriverWrite>& writes, std::vector<std::string>* refused);

// The shortest GIF frame: viewers show delays of 0 and 1 hundredths as 10 or more.
constexpr int kShortestDelay = 2;

// One GIF frame: what each LED shows (index 1..81) and for how long, in hundredths of a second.
struct Frame {
    Color leds[kLedSlots] = {};
    int delay = 0;
};

// The frames of an effect as played from its start: one per frame of the effect whose start
// falls at least kShortestDelay hundredths after the start of the frame shown before it (faster
// frames are left out, and the one shown is held until the next one shown begins), each delay
// counted from the frames' exact starting times, so the delays add up to the play time cut to
// hundredths. An effect that plays for ever gives `foreverPasses` passes and `loops` is set; a
// finite one gives all its passes and one frame more, what the LEDs show after it (held 1 s).
// At most the first 60 s of play are drawn.
struct Rendering {
    std::vector<Frame> frames;
    bool loops = false;
    bool cut = false;  // the play was longer than render draws
    LampFrames lamp;  // the frames as the player made them
};
Rendering renderEffect(const DeviceState& state, int foreverPasses);

// The GIF file of the frames: each LED a disc of `size` pixels in rows of nine, labelled with its
// id, on the web view's background. The same frames give the same bytes.
std::string encodeGif(const std::vector<Frame>& frames, bool loops, int size);

// The command lines; they print their errors and return the exit status.
int runRender(const std::string& effect, const std::string& output, int size, int foreverPasses);
int runRecord(const std::string& root, const std::string& output, int size, double seconds);

}  // namespace devsim
