/*
 * Models how an LED driver chip reacts to bus messages. A write message sets the register pointer
 * and passes its data bytes one by one through the lock, page select and reset rules; a byte that
 * none of them takes is stored in the selected page. Reads answer from that same page, and a
 * channel's light is computed from the stored registers on demand. The caller owns the state, and
 * no lock is taken here.
 */
#include "chip_model.h"

#include <cstring>

namespace devsim {

const ChipFacts kIs31fl3743a = {
    /* lockRegister */ 0xFE,
    /* unlockKey */ 0xC5,
    /* commandRegister */ 0xFD,
    /* pageCount */ 3,
    /* pwmPage */ 0,
    /* scalingPage */ 1,
    /* functionPage */ 2,
    /* configurationRegister */ 0x00,
    /* normalOperationBit */ 0x01,
    /* globalCurrentRegister */ 0x01,
    /* resetRegister */ 0x2F,
    /* resetKey */ 0xAE,
};

namespace {

const ChipFacts& facts = kIs31fl3743a;

// One register write; returns the note of chipWrite.
const char* writeRegister(ChipRegisters& chip, uint8_t reg, uint8_t value) {
    if (reg == facts.lockRegister) {
        chip.unlocked = value == facts.unlockKey;
        return nullptr;
    }
    if (reg == facts.commandRegister) {
        // The unlock is used up by this write whether or not it selects a page.
        const bool wasUnlocked = chip.unlocked;
        chip.unlocked = false;
        if (!wasUnlocked) return "locked";
        if (value >= facts.pageCount) return "no such page";
        chip.page = value;
        return nullptr;
    }
    // Only this value on the function page resets. The same register on another page, or another
    // value, is stored like any other.
    if (chip.page == facts.functionPage && reg == facts.resetRegister && value == facts.resetKey) {
        chipClear(chip);
        return nullptr;
    }
    chip.pages[chip.page][reg] = value;
    return nullptr;
}

}  // namespace

void chipClear(ChipRegisters& chip) {
    chip.page = 0;
    chip.unlocked = false;
    chip.pointer = 0;
    memset(chip.pages, 0, sizeof chip.pages);
}

const char* chipWrite(ChipRegisters& chip, const uint8_t* data, size_t length) {
    if (length == 0) return nullptr;
    chip.pointer = data[0];
    const char* note = nullptr;
    for (size_t i = 1; i < length; ++i) {
        // Counted from data[0], not from the chip's pointer, which a reset within the message sets
        // to 0. The bytes 01 10 20 put 0x10 in register 1 and 0x20 in register 2.
        const size_t reg = static_cast<size_t>(data[0]) + i - 1;
        if (reg > 0xFF) return "past the last register";
        const char* result = writeRegister(chip, static_cast<uint8_t>(reg), data[i]);
        if (result != nullptr) note = result;
    }
    return note;
}

void chipRead(ChipRegisters& chip, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const size_t reg = static_cast<size_t>(chip.pointer) + i;
        out[i] = reg <= 0xFF ? chip.pages[chip.page][reg] : 0;
    }
}

uint8_t chipChannelLight(const ChipRegisters& chip, uint8_t channelRegister) {
    const uint8_t* function = chip.pages[facts.functionPage];
    if ((function[facts.configurationRegister] & facts.normalOperationBit) == 0) return 0;
    const unsigned pwm = chip.pages[facts.pwmPage][channelRegister];
    const unsigned scaling = chip.pages[facts.scalingPage][channelRegister];
    const unsigned current = function[facts.globalCurrentRegister];
    const unsigned full = 255u * 255u;
    // Adding half the divisor rounds to nearest: PWM 255, scaling 128 and current 127 give 4145280
    // / 65025 = 63.75, so 64.
    return static_cast<uint8_t>((pwm * scaling * current + full / 2) / full);
}

}  // namespace devsim
