// The kernel side of the simulated device: the LED drivers behind the sysfs attributes (three
// LED driver chips and the rgbled class device) and the three IS31FL3743A chips on the I2C buses.
// Everything is data: the chip slots, the LED wiring and one attribute table per simulated device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chip_model.h"
#include "device_clock.h"
#include "effect_player.h"
#include "journal.h"

namespace devsim {

constexpr int kChipCount = 3;
constexpr int kMaxBus = 3;

// One IS31FL3743A: its bus, its 7-bit address and its sysfs device name "<bus>-<addr4>".
struct ChipSlot {
    const char* name;
    int bus;
    uint16_t address;
};
extern const ChipSlot kChipSlots[kChipCount];

// Where an LED is wired: its chip (index into kChipSlots) and the registers of its three
// channels, which address its PWM registers in page 0 and its scaling registers in page 1.
struct LedWiring {
    int chip;
    uint8_t channels[3];
};
// The wiring of LED id 1..81.
LedWiring ledWiring(int id);

struct LedSettings {
    uint32_t color = 0;
    uint32_t brightness = 0;
};

// The last effect set on one LED through led_effect_for_one.
struct SingleEffect {
    bool set = false;
    uint32_t type = 0;
    uint32_t color = 0;
    uint32_t brightness = 0;
    int32_t cont = 0;
    uint32_t value = 0;
};

// The lamp effect handed to the rgbled driver through the led_trans_* attributes.
struct LoadedEffect {
    // The last value stored in led_trans_state: 1 receiving, 0 playing, 2 stopped.
    int state = 2;
    std::string loop;
    std::string interval;
    std::string duration;
    std::vector<std::string> data;
};

// The read-back request last stored in led_vals.
struct ValueQuery {
    enum class What { none, color, brightness };
    What what = What::none;
    int id = 0;
};

struct DeviceState {
    LedSettings leds[kLedSlots];  // by LED id; [0] is unused
    SingleEffect singleEffects[kLedSlots];
    LoadedEffect effect;
    ValueQuery query;
    ChipRegisters chips[kChipCount];
    bool chipPowered[kChipCount] = {true, true, true};
    // Device path -> errno that every open of it fails with.
    std::map<std::string, int> failures;
    // What plays, and the clock the stores take their start times from.
    PlayerState player;
    std::function<Millis()> clock = steadyMillis;
};

// show answers the attribute's text; store takes the bytes of one write() and returns 0 or a
// negative errno, changing nothing unless it accepts the whole text. `chip` is the index of the
// chip device that owns the attribute, or -1.
using ShowFunction = std::string (*)(const DeviceState& state, int chip);
using StoreFunction = int (*)(DeviceState& state, int chip, std::string_view text);

struct Attribute {
    const char* name;
    mode_t mode;
    ShowFunction show;
    StoreFunction store;
};

// A simulated sysfs device: its directory under /sys and its attribute table.
struct SysfsDevice {
    const char* directory;
    const Attribute* attributes;
    size_t attributeCount;
    int chip;
    bool removable;  // taken away and brought back by `rgbled absent|present`
};
extern const SysfsDevice kSysfsDevices[];
extern const size_t kSysfsDeviceCount;

// An i2c-dev bus node under /dev.
struct BusNode {
    const char* name;
    int bus;
};
extern const BusNode kBusNodes[];
extern const size_t kBusNodeCount;

class Device {
public:
    // The state and the journal take their times from the device clock.
    explicit Device(Journal& journal) : journal(journal) {
        state.clock = [this] { return clock.now(); };
        journal.setClock([this] { return clock.now(); });
    }
    ~Device() { journal.setClock(nullptr); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Journal& journal;
    DeviceClock clock;
    std::mutex lock;  // guards state
    DeviceState state;
    std::atomic<bool> rgbledPresent{true};
    std::atomic<bool> busPresent[kMaxBus + 1] = {false, true, false, true};
    // Bumped after every change of the state and at every frame of a playing effect.
    ChangeSignal changes;
    // Bumped when the time of the next effect frame may have moved: the effect player sleeps on
    // it, so that a store that leaves the effects as they are does not wake it.
    ChangeSignal schedule;
};

struct I2cMessage {
    uint16_t address = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> data;  // the bytes written, or the buffer a read fills
};

// Runs one combined transfer on a bus, as the adapter would: the messages in order until one is
// not acknowledged; read messages get their data filled in. Journals each message that reached
// the bus. Returns the number of messages transferred, or -ENXIO when an address got no ACK.
int i2cTransfer(Device& device, int bus, std::vector<I2cMessage>& messages, pid_t pid, pid_t tid = 0);

// Index of the chip named "<bus>-<addr4>" (hex digits in either case), or -1.
int chipByName(std::string_view name);

// The text form of numbers in the drivers' answers: lowercase hex without prefix.
std::string hexText(uint32_t value);

// 1 to 8 hex digits (either case), optionally after "0x", as a 32-bit value; false for any
// other word.
bool parseHex(std::string_view word, uint32_t* value);

}  // namespace devsim
