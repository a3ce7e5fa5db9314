// The hardware identity of this device (hardware index, board overlay id, the description picked
// from /vendor/etc/hardwareInfo.xml), its peripheral table, and the service that answers clients
// from them: the peripheral list, and whether a client's peripheral list fits this device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <binder/Status.h>
#include <utils/String16.h>

#include "IHardwareInfoService.h"

namespace com {
namespace kq {
namespace hardwareInfo {

// One row of the peripheral table.
struct PeripheralInfo {
    uint8_t id;        // type code of the row; nothing reads it
    char name[128];    // peripheral type name, fixed
    char value[128];   // identification string on this device; "null" when it has none
    uint8_t flag;      // kept for the row layout; matches keep their marks per call
};

constexpr size_t kPeripheralCount = 11;

// Written by initHardwareInfo before the service is registered, read-only afterwards.
extern PeripheralInfo peripheralTable[kPeripheralCount];
extern int32_t hardwareIndex;
extern int32_t overlayId;
extern char productName[32];
extern char xmlOverlayId[64];
extern char xmlHwVersion[64];

// Builds the identity and the peripheral table from the properties and the description file;
// called once on the main thread before the service is registered.
void initHardwareInfo();

// Writes the identity and the peripheral table to the log.
void dump_hardware();

// Appends one "name:value" item per table row, in table order, to *peripherals; always true.
bool _getHardwareInfo(std::vector<android::String16>* peripherals);

// Whether the client's peripheral list fits this device (always true when matching is skipped).
bool _isMatchHardwareInfo(const std::vector<android::String16>& peripherals);

// Whether the skip properties switch matching off on this device; read afresh at every call.
bool isSkipHw();

// The one service object; holds no state of its own.
class HardwareInfoService : public BnHardwareInfoService {
public:
    android::binder::Status getHardwareInfo(std::vector<android::String16>* peripherals,
                                            bool* result) override;
    android::binder::Status isMatchHardwareInfo(const std::vector<android::String16>& peripherals,
                                                bool* result) override;
};

}  // namespace hardwareInfo
}  // namespace kq
}  // namespace com
