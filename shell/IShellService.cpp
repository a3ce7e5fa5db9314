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

IMPLEMENT_META_INTERFACE(ShellService, "com.kq.shell.IShellService")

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

BpShellService::BpShellService(const android::sp<android::IBinder>& remote)
    : BpInterface<IShellService>(remote) {}

Status BpShellService::executeCommand(const String16& cmd, std::vector<String16>* out,
                                      int32_t* result) {
    Parcel data;
    Parcel reply;
    status_t status = data.writeInterfaceToken(IShellService::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    status = data.writeString16(cmd);
    if (status != OK) return Status::fromStatusT(status);
    status = remote()->transact(EXECUTE_COMMAND, data, &reply);
    if (status != OK) return Status::fromStatusT(status);

    Status callStatus;
    status = callStatus.readFromParcel(reply);
    if (status != OK) return Status::fromStatusT(status);
    if (!callStatus.isOk()) return callStatus;
    status = reply.readInt32(result);
    if (status != OK) return Status::fromStatusT(status);
    status = reply.readString16Vector(out);
    if (status != OK) return Status::fromStatusT(status);
    return callStatus;
}

}  // namespace shell
}  // namespace kq
}  // namespace com
