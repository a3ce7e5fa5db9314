/*
 * Works out what each LED shows at a given time and wakes the views when a new frame is due.
 * playLampEffect parses the loaded text once into frames and notes the start; lampPosition then
 * turns elapsed time into pass and frame, and lampColor looks the LED up there. Single-LED effects
 * are computed straight from their stored settings and start time. The functions that take a
 * DeviceState do no locking, so the caller must hold the device lock.
 */
#include "effect_player.h"

#include <algorithm>
#include <chrono>

#include "device_model.h"
#include "words.h"

namespace devsim {

namespace {

// Frames shorter than this are stretched to it: no view draws faster.
constexpr Millis kShortestInterval = 10;
// A single-LED effect period shorter than this is stretched to it; 0 means the default.
constexpr Millis kShortestPeriod = 20;
constexpr Millis kDefaultPeriod = 1000;
// A breathing LED changes all the time; it is stepped at this rate.
constexpr Millis kBreatheStep = 20;

// A decimal number 0..limit; false for anything else.
bool decimal(const std::string& word, int64_t limit, int64_t* value) {
    // Twelve digits at most keep the sum far inside int64_t, so the limit can be tested once,
    // after the loop; leading zeros count towards the twelve.
    if (word.empty() || word.size() > 12) return false;
    int64_t result = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (result > limit) return false;
    *value = result;
    return true;
}

// rrggbb in hex (1 to 8 digits, optionally after 0x or #; a top byte is ignored).
bool hexColor(std::string_view word, Color* color) {
    if (word.size() > 1 && word[0] == '#') word.remove_prefix(1);
    uint32_t value = 0;
    if (!parseHex(word, &value)) return false;
    *color = value & 0xFFFFFF;
    return true;
}

// "<id> <colour> <frame>", where the colour is rrggbb in hex or three decimal components.
bool dataLine(const std::string& line, int* id, int64_t* frame, Color* color) {
    const std::vector<std::string> words = splitWords(line);
    int64_t number = 0;
    if (words.size() != 3 && words.size() != 5) return false;
    if (!decimal(words.front(), kLedCount, &number) || number < 1) return false;
    *id = static_cast<int>(number);
    if (!decimal(words.back(), INT32_MAX, frame)) return false;
    if (words.size() == 3) return hexColor(words[1], color);
    Color result = 0;
    for (size_t i = 1; i <= 3; ++i) {
        if (!decimal(words[i], 255, &number)) return false;
        result = result << 8 | static_cast<Color>(number);
    }
    *color = result;
    return true;
}

Color scaledColor(Color color, uint32_t brightness) {
    if (brightness > 255) brightness = 255;
    Color result = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const uint32_t component = (color >> shift & 0xFF) * brightness;
        // Adding 127 rounds to the nearest value instead of down: a component of 3 at brightness
        // 128 is 384, and 511 / 255 gives 2, not 1. Brightness 255 leaves the colour unchanged.
        result |= ((component + 127) / 255) << shift;
    }
    return result;
}

Millis singlePeriod(const SingleEffect& effect) {
    if (effect.value == 0) return kDefaultPeriod;
    return std::max<Millis>(kShortestPeriod, effect.value);
}

// The repeats of a blink or a breath; 0 or less repeats for ever.
bool singleEnded(const SingleEffect& effect, Millis elapsed) {
    // The period is 64 bits wide, so the product cannot overflow. With a value of 500 and a cont
    // of 3 the effect is over at 1500 ms, that moment included.
    return effect.cont > 0 && elapsed >= singlePeriod(effect) * effect.cont;
}

bool singlePlays(const SingleEffect& effect) {
    return effect.set && (effect.type == kSingleSteady || effect.type == kSingleBlink || effect.type == kSingleBreathe);
}

}  // namespace

Millis steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LampFrames lampFrames(const LoadedEffect& effect) {
    LampFrames result;
    int64_t interval = 0;
    // Zero is refused along with unreadable text because lampPosition divides by the interval;
    // playable is still false on this return.
    if (!decimal(effect.interval, INT32_MAX, &interval) || interval == 0) {
        result.why = "interval \"" + effect.interval + "\" is not a number of milliseconds";
        return result;
    }
    result.interval = std::max(kShortestInterval, interval);
    int64_t lastFrame = -1;
    for (const std::string& line : effect.data) {
        int id = 0;
        int64_t frame = 0;
        Color color = 0;
        if (!dataLine(line, &id, &frame, &color)) {
            ++result.unread;
            continue;
        }
        result.steps[id].emplace_back(frame, color);
        lastFrame = std::max(lastFrame, frame);
    }
    for (auto& steps : result.steps) {
        // By frame; of two lines for one frame the later one counts.
        std::stable_sort(steps.begin(), steps.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    int64_t duration = 0;
    if (decimal(effect.duration, INT32_MAX, &duration) && duration > 0) {
        // Frames of the interval as played, after its floor: 60 ms at an asked 4 ms is 6 of 10 ms.
        result.frames = (duration + result.interval - 1) / result.interval;
    } else {
        // Without a usable duration the pass runs to the last frame named, counted from 0: last
        // frame 7 makes 8 frames. With no readable line this gives 0, raised to 1 below because
        // lampPosition divides by it.
        result.frames = lastFrame + 1;
    }
    if (result.frames < 1) result.frames = 1;
    int64_t passes = 1;
    if (decimal(effect.loop, INT32_MAX, &passes)) result.passes = passes;
    else result.passes = 1;
    result.playable = true;
    return result;
}

LampPosition lampPosition(const LampFrames& frames, Millis elapsed) {
    LampPosition position;
    if (!frames.playable) {
        position.done = true;
        return position;
    }
    // An elapsed time below zero counts as the first frame. At 10 ms a frame and 6 frames a pass,
    // 130 ms is 13 frames played: pass 2, frame 1, both counted from 0, which is done when passes
    // is 2.
    const int64_t played = std::max<Millis>(elapsed, 0) / frames.interval;
    position.pass = played / frames.frames;
    position.frame = played % frames.frames;
    position.done = frames.passes > 0 && position.pass >= frames.passes;
    return position;
}

bool lampColor(const LampFrames& frames, const LampPosition& position, int id, Color* color) {
    if (position.done || id < 1 || id > kLedCount) return false;
    const auto& steps = frames.steps[id];
    if (steps.empty()) return false;
    // The last step at or before the frame; before the first step of a pass the LED keeps the
    // colour the previous pass ended with, and before the effect's first step its own.
    const auto after = std::upper_bound(steps.begin(), steps.end(), position.frame,
                                        [](int64_t frame, const auto& step) { return frame < step.first; });
    if (after != steps.begin()) {
        *color = std::prev(after)->second;
        return true;
    }
    if (position.pass == 0) return false;
    // The colour the last pass ended with: its last step inside the pass.
    const auto inPass = std::upper_bound(steps.begin(), steps.end(), frames.frames - 1,
                                         [](int64_t frame, const auto& step) { return frame < step.first; });
    // Steps beyond the end of a shortened pass are never reached, so an LED that has no others is
    // left alone in every pass.
    if (inPass == steps.begin()) return false;
    *color = std::prev(inPass)->second;
    return true;
}

const char* singleTypeName(uint32_t type) {
    switch (type) {
        case kSingleOff: return "off";
        case kSingleSteady: return "steady";
        case kSingleBlink: return "blink";
        case kSingleBreathe: return "breathe";
        default: return "unknown type";
    }
}

bool singleColor(const SingleEffect& effect, Millis elapsed, Color* color) {
    if (!singlePlays(effect) || elapsed < 0) return false;
    const Color full = scaledColor(effect.color & 0xFFFFFF, effect.brightness);
    if (effect.type == kSingleSteady) {
        *color = full;
        return true;
    }
    if (singleEnded(effect, elapsed)) return false;
    const Millis period = singlePeriod(effect);
    const Millis phase = elapsed % period;
    // The dark half returns true with 0, so shownColor gives black and not the lamp effect
    // beneath. At a period of 1000 the LED is lit from 0 to 499 ms.
    if (effect.type == kSingleBlink) {
        *color = phase < period / 2 ? full : 0;
        return true;
    }
    // Breathe: the brightness rises from 0 to the effect's brightness and falls back, one breath
    // per period, in steps of kBreatheStep.
    const Millis stepped = phase - phase % kBreatheStep;
    const Millis half = period / 2;
    // At period 1000 and phase 730, stepped is 720 and rise is 280 of a half of 500, so a
    // brightness of 255 becomes 142. rise stays within half for odd periods too, so the effect's
    // brightness is never exceeded.
    const Millis rise = stepped <= half ? stepped : period - stepped;
    const uint32_t brightness = std::min<uint32_t>(effect.brightness, 255);
    *color = scaledColor(effect.color & 0xFFFFFF, static_cast<uint32_t>(brightness * rise / std::max<Millis>(half, 1)));
    return true;
}

// The frames are made from what is loaded now, so later changes to state.effect do not touch what
// plays. An unplayable effect is kept too: it colours nothing, but playerLines can say why.
void playLampEffect(DeviceState& state, Millis now) {
    state.player.lamp = std::make_shared<const LampFrames>(lampFrames(state.effect));
    state.player.lampStart = now;
}

void endLampEffect(DeviceState& state) { state.player.lamp.reset(); }

// The stored singleEffects stay as they are; clearing the flags is enough, because shownColor,
// nextFrameTime and playerLines skip an LED whose flag is off.
void stopAllEffects(DeviceState& state) {
    endLampEffect(state);
    for (bool& playing : state.player.singlePlaying) playing = false;
}

// The effect must already be in singleEffects[id], as the flag is worked out from it: a type that
// does not play, such as off, clears the flag and so ends the LED's earlier effect.
void playSingleEffect(DeviceState& state, int id, Millis now) {
    state.player.singleStart[id] = now;
    state.player.singlePlaying[id] = singlePlays(state.singleEffects[id]);
}

Color shownColor(const DeviceState& state, int id, Millis now) {
    const PlayerState& player = state.player;
    Color color = 0;
    if (player.singlePlaying[id] && singleColor(state.singleEffects[id], now - player.singleStart[id], &color)) {
        return color;
    }
    if (player.lamp && lampColor(*player.lamp, lampPosition(*player.lamp, now - player.lampStart), id, &color)) {
        return color;
    }
    return scaledColor(state.leds[id].color & 0xFFFFFF, state.leds[id].brightness);
}

Millis nextFrameTime(const DeviceState& state, Millis now) {
    const PlayerState& player = state.player;
    Millis next = kNever;
    if (player.lamp && !lampPosition(*player.lamp, now - player.lampStart).done) {
        const Millis interval = player.lamp->interval;
        const Millis elapsed = std::max<Millis>(now - player.lampStart, 0);
        // The result is the next boundary strictly after now, so one frame does not wake the
        // thread twice: with a start of 1000 and 10 ms frames, 1025 gives 1030 and 1030 gives
        // 1040.
        next = player.lampStart + (elapsed / interval + 1) * interval;
    }
    for (int id = 1; id <= kLedCount; ++id) {
        const SingleEffect& effect = state.singleEffects[id];
        const Millis elapsed = now - player.singleStart[id];
        if (!player.singlePlaying[id] || effect.type == kSingleSteady || singleEnded(effect, elapsed)) continue;
        const Millis step = effect.type == kSingleBlink ? std::max<Millis>(singlePeriod(effect) / 2, 1) : kBreatheStep;
        next = std::min(next, player.singleStart[id] + (std::max<Millis>(elapsed, 0) / step + 1) * step);
    }
    return next;
}

std::string playerLines(const DeviceState& state, Millis now) {
    const PlayerState& player = state.player;
    std::string text;
    if (player.lamp) {
        const LampFrames& lamp = *player.lamp;
        const LampPosition position = lampPosition(lamp, now - player.lampStart);
        if (!lamp.playable) {
            text += "player lamp effect not played: " + lamp.why + "\n";
        } else if (position.done) {
            text += "player lamp effect ended after " + std::to_string(lamp.passes) + " passes\n";
        } else {
            text += "player lamp effect frame " + std::to_string(position.frame + 1) + " of " +
                    std::to_string(lamp.frames) + ", pass " + std::to_string(position.pass + 1) + " of " +
                    (lamp.passes == 0 ? std::string("forever") : std::to_string(lamp.passes)) + ", " +
                    std::to_string(lamp.interval) + " ms a frame\n";
        }
        if (lamp.unread > 0) {
            text += "player lamp effect leaves out " + std::to_string(lamp.unread) + " data lines it cannot read\n";
        }
    }
    for (int id = 1; id <= kLedCount; ++id) {
        const SingleEffect& effect = state.singleEffects[id];
        if (!effect.set || !player.singlePlaying[id]) continue;
        Color color = 0;
        // An effect whose repeats are over keeps its flag, so it is still listed, as ended, until
        // it is replaced or stopped.
        const bool playing = singleColor(effect, now - player.singleStart[id], &color);
        text += "player single-led effect " + std::to_string(id) + " " + singleTypeName(effect.type) +
                (playing ? " playing" : " ended") + "\n";
    }
    return text;
}

void ChangeSignal::bump() {
    {
        // The version changes under the lock, so a waiter that has just tested it cannot miss the
        // notify. Notifying after the unlock spares the woken thread a wait for the lock.
        std::lock_guard<std::mutex> guard(mLock);
        ++mVersion;
    }
    mChanged.notify_all();
}

uint64_t ChangeSignal::version() {
    std::lock_guard<std::mutex> guard(mLock);
    return mVersion;
}

uint64_t ChangeSignal::waitPast(uint64_t seen, Millis deadline) {
    std::unique_lock<std::mutex> guard(mLock);
    // kNever milliseconds would overflow when converted to the finer ticks of steady_clock, so
    // that case waits without a deadline.
    if (deadline == kNever) {
        mChanged.wait(guard, [&] { return mVersion != seen; });
    } else {
        const auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline));
        mChanged.wait_until(guard, until, [&] { return mVersion != seen; });
    }
    return mVersion;
}

void EffectPlayer::start() { mThread = std::thread([this] { run(); }); }

void EffectPlayer::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop, and covers a
    // player that was never started.
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mDevice.lock);
        mStopping = true;
    }
    // The bump ends the sleep in run, which then takes the device lock to read mStopping; a caller
    // holding that lock would wait for ever.
    mDevice.schedule.bump();
    mThread.join();
}

void EffectPlayer::run() {
    // Read before the first frame time is worked out, so a bump that falls between the two makes
    // waitPast return at once instead of being slept through.
    uint64_t seen = mDevice.schedule.version();
    for (;;) {
        Millis next;
        {
            std::lock_guard<std::mutex> guard(mDevice.lock);
            if (mStopping) return;
            next = nextFrameTime(mDevice.state, mDevice.state.clock());
        }
        // The frame is due when the device clock gets there: never while it is paused (a step
        // bumps the schedule).
        const uint64_t version = mDevice.schedule.waitPast(seen, mDevice.clock.sourceTimeOf(next));
        if (version == seen) {
            // The frame is due: everyone who draws the LEDs draws it.
            mDevice.changes.bump();
        } else {
            seen = version;
        }
    }
}

}  // namespace devsim
