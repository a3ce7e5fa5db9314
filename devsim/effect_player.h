// How the simulated rgbled driver plays what it is given: the lamp effect of the led_trans_*
// attributes, frame by frame, and the single-LED effects of led_effect_for_one. What an LED shows
// is a pure function of the device state and the time, so every reader (show, pixels, state, the
// views) sees the same frame; devsim's timer thread only steps the frames and wakes the views.
// The model is the simulator's own and is described in devsim/README.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devsim {

struct DeviceState;
struct LoadedEffect;
struct SingleEffect;
class Device;

using Millis = int64_t;
constexpr Millis kNever = INT64_MAX;

// Milliseconds of the monotonic clock.
Millis steadyMillis();

// An 0xRRGGBB colour.
using Color = uint32_t;

// The board's LEDs, ids 1 to kLedCount; arrays indexed by id have kLedSlots entries, slot 0 unused.
constexpr int kLedCount = 81;
constexpr int kLedSlots = kLedCount + 1;

// A lamp effect turned into frames, made once when it starts to play.
struct LampFrames {
    bool playable = false;
    std::string why;     // why it does not play, when it does not
    Millis interval = 0;  // milliseconds per frame
    int64_t frames = 0;   // frames per pass
    int64_t passes = 0;   // 0: forever
    size_t unread = 0;    // data lines that do not follow the model and are left out
    // By LED id: (first frame, colour), sorted by frame. Empty: the effect leaves the LED alone.
    std::vector<std::pair<int64_t, Color>> steps[kLedSlots];
};
LampFrames lampFrames(const LoadedEffect& effect);

struct LampPosition {
    bool done = false;  // every pass has been played
    int64_t pass = 0;
    int64_t frame = 0;
};
LampPosition lampPosition(const LampFrames& frames, Millis elapsed);
// The colour the effect gives the LED at the position; false when it leaves the LED alone.
bool lampColor(const LampFrames& frames, const LampPosition& position, int id, Color* color);

// The single-LED effect types that play; others are kept but not played.
enum SingleType : uint32_t { kSingleOff = 0, kSingleSteady = 1, kSingleBlink = 2, kSingleBreathe = 3 };
const char* singleTypeName(uint32_t type);
// The colour of a single-LED effect `elapsed` ms after it was set; false once it has ended (or
// when it does not play), and the LED shows its own settings.
bool singleColor(const SingleEffect& effect, Millis elapsed, Color* color);

// What the player holds beside the stored attributes.
struct PlayerState {
    // The lamp effect that plays since `lampStart`, or null.
    std::shared_ptr<const LampFrames> lamp;
    Millis lampStart = 0;
    // When each LED's single-LED effect was set; it plays while `singlePlaying`.
    Millis singleStart[kLedSlots] = {};
    bool singlePlaying[kLedSlots] = {};
};

// The hooks of the stores: "0" on led_trans_state starts the loaded effect from its first frame,
// "1" ends it (a new one comes), "2" ends it and every single-LED effect.
void playLampEffect(DeviceState& state, Millis now);
void endLampEffect(DeviceState& state);
void stopAllEffects(DeviceState& state);
void playSingleEffect(DeviceState& state, int id, Millis now);

// What LED `id` shows at `now`: its single-LED effect while that plays, else the lamp effect's
// colour while the effect names it, else its colour scaled by its brightness.
Color shownColor(const DeviceState& state, int id, Millis now);
// When the next frame of anything that plays is due, after `now`; kNever when nothing plays.
Millis nextFrameTime(const DeviceState& state, Millis now);
// State lines for `show`: what plays, at which frame. Empty when nothing plays.
std::string playerLines(const DeviceState& state, Millis now);

// Wakes whoever waits for the device to change (the player, the web view). Taking its own small
// lock only, it may be bumped with the device lock held or not.
class ChangeSignal {
public:
    void bump();
    uint64_t version();
    // Waits until the version differs from `seen` or until `deadline` (steady ms); the version.
    uint64_t waitPast(uint64_t seen, Millis deadline);

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    uint64_t mVersion = 0;
};

// devsim's timer thread: sleeps until the next frame is due and then wakes the views.
class EffectPlayer {
public:
    explicit EffectPlayer(Device& device) : mDevice(device) {}
    ~EffectPlayer() { stop(); }
    EffectPlayer(const EffectPlayer&) = delete;
    EffectPlayer& operator=(const EffectPlayer&) = delete;

    void start();
    void stop();

private:
    void run();

    Device& mDevice;
    std::thread mThread;
    bool mStopping = false;  // guarded by the device lock
};

}  // namespace devsim
