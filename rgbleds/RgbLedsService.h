// The LED service: colour and brightness through the LED drivers' sysfs attributes, effect files
// handed to the rgbled driver, single-LED effects and the stop of the running effect.
// All LED state lives in the kernel; nothing here keeps state. The two driver exchanges of more
// than one write, a read-back and an effect load, are serialised, and a stop cuts a load short
// (locks in RgbLedsService.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IRgbLedsService.h"

namespace com {
namespace kq {
namespace rgbleds {

// The text form of a number in every command to a driver attribute: lowercase hexadecimal of its
// 32-bit two's-complement pattern, no prefix, no leading zeros.
std::string hex(int32_t x);

// Writes "hex(id) hex(color)" to the colour attribute of the chip that holds the LED; 1 when it
// was written, 0 when the attribute could not be opened (always for an id without a chip) or the
// driver refused the command.
int writeColorToFile(int id, int color);

// Writes "hex(id) hex(brightness)" to the brightness attribute of the LED's chip; 1 or 0 as above.
int writeBrightnessToFile(int id, int brightness);

// Hands the effect file at the device path to the rgbled driver, framed by "1" and "0" on the
// transition state; the outcome shows only in the log and in the driver. One load at a time, each
// on a thread of its own that the caller waits for; a stop asked meanwhile ends it before its next
// write.
void parseXmlFile(const char* path);

class rgbLedsService : public BnRgbLedsService {
public:
    android::binder::Status setRgbColor(int32_t id, int32_t color, bool* result) override;
    android::binder::Status setRgbBrightness(int32_t id, int32_t brightness, bool* result) override;
    android::binder::Status loadXmlFile(const android::String16& path, int32_t* result) override;
    android::binder::Status stopLampEffect(int32_t* result) override;
    android::binder::Status getRgbBrightness(int32_t id, int32_t* result) override;
    android::binder::Status getRgbColor(int32_t id, int32_t* result) override;
    android::binder::Status setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness,
                                         int32_t cont, int32_t val, int32_t* result) override;
    android::binder::Status setLedList(const std::vector<int32_t>& ids, int32_t color,
                                       int32_t brightness, bool* result) override;
};

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
