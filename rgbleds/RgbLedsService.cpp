#define LOG_TAG "rgbLedsService"

#include "RgbLedsService.h"
#include "effect_file.h"
#include "led_chip.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// ---- LED attribute path table (the chips' own attributes are in kLedChips, led_chip.h) ---------

const char* const led_trans_vals_path = "/sys/class/rgbled/led_trans_vals";
const char* const led_trans_data_path = "/sys/class/rgbled/led_trans_data";
const char* const led_trans_state_path = "/sys/class/rgbled/led_trans_state";
const char* const led_vals_path = "/sys/class/rgbled/led_vals";
const char* const led_effect_for_one_path = "/sys/class/rgbled/led_effect_for_one";

namespace {

// ---- Tables ----------------------------------------------------------------------------------

// Transition state values; the driver gives them their meaning.
constexpr const char* kTransitionStart = "1";
constexpr const char* kTransitionEnd = "0";
constexpr const char* kTransitionStop = "2";

// The read-back word: a short hexadecimal number; the read stops at the buffer's end.
constexpr size_t kReadBackBufferSize = 32;

// ---- Locks -----------------------------------------------------------------------------------

// Only the driver exchanges of more than one write are serialised; every other command is a
// single write and runs concurrently with everything.
//  - readBackLock: a read-back is a query written to led_vals and the answer read through a
//    second open. The driver keeps one query for the whole device, so no other query may come
//    between the two. Only read-backs open led_vals.
//  - effectLoadLock: one effect load at a time, from the read of its file to its last write, so
//    that the sequences of two loads never mix and one document at a time is in memory.
//  - effectSendLock: held by a load while it writes its sequence, and by a stop for its "2".
//    A stop counts itself in stopRequests before it waits for this lock, and a load ends before
//    its next write once it sees a stop asked after the load was: so a stop waits for one write
//    at most, and its "2" is the last word the driver gets (never a load's "0" after it).
// Lock order: effectLoadLock before effectSendLock. No read-back nests in either, and the chip
// watch thread takes none: it meets the binder side only in the kernel and the chips.
std::mutex readBackLock;
std::mutex effectLoadLock;
std::mutex effectSendLock;
std::atomic<uint64_t> stopRequests{0};

// ---- Helpers ---------------------------------------------------------------------------------

// Opens the attribute with mode "w+", writes the whole text and closes it: 1 when the open, the
// write and the close all succeeded, 0 (after one ERROR line) when the attribute could not be
// opened or the driver refused the command. An empty path never opens.
int writeAttribute(const char* path, const std::string& text) {
    FILE* file = path[0] == '\0' ? nullptr : fopen(devicePath(path).c_str(), "w+");
    if (file == nullptr) {
        ALOGE("open file %s failed!\n", path);
        return 0;
    }
    // Unbuffered, so the driver receives the command as one write whatever its length.
    setvbuf(file, nullptr, _IONBF, 0);
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeError = errno;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        ALOGE("write file %s failed: %s\n", path, strerror(written ? errno : writeError));
        return 0;
    }
    return 1;
}

// The attribute of the LED's chip chosen by `which`; "" for an id no chip carries.
const char* chipAttributePath(int32_t id, const char* const led_chip::*which) {
    const led_chip* chip = find_led_chip(id);
    return chip == nullptr ? "" : chip->*which;
}

int writeChipAttribute(int32_t id, int32_t value, const char* const led_chip::*which) {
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
// when the driver did not take the query or no answer can be read or parsed.
int32_t readBack(int32_t id, const char* what) {
    std::lock_guard<std::mutex> exchange(readBackLock);
    const int asked = writeAttribute(led_vals_path, hex(id) + what);
    FILE* file = fopen(devicePath(led_vals_path).c_str(), "w+");
    if (file == nullptr) {
        ALOGE("open file %s failed!\n", led_vals_path);
        return 0;
    }
    char word[kReadBackBufferSize] = {};
    static_assert(kReadBackBufferSize == 32, "the scan width below is the buffer size minus 1");
    const int matched = fscanf(file, "%31s", word);
    fclose(file);
    // After a refused query the driver still answers the one before it, which may be another LED's.
    int32_t value = 0;
    if (asked == 0 || matched != 1 || !parseHexWord(word, &value)) return 0;
    return value;
}

// Whether a stop has been asked since a load saw the count of stops at `stopsSeen`.
bool stopAskedSince(uint64_t stopsSeen) { return stopRequests.load() != stopsSeen; }

// Sends the framed sequence of a parsed effect document to the transition attributes, the
// commands in the order the walk gives them. Every write is attempted whatever became of the ones
// before; a stop asked since the load was ends the sequence before its next write, "0" included.
class EffectSender : public EffectVisitor {
public:
    explicit EffectSender(uint64_t stopsSeen) : mStopsSeen(stopsSeen) {}

    bool parameter(const std::string& command) override {
        if (stopAskedSince(mStopsSeen)) return false;
        writeAttribute(led_trans_vals_path, command);
        return true;
    }
    bool dataLine(const tinyxml2::XMLElement*, const tinyxml2::XMLElement*, const std::string& line) override {
        if (stopAskedSince(mStopsSeen)) return false;
        writeAttribute(led_trans_data_path, line);
        return true;
    }
    bool emptyEff(const tinyxml2::XMLElement* eff, const char* id) override {
        if (stopAskedSince(mStopsSeen)) return false;
        ALOGI("%s id =%s \n", eff->Value(), id != nullptr ? id : "(null)");
        return true;
    }

private:
    uint64_t mStopsSeen;
};

void sendEffect(const tinyxml2::XMLElement* root, uint64_t stopsSeen) {
    std::lock_guard<std::mutex> send(effectSendLock);
    if (stopAskedSince(stopsSeen)) return;
    writeAttribute(led_trans_state_path, kTransitionStart);
    EffectSender sender(stopsSeen);
    if (!walkEffect(root, sender) || stopAskedSince(stopsSeen)) return;
    writeAttribute(led_trans_state_path, kTransitionEnd);
}

// One load: the path and the stop count when it was asked.
struct EffectLoad {
    const char* path;
    uint64_t stopsSeen;
};

// Reads, parses and sends one effect file. A load that a stop has overtaken before it began
// reads nothing: the stop has ended whatever it would have sent.
void loadEffect(const EffectLoad& load) {
    if (stopAskedSince(load.stopsSeen)) return;
    // Entity processing on, whitespace preserved: the values reach the driver as the file has them.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    EffectVerdict verdict;
    const tinyxml2::XMLElement* root = loadEffectDocument(devicePath(load.path), &document, &verdict);
    if (root == nullptr) {
        ALOGE("Error opening xml file .\n");
        return;
    }
    sendEffect(root, load.stopsSeen);
}

// The body of a load's own thread. The memory a load frees is handed back to the system: the
// allocator would otherwise keep the thread's arena at the load's peak.
void* runEffectLoad(void* load) {
    loadEffect(*static_cast<const EffectLoad*>(load));
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return nullptr;
}

}  // namespace

// ---- Functions -------------------------------------------------------------------------------

std::string hex(int32_t x) {
    char text[9];
    snprintf(text, sizeof text, "%x", static_cast<uint32_t>(x));
    return text;
}

int writeColorToFile(int id, int color) {
    return writeChipAttribute(id, color, &led_chip::color_path);
}

int writeBrightnessToFile(int id, int brightness) {
    return writeChipAttribute(id, brightness, &led_chip::brightness_path);
}

void parseXmlFile(const char* path) {
    EffectLoad load{path, stopRequests.load()};
    std::lock_guard<std::mutex> one(effectLoadLock);
    // Every load runs on a thread of its own, one after the other, so that all of them allocate
    // in the one arena that the last one left, and not each in the arena of its binder thread.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runEffectLoad, &load) != 0) {
        runEffectLoad(&load);
        return;
    }
    pthread_join(thread, nullptr);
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
    // Counted before it waits, so that a load being sent ends before its next write.
    ++stopRequests;
    {
        std::lock_guard<std::mutex> send(effectSendLock);
        *result = writeAttribute(led_trans_state_path, kTransitionStop);
    }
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
