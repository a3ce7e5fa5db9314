#define LOG_TAG "rgbLedsService"

#include "RgbLedsService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <device_root.h>
#include <log/log.h>
#include <tinyxml2.h>
#include <utils/String8.h>

namespace com {
namespace kq {
namespace rgbleds {

using android::String16;
using android::String8;
using android::binder::Status;

// ---- LED attribute path table ----------------------------------------------------------------

const char* const i2c1_0020_led_brightness_path = "/sys/bus/i2c/devices/i2c-1/1-0020/led_brightness";
const char* const i2c1_0020_led_color_path = "/sys/bus/i2c/devices/i2c-1/1-0020/led_color";
const char* const i2c3_0023_led_brightness_path = "/sys/bus/i2c/devices/i2c-3/3-0023/led_brightness";
const char* const i2c3_0023_led_color_path = "/sys/bus/i2c/devices/i2c-3/3-0023/led_color";
const char* const i2c1_002f_led_brightness_path = "/sys/bus/i2c/devices/i2c-1/1-002f/led_brightness";
const char* const i2c1_002f_led_color_path = "/sys/bus/i2c/devices/i2c-1/1-002f/led_color";
const char* const led_trans_vals_path = "/sys/class/rgbled/led_trans_vals";
const char* const led_trans_data_path = "/sys/class/rgbled/led_trans_data";
const char* const led_trans_state_path = "/sys/class/rgbled/led_trans_state";
const char* const led_vals_path = "/sys/class/rgbled/led_vals";
const char* const led_effect_for_one_path = "/sys/class/rgbled/led_effect_for_one";

namespace {

// ---- Tables ----------------------------------------------------------------------------------

// The chip that holds a range of LED ids. A chip's attributes take the global id, not an index
// within the chip.
struct ChipAttributes {
    int32_t firstId;
    int32_t lastId;
    const char* colorPath;
    const char* brightnessPath;
};

// Searched in this order. Id 81 sits on the bus 3 chip, apart from the 34..80 of the chip at 0x2f.
const ChipAttributes chipAttributes[] = {
        {1, 23, i2c1_0020_led_color_path, i2c1_0020_led_brightness_path},
        {81, 81, i2c3_0023_led_color_path, i2c3_0023_led_brightness_path},
        {24, 33, i2c3_0023_led_color_path, i2c3_0023_led_brightness_path},
        {34, 80, i2c1_002f_led_color_path, i2c1_002f_led_brightness_path},
};

// The effect parameters on the root of an effect file, written as "<name> <value>" in this order.
const char* const effectParameters[] = {"loop", "interval", "duration"};

// Transition state values; the driver gives them their meaning.
const char* const transitionStart = "1";
const char* const transitionEnd = "0";
const char* const transitionStop = "2";

// The read-back word: a short hexadecimal number; the read stops at the buffer's end.
constexpr size_t readBackBufferSize = 32;

// The parser holds the whole file in memory, and a file dense with elements takes some thirty
// times its size in nodes: a larger file is refused like an unreadable one instead of exhausting
// the process's memory. Effect files for 81 LEDs are a few megabytes at most.
constexpr off_t maximumEffectFileSize = off_t{64} << 20;

// ---- Helpers ---------------------------------------------------------------------------------

// Opens the attribute with mode "w+", writes the whole text and closes it: 1 when written, 0
// (after the ERROR line) when the attribute could not be opened. An empty path never opens.
int writeAttribute(const char* path, const std::string& text) {
    FILE* file = path[0] == '\0' ? nullptr : fopen(devicePath(path).c_str(), "w+");
    if (file == nullptr) {
        ALOGE("open file %s failed!\n", path);
        return 0;
    }
    // Unbuffered, so the driver receives the command as one write whatever its length.
    setvbuf(file, nullptr, _IONBF, 0);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return 1;
}

// The attribute of the LED's chip chosen by `which`; "" for an id without a chip.
const char* chipAttributePath(int32_t id, const char* ChipAttributes::*which) {
    for (const ChipAttributes& chip : chipAttributes) {
        if (id >= chip.firstId && id <= chip.lastId) return chip.*which;
    }
    return "";
}

int writeChipAttribute(int32_t id, int32_t value, const char* ChipAttributes::*which) {
    return writeAttribute(chipAttributePath(id, which), hex(id) + " " + hex(value));
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole word of hexadecimal digits with an optional "0x", as a 32-bit pattern; false when the
// word is no such number or does not fit in 32 bits.
bool parseHexWord(const char* word, int32_t* value) {
    if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word += 2;
    if (word[0] == '\0') return false;
    uint64_t number = 0;
    for (; *word != '\0'; ++word) {
        const int digit = hexDigitValue(*word);
        if (digit < 0) return false;
        number = number * 16 + static_cast<uint64_t>(digit);
        if (number > UINT32_MAX) return false;
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    return true;
}

// Sends the query "hex(id)<what>" to led_vals, then reads its answer through a second open; 0
// when no answer can be read or parsed.
int32_t readBack(int32_t id, const char* what) {
    writeAttribute(led_vals_path, hex(id) + what);
    FILE* file = fopen(devicePath(led_vals_path).c_str(), "w+");
    if (file == nullptr) {
        ALOGE("open file %s failed!\n", led_vals_path);
        return 0;
    }
    char word[readBackBufferSize] = {};
    static_assert(readBackBufferSize == 32, "the scan width below is the buffer size minus 1");
    const int matched = fscanf(file, "%31s", word);
    fclose(file);
    int32_t value = 0;
    if (matched != 1 || !parseHexWord(word, &value)) return 0;
    return value;
}

// The effect file opened for the parser; null when it cannot be opened, is not a regular file or
// is too large to hold. The open does not wait: a client's path may name a FIFO or a device node,
// which would otherwise hold a binder thread for good.
FILE* openEffectFile(const char* path) {
    const int fd = open(devicePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maximumEffectFileSize ||
        fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

// An absent attribute or text counts as empty text.
std::string textOf(const char* value) { return value != nullptr ? value : ""; }

// Sends the framed sequence of a parsed effect document to the transition attributes. Every
// write is attempted whatever became of the ones before.
void sendEffect(const tinyxml2::XMLElement* root) {
    writeAttribute(led_trans_state_path, transitionStart);
    for (const char* name : effectParameters) {
        writeAttribute(led_trans_vals_path, std::string(name) + " " + textOf(root->Attribute(name)));
    }
    for (const tinyxml2::XMLElement* led = root->FirstChildElement("led"); led != nullptr;
         led = led->NextSiblingElement("led")) {
        for (const tinyxml2::XMLElement* eff = led->FirstChildElement("eff"); eff != nullptr;
             eff = eff->NextSiblingElement("eff")) {
            const char* text = eff->GetText();
            if (text == nullptr) {
                const char* id = eff->Attribute("id");
                ALOGI("%s id =%s \n", eff->Value(), id != nullptr ? id : "(null)");
                continue;
            }
            writeAttribute(led_trans_data_path, textOf(led->Attribute("id")) + " " + text + " " +
                                                        textOf(eff->Attribute("s")));
        }
    }
    writeAttribute(led_trans_state_path, transitionEnd);
}

}  // namespace

// ---- Functions -------------------------------------------------------------------------------

std::string hex(int32_t x) {
    char text[9];
    snprintf(text, sizeof text, "%x", static_cast<uint32_t>(x));
    return text;
}

int writeColorToFile(int id, int color) {
    return writeChipAttribute(id, color, &ChipAttributes::colorPath);
}

int writeBrightnessToFile(int id, int brightness) {
    return writeChipAttribute(id, brightness, &ChipAttributes::brightnessPath);
}

void parseXmlFile(const char* path) {
    // Entity processing on, whitespace preserved: the values reach the driver as the file has them.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    FILE* file = openEffectFile(path);
    const tinyxml2::XMLError loaded =
            file != nullptr ? document.LoadFile(file) : tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    if (file != nullptr) fclose(file);
    const tinyxml2::XMLElement* root = loaded == tinyxml2::XML_SUCCESS ? document.FirstChildElement()
                                                                       : nullptr;
    if (root == nullptr) {
        ALOGE("Error opening xml file .\n");
        return;
    }
    sendEffect(root);
}

// ---- Methods ---------------------------------------------------------------------------------

Status rgbLedsService::setRgbColor(int32_t id, int32_t color, bool* result) {
    const int written = writeColorToFile(id, color);
    ALOGI("%s:id=%d,reg=%d", "setRgbColor", id, color);
    *result = written != 0;
    return Status::ok();
}

Status rgbLedsService::setRgbBrightness(int32_t id, int32_t brightness, bool* result) {
    const int written = writeBrightnessToFile(id, brightness);
    ALOGI("%s:id=%d,reg=%d", "setRgbBrightness", id, brightness);
    *result = written != 0;
    return Status::ok();
}

Status rgbLedsService::loadXmlFile(const String16& path, int32_t* result) {
    const String8 narrowPath(path);
    parseXmlFile(narrowPath.c_str());
    *result = 0;
    ALOGI("%s:path=%s", "loadXmlFile", narrowPath.c_str());
    return Status::ok();
}

Status rgbLedsService::stopLampEffect(int32_t* result) {
    *result = writeAttribute(led_trans_state_path, transitionStop);
    ALOGI("%s", "stopLampEffect");
    return Status::ok();
}

Status rgbLedsService::getRgbBrightness(int32_t id, int32_t* result) {
    *result = readBack(id, " brightness");
    ALOGI("%s:id=%d,reg=0x%x", "getRgbBrightness", id, static_cast<uint32_t>(*result));
    return Status::ok();
}

Status rgbLedsService::getRgbColor(int32_t id, int32_t* result) {
    *result = readBack(id, " color");
    ALOGI("%s:id=%d,reg=0x%x", "getRgbColor", id, static_cast<uint32_t>(*result));
    return Status::ok();
}

Status rgbLedsService::setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness,
                                    int32_t cont, int32_t val, int32_t* result) {
    // cont is the one field in decimal.
    const std::string command = hex(id) + " " + hex(type) + " " + hex(color) + " " +
                                hex(brightness) + " " + std::to_string(cont) + " " + hex(val);
    *result = writeAttribute(led_effect_for_one_path, command);
    ALOGI("%s:id=%d,type=%d,color=%d,brightness=%d,cont=%d,val=%d", "setRgbEffect", id, type, color,
          brightness, cont, val);
    return Status::ok();
}

Status rgbLedsService::setLedList(const std::vector<int32_t>& ids, int32_t color,
                                  int32_t brightness, bool* result) {
    // Only the brightness write of the last id decides the result.
    int lastBrightnessWritten = 0;
    for (const int32_t id : ids) {
        writeColorToFile(id, color);
        lastBrightnessWritten = writeBrightnessToFile(id, brightness);
        ALOGI("%s:id=%d, color=%d, brightness=%d", "setLedList", id, color, brightness);
    }
    *result = lastBrightnessWritten != 0;
    return Status::ok();
}

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
