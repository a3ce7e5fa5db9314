// The register file of one IS31FL3743A LED driver chip as it behaves on the I2C bus.
//
// Chip facts: register 0xFE is the command register write lock; writing 0xC5 to it permits
// exactly one following write to the command register 0xFD, which selects the page that all
// other register numbers address: page 0 the PWM registers, page 1 the scaling registers, page 2
// the function registers (0x00 configuration, bit 0 = normal operation rather than software
// shutdown; 0x01 global current control; 0x2F reset, where 0xAE resets every register to 0).
// PWM and scaling registers of the 198 channels are 0x01..0xC6; the model keeps whole 256-byte
// pages so that any register number can be written and read back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devsim {

struct ChipFacts {
    uint8_t lockRegister;
    uint8_t unlockKey;
    uint8_t commandRegister;
    uint8_t pageCount;
    uint8_t pwmPage;
    uint8_t scalingPage;
    uint8_t functionPage;
    uint8_t configurationRegister;
    uint8_t normalOperationBit;
    uint8_t globalCurrentRegister;
    uint8_t resetRegister;
    uint8_t resetKey;
};

extern const ChipFacts kIs31fl3743a;

struct ChipRegisters {
    uint8_t page = 0;
    bool unlocked = false;
    // Register number of the last write message, where a following read message starts.
    uint8_t pointer = 0;
    uint8_t pages[3][256] = {};
};

// Every register zero, page 0, command register locked: the state after power-on or reset.
void chipClear(ChipRegisters& chip);

// Applies one write message: byte 0 is the register number, the following bytes go to that
// register and the next ones (the chip increments the address). Returns null when every byte was
// applied, else a short note on what the chip ignored ("locked", "no such page").
const char* chipWrite(ChipRegisters& chip, const uint8_t* data, size_t length);

// Answers a read message from the selected page, starting at the pointer.
void chipRead(ChipRegisters& chip, uint8_t* out, size_t length);

// The output of one channel (0..255) as the chip drives it: PWM times scaling times global
// current, all relative to 255, and 0 while the chip is in software shutdown.
uint8_t chipChannelLight(const ChipRegisters& chip, uint8_t channelRegister);

}  // namespace devsim
