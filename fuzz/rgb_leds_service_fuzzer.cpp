// rgb_leds_service's transaction handling with arbitrary codes, flags and request parcels. The
// device root is a scratch tree whose attribute directories exist, so attribute writes create
// plain files and read-backs find no answer.
//
// Input: the request header of kq::fuzz::splitRequest (code, flags, unused byte), then the
// request parcel. An effect file path that climbs out of the root ("..") is not served: the
// service opens whatever path it is given, and the fuzzer must not read the host's files.
// Checked: the reply convention (kq::fuzz::checkReply), a result after every ok status header,
// and that colour and brightness writes succeed exactly for the LED ids 1 to 81.
#include <cstdint>
#include <string>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "RgbLedsService.h"
#include "fuzz_support.h"
#include "led_device.h"

using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::binder::Status;
using com::kq::rgbleds::IRgbLedsService;
using com::kq::rgbleds::rgbLedsService;

namespace {

constexpr uid_t kCallerUid = 1000;
constexpr int32_t kFirstLedId = 1;
constexpr int32_t kLastLedId = 81;

sp<rgbLedsService>* gService = nullptr;

// The request's arguments after the interface token, read as the stub reads them.
struct Arguments {
    Parcel parcel;
    bool valid = false;
    explicit Arguments(const kq::fuzz::Request& request) {
        FUZZ_CHECK(parcel.setData(request.parcel, request.parcelSize) == android::NO_ERROR);
        int32_t policy = 0;
        String16 descriptor;
        valid = parcel.readInt32(&policy) == OK && parcel.readString16(&descriptor) == OK &&
                descriptor == IRgbLedsService::descriptor;
    }
};

bool leavesRoot(const kq::fuzz::Request& request) {
    if (request.code != IRgbLedsService::LOAD_XML_FILE) return false;
    Arguments arguments(request);
    String16 path;
    if (!arguments.valid || arguments.parcel.readString16(&path) != OK) return false;
    return std::string(String8(path).c_str()).find("..") != std::string::npos;
}

bool isBoolResult(uint32_t code) {
    return code == IRgbLedsService::SET_RGB_COLOR || code == IRgbLedsService::SET_RGB_BRIGHTNESS ||
           code == IRgbLedsService::SET_LED_LIST;
}

void checkResult(const kq::fuzz::Request& request, const Parcel& reply) {
    Status header;
    FUZZ_CHECK(header.readFromParcel(reply) == OK);
    if (!header.isOk()) {
        FUZZ_CHECK(header.exceptionCode() == Status::EX_NULL_POINTER);
        return;
    }
    if (!isBoolResult(request.code)) {
        int32_t result = 0;
        FUZZ_CHECK(reply.readInt32(&result) == OK);
        return;
    }
    bool result = false;
    FUZZ_CHECK(reply.readBool(&result) == OK);
    if (request.code == IRgbLedsService::SET_LED_LIST) return;
    Arguments arguments(request);
    int32_t id = 0;
    FUZZ_CHECK(arguments.valid && arguments.parcel.readInt32(&id) == OK);
    FUZZ_CHECK(result == (id >= kFirstLedId && id <= kLastLedId));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    kq::fuzz::makeLedDevice();
    gService = new sp<rgbLedsService>(new rgbLedsService());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::Request request;
    if (!kq::fuzz::splitRequest(data, size, &request) || leavesRoot(request)) return 0;
    Parcel reply;
    const status_t status = kq::fuzz::transactAs(gService->get(), request, kCallerUid, &reply);
    kq::fuzz::checkReply(request, status, reply, IRgbLedsService::descriptor, IRgbLedsService::SET_RGB_COLOR,
                         IRgbLedsService::SET_LED_LIST);
    const bool ownCode = request.code >= IRgbLedsService::SET_RGB_COLOR && request.code <= IRgbLedsService::SET_LED_LIST;
    if (ownCode && status == OK) checkResult(request, reply);
    return 0;
}
