// The peripheral match with arbitrary item lists, on the sample description's devices.
//
// Input: [variant selector] [items separated by '\n']. The selector picks the device (see
// hardware_info_state.h); with bit 5 set the device's own list is appended to the items. An
// item of one byte from 1 to 11 stands for the device's own item of that row, so that inputs
// reach the matching paths without spelling the sample's names.
//
// Checked: the result equals that of a plain model of the rule (every peripheral the device has
// is named, with a value holding all of the device's names for it; a given overlay id list holds
// the device's overlay id; unknown types are ignored), and the order of the items does not
// change it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <utils/String16.h>
#include <utils/String8.h>

#include "fuzz_support.h"
#include "hardware_info.h"
#include "hardware_info_state.h"

using android::String16;
using android::String8;
namespace hardwareinfo = kq::fuzz::hardwareinfo;

namespace {

constexpr size_t kMaxItems = 256;
constexpr uint8_t kAppendOwnList = 0x20;
constexpr std::string_view kSeparators = " ,*";

const kq::fuzz::HardwareIdentity* gStartIdentity = nullptr;
std::vector<String16>* gOwnList = nullptr;
int gBuiltSelector = -1;

// Builds the selected device from the sample description, unless it is the one built last.
void buildDevice(uint8_t selector) {
    const uint8_t deviceBits = selector & (7 | kq::fuzz::kSkipAlways | kq::fuzz::kNoSkipWithoutId);
    if (deviceBits == gBuiltSelector) return;
    kq::fuzz::restoreIdentity(*gStartIdentity);
    kq::fuzz::writeVariantProperties(deviceBits);
    hardwareinfo::initHardwareInfo();
    gOwnList->clear();
    hardwareinfo::_getHardwareInfo(gOwnList);
    gBuiltSelector = deviceBits;
}

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> found;
    size_t start = text.find_first_not_of(kSeparators);
    while (start != std::string_view::npos) {
        const size_t end = text.find_first_of(kSeparators, start);
        found.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = text.find_first_not_of(kSeparators, end);
    }
    return found;
}

// A number as the device's atoi reads one: the low 32 bits of the 64-bit strtol result.
int32_t leadingNumber(std::string_view text) {
    return static_cast<int32_t>(std::strtoll(std::string(text).c_str(), nullptr, 10));
}

bool modelMatch(const std::vector<String16>& items, bool skipped) {
    if (skipped) return true;
    bool named[hardwareinfo::kPeripheralCount] = {};
    for (const String16& item : items) {
        const std::string text = String8(item).c_str();  // the narrow text ends at a NUL
        const size_t colon = text.find(':');
        const std::string type = text.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
        if (type == "overlay_id" && hardwareinfo::overlayId != -1) {
            const std::vector<std::string_view> ids = tokens(value);
            const bool member = std::any_of(ids.begin(), ids.end(), [](std::string_view id) {
                return leadingNumber(id) == hardwareinfo::overlayId;
            });
            if (!member) return false;
        }
        for (size_t row = 0; row < hardwareinfo::kPeripheralCount; ++row) {
            const char* deviceValue = hardwareinfo::peripheralTable[row].value;
            if (type != hardwareinfo::peripheralTable[row].name || std::strcmp(deviceValue, "null") == 0) continue;
            for (std::string_view name : tokens(deviceValue)) {
                if (value.find(name) == std::string::npos) return false;
            }
            named[row] = true;
        }
    }
    for (size_t row = 0; row < hardwareinfo::kPeripheralCount; ++row) {
        if (std::strcmp(hardwareinfo::peripheralTable[row].value, "null") != 0 && !named[row]) return false;
    }
    return true;
}

std::vector<String16> splitItems(const uint8_t* data, size_t size, bool appendOwnList) {
    std::vector<String16> items;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    while (start <= size && items.size() < kMaxItems) {
        const void* newline = std::memchr(text + start, '\n', size - start);
        const size_t end = newline != nullptr ? static_cast<const char*>(newline) - text : size;
        const size_t length = end - start;
        const uint8_t first = length == 1 ? data[start] : 0;
        if (first >= 1 && first <= gOwnList->size()) {
            items.push_back((*gOwnList)[first - 1]);
        } else {
            items.emplace_back(text + start, length);
        }
        start = end + 1;
    }
    if (appendOwnList) items.insert(items.end(), gOwnList->begin(), gOwnList->end());
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    gStartIdentity = new kq::fuzz::HardwareIdentity(kq::fuzz::saveIdentity());
    gOwnList = new std::vector<String16>();
    const std::string description = kq::fuzz::readSourceFile("vendor-sample/hardwareInfo.xml");
    if (description.empty()) kq::fuzz::checkFailed("vendor-sample/hardwareInfo.xml is readable", __FILE__, __LINE__);
    FUZZ_CHECK(kq::fuzz::writeDeviceFile(kq::fuzz::kDescriptionPath, description));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    buildDevice(selector);
    std::vector<String16> items = splitItems(data + 1, size - 1, (selector & kAppendOwnList) != 0);

    const bool result = hardwareinfo::_isMatchHardwareInfo(items);
    FUZZ_CHECK(result == modelMatch(items, kq::fuzz::skipsMatching(selector)));
    std::reverse(items.begin(), items.end());
    FUZZ_CHECK(hardwareinfo::_isMatchHardwareInfo(items) == result);
    return 0;
}
