// The fixtures' calls made as a device client makes them, through the proxies generated from
// aidl/. A unit of its own, so that only the test binaries that use them link the generated
// interfaces: a binary that also holds a service's own interface class must not.
#include <com/kq/shell/IShellService.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "service_fixture.h"

namespace kq::test {

android::status_t ShellService::execute(const std::string& command, int32_t* result, std::string* output) const {
    const android::sp<com::kq::shell::IShellService> shell =
            android::interface_cast<com::kq::shell::IShellService>(binder());
    if (shell == nullptr) return android::DEAD_OBJECT;
    std::vector<android::String16> texts;
    int32_t value = 0;
    const android::binder::Status status =
            shell->executeCommand(android::String16(command.c_str()), &texts, &value);
    if (status.exceptionCode() == android::binder::Status::EX_TRANSACTION_FAILED) return status.transactionError();
    if (!status.isOk()) return android::UNKNOWN_ERROR;
    if (result != nullptr) *result = value;
    if (output != nullptr) *output = texts.empty() ? "" : android::String8(texts[0]).c_str();
    return android::OK;
}

}  // namespace kq::test
