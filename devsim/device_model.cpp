/*
 * Models the LED chips as programs on the device meet them: as text attributes in sysfs and as I2C
 * transfers, both working on one DeviceState. A store parses its text, changes the state and
 * returns 0 or a negative errno; the matching show turns the state back into text. kSysfsDevices
 * binds these pairs to paths and gives the index of the chip they serve. I2C messages go to the
 * chip models instead, and each one handled is journaled. The attribute functions take no lock
 * themselves, while i2cTransfer holds device.lock for the whole transfer.
 */
#include "device_model.h"
#include "words.h"

#include <linux/i2c.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace devsim {

// ---- Chips and wiring ----

const ChipSlot kChipSlots[kChipCount] = {
    {"1-0020", 1, 0x20},
    {"1-002f", 1, 0x2f},
    {"3-0023", 3, 0x23},
};

namespace {

// Both ends are inclusive, and chip is an index into kChipSlots. The ranges must not overlap,
// since chipOfLed takes the first that matches.
struct LedRange {
    int first;
    int last;
    int chip;
};

// Which chip drives which LED ids. Id 81 hangs on the bus 3 chip, not on the one at 0x2f.
const LedRange kLedRanges[] = {
    {1, 23, 0},
    {24, 33, 2},
    {34, 80, 1},
    {81, 81, 2},
};

// Register of the first of the three channels of LED id 1..81 (the other two follow it).
const uint8_t kFirstChannel[kLedCount] = {
    0x58, 0x01, 0x13, 0x25, 0x37, 0x49, 0x5B, 0x04, 0x16,  //  1.. 9
    0x28, 0x3A, 0x4C, 0x5E, 0x07, 0x19, 0x2B, 0x3D, 0x4F,  // 10..18
    0x61, 0x10, 0x22, 0x34, 0x46, 0x70, 0x16, 0x3A, 0x5E,  // 19..27
    0xA6, 0x82, 0x6D, 0x13, 0x37, 0x5B, 0x0D, 0x1F, 0x31,  // 28..36
    0x43, 0x55, 0x67, 0x79, 0x8B, 0x9D, 0x0A, 0x1C, 0x2E,  // 37..45
    0x40, 0x52, 0x64, 0x76, 0x88, 0x9A, 0x07, 0x19, 0x2B,  // 46..54
    0x3D, 0x4F, 0x61, 0x73, 0x85, 0x97, 0x04, 0x16, 0x28,  // 55..63
    0x3A, 0x4C, 0x5E, 0x70, 0x82, 0x94, 0x01, 0x13, 0x25,  // 64..72
    0x37, 0x49, 0x5B, 0x6D, 0x7F, 0x91, 0xB2, 0xC4, 0xBF,  // 73..81
};

// LED 81 has all three of its channels on the one register 0xBF.
constexpr int kSingleRegisterLed = 81;

// The rgbled driver keeps at most this many data lines of one effect: more than the largest
// effect file that rgb_leds_service accepts holds, so that any effect it sends arrives whole.
constexpr size_t kMaxEffectLines = size_t{1} << 19;

int chipOfLed(int id) {
    for (const LedRange& range : kLedRanges) {
        if (id >= range.first && id <= range.last) return range.chip;
    }
    return -1;
}

// Takes 64 bits so that a parsed uint32_t is compared at its full value, before anything narrows
// it to int.
bool validLed(int64_t id) { return id >= 1 && id <= kLedCount; }

// ---- Parsing of stores ----

// The words of a store: a store may end in a newline, as from `echo`.
std::vector<std::string> words(std::string_view text) { return splitWords(text, " \t\n"); }

// A trailing newline is allowed on every store, as from `echo`.
std::string_view withoutNewline(std::string_view text) {
    // Removes one newline only: "1\n" becomes "1", but "1\n\n" keeps a newline and then matches no
    // state word.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Reads a signed decimal number that fits int32_t; *value is written only on success.
bool parseDecimal(std::string_view word, int32_t* value) {
    bool negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    // Ten digits are enough for "-2147483648", whose sign is already gone here, and few enough
    // that the int64_t sum cannot overflow. Leading zeros count towards the ten.
    if (word.empty() || word.size() > 10) return false;
    int64_t result = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (negative) result = -result;
    if (result < INT32_MIN || result > INT32_MAX) return false;
    *value = static_cast<int32_t>(result);
    return true;
}

// "<hex id> <hex value>" for an LED of this chip.
bool parseLedValue(std::string_view text, int chip, int* id, uint32_t* value) {
    // The value is parsed straight into *value before the id is checked, so *value may change even
    // when this returns false; *id changes only on success. An LED of another chip is refused: "18
    // ff" is LED 24, which only chip 2 accepts.
    const std::vector<std::string> parts = words(text);
    uint32_t parsedId = 0;
    if (parts.size() != 2 || !parseHex(parts[0], &parsedId) || !parseHex(parts[1], value)) return false;
    if (!validLed(parsedId) || chipOfLed(static_cast<int>(parsedId)) != chip) return false;
    *id = static_cast<int>(parsedId);
    return true;
}

// ---- Chip device attributes ----

int storeColor(DeviceState& state, int chip, std::string_view text) {
    int id = 0;
    uint32_t value = 0;
    if (!parseLedValue(text, chip, &id, &value)) return -EINVAL;
    state.leds[id].color = value;
    return 0;
}

int storeBrightness(DeviceState& state, int chip, std::string_view text) {
    int id = 0;
    uint32_t value = 0;
    if (!parseLedValue(text, chip, &id, &value)) return -EINVAL;
    state.leds[id].brightness = value;
    return 0;
}

// Prints one "<hex id> <hex value>" line for each LED of the chip, in order of id; the member
// pointer chooses which setting. For chip 2 the ids run from 18 to 21 (LEDs 24 to 33), and then
// comes 51 (LED 81).
std::string showChipLeds(const DeviceState& state, int chip, uint32_t LedSettings::*field) {
    std::string text;
    for (int id = 1; id <= kLedCount; ++id) {
        if (chipOfLed(id) == chip) text += hexText(id) + " " + hexText(state.leds[id].*field) + "\n";
    }
    return text;
}

std::string showColor(const DeviceState& state, int chip) {
    return showChipLeds(state, chip, &LedSettings::color);
}

std::string showBrightness(const DeviceState& state, int chip) {
    return showChipLeds(state, chip, &LedSettings::brightness);
}

// ---- rgbled class device attributes ----

const struct {
    const char* word;
    ValueQuery::What what;
} kQueryWords[] = {
    {"color", ValueQuery::What::color},
    {"brightness", ValueQuery::What::brightness},
};

// Writing does not change an LED; it chooses what later reads of the same attribute return, until
// another query replaces it. After "1a color", showValue prints the color of LED 26. The id has to
// be checked here, because showValue uses it as an index without a check.
int storeValueQuery(DeviceState& state, int, std::string_view text) {
    const std::vector<std::string> parts = words(text);
    uint32_t id = 0;
    if (parts.size() != 2 || !parseHex(parts[0], &id) || !validLed(id)) return -EINVAL;
    for (const auto& query : kQueryWords) {
        if (parts[1] == query.word) {
            state.query = {query.what, static_cast<int>(id)};
            return 0;
        }
    }
    return -EINVAL;
}

std::string showValue(const DeviceState& state, int) {
    const ValueQuery& query = state.query;
    if (query.what == ValueQuery::What::none) return "0\n";
    const LedSettings& led = state.leds[query.id];
    return hexText(query.what == ValueQuery::What::color ? led.color : led.brightness) + "\n";
}

// Loading an effect depends on the order of stores: "1" first, then the parameters and data lines,
// then "0" to play what was collected.
int storeTransitionState(DeviceState& state, int, std::string_view text) {
    text = withoutNewline(text);
    if (text == "1") {
        // Replaces the whole effect, so the parameters and data lines of the last one are dropped.
        // A "1" sent after the data would lose it.
        state.effect = LoadedEffect{};
        state.effect.state = 1;
        endLampEffect(state);
    } else if (text == "0") {
        state.effect.state = 0;
        // Playback starts at the present device time, not at real time.
        playLampEffect(state, state.clock());
    } else if (text == "2") {
        state.effect.state = 2;
        stopAllEffects(state);
    } else {
        return -EINVAL;
    }
    return 0;
}

std::string showTransitionState(const DeviceState& state, int) {
    return std::to_string(state.effect.state) + "\n";
}

// Shared by the store and the show of led_trans_vals; the order here is the order of the lines
// that are read back.
const struct {
    const char* keyword;
    std::string LoadedEffect::*value;
} kEffectParameters[] = {
    {"loop", &LoadedEffect::loop},
    {"interval", &LoadedEffect::interval},
    {"duration", &LoadedEffect::duration},
};

// "<keyword> <value>": the value is kept as text, exactly as written.
int storeTransitionValue(DeviceState& state, int, std::string_view text) {
    text = withoutNewline(text);
    // Only the first space separates, so "interval 10 20" keeps "10 20" and "loop " keeps an empty
    // value. Numbers are not checked here.
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return -EINVAL;
    const std::string_view keyword = text.substr(0, space);
    for (const auto& parameter : kEffectParameters) {
        if (keyword == parameter.keyword) {
            state.effect.*parameter.value = std::string(text.substr(space + 1));
            return 0;
        }
    }
    return -EINVAL;
}

std::string showTransitionValues(const DeviceState& state, int) {
    std::string text;
    for (const auto& parameter : kEffectParameters) {
        text += std::string(parameter.keyword) + " " + state.effect.*parameter.value + "\n";
    }
    return text;
}

// One data line "<id> <text> <s>", kept as written.
int storeTransitionData(DeviceState& state, int, std::string_view text) {
    text = withoutNewline(text);
    if (text.empty()) return -EINVAL;
    // A full effect keeps the lines it has and refuses further ones until storeTransitionState
    // receives "1".
    if (state.effect.data.size() >= kMaxEffectLines) return -ENOSPC;
    state.effect.data.emplace_back(text);
    return 0;
}

std::string showTransitionData(const DeviceState& state, int) {
    std::string text;
    for (const std::string& line : state.effect.data) text += line + "\n";
    return text;
}

std::string singleEffectLine(int id, const SingleEffect& effect) {
    return hexText(id) + " " + hexText(effect.type) + " " + hexText(effect.color) + " " +
           hexText(effect.brightness) + " " + std::to_string(effect.cont) + " " + hexText(effect.value);
}

// "<hex id> <hex type> <hex color> <hex brightness> <dec cont> <hex val>".
int storeSingleEffect(DeviceState& state, int, std::string_view text) {
    const std::vector<std::string> parts = words(text);
    if (parts.size() != 6) return -EINVAL;
    uint32_t id = 0;
    SingleEffect effect;
    effect.set = true;
    // Everything is parsed into a local copy, so one bad field leaves the LED's earlier effect as
    // it was.
    if (!parseHex(parts[0], &id) || !validLed(id) || !parseHex(parts[1], &effect.type) ||
        !parseHex(parts[2], &effect.color) || !parseHex(parts[3], &effect.brightness) ||
        !parseDecimal(parts[4], &effect.cont) || !parseHex(parts[5], &effect.value)) {
        return -EINVAL;
    }
    // Stored before playback starts, because playSingleEffect is given only the id and the state.
    state.singleEffects[id] = effect;
    playSingleEffect(state, static_cast<int>(id), state.clock());
    return 0;
}

std::string showSingleEffects(const DeviceState& state, int) {
    std::string text;
    for (int id = 1; id <= kLedCount; ++id) {
        if (state.singleEffects[id].set) text += singleEffectLine(id, state.singleEffects[id]) + "\n";
    }
    return text;
}

// The drivers' attributes: their owner and group only, so that no other user can change the
// LEDs or read what the drivers hold.
constexpr mode_t kAttributeMode = 0660;

// One table for all the chips: the chip index passed to each function selects the LEDs it shows or
// accepts.
const Attribute kChipAttributes[] = {
    {"led_color", kAttributeMode, showColor, storeColor},
    {"led_brightness", kAttributeMode, showBrightness, storeBrightness},
};

// These functions ignore their chip argument, since the attributes concern all LEDs; the device
// entry passes -1.
const Attribute kRgbledAttributes[] = {
    {"led_vals", kAttributeMode, showValue, storeValueQuery},
    {"led_trans_state", kAttributeMode, showTransitionState, storeTransitionState},
    {"led_trans_vals", kAttributeMode, showTransitionValues, storeTransitionValue},
    {"led_trans_data", kAttributeMode, showTransitionData, storeTransitionData},
    {"led_effect_for_one", kAttributeMode, showSingleEffects, storeSingleEffect},
};

// Takes the length from the array type, so a table can grow without a separate count to update. A
// plain pointer does not compile here.
template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N]) {
    return N;
}

// ---- I2C ----

int chipAt(int bus, const I2cMessage& message) {
    // Both bus and address must match.
    if ((message.flags & I2C_M_TEN) != 0) return -1;  // every chip here has a 7-bit address
    for (int chip = 0; chip < kChipCount; ++chip) {
        if (kChipSlots[chip].bus == bus && kChipSlots[chip].address == message.address) return chip;
    }
    return -1;
}

// Gives the bytes as a JSON array of decimal numbers, such as [1,255], or [] when there are none.
// The journal event takes it as raw JSON, so it must stay valid by itself.
std::string byteArray(const std::vector<uint8_t>& bytes) {
    std::string json = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) json += ',';
        json += std::to_string(bytes[i]);
    }
    return json + "]";
}

}  // namespace

// Reads up to eight hex digits, with or without a 0x prefix, and writes *value only on success.
// Eight digits fill 32 bits exactly, so the shift below loses nothing. The prefix is removed only
// if something follows it; a bare "0x" therefore fails at the x.
bool parseHex(std::string_view word, uint32_t* value) {
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    if (word.empty() || word.size() > 8) return false;
    uint32_t result = 0;
    for (char c : word) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = result << 4 | static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

// LED 1 starts at 0x58 and gets 0x58, 0x59 and 0x5a on chip 0, while LED 81 gets 0xbf three times
// on chip 2. An id out of range yields chip -1 with zero channels, so look at the chip before
// using the channels.
LedWiring ledWiring(int id) {
    LedWiring wiring{chipOfLed(id), {0, 0, 0}};
    if (!validLed(id)) return wiring;
    const uint8_t first = kFirstChannel[id - 1];
    const bool single = id == kSingleRegisterLed;
    for (int channel = 0; channel < 3; ++channel) {
        wiring.channels[channel] = static_cast<uint8_t>(single ? first : first + channel);
    }
    return wiring;
}

// The chip numbers 0 to 2 are positions in kChipSlots, as in kLedRanges; a change to the order
// there has to be made in all three tables.
const SysfsDevice kSysfsDevices[] = {
    {"/bus/i2c/devices/i2c-1/1-0020", kChipAttributes, countOf(kChipAttributes), 0, false},
    {"/bus/i2c/devices/i2c-1/1-002f", kChipAttributes, countOf(kChipAttributes), 1, false},
    {"/bus/i2c/devices/i2c-3/3-0023", kChipAttributes, countOf(kChipAttributes), 2, false},
    {"/class/rgbled", kRgbledAttributes, countOf(kRgbledAttributes), -1, true},
};
const size_t kSysfsDeviceCount = countOf(kSysfsDevices);

const BusNode kBusNodes[] = {
    {"i2c-1", 1},
    {"i2c-3", 3},
};
const size_t kBusNodeCount = countOf(kBusNodes);

// Carries out the messages in order and returns their count, or -ENXIO at the first one that no
// powered chip answers. If the second of three fails, two events are journaled and the third
// message is never looked at. The caller must not hold device.lock, which is taken here and kept
// throughout, so that other holders of the lock cannot come between two messages and the journal
// keeps the order of the transfers.
int i2cTransfer(Device& device, int bus, std::vector<I2cMessage>& messages, pid_t pid, pid_t tid) {
    std::lock_guard<std::mutex> guard(device.lock);
    DeviceState& state = device.state;
    for (I2cMessage& message : messages) {
        const int chip = chipAt(bus, message);
        const bool acknowledged = chip >= 0 && state.chipPowered[chip];
        const bool read = (message.flags & I2C_M_RD) != 0;
        const char* note = nullptr;
        // The read fills message.data before the event is built, so the journal shows the bytes
        // that the caller receives.
        if (acknowledged && read) chipRead(state.chips[chip], message.data.data(), message.data.size());
        if (acknowledged && !read) note = chipWrite(state.chips[chip], message.data.data(), message.data.size());
        JsonFields event;
        event.text("kind", "i2c").number("bus", bus).number("addr", message.address);
        if (read) event.boolean("read", true);
        // A read that got no ACK returned nothing.
        event.raw("data", read && !acknowledged ? "[]" : byteArray(message.data));
        event.boolean("ack", acknowledged).number("pid", pid);
        if (tid != 0) event.number("tid", tid);
        // A note from chipWrite marks a write that was acknowledged all the same; it is only
        // recorded and does not fail the transfer.
        if (note != nullptr) event.text("ignored", note);
        device.journal.append(event);
        // A NACK ends the transfer; the messages before it have already reached their chips.
        if (!acknowledged) {
            // Needed on failure too: earlier messages may have changed a chip, and the journal has
            // at least one new event.
            device.changes.bump();
            return -ENXIO;
        }
    }
    device.changes.bump();
    return static_cast<int>(messages.size());
}

// Accepts either case, so "1-002F" finds chip 1. Only the argument is lowered, which means the
// names in kChipSlots must be written in lower case.
int chipByName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int chip = 0; chip < kChipCount; ++chip) {
        if (lower == kChipSlots[chip].name) return chip;
    }
    return -1;
}

// Lower case without prefix or padding: 26 becomes "1a" and 0 becomes "0". parseHex reads the
// result back to the same value.
std::string hexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

}  // namespace devsim
