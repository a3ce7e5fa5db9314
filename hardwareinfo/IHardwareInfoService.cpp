#include "IHardwareInfoService.h"

namespace com {
namespace kq {
namespace hardwareInfo {

using android::BAD_TYPE;
using android::OK;
using android::Parcel;
using android::status_t;
using android::String16;
using android::UNEXPECTED_NULL;
using android::binder::Status;

// What IMPLEMENT_META_INTERFACE defines, less asInterface, which needs a client proxy: this
// program is the service side only, and clients use the proxy generated from aidl/.
const String16 IHardwareInfoService::descriptor("com.kq.hardwareInfo.IHardwareInfoService");
const String16& IHardwareInfoService::getInterfaceDescriptor() const { return descriptor; }
IHardwareInfoService::IHardwareInfoService() {}
IHardwareInfoService::~IHardwareInfoService() {}

namespace {

// Writes the method's status header; the results follow only after an ok header.
status_t writeStatusHeader(const Status& status, Parcel* reply, bool* resultsFollow) {
    *resultsFollow = false;
    const status_t written = status.writeToParcel(reply);
    if (written != OK) return written;
    *resultsFollow = status.isOk();
    return OK;
}

status_t onGetHardwareInfo(IHardwareInfoService* service, const Parcel& data, Parcel* reply) {
    (void)data;
    std::vector<String16> peripherals;
    bool result = false;
    const Status status = service->getHardwareInfo(&peripherals, &result);
    bool resultsFollow = false;
    const status_t header = writeStatusHeader(status, reply, &resultsFollow);
    if (header != OK || !resultsFollow) return header;
    const status_t written = reply->writeBool(result);
    if (written != OK) return written;
    return reply->writeString16Vector(peripherals);
}

status_t onIsMatchHardwareInfo(IHardwareInfoService* service, const Parcel& data, Parcel* reply) {
    std::vector<String16> peripherals;
    const status_t read = data.readString16Vector(&peripherals);
    if (read != OK) return read;
    bool result = false;
    const Status status = service->isMatchHardwareInfo(peripherals, &result);
    bool resultsFollow = false;
    const status_t header = writeStatusHeader(status, reply, &resultsFollow);
    if (header != OK || !resultsFollow) return header;
    return reply->writeBool(result);
}

}  // namespace

status_t BnHardwareInfoService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                           uint32_t flags) {
    status_t status = OK;
    switch (code) {
        case GET_HARDWARE_INFO:
            status = data.checkInterface(this) ? onGetHardwareInfo(this, data, reply) : BAD_TYPE;
            break;
        case IS_MATCH_HARDWARE_INFO:
            status = data.checkInterface(this) ? onIsMatchHardwareInfo(this, data, reply) : BAD_TYPE;
            break;
        default:
            status = BBinder::onTransact(code, data, reply, flags);
            break;
    }
    // A null where a value was required reaches the client as a null-pointer exception.
    if (status == UNEXPECTED_NULL) {
        status = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return status;
}

}  // namespace hardwareInfo
}  // namespace kq
}  // namespace com
