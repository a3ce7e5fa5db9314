#define LOG_TAG "HardwareInfoService"

#include "hardware_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <cutils/properties.h>
#include <device_root.h>
#include <log/log.h>
#include <tinyxml2.h>
#include <utils/String8.h>

namespace com {
namespace kq {
namespace hardwareInfo {

using android::String16;
using android::String8;
using android::binder::Status;

namespace {

constexpr char kIndexProperty[] = "ro.vendor.hardwareinfo_index";
constexpr char kIndexDefault[] = "-1";
constexpr char kOverlayProperty[] = "ro.boot.dtbo_overlay_st";
constexpr char kOverlayDefault[] = "storageId--1_FindIdOK_overlayId--1-OK";
constexpr char kSkipProperty[] = "ro.vendor.ota_skip_hw_info";
constexpr char kSkipDefault[] = "false";
constexpr char kSkipNoHwidProperty[] = "ro.vendor.ota_skip_hw_info_no_hwid";
constexpr char kSkipNoHwidDefault[] = "true";

constexpr char kDescriptionFile[] = "/vendor/etc/hardwareInfo.xml";
// Larger descriptions are refused rather than parsed: an element-dense file takes many times
// its size in memory.
constexpr off_t kMaxDescriptionFileSize = off_t{64} << 20;

// The boot loader's overlay report: storageId-<n>_FindIdOK_overlayId-<n>-OK.
constexpr char kReportStoragePrefix[] = "storageId-";
constexpr char kReportOverlayPrefix[] = "_FindIdOK_overlayId-";

// Separators between the names of one peripheral and between overlay ids.
constexpr std::string_view kSeparators = " ,*";
constexpr char kNull[] = "null";
// What the log shows for an attribute or text the description does not have.
constexpr char kAbsent[] = "(null)";

enum Mark : uint8_t { kAbsentBothSides = 0, kMatched = 1, kNotMatched = 2 };

}  // namespace

PeripheralInfo peripheralTable[kPeripheralCount] = {
        {0, "wifi", "null", 0},        {1, "codec", "null", 0},   {3, "internal_camera", "null", 0},
        {4, "usb_camera", "null", 0},  {5, "bt", "null", 0},      {6, "lcd", "null", 0},
        {7, "switch", "null", 0},      {8, "emmc", "null", 0},    {9, "led_ic", "null", 0},
        {10, "keyboard_ic", "null", 0}, {2, "tp", "null", 0},
};
int32_t hardwareIndex = -1;
int32_t overlayId = -1;
char productName[32] = "null";
char xmlOverlayId[64] = "null";
char xmlHwVersion[64] = "null";

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number from the front of *text the way the device's C library reads "%d"
// and atoi (leading white space, optional sign, at least one digit) and consumes it. The
// digits are taken as a 64-bit long, which saturates at its limits as strtol does, and the
// result is that long's low 32 bits: "4294967295" is -1, "9999999999" is 1410065407. On false
// (no digits) neither *text nor *number changes.
bool scanNumber(std::string_view* text, int32_t* number) {
    constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN
    size_t position = 0;
    while (position < text->size() && isSpace((*text)[position])) ++position;
    bool negative = false;
    if (position < text->size() && ((*text)[position] == '+' || (*text)[position] == '-')) {
        negative = (*text)[position] == '-';
        ++position;
    }
    const size_t firstDigit = position;
    uint64_t magnitude = 0;
    while (position < text->size() && isDigit((*text)[position])) {
        const uint64_t digit = static_cast<uint64_t>((*text)[position] - '0');
        magnitude = magnitude > (kNegativeLimit - digit) / 10 ? kNegativeLimit : magnitude * 10 + digit;
        ++position;
    }
    if (position == firstDigit) return false;
    int64_t value = 0;
    if (negative) {
        value = magnitude == kNegativeLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        value = magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
    }
    *number = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    text->remove_prefix(position);
    return true;
}

// The number at the front of the text as atoi reads it (0 without digits).
int32_t readNumber(std::string_view text) {
    int32_t number = 0;
    scanNumber(&text, &number);
    return number;
}

bool skipLiteral(std::string_view* text, std::string_view literal) {
    if (text->substr(0, literal.size()) != literal) return false;
    text->remove_prefix(literal.size());
    return true;
}

// Scans "storageId-%d_FindIdOK_overlayId-%d-OK"; a number the scan does not reach is left as
// it was.
void scanOverlayReport(std::string_view report, int32_t* storageId, int32_t* overlay) {
    if (!skipLiteral(&report, kReportStoragePrefix)) return;
    if (!scanNumber(&report, storageId)) return;
    if (!skipLiteral(&report, kReportOverlayPrefix)) return;
    scanNumber(&report, overlay);
}

// Calls found(token) for every token of the text between runs of separators, until it
// returns true; tells whether it did.
template <typename Predicate>
bool anyToken(std::string_view text, Predicate found) {
    size_t start = text.find_first_not_of(kSeparators);
    while (start != std::string_view::npos) {
        const size_t end = text.find_first_of(kSeparators, start);
        const std::string_view token = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (found(token)) return true;
        start = text.find_first_not_of(kSeparators, end);
    }
    return false;
}

// Whether one of the ids in the list, each read as atoi reads it, is the given id.
bool listHasId(std::string_view list, int32_t id) {
    return anyToken(list, [id](std::string_view token) { return readNumber(token) == id; });
}

// Whether every name of the device's value occurs somewhere inside the given value.
bool allNamesInside(std::string_view deviceValue, std::string_view givenValue) {
    return !anyToken(deviceValue, [givenValue](std::string_view name) {
        return givenValue.find(name) == std::string_view::npos;
    });
}

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isUtf8Lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }

// Copies the text into a field of `size` bytes, cut to size - 1 bytes; a cut never splits a
// well-formed UTF-8 character (it drops the whole character instead).
void copyField(char* field, size_t size, const char* text) {
    size_t length = strnlen(text, size);
    if (length >= size) {
        length = size - 1;
        constexpr int kMaxContinuationBytes = 3;
        size_t lead = length;
        for (int step = 0; step < kMaxContinuationBytes && lead > 0 && isUtf8Continuation(text[lead]); ++step) {
            --lead;
        }
        if (lead != length && isUtf8Lead(text[lead])) length = lead;
    }
    memcpy(field, text, length);
    field[length] = '\0';
}

const char* orAbsent(const char* text) { return text != nullptr ? text : kAbsent; }

PeripheralInfo* findRow(std::string_view name) {
    for (PeripheralInfo& row : peripheralTable) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

void readHardwareIndex() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kIndexProperty, value, kIndexDefault);
    hardwareIndex = readNumber(value);
    ALOGI("parse index prop,index:%d", hardwareIndex);
    if (hardwareIndex == -1) ALOGE("not find index by %s,let index -1", kIndexProperty);
}

void readOverlayId() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kOverlayProperty, value, kOverlayDefault);
    int32_t storageId = -1;
    int32_t overlay = -1;
    scanOverlayReport(value, &storageId, &overlay);
    if (overlay == 0) {
        ALOGI("overlay_id==0,mean no overlay,change as -1");
        overlay = -1;
    }
    overlayId = overlay;
    ALOGI("parse dtbo st prop,get storage_id:%d,overlay_id:%d", storageId, overlay);
}

void applyPeripheral(const tinyxml2::XMLElement& hw) {
    const char* type = hw.Attribute("Peripheral");
    const char* text = hw.GetText();
    PeripheralInfo* row = type != nullptr && text != nullptr ? findRow(type) : nullptr;
    if (row == nullptr) {
        ALOGE("ERR:(%s:%s)init err", orAbsent(type), orAbsent(text));
        return;
    }
    copyField(row->value, sizeof(row->value), text);
}

// Applies one "hardwre_info" element if it is for this device's index. Elements for the same
// index all apply, in document order, so a later one overwrites what it names.
void applyDescription(const tinyxml2::XMLElement& description) {
    const char* index = description.Attribute("index");
    if (index == nullptr || readNumber(index) != hardwareIndex) return;

    // The membership check reads the whole attribute, not the copy cut to the field.
    const char* overlayList = description.Attribute("overlay_id");
    if (overlayId != -1) {
        const bool member = overlayList != nullptr && listHasId(overlayList, overlayId);
        ALOGI("isMatchoverlayId:%d", member ? 1 : 0);
        if (!member) {
            ALOGE("ERR:index=%d is found,but  overlay id is not include, %d in board,read %s",
                  hardwareIndex, overlayId, orAbsent(overlayList));
        }
    }
    const char* hwVersion = description.Attribute("hw_version");
    if (overlayList != nullptr) copyField(xmlOverlayId, sizeof(xmlOverlayId), overlayList);
    if (hwVersion != nullptr) copyField(xmlHwVersion, sizeof(xmlHwVersion), hwVersion);
    ALOGI("index(%d) element is found,overlay_id=%d,read xml overlay id=%s,read xml hw_version=%s",
          hardwareIndex, overlayId, orAbsent(overlayList), orAbsent(hwVersion));

    for (const tinyxml2::XMLElement* hw = description.FirstChildElement("hw"); hw != nullptr;
         hw = hw->NextSiblingElement("hw")) {
        applyPeripheral(*hw);
    }
}

// The description file opened for the parser, or null with errno telling why not. The open
// does not wait, so a FIFO or a device node at the path cannot hold the start: anything but a
// regular file is refused (EISDIR for a directory, EINVAL otherwise), and so is a file too
// large to hold (EFBIG).
FILE* openDescriptionFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    int refusal = 0;
    if (fstat(fd, &status) != 0) {
        refusal = errno;
    } else if (S_ISDIR(status.st_mode)) {
        refusal = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        refusal = EINVAL;
    } else if (status.st_size > kMaxDescriptionFileSize) {
        refusal = EFBIG;
    } else if (fcntl(fd, F_SETFL, 0) != 0) {
        refusal = errno;
    }
    FILE* file = refusal == 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (refusal == 0) refusal = errno;
        close(fd);
        errno = refusal;
    }
    return file;
}

void applyDescriptionFile() {
    tinyxml2::XMLDocument document;  // entities processed, whitespace preserved
    FILE* file = openDescriptionFile(devicePath(kDescriptionFile));
    tinyxml2::XMLError loaded = tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    int loadErrno = errno;
    if (file != nullptr) {
        errno = 0;
        loaded = document.LoadFile(file);
        loadErrno = errno;
        fclose(file);
    }
    const tinyxml2::XMLElement* root = loaded == tinyxml2::XML_SUCCESS ? document.FirstChildElement() : nullptr;
    if (root == nullptr) {
        ALOGE("Error opening xml file:%s,err:%s\n", kDescriptionFile, strerror(loadErrno));
        return;
    }
    const char* product = root->Attribute("product");
    if (product != nullptr) copyField(productName, sizeof(productName), product);
    for (const tinyxml2::XMLElement* description = root->FirstChildElement("hardwre_info");
         description != nullptr; description = description->NextSiblingElement("hardwre_info")) {
        applyDescription(*description);
    }
}

// One given item against the table: false ends the match. Marks the row the item names.
bool matchItem(const String8& item, Mark* marks) {
    const std::string text(item.c_str());
    const size_t colon = text.find(':');
    const std::string type = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : text.substr(colon + 1);

    if (type == "overlay_id" && overlayId != -1) {
        const bool member = listHasId(value, overlayId);
        ALOGI("isMatchoverlayId:%d", member ? 1 : 0);
        if (!member) {
            ALOGE("overlay ids(%s) not include the one(%d) on boards", value.c_str(), overlayId);
            return false;
        }
    }
    PeripheralInfo* row = findRow(type);
    if (row == nullptr) return true;
    Mark& mark = marks[row - peripheralTable];

    if (strcmp(row->value, kNull) != 0) {
        if (allNamesInside(row->value, value)) {
            mark = kMatched;
            return true;
        }
        ALOGE("isPeripheraloneByOneMatch:peripheralNameInited:%s not match peripheralNameOta:%s",
              row->value, value.c_str());
        mark = kNotMatched;
        ALOGE("isPeripheralMatch,typeName:%s,%s inited,%s given", type.c_str(), row->value,
              value.c_str());
        return false;
    }
    if (value == kNull) {
        mark = kAbsentBothSides;
    } else {
        ALOGI("isPeripheralMatch,typeName:%s,%s given,null inited,add abiltiy...", type.c_str(),
              value.c_str());
    }
    return true;
}

}  // namespace

void initHardwareInfo() {
    readHardwareIndex();
    readOverlayId();
    if (hardwareIndex == -1) {
        ALOGI("index is -1, let overlay_id as -1,maybe no support hardware fw");
        overlayId = -1;
    }
    applyDescriptionFile();
    dump_hardware();
}

void dump_hardware() {
    ALOGI(">>>hardware info Dump Begin");
    for (const PeripheralInfo& row : peripheralTable) ALOGI("%s:%s", row.name, row.value);
    ALOGI("hw overLayId:%d", overlayId);
    ALOGI("read xml overLayId:%s", xmlOverlayId);
    ALOGI("read xml hwVersion:%s", xmlHwVersion);
    ALOGI("index:%d", hardwareIndex);
    ALOGI("product:%s", productName);
    ALOGI("<<<hardware info Dump End");
}

bool _getHardwareInfo(std::vector<String16>* peripherals) {
    for (const PeripheralInfo& row : peripheralTable) {
        const std::string item = std::string(row.name) + ":" + row.value;
        peripherals->push_back(String16(item.c_str(), item.size()));
    }
    ALOGI("service get peripherals(index=%d,overlay id=%d,xml hwVersions=%s,product:%s):",
          hardwareIndex, overlayId, xmlHwVersion, productName);
    for (const String16& item : *peripherals) ALOGI("%s", String8(item).c_str());
    return true;
}

bool isSkipHw() {
    char skip[PROPERTY_VALUE_MAX] = {};
    property_get(kSkipProperty, skip, kSkipDefault);
    if (strcmp(skip, "true") == 0) {
        ALOGI("skip  hw match,beacause %s=true", kSkipProperty);
        return true;
    }
    char skipNoHwid[PROPERTY_VALUE_MAX] = {};
    property_get(kSkipNoHwidProperty, skipNoHwid, kSkipNoHwidDefault);
    if (strcmp(skipNoHwid, "true") != 0) return false;
    if (overlayId != -1) return false;
    ALOGI("skip  hw match,beacause not find overlay id(hw id)");
    return true;
}

bool _isMatchHardwareInfo(const std::vector<String16>& peripherals) {
    if (isSkipHw()) return true;

    ALOGI("service get match peripherals,peripherals given:");
    std::vector<String8> items;
    items.reserve(peripherals.size());
    for (const String16& peripheral : peripherals) {
        items.emplace_back(peripheral);
        ALOGI("%s", items.back().c_str());
    }
    ALOGI("service  hardwareInfo inited:");
    dump_hardware();

    // Marks belong to this call: concurrent matches never share them.
    Mark marks[kPeripheralCount];
    for (Mark& mark : marks) mark = kNotMatched;
    for (const String8& item : items) {
        if (!matchItem(item, marks)) return false;
    }
    for (size_t row = 0; row < kPeripheralCount; ++row) {
        if (strcmp(peripheralTable[row].value, kNull) != 0 && marks[row] == kNotMatched) {
            ALOGI("%s flag is unmatch", peripheralTable[row].name);
            return false;
        }
    }
    return true;
}

Status HardwareInfoService::getHardwareInfo(std::vector<String16>* peripherals, bool* result) {
    *result = _getHardwareInfo(peripherals);
    return Status::ok();
}

Status HardwareInfoService::isMatchHardwareInfo(const std::vector<String16>& peripherals,
                                                bool* result) {
    *result = _isMatchHardwareInfo(peripherals);
    return Status::ok();
}

}  // namespace hardwareInfo
}  // namespace kq
}  // namespace com
