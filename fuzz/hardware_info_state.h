// The process-wide hardware identity of hardware_info_service, for the targets that build it
// again and again: a copy of its start-up values to return to before each build, and the
// device variants (property sets) an input can choose.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "hardware_info.h"

namespace kq::fuzz {

namespace hardwareinfo = com::kq::hardwareInfo;

// The identity as the program starts with it; taken before the first build.
struct HardwareIdentity {
    hardwareinfo::PeripheralInfo table[hardwareinfo::kPeripheralCount];
    int32_t hardwareIndex;
    int32_t overlayId;
    char productName[sizeof hardwareinfo::productName];
    char xmlOverlayId[sizeof hardwareinfo::xmlOverlayId];
    char xmlHwVersion[sizeof hardwareinfo::xmlHwVersion];
};

inline HardwareIdentity saveIdentity() {
    HardwareIdentity identity;
    std::memcpy(identity.table, hardwareinfo::peripheralTable, sizeof identity.table);
    identity.hardwareIndex = hardwareinfo::hardwareIndex;
    identity.overlayId = hardwareinfo::overlayId;
    std::memcpy(identity.productName, hardwareinfo::productName, sizeof identity.productName);
    std::memcpy(identity.xmlOverlayId, hardwareinfo::xmlOverlayId, sizeof identity.xmlOverlayId);
    std::memcpy(identity.xmlHwVersion, hardwareinfo::xmlHwVersion, sizeof identity.xmlHwVersion);
    return identity;
}

inline void restoreIdentity(const HardwareIdentity& identity) {
    std::memcpy(hardwareinfo::peripheralTable, identity.table, sizeof identity.table);
    hardwareinfo::hardwareIndex = identity.hardwareIndex;
    hardwareinfo::overlayId = identity.overlayId;
    std::memcpy(hardwareinfo::productName, identity.productName, sizeof identity.productName);
    std::memcpy(hardwareinfo::xmlOverlayId, identity.xmlOverlayId, sizeof identity.xmlOverlayId);
    std::memcpy(hardwareinfo::xmlHwVersion, identity.xmlHwVersion, sizeof identity.xmlHwVersion);
}

// One device: its index and overlay report ("" leaves the property unset).
struct DeviceVariant {
    const char* index;
    const char* overlayReport;
};

// The sample description's three variants, a device without properties, and reports the
// parser has to cope with: overlay 0 (no overlay), text instead of numbers, values beyond int32,
// a report cut short, and an index of -1 with an overlay id that is then ignored.
const DeviceVariant kDeviceVariants[] = {
        {"", ""},
        {"1", "storageId-0_FindIdOK_overlayId-5-OK"},
        {"2", "storageId-0_FindIdOK_overlayId-7-OK"},
        {"3", "storageId-1_FindIdOK_overlayId-11-OK"},
        {"2", "storageId-0_FindIdOK_overlayId-0-OK"},
        {"abc", "storageId-3_Find"},
        {"99999999999", "storageId--99999999999_FindIdOK_overlayId-2147483647-OK"},
        {"-1", "storageId-0_FindIdOK_overlayId-5-OK"},
};

// Bits of a variant selector byte: the low three pick the variant, these two the skip
// properties.
constexpr uint8_t kSkipAlways = 0x08;       // "ro.vendor.ota_skip_hw_info" = "true"
constexpr uint8_t kNoSkipWithoutId = 0x10;  // "ro.vendor.ota_skip_hw_info_no_hwid" = "false"

inline const DeviceVariant& variantOf(uint8_t selector) {
    return kDeviceVariants[(selector & 7) % std::size(kDeviceVariants)];
}

// Writes the property store of the selected device.
inline void writeVariantProperties(uint8_t selector) {
    const DeviceVariant& variant = variantOf(selector);
    Properties properties;
    if (variant.index[0] != '\0') properties.emplace_back("ro.vendor.hardwareinfo_index", variant.index);
    if (variant.overlayReport[0] != '\0') properties.emplace_back("ro.boot.dtbo_overlay_st", variant.overlayReport);
    if ((selector & kSkipAlways) != 0) properties.emplace_back("ro.vendor.ota_skip_hw_info", "true");
    if ((selector & kNoSkipWithoutId) != 0) properties.emplace_back("ro.vendor.ota_skip_hw_info_no_hwid", "false");
    FUZZ_CHECK(writeProperties(properties));
}

// Whether the selected properties switch matching off for the built identity.
inline bool skipsMatching(uint8_t selector) {
    if ((selector & kSkipAlways) != 0) return true;
    return (selector & kNoSkipWithoutId) == 0 && hardwareinfo::overlayId == -1;
}

constexpr char kDescriptionPath[] = "/vendor/etc/hardwareInfo.xml";

}  // namespace kq::fuzz
