#include "IShellService.h"

namespace com {
namespace kq {
namespace shell {

using android::BAD_TYPE;
using android::OK;
using android::Parcel;
using android::String16;
using android::UNEXPECTED_NULL;
using android::status_t;
using android::binder::Status;

// What IMPLEMENT_META_INTERFACE defines, less asInterface, which needs a client proxy: this
// program is the service side only, and clients use the proxy generated from aidl/.
const String16 IShellService::descriptor("com.kq.shell.IShellService");
const String16& IShellService::getInterfaceDescriptor() const { return descriptor; }
IShellService::IShellService() {}
IShellService::~IShellService() {}

status_t BnShellService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags) {
    status_t status;
    if (code == EXECUTE_COMMAND) {
        status = onExecuteCommand(data, reply);
    } else {
        status = BBinder::onTransact(code, data, reply, flags);
    }
    // A null where a value was required is answered with a null-pointer status header.
    if (status == UNEXPECTED_NULL) {
        status = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return status;
}

status_t BnShellService::onExecuteCommand(const Parcel& data, Parcel* reply) {
    if (!data.checkInterface(this)) return BAD_TYPE;
    String16 command;
    status_t status = data.readString16(&command);
    if (status != OK) return status;

    std::vector<String16> output;
    int32_t result = 0;
    const Status callStatus = executeCommand(command, &output, &result);
    // A status made from a status code writes nothing and hands that code back.
    status = callStatus.writeToParcel(reply);
    if (status != OK) return status;
    if (!callStatus.isOk()) return OK;

    status = reply->writeInt32(result);
    if (status != OK) return status;
    return reply->writeString16Vector(output);
}

}  // namespace shell
}  // namespace kq
}  // namespace com
