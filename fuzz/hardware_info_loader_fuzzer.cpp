// The hardware identity built from a hostile description file.
//
// Input: [variant selector] [the bytes of /vendor/etc/hardwareInfo.xml]. The selector picks the
// device's properties (kq::fuzz::kDeviceVariants and the skip bits). Each input starts from the
// program's start-up identity. Checked afterwards: every text field is terminated inside its
// field, a device without an index has no overlay id, the peripheral list has one item per row,
// and the device's own list matches the device whenever its values are well-formed UTF-8.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <utils/String16.h>
#include <utils/String8.h>
#include <utf8.h>

#include "fuzz_support.h"
#include "hardware_info.h"
#include "hardware_info_state.h"

using android::String16;
using android::String8;
using kq::fuzz::hardwareinfo::PeripheralInfo;
namespace hardwareinfo = kq::fuzz::hardwareinfo;

namespace {

const kq::fuzz::HardwareIdentity* gStartIdentity = nullptr;

bool terminatedInside(const char* field, size_t size) { return strnlen(field, size) < size; }

void checkIdentity(const kq::fuzz::HardwareIdentity& start) {
    bool wellFormed = true;
    for (size_t row = 0; row < hardwareinfo::kPeripheralCount; ++row) {
        const PeripheralInfo& info = hardwareinfo::peripheralTable[row];
        FUZZ_CHECK(terminatedInside(info.value, sizeof info.value));
        FUZZ_CHECK(std::strcmp(info.name, start.table[row].name) == 0);
        FUZZ_CHECK(info.id == start.table[row].id);
        wellFormed = wellFormed && utf8::isWellFormed(info.value);
    }
    FUZZ_CHECK(terminatedInside(hardwareinfo::productName, sizeof hardwareinfo::productName));
    FUZZ_CHECK(terminatedInside(hardwareinfo::xmlOverlayId, sizeof hardwareinfo::xmlOverlayId));
    FUZZ_CHECK(terminatedInside(hardwareinfo::xmlHwVersion, sizeof hardwareinfo::xmlHwVersion));
    if (hardwareinfo::hardwareIndex == -1) FUZZ_CHECK(hardwareinfo::overlayId == -1);

    std::vector<String16> peripherals;
    FUZZ_CHECK(hardwareinfo::_getHardwareInfo(&peripherals));
    FUZZ_CHECK(peripherals.size() == hardwareinfo::kPeripheralCount);
    for (size_t row = 0; row < peripherals.size(); ++row) {
        const PeripheralInfo& info = hardwareinfo::peripheralTable[row];
        const std::string expected = std::string(info.name) + ":" + info.value;
        if (wellFormed) FUZZ_CHECK(std::string(String8(peripherals[row]).c_str()) == expected);
    }
    // A device fits its own description; invalid UTF-8 in a value does not survive the trip
    // through UTF-16 and is left out.
    if (wellFormed) FUZZ_CHECK(hardwareinfo::_isMatchHardwareInfo(peripherals));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    gStartIdentity = new kq::fuzz::HardwareIdentity(kq::fuzz::saveIdentity());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    kq::fuzz::restoreIdentity(*gStartIdentity);
    kq::fuzz::writeVariantProperties(data[0]);
    FUZZ_CHECK(kq::fuzz::writeDeviceFile(kq::fuzz::kDescriptionPath, data + 1, size - 1));
    hardwareinfo::initHardwareInfo();
    checkIdentity(*gStartIdentity);
    return 0;
}
