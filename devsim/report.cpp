/*
 * Turns one Device into three kinds of text: a table for people, a JSON object for tools and a
 * short listing with one line per LED. The helpers in the unnamed namespace format single values,
 * and showText, stateJson and pixelsText walk the LEDs, chips and bus nodes and join what the
 * helpers return. An LED has two computed colours, drawnColor from the driver's settings and
 * chipColor from the chip registers, so that a reader can compare both ends of the path. The
 * device is taken as const and read piece by piece, so it has to stay still for the length of a
 * call.
 */
#include "report.h"

#include <cstdio>

#include "errno_names.h"

namespace devsim {

namespace {

// The index is the effect's state number, so the order matters. effectStateName holds the matching
// upper bound of 2 and must be changed together with this list.
const char* const kEffectStateNames[] = {"playing", "receiving", "stopped"};

const char* effectStateName(int state) {
    // A negative state or one above 2, say 3, gives "unknown" instead of an access outside the
    // table.
    return state >= 0 && state <= 2 ? kEffectStateNames[state] : "unknown";
}

std::string rgbText(Rgb color) {
    // Six hex digits and the terminating zero take 7 bytes. %02x keeps leading zeros, so red 0,
    // green 10 and blue 255 give 000aff.
    char text[8];
    snprintf(text, sizeof text, "%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

std::string colorText(Color color) {
    char text[8];
    // The mask keeps the text at six digits whatever the top byte holds: 0xFF102030 gives 102030.
    // Without it eight digits would be cut by the buffer.
    snprintf(text, sizeof text, "%06x", color & 0xFFFFFF);
    return text;
}

std::string byteText(uint8_t value) {
    char text[4];
    snprintf(text, sizeof text, "%02x", value);
    return text;
}

// Adding 127, half of the divisor, rounds to the nearest value: channel 255 at brightness 128
// gives (32640 + 127) / 255 = 128, and channel 1 gives 0 at brightness 127 but 1 at 128. Both
// inputs must be at most 255, or the result no longer fits the byte it is cast to.
uint8_t scaled(uint32_t channel, uint32_t brightness) {
    return static_cast<uint8_t>((channel * brightness + 127) / 255);
}

// The three page helpers return pointers into the registers passed in, so the result may be used
// only while those registers live.
const uint8_t* pwmPage(const ChipRegisters& chip) { return chip.pages[kIs31fl3743a.pwmPage]; }
const uint8_t* scalingPage(const ChipRegisters& chip) { return chip.pages[kIs31fl3743a.scalingPage]; }
const uint8_t* functionPage(const ChipRegisters& chip) { return chip.pages[kIs31fl3743a.functionPage]; }

// The bytes come in the order of wiring.channels, which chipColor reads as red, green and blue.
// The same channel index is used on the PWM page and on the scaling page, so one helper serves
// both.
std::string channelBytes(const uint8_t* page, const LedWiring& wiring) {
    return byteText(page[wiring.channels[0]]) + " " + byteText(page[wiring.channels[1]]) + " " +
           byteText(page[wiring.channels[2]]);
}

// The JSON form of channelBytes, in decimal: 0, 16 and 255 give [0,16,255]. The text is finished
// JSON, so callers must add it with raw and not with text.
std::string channelArray(const uint8_t* page, const LedWiring& wiring) {
    return "[" + std::to_string(page[wiring.channels[0]]) + "," + std::to_string(page[wiring.channels[1]]) +
           "," + std::to_string(page[wiring.channels[2]]) + "]";
}

std::string effectSummary(const LoadedEffect& effect) {
    return std::string(effectStateName(effect.state)) + ", loop " + effect.loop + ", interval " +
           effect.interval + ", duration " + effect.duration + ", " + std::to_string(effect.data.size()) +
           " data lines";
}

std::string chipSummary(const Device& device, int chip) {
    const ChipRegisters& registers = device.state.chips[chip];
    // A chip without power is reported as off and nothing more, although its registers are still
    // kept in the state and stateJson still lists them.
    if (!device.state.chipPowered[chip]) return std::string(kChipSlots[chip].name) + " off";
    const uint8_t* function = functionPage(registers);
    return std::string(kChipSlots[chip].name) + " on, page " + std::to_string(registers.page) +
           ", configuration " + byteText(function[kIs31fl3743a.configurationRegister]) +
           ", global current " + byteText(function[kIs31fl3743a.globalCurrentRegister]);
}

std::string presenceWord(bool present) { return present ? "present" : "absent"; }

}  // namespace

Rgb drawnColor(const LedSettings& led) {
    // Clamping keeps scaled within its range: a brightness of 510 would give 510 for a full
    // channel, which the cast to a byte would cut to 254.
    const uint32_t brightness = led.brightness > 255 ? 255 : led.brightness;
    Rgb color;
    // The shift binds tighter than the mask, so this is (color >> 16) & 0xFF.
    color.red = scaled(led.color >> 16 & 0xFF, brightness);
    color.green = scaled(led.color >> 8 & 0xFF, brightness);
    color.blue = scaled(led.color & 0xFF, brightness);
    return color;
}

Rgb chipColor(const Device& device, int id) {
    const LedWiring wiring = ledWiring(id);
    Rgb color;
    // Rgb starts as black, so an LED without a chip and one on an unpowered chip both come out
    // dark. The test for a negative chip comes first, as the number is used as an index right
    // after it.
    if (wiring.chip < 0 || !device.state.chipPowered[wiring.chip]) return color;
    const ChipRegisters& chip = device.state.chips[wiring.chip];
    color.red = chipChannelLight(chip, wiring.channels[0]);
    color.green = chipChannelLight(chip, wiring.channels[1]);
    color.blue = chipChannelLight(chip, wiring.channels[2]);
    return color;
}

std::string showText(const Device& device) {
    const DeviceState& state = device.state;
    std::string text = "led chip   color    brightness drawn  pwm      scaling  chip-lit\n";
    // Ids run from 1 and index state.leds directly. ledWiring must name a chip for each id in this
    // range, since the chip number serves as an index at once.
    for (int id = 1; id <= kLedCount; ++id) {
        const LedWiring wiring = ledWiring(id);
        const ChipRegisters& chip = state.chips[wiring.chip];
        char line[160];
        // The temporary strings behind the c_str() calls live until the end of this statement, so
        // their pointers hold for the whole snprintf call.
        snprintf(line, sizeof line, "%3d %s %-8s %-10s %s %s %s %s\n", id, kChipSlots[wiring.chip].name,
                 hexText(state.leds[id].color).c_str(), hexText(state.leds[id].brightness).c_str(),
                 rgbText(drawnColor(state.leds[id])).c_str(), channelBytes(pwmPage(chip), wiring).c_str(),
                 channelBytes(scalingPage(chip), wiring).c_str(), rgbText(chipColor(device, id)).c_str());
        text += line;
    }
    for (int chip = 0; chip < kChipCount; ++chip) text += "chip " + chipSummary(device, chip) + "\n";
    // Presence is stored under the bus number of a node, not under its place in kBusNodes, hence
    // the double lookup.
    for (size_t b = 0; b < kBusNodeCount; ++b) {
        text += "bus " + std::string(kBusNodes[b].name) + " " +
                presenceWord(device.busPresent[kBusNodes[b].bus].load()) + "\n";
    }
    text += "rgbled " + presenceWord(device.rgbledPresent.load()) + "\n";
    text += "effect " + effectSummary(state.effect) + "\n";
    for (const std::string& line : state.effect.data) text += "  data " + line + "\n";
    text += playerLines(state, state.clock());
    for (int id = 1; id <= kLedCount; ++id) {
        const SingleEffect& effect = state.singleEffects[id];
        if (!effect.set) continue;
        text += "single-led effect " + std::to_string(id) + ": type " + hexText(effect.type) + " color " +
                hexText(effect.color) + " brightness " + hexText(effect.brightness) + " cont " +
                std::to_string(effect.cont) + " val " + hexText(effect.value) + "\n";
    }
    for (const auto& failure : state.failures) {
        text += "failing open " + failure.first + " " + errnoName(failure.second) + "\n";
    }
    return text;
}

std::string stateJson(const Device& device, bool compact) {
    const DeviceState& state = device.state;
    // One reading of the time serves all LEDs, so that their shown colours belong to the same
    // instant.
    const Millis now = state.clock();
    std::string leds = "[";
    for (int id = 1; id <= kLedCount; ++id) {
        const LedWiring wiring = ledWiring(id);
        const ChipRegisters& chip = state.chips[wiring.chip];
        JsonFields led;
        led.number("id", id)
            .text("chip", kChipSlots[wiring.chip].name)
            .number("color", state.leds[id].color)
            .number("brightness", state.leds[id].brightness)
            .text("drawn", rgbText(drawnColor(state.leds[id])))
            .raw("pwm", channelArray(pwmPage(chip), wiring))
            .raw("scaling", channelArray(scalingPage(chip), wiring))
            .text("lit", rgbText(chipColor(device, id)));
        if (!compact) led.text("shown", colorText(shownColor(state, id, now)));
        const SingleEffect& effect = state.singleEffects[id];
        // An LED without a set effect gets no "effect" key at all, so a reader has to test for the
        // key.
        if (effect.set) {
            JsonFields single;
            single.number("type", effect.type)
                .number("color", effect.color)
                .number("brightness", effect.brightness)
                .number("cont", effect.cont)
                .number("val", effect.value);
            led.raw("effect", single.object());
        }
        // The comma goes before each element but the first, so nothing has to be trimmed before
        // the closing bracket.
        leds += (id > 1 ? "," : "") + led.object();
    }
    leds += "]";

    std::string chips = "[";
    for (int chip = 0; chip < kChipCount; ++chip) {
        const ChipRegisters& registers = state.chips[chip];
        JsonFields entry;
        entry.text("name", kChipSlots[chip].name)
            .number("bus", kChipSlots[chip].bus)
            .number("addr", kChipSlots[chip].address)
            .boolean("on", state.chipPowered[chip])
            .number("page", registers.page)
            .number("configuration", functionPage(registers)[kIs31fl3743a.configurationRegister])
            .number("globalCurrent", functionPage(registers)[kIs31fl3743a.globalCurrentRegister]);
        chips += (chip > 0 ? "," : "") + entry.object();
    }
    chips += "]";

    std::string buses = "[";
    for (size_t b = 0; b < kBusNodeCount; ++b) {
        JsonFields entry;
        entry.text("name", kBusNodes[b].name)
            .number("bus", kBusNodes[b].bus)
            .boolean("present", device.busPresent[kBusNodes[b].bus].load());
        buses += (b > 0 ? "," : "") + entry.object();
    }
    buses += "]";

    JsonFields rgbled;
    rgbled.boolean("present", device.rgbledPresent.load())
        .number("state", state.effect.state)
        .text("loop", state.effect.loop)
        .text("interval", state.effect.interval)
        .text("duration", state.effect.duration);
    if (compact) {
        rgbled.number("dataCount", static_cast<long long>(state.effect.data.size()));
    } else {
        rgbled.texts("data", state.effect.data);
    }

    std::string failures = "[";
    for (const auto& failure : state.failures) {
        JsonFields entry;
        entry.text("path", failure.first).text("error", errnoName(failure.second));
        // The text already holds the opening bracket, so a size above 1 means that an entry was
        // added before this one.
        failures += (failures.size() > 1 ? "," : "") + entry.object();
    }
    failures += "]";

    JsonFields all;
    JsonFields clock;
    // The time is part of the compact object too, so two compact answers can differ in it even
    // when nothing else changed.
    clock.number("time", device.clock.now()).boolean("paused", device.clock.paused())
        .text("started", wallTimeText(device.clock.startedWallMillis()));
    all.raw("leds", leds).raw("chips", chips).raw("buses", buses).raw("rgbled", rgbled.object()).raw("failures", failures);
    all.raw("clock", clock.object());
    return all.object() + "\n";
}

std::string pixelsText(const Device& device) {
    std::string text;
    const Millis now = device.state.clock();
    for (int id = 1; id <= kLedCount; ++id) {
        text += std::to_string(id) + " " + colorText(shownColor(device.state, id, now)) + " " +
                rgbText(chipColor(device, id)) + "\n";
    }
    // From here on the lines start with a word instead of a number, so a reader that expects an
    // LED id first can tell them apart and drop them.
    text += "status effect " + effectSummary(device.state.effect) + "\n";
    const std::string playing = playerLines(device.state, now);
    // A status has to fit on one line, so only the first line of the player's text is taken.
    // Without a newline find gives npos and substr takes the whole text.
    if (!playing.empty()) text += "status " + playing.substr(0, playing.find('\n')) + "\n";
    for (int chip = 0; chip < kChipCount; ++chip) text += "status chip " + chipSummary(device, chip) + "\n";
    std::string presence = "status";
    for (size_t b = 0; b < kBusNodeCount; ++b) {
        presence += " " + std::string(kBusNodes[b].name) + " " +
                    presenceWord(device.busPresent[kBusNodes[b].bus].load()) + ",";
    }
    return text + presence + " rgbled " + presenceWord(device.rgbledPresent.load()) + "\n";
}

}  // namespace devsim
