// IShellService: the binder interface of shell_service and its stub BnShellService. Clients use
// the proxy generated from aidl/com/kq/shell/IShellService.aidl.
#pragma once

#include <cstdint>
#include <vector>

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

namespace com {
namespace kq {
namespace shell {

class IShellService : public android::IInterface {
public:
    DECLARE_META_INTERFACE(ShellService)

    enum {
        EXECUTE_COMMAND = android::IBinder::FIRST_CALL_TRANSACTION,
    };

    // Runs the command line with the system shell and appends the first 1023 bytes of its
    // standard output to *out; *result is the command's termination status. A failed status
    // (status code -1) when the caller may not run commands or the command could not start.
    virtual android::binder::Status executeCommand(const android::String16& cmd,
                                                   std::vector<android::String16>* out,
                                                   int32_t* result) = 0;
};

class BnShellService : public android::BnInterface<IShellService> {
public:
    // Decodes code 1 (executeCommand) and answers it; every other code goes to BBinder.
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;

private:
    android::status_t onExecuteCommand(const android::Parcel& data, android::Parcel* reply);
};

}  // namespace shell
}  // namespace kq
}  // namespace com
