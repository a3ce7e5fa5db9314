// hardware_info_service's transaction handling with arbitrary codes, flags and request parcels,
// on the sample description's second variant (a device with an overlay id, so that matches run
// in full).
//
// Input: the request header of kq::fuzz::splitRequest (code, flags, unused byte), then the
// request parcel. Checked: the reply convention (kq::fuzz::checkReply), and for a successful
// call the results that follow an ok status header: the peripheral list of eleven items after
// true, or the match result.
#include <cstdint>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

#include "fuzz_support.h"
#include "hardware_info.h"
#include "hardware_info_state.h"

using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::binder::Status;
using com::kq::hardwareInfo::HardwareInfoService;
using com::kq::hardwareInfo::IHardwareInfoService;

namespace {

constexpr uint8_t kSecondVariant = 2;
constexpr uid_t kCallerUid = 10000;

// The one service object, alive for the life of the process.
sp<HardwareInfoService>* gService = nullptr;

void checkResults(uint32_t code, const Parcel& reply) {
    Status header;
    FUZZ_CHECK(header.readFromParcel(reply) == OK);
    if (!header.isOk()) {
        // The only failure a call can meet is a null vector.
        FUZZ_CHECK(header.exceptionCode() == Status::EX_NULL_POINTER);
        return;
    }
    bool result = false;
    FUZZ_CHECK(reply.readBool(&result) == OK);
    if (code != IHardwareInfoService::GET_HARDWARE_INFO) return;
    FUZZ_CHECK(result);
    std::vector<String16> peripherals;
    FUZZ_CHECK(reply.readString16Vector(&peripherals) == OK);
    FUZZ_CHECK(peripherals.size() == com::kq::hardwareInfo::kPeripheralCount);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    const std::string description = kq::fuzz::readSourceFile("vendor-sample/hardwareInfo.xml");
    if (description.empty()) kq::fuzz::checkFailed("vendor-sample/hardwareInfo.xml is readable", __FILE__, __LINE__);
    FUZZ_CHECK(kq::fuzz::writeDeviceFile(kq::fuzz::kDescriptionPath, description));
    kq::fuzz::writeVariantProperties(kSecondVariant);
    com::kq::hardwareInfo::initHardwareInfo();
    gService = new sp<HardwareInfoService>(new HardwareInfoService());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::Request request;
    if (!kq::fuzz::splitRequest(data, size, &request)) return 0;
    Parcel reply;
    const status_t status = kq::fuzz::transactAs(gService->get(), request, kCallerUid, &reply);
    kq::fuzz::checkReply(request, status, reply, IHardwareInfoService::descriptor,
                         IHardwareInfoService::GET_HARDWARE_INFO, IHardwareInfoService::IS_MATCH_HARDWARE_INFO);
    const bool ownCode = request.code == IHardwareInfoService::GET_HARDWARE_INFO ||
                         request.code == IHardwareInfoService::IS_MATCH_HARDWARE_INFO;
    if (ownCode && status == OK) checkResults(request.code, reply);
    return 0;
}
