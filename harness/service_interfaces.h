// The three services as a client sees them: the names they register under, their log tags, their
// transaction codes, and the device paths and properties they use. Written for the tests from the
// interfaces' descriptions, on purpose not taken from the services' own headers, so that a change
// there shows up as a failing test instead of moving both sides at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kq::test {

namespace led {
inline constexpr char kName[] = "com.kq.rgbleds.IRgbLedsService";
inline constexpr char kTag[] = "rgbLedsService";

inline constexpr uint32_t kSetRgbColor = 1;       // int32 id, int32 color -> bool
inline constexpr uint32_t kSetRgbBrightness = 2;  // int32 id, int32 brightness -> bool
inline constexpr uint32_t kLoadXmlFile = 3;       // string16 path -> int32
inline constexpr uint32_t kStopLampEffect = 4;    // -> int32
inline constexpr uint32_t kGetRgbBrightness = 5;  // int32 id -> int32
inline constexpr uint32_t kGetRgbColor = 6;       // int32 id -> int32
inline constexpr uint32_t kSetRgbEffect = 7;      // int32 id, type, color, brightness, cont, val -> int32
inline constexpr uint32_t kSetLedList = 8;        // int32 vector ids, int32 color, int32 brightness -> bool

// The chips' attribute directories: LEDs 1-23, 34-80, and 24-33 with 81.
inline const std::string kChip20 = "/sys/bus/i2c/devices/i2c-1/1-0020/";
inline const std::string kChip2f = "/sys/bus/i2c/devices/i2c-1/1-002f/";
inline const std::string kChip23 = "/sys/bus/i2c/devices/i2c-3/3-0023/";
// The rgbled class device's attributes.
inline const std::string kLedVals = "/sys/class/rgbled/led_vals";
inline const std::string kTransState = "/sys/class/rgbled/led_trans_state";
inline const std::string kTransVals = "/sys/class/rgbled/led_trans_vals";
inline const std::string kTransData = "/sys/class/rgbled/led_trans_data";
inline const std::string kEffectForOne = "/sys/class/rgbled/led_effect_for_one";
// The chips' buses.
inline const std::string kBus1 = "/dev/i2c-1";
inline const std::string kBus3 = "/dev/i2c-3";

inline constexpr char kBootEffectProperty[] = "vendor.boot.led_effect";
inline const std::string kDefaultBootEffect = "/vendor/etc/leds/wave_fast.xml";
// A sample effect file of vendor-sample/leds.
inline const std::string kSampleEffect = "/vendor/etc/leds/status_flash.xml";

// The chip directory of an LED id (1 to 81).
inline const std::string& chipOf(int32_t id) {
    return id <= 23 ? kChip20 : (id <= 33 || id == 81) ? kChip23 : kChip2f;
}
}  // namespace led

namespace hardwareinfo {
inline constexpr char kName[] = "com.kq.hardwareInfo.IHardwareInfoService";
inline constexpr char kTag[] = "HardwareInfoService";

inline constexpr uint32_t kGetHardwareInfo = 1;     // -> bool, string16 vector
inline constexpr uint32_t kIsMatchHardwareInfo = 2;  // string16 vector -> bool

inline const std::string kDescriptionFile = "/vendor/etc/hardwareInfo.xml";
inline constexpr char kIndexProperty[] = "ro.vendor.hardwareinfo_index";
inline constexpr char kOverlayReportProperty[] = "ro.boot.dtbo_overlay_st";
inline constexpr char kSkipProperty[] = "ro.vendor.ota_skip_hw_info";
inline constexpr char kSkipNoHwidProperty[] = "ro.vendor.ota_skip_hw_info_no_hwid";
// The last line of the dump the service logs at start, before it registers.
inline constexpr char kDumpEnd[] = "<<<hardware info Dump End";
}  // namespace hardwareinfo

namespace shell {
inline constexpr char kName[] = "com.kq.shell.IShellService";
inline constexpr char kTag[] = "ShellService";

inline constexpr uint32_t kExecuteCommand = 1;  // string16 command -> int32, string16 vector
// The most output bytes a reply carries.
inline constexpr size_t kOutputLimit = 1023;
}  // namespace shell

// The uid of the system user.
inline constexpr int kSystemUid = 1000;

}  // namespace kq::test
