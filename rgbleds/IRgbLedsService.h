// The binder interface of rgb_leds_service: the interface and its stub that decodes
// transactions. Clients use the proxy generated from aidl/com/kq/rgbleds/IRgbLedsService.aidl.
#pragma once

#include <cstdint>
#include <vector>

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

namespace com {
namespace kq {
namespace rgbleds {

class IRgbLedsService : public android::IInterface {
public:
    DECLARE_META_INTERFACE(RgbLedsService)

    // Transaction codes, in the order of the methods below.
    enum {
        SET_RGB_COLOR = android::IBinder::FIRST_CALL_TRANSACTION,
        SET_RGB_BRIGHTNESS,
        LOAD_XML_FILE,
        STOP_LAMP_EFFECT,
        GET_RGB_BRIGHTNESS,
        GET_RGB_COLOR,
        SET_RGB_EFFECT,
        SET_LED_LIST,
    };

    // Sets the colour of one LED; result tells whether its chip attribute was written.
    virtual android::binder::Status setRgbColor(int32_t id, int32_t color, bool* result) = 0;
    // Sets the brightness of one LED; result tells whether its chip attribute was written.
    virtual android::binder::Status setRgbBrightness(int32_t id, int32_t brightness, bool* result) = 0;
    // Hands the effect file at path to the driver; result is always 0.
    virtual android::binder::Status loadXmlFile(const android::String16& path, int32_t* result) = 0;
    // Stops the running effect; result is 1 when the stop value was written.
    virtual android::binder::Status stopLampEffect(int32_t* result) = 0;
    // Reads back the brightness of one LED from the driver.
    virtual android::binder::Status getRgbBrightness(int32_t id, int32_t* result) = 0;
    // Reads back the colour of one LED from the driver.
    virtual android::binder::Status getRgbColor(int32_t id, int32_t* result) = 0;
    // Sends one LED's effect to the driver; result is 1 when the command was written.
    virtual android::binder::Status setRgbEffect(int32_t id, int32_t type, int32_t color,
                                                 int32_t brightness, int32_t cont, int32_t val,
                                                 int32_t* result) = 0;
    // Sets colour and brightness of every listed LED; result is the last brightness write's.
    virtual android::binder::Status setLedList(const std::vector<int32_t>& ids, int32_t color,
                                               int32_t brightness, bool* result) = 0;
};

class BnRgbLedsService : public android::BnInterface<IRgbLedsService> {
public:
    // Decodes a transaction of codes 1 to 8, calls the method and writes the reply; every other
    // code goes to BBinder::onTransact.
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;
};

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
