#define LOG_TAG "ShellService"

#include "ShellService.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/String8.h>

namespace com {
namespace kq {
namespace shell {

using android::IPCThreadState;
using android::IServiceManager;
using android::String16;
using android::String8;
using android::sp;
using android::binder::Status;

namespace {

// The callers that may run commands: root and the system user.
constexpr uid_t kCommandUids[] = {0, 1000};

// The failure every refused or failed call returns: a failed transaction with status -1.
constexpr android::status_t kCommandFailure = -1;

// One byte of the buffer is kept for the terminating zero, so at most 1023 bytes are returned.
constexpr size_t kOutputBufferSize = 1024;

bool mayRunCommands(uid_t uid) {
    return std::find(std::begin(kCommandUids), std::end(kCommandUids), uid) != std::end(kCommandUids);
}

// Fills the buffer with the command's output until it is full or the output ends, and
// terminates it; the rest of the output is left unread.
void readOutput(FILE* pipe, char* buffer, size_t capacity) {
    size_t used = 0;
    size_t room = capacity;
    do {
        errno = 0;
        const size_t count = fread(buffer + used, 1, room, pipe);
        if (count < 1) {
            // A signal that interrupted the read is no failure of the command: read on.
            if (!feof(pipe) && ferror(pipe) && errno == EINTR) {
                clearerr(pipe);
                continue;
            }
            if (!feof(pipe) && ferror(pipe)) ALOGE("execute command ferror\n");
            break;
        }
        used += count;
        room -= count;
    } while (room >= 1);
    if (room == 0) {
        buffer[capacity - 1] = '\0';
    } else {
        buffer[used] = '\0';
    }
}

}  // namespace

ShellService::ShellService() = default;

ShellService::~ShellService() = default;

void ShellService::instantiate() {
    ALOGI("instantiate.....\n");
    sp<IServiceManager> serviceManager = android::defaultServiceManager();
    if (serviceManager == nullptr) return;
    // The registration keeps the object alive for the life of the process.
    serviceManager->addService(IShellService::descriptor, sp<android::IBinder>(new ShellService()),
                               false, IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
}

Status ShellService::executeCommand(const String16& cmd, std::vector<String16>* out,
                                    int32_t* result) {
    std::lock_guard<std::mutex> hold(commandLock);
    // The uid comes from the kernel's credentials of the caller's connection, never from
    // anything in the request.
    const uid_t caller = IPCThreadState::self()->getCallingUid();
    if (!mayRunCommands(caller)) {
        ALOGE("execute command permission denied\n");
        return Status::fromStatusT(kCommandFailure);
    }

    const String8 command(cmd);
    if (command.string() == nullptr) {
        ALOGE("cmd is null");
        return Status::fromStatusT(kCommandFailure);
    }

    // "e": the read end is close-on-exec, so no later child of this process inherits it.
    FILE* pipe = popen(command.string(), "re");
    if (pipe == nullptr) {
        ALOGE("execute command failed:%s\n", strerror(errno));
        return Status::fromStatusT(kCommandFailure);
    }
    char buffer[kOutputBufferSize];
    readOutput(pipe, buffer, sizeof buffer);
    out->push_back(String16(buffer));
    // Closing the read end first means a command still writing meets a closed pipe.
    *result = pclose(pipe);
    return Status::ok();
}

}  // namespace shell
}  // namespace kq
}  // namespace com
