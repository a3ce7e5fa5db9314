// shell_service's transaction handling with arbitrary codes, flags and request parcels.
//
// Input: the request header of kq::fuzz::splitRequest, then the request parcel. The low three
// bits of the selector byte pick the caller: root or the system user (who may run commands) for
// two of the eight values, unprivileged users for the other six; the high bits pick a command
// of a fixed, harmless set.
//
// No command from the input ever reaches the shell: the service object here runs the picked
// command of the fixed set in place of the one the request carries, for every caller, so a
// broken permission check runs only a harmless command, and the check below reports it.
// Checked: the reply convention (kq::fuzz::checkReply); an unprivileged caller is refused with
// the status -1 and nothing runs; a privileged one gets the command's output, cut to 1023 bytes,
// and its termination status.
#include <sys/types.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "ShellService.h"
#include "fuzz_support.h"

using android::IPCThreadState;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::binder::Status;
using com::kq::shell::IShellService;
using com::kq::shell::ShellService;

namespace {

const uid_t kCallers[] = {0, 1000, 2000, 10000, 1001, 9999, 2000, 65534};

struct HarmlessCommand {
    const char* line;
    std::string output;  // what the caller gets: at most 1023 bytes
    int32_t result;      // pclose's termination status
};

const HarmlessCommand kCommands[] = {
        {"true", "", 0},
        {"echo x", "x\n", 0},
        {"exit 3", "", 3 << 8},
        {"printf %02000d 0", std::string(1023, '0'), 0},
};

bool mayRunCommands(uid_t uid) { return uid == 0 || uid == 1000; }

// The real service, given a command of the fixed set in place of the requested one.
class HarmlessShellService : public ShellService {
public:
    void choose(uint8_t selector) { mCommand = &kCommands[(selector >> 3) % std::size(kCommands)]; }

    Status executeCommand(const String16& cmd, std::vector<String16>* out, int32_t* result) override {
        (void)cmd;
        const size_t before = out->size();
        const Status status = ShellService::executeCommand(String16(mCommand->line), out, result);
        if (!mayRunCommands(IPCThreadState::self()->getCallingUid())) {
            FUZZ_CHECK(status.exceptionCode() == Status::EX_TRANSACTION_FAILED);
            FUZZ_CHECK(status.transactionError() == -1);
            FUZZ_CHECK(out->size() == before);
            return status;
        }
        FUZZ_CHECK(status.isOk());
        FUZZ_CHECK(out->size() == before + 1);
        FUZZ_CHECK(std::string(String8(out->back()).c_str()) == mCommand->output);
        FUZZ_CHECK(*result == mCommand->result);
        return status;
    }

private:
    const HarmlessCommand* mCommand = &kCommands[0];
};

sp<HarmlessShellService>* gService = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    gService = new sp<HarmlessShellService>(new HarmlessShellService());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::Request request;
    if (!kq::fuzz::splitRequest(data, size, &request)) return 0;
    const uid_t caller = kCallers[request.selector % std::size(kCallers)];
    (*gService)->choose(request.selector);
    Parcel reply;
    const status_t status = kq::fuzz::transactAs(gService->get(), request, caller, &reply);
    kq::fuzz::checkReply(request, status, reply, IShellService::descriptor, IShellService::EXECUTE_COMMAND,
                         IShellService::EXECUTE_COMMAND);
    if (request.code == IShellService::EXECUTE_COMMAND && status == OK) {
        Status header;
        FUZZ_CHECK(header.readFromParcel(reply) == OK);
        if (header.isOk()) {
            int32_t result = 0;
            std::vector<String16> output;
            FUZZ_CHECK(reply.readInt32(&result) == OK);
            FUZZ_CHECK(reply.readString16Vector(&output) == OK && output.size() == 1);
        } else {
            FUZZ_CHECK(header.exceptionCode() == Status::EX_NULL_POINTER);
        }
    }
    return 0;
}
