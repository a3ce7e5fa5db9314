#define LOG_TAG "rgbLedsService"

#include "RgbLedsService.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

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

// What a load may hold in memory. The loader keeps the file's bytes, the parser its own copy of
// them, and the parser builds one node of its own size (its pools hold nothing else) for every
// element, text, comment, declaration and document type, and one for every attribute. An upper
// bound of that is counted from the bytes before anything is parsed, and a file is parsed only
// when it fits the budget: so the whole process, with what it holds besides a load (under 4 MiB
// when idle, and at most a message of 1 MiB on each of 15 binder threads), stays under 256 MiB,
// and every file whose parse fits loads. Against the peak resident memory (VmHWM in /proc) of
// loads of files made mostly of one kind of node each, the bound is 1 to 3 % above the cost.
constexpr off_t maximumEffectFileSize = off_t{64} << 20;
constexpr uint64_t processMemoryLimit = uint64_t{256} << 20;
constexpr uint64_t memoryBesidesLoad = uint64_t{24} << 20;
constexpr uint64_t effectLoadBudget = processMemoryLimit - memoryBesidesLoad;
// The parser checks every attribute of a tag against all the ones before it, so a tag with tens
// of thousands of attributes takes minutes, and would hold every later load and stop waiting.
constexpr uint64_t maximumAttributesPerTag = 1024;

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
// when the driver did not take the query or no answer can be read or parsed.
int32_t readBack(int32_t id, const char* what) {
    std::lock_guard<std::mutex> exchange(readBackLock);
    const int asked = writeAttribute(led_vals_path, hex(id) + what);
    FILE* file = fopen(devicePath(led_vals_path).c_str(), "w+");
    if (file == nullptr) {
        ALOGE("open file %s failed!\n", led_vals_path);
        return 0;
    }
    char word[readBackBufferSize] = {};
    static_assert(readBackBufferSize == 32, "the scan width below is the buffer size minus 1");
    const int matched = fscanf(file, "%31s", word);
    fclose(file);
    // After a refused query the driver still answers the one before it, which may be another LED's.
    int32_t value = 0;
    if (asked == 0 || matched != 1 || !parseHexWord(word, &value)) return 0;
    return value;
}

// Reads up to `size` bytes, going on after a short read, until the end of the file; the count
// read, or -1 on an error.
ssize_t readFully(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = read(fd, buffer + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

// The effect file's bytes, read once through one descriptor: exactly the size that fstat gave
// before the read. False when the path cannot be opened, is not a regular file or is too large,
// and when the file is found shorter or longer than that size, as a file that changes while it
// is read is not to be trusted. The open does not wait: a client's path may name a FIFO or a
// device node, which would otherwise hold a binder thread for good.
bool readEffectFile(const char* path, std::unique_ptr<char[]>* bytes, size_t* size) {
    const int fd = open(devicePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    bool whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                 status.st_size <= maximumEffectFileSize && fcntl(fd, F_SETFL, 0) == 0;
    if (whole) {
        *size = static_cast<size_t>(status.st_size);
        bytes->reset(new (std::nothrow) char[*size]);
        char beyond;
        whole = *bytes != nullptr && readFully(fd, bytes->get(), *size) == static_cast<ssize_t>(*size) &&
                readFully(fd, &beyond, 1) == 0;
    }
    close(fd);
    return whole;
}

// What the parser would build from a text, counted as it reads the markup: every '<' opens a
// declaration ("<?" to "?>"), a comment ("<!--" to "-->"), character data ("<![CDATA[" to
// "]]>", a text node), a document type ("<!" to ">") or a tag (to the first '>' outside a quoted
// value). A run of text between two of them is a node when it holds more than blanks and line
// breaks. Attributes are counted as the '=' of a tag outside its quoted values, and nowhere
// else: text, comments and values may hold any number of them.
struct ParseCount {
    uint64_t elements = 0;
    uint64_t texts = 0;
    uint64_t attributes = 0;
    uint64_t others = 0;  // comments, declarations, document types
    bool crowdedTag = false;  // a tag with more attributes than maximumAttributesPerTag
};

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

// The position after the terminator found from `from` on; the end when there is none.
size_t after(std::string_view text, size_t from, std::string_view terminator) {
    const size_t found = text.find(terminator, from);
    return found == std::string_view::npos ? text.size() : found + terminator.size();
}

// The position after the tag's '>', counting its attributes.
size_t afterTag(std::string_view text, size_t from, ParseCount* count) {
    uint64_t attributesOfTag = 0;
    for (size_t at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '>') return at + 1;
        if (c == '"' || c == '\'') {
            at = text.find(c, at + 1);
            if (at == std::string_view::npos) break;
        } else if (c == '=') {
            ++count->attributes;
            if (++attributesOfTag > maximumAttributesPerTag) count->crowdedTag = true;
        }
    }
    return text.size();
}

ParseCount countParse(std::string_view text) {
    ParseCount count;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('<', at);
        if (text.substr(at, open - at).find_first_not_of(" \t\r\n") != std::string_view::npos) {
            ++count.texts;
        }
        if (open == std::string_view::npos) break;
        if (startsWith(text, open, "<?")) {
            ++count.others;
            at = after(text, open + 2, "?>");
        } else if (startsWith(text, open, "<!--")) {
            ++count.others;
            at = after(text, open + 4, "-->");
        } else if (startsWith(text, open, "<![CDATA[")) {
            ++count.texts;
            at = after(text, open + 9, "]]>");
        } else if (startsWith(text, open, "<!")) {
            ++count.others;
            at = after(text, open + 2, ">");
        } else {
            // A closing tag's node is freed as soon as it is read.
            if (!startsWith(text, open, "</")) ++count.elements;
            at = afterTag(text, open + 1, &count);
        }
    }
    return count;
}

// Whether parsing the text stays within the load's memory budget, and no tag holds more
// attributes than the parser can check in good time.
bool parseWithinBounds(const char* text, size_t size) {
    const ParseCount count = countParse(std::string_view(text, size));
    if (count.crowdedTag) return false;
    // The document itself is one more element's worth; the pools' block headers and lists of
    // blocks stay well under one part in 32. Declarations and document types share the
    // comments' pool.
    const uint64_t nodes = (count.elements + 1) * sizeof(tinyxml2::XMLElement) +
                           count.texts * sizeof(tinyxml2::XMLText) +
                           count.attributes * sizeof(tinyxml2::XMLAttribute) +
                           count.others * std::max({sizeof(tinyxml2::XMLComment),
                                                    sizeof(tinyxml2::XMLDeclaration),
                                                    sizeof(tinyxml2::XMLUnknown)});
    return 2 * (uint64_t{size} + 1) + nodes + nodes / 32 <= effectLoadBudget;
}

// Reads the effect file and parses it into the document; false when the file cannot be used.
bool loadEffectDocument(const char* path, tinyxml2::XMLDocument* document) {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!readEffectFile(path, &bytes, &size) || !parseWithinBounds(bytes.get(), size)) return false;
    // The parser works on its own copy of the bytes.
    return document->Parse(bytes.get(), size) == tinyxml2::XML_SUCCESS;
}

// An absent attribute or text counts as empty text.
std::string textOf(const char* value) { return value != nullptr ? value : ""; }

// Whether a stop has been asked since a load saw the count of stops at `stopsSeen`.
bool stopAskedSince(uint64_t stopsSeen) { return stopRequests.load() != stopsSeen; }

// Sends the framed sequence of a parsed effect document to the transition attributes. Every
// write is attempted whatever became of the ones before; a stop asked since the load was ends
// the sequence before its next write, "0" included.
void sendEffect(const tinyxml2::XMLElement* root, uint64_t stopsSeen) {
    std::lock_guard<std::mutex> send(effectSendLock);
    if (stopAskedSince(stopsSeen)) return;
    writeAttribute(led_trans_state_path, transitionStart);
    for (const char* name : effectParameters) {
        if (stopAskedSince(stopsSeen)) return;
        writeAttribute(led_trans_vals_path, std::string(name) + " " + textOf(root->Attribute(name)));
    }
    for (const tinyxml2::XMLElement* led = root->FirstChildElement("led"); led != nullptr;
         led = led->NextSiblingElement("led")) {
        for (const tinyxml2::XMLElement* eff = led->FirstChildElement("eff"); eff != nullptr;
             eff = eff->NextSiblingElement("eff")) {
            if (stopAskedSince(stopsSeen)) return;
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
    if (stopAskedSince(stopsSeen)) return;
    writeAttribute(led_trans_state_path, transitionEnd);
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
    const tinyxml2::XMLElement* root =
            loadEffectDocument(load.path, &document) ? document.FirstChildElement() : nullptr;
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
    return writeChipAttribute(id, color, &ChipAttributes::colorPath);
}

int writeBrightnessToFile(int id, int brightness) {
    return writeChipAttribute(id, brightness, &ChipAttributes::brightnessPath);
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
        *result = writeAttribute(led_trans_state_path, transitionStop);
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
