// The binder interface of hardware_info_service: its descriptor and the stub that decodes
// transactions. Clients use the proxy generated from
// aidl/com/kq/hardwareInfo/IHardwareInfoService.aidl.
#pragma once

#include <cstdint>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

namespace com {
namespace kq {
namespace hardwareInfo {

class IHardwareInfoService : public android::IInterface {
public:
    DECLARE_META_INTERFACE(HardwareInfoService)

    enum {
        GET_HARDWARE_INFO = android::IBinder::FIRST_CALL_TRANSACTION,
        IS_MATCH_HARDWARE_INFO,
    };

    // Appends the device's peripheral list to *peripherals; *result is always true.
    virtual android::binder::Status getHardwareInfo(std::vector<android::String16>* peripherals,
                                                    bool* result) = 0;
    // *result tells whether the given peripheral list fits this device.
    virtual android::binder::Status isMatchHardwareInfo(
            const std::vector<android::String16>& peripherals, bool* result) = 0;
};

class BnHardwareInfoService : public android::BnInterface<IHardwareInfoService> {
public:
    // Decodes the service's own codes and hands every other code to BBinder.
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;
};

}  // namespace hardwareInfo
}  // namespace kq
}  // namespace com
