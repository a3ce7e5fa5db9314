// shell_service's transaction handling with arbitrary codes, flags and request parcels.
//
// Input: the request header of kq::fuzz::splitRequest, then the request parcel. The low three
// bits of the selector byte pick the caller: root or the system user (who may run commands) for
// two of the eight values, unprivileged users for the other six; the high bits pick a command
// of a fixed, harmless set.
//
// One of the fixed commands signals the fuzzing process itself (a handled signal, which
// interrupts the service's read of the command's output).
//
// No command from the input ever reaches the shell: the service object here runs the picked
// command of the fixed set in place of the one the request carries, for every caller, so a
// broken permission check runs only a harmless command, and the check below reports it.
// Checked: the reply convention (kq::fuzz::checkReply); an unprivileged caller is refused with
// the status -1 and nothing runs; a privileged one gets the command's output, cut to 1023 bytes,
// and its termination status.
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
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
    // The service stops reading after 1023 bytes and closes the pipe, so a command with more
    // output may still be writing then and end by SIGPIPE instead.
    bool outlivesRead;
};

const HarmlessCommand kCommands[] = {
        {"true", "", 0, false},
        {"echo x", "x\n", 0, false},
        {"exit 3", "", 3 << 8, false},
        {"printf %02000d 0", std::string(1023, '0'), 0, true},
        // The 1023-byte cut splits a two-byte character, which is left out.
        {"printf '%01022d\\303\\251tail' 0", std::string(1022, '0'), 0, true},
        // Interrupts the service's read of the output with a handled signal (see below) while
        // the read still waits for the output.
        {"kill -WINCH $PPID; sleep 0.01; echo x", "x\n", 0, false},
};

// A signal with a handler installed without SA_RESTART, as any library of the process may
// install one: a read of the command's output that it interrupts fails with EINTR, which must
// not cut the output.
constexpr int kInterruptingSignal = SIGWINCH;

void ignoreSignal(int) {}

void installInterruptingHandler() {
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    FUZZ_CHECK(sigaction(kInterruptingSignal, &action, nullptr) == 0);
}

// libFuzzer's timeout timer raises SIGALRM at random moments; it is held back for the length
// of one call, so that only the command above interrupts the service, and every input
// behaves the same on every run.
class TimerSignalHeld {
public:
    TimerSignalHeld() {
        sigset_t timer;
        sigemptyset(&timer);
        sigaddset(&timer, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &timer, &mPrevious);
    }
    ~TimerSignalHeld() { pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }

private:
    sigset_t mPrevious;
};

bool isExpectedResult(const HarmlessCommand& command, int32_t result) {
    if (result == command.result) return true;
    return command.outlivesRead && WIFSIGNALED(result) && WTERMSIG(result) == SIGPIPE;
}

bool mayRunCommands(uid_t uid) { return uid == 0 || uid == 1000; }

// The real service, given a command of the fixed set in place of the requested one.
class HarmlessShellService : public ShellService {
public:
    void choose(uint8_t selector) { mCommand = &kCommands[(selector >> 3) % std::size(kCommands)]; }

    Status executeCommand(const String16& cmd, std::vector<String16>* out, int32_t* result) override {
        (void)cmd;
        const size_t before = out->size();
        Status status;
        {
            TimerSignalHeld held;
            status = ShellService::executeCommand(String16(mCommand->line), out, result);
        }
        if (!mayRunCommands(IPCThreadState::self()->getCallingUid())) {
            FUZZ_CHECK(status.exceptionCode() == Status::EX_TRANSACTION_FAILED);
            FUZZ_CHECK(status.transactionError() == -1);
            FUZZ_CHECK(out->size() == before);
            return status;
        }
        FUZZ_CHECK(status.isOk());
        FUZZ_CHECK(out->size() == before + 1);
        FUZZ_CHECK(std::string(String8(out->back()).c_str()) == mCommand->output);
        FUZZ_CHECK(isExpectedResult(*mCommand, *result));
        return status;
    }

private:
    const HarmlessCommand* mCommand = &kCommands[0];
};

sp<HarmlessShellService>* gService = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    installInterruptingHandler();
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
