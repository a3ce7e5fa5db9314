// The LED service's side of the scratch device root: the attribute directories of the three
// chips and of the rgbled class device, so that the service's attribute writes land in plain
// files there, and the sample effect files under /vendor/etc/leds.
#pragma once

#include <string>

#include "fuzz_support.h"

namespace kq::fuzz {

inline void makeLedDevice() {
    static const char* const kAttributeDirectories[] = {
            "/sys/bus/i2c/devices/i2c-1/1-0020", "/sys/bus/i2c/devices/i2c-3/3-0023",
            "/sys/bus/i2c/devices/i2c-1/1-002f", "/sys/class/rgbled",
    };
    static const char* const kEffectFiles[] = {
            "breathe_green.xml", "chips_blink_red.xml", "status_flash.xml", "wave_fast.xml",
    };
    for (const char* directory : kAttributeDirectories) FUZZ_CHECK(makeDirectories(hostPath(directory)));
    for (const char* name : kEffectFiles) {
        const std::string content = readSourceFile(std::string("vendor-sample/leds/") + name);
        FUZZ_CHECK(!content.empty());
        FUZZ_CHECK(writeDeviceFile(std::string("/vendor/etc/leds/") + name, content));
    }
}

}  // namespace kq::fuzz
