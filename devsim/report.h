// The device's state as people and tools read it: `show` (text), `state` (one JSON object) and
// `pixels` (what the view draws). The caller holds the device lock.
#pragma once

#include <cstdint>
#include <string>

#include "device_model.h"

namespace devsim {

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

// The LED as its driver settings make it: colour 0xRRGGBB (the top byte is ignored) scaled by the
// brightness, where 255 and above is full brightness.
Rgb drawnColor(const LedSettings& led);
// The LED as the chip registers light it: its three channels as red, green and blue, each
// PWM x scaling x global current, dark while the chip is off or in software shutdown.
Rgb chipColor(const Device& device, int id);

std::string showText(const Device& device);
// The full object; `compact` leaves out what each LED shows now (it changes at every frame) and
// gives the number of data lines (`dataCount`) instead of the lines, which may be half a million.
std::string stateJson(const Device& device, bool compact = false);
// 81 lines "<id> <drawn rrggbb> <chip rrggbb>", then lines "status <text>" (effect, chips,
// buses and rgbled device).
std::string pixelsText(const Device& device);

}  // namespace devsim
