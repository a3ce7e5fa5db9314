/*
 * Keeps for each thread the uid and pid reported as its caller: the process's own until
 * setCallingIdentity() replaces them, and again between clearCallingIdentity() and
 * restoreCallingIdentity().
 */
#include <binder/IPCThreadState.h>

#include <unistd.h>

#include "TransportServer.h"

namespace android {

IPCThreadState* IPCThreadState::self() {
    thread_local IPCThreadState state;
    return &state;
}

IPCThreadState::IPCThreadState() : mCallingUid(getuid()), mCallingPid(getpid()) {}

void IPCThreadState::joinThreadPool(bool /*isMain*/) { transport::Server::instance().serve(); }

uid_t IPCThreadState::getCallingUid() const { return mCallingUid; }

pid_t IPCThreadState::getCallingPid() const { return mCallingPid; }

int64_t IPCThreadState::clearCallingIdentity() {
    // The uid takes the high half; the uint32_t cast keeps a negative pid from spreading its sign
    // into it. Uid 1000 and pid 42 give 1000 * 2^32 + 42.
    const int64_t token = (static_cast<int64_t>(mCallingUid) << 32) | static_cast<uint32_t>(mCallingPid);
    mCallingUid = getuid();
    mCallingPid = getpid();
    return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
    mCallingUid = static_cast<uid_t>(static_cast<uint64_t>(token) >> 32);
    mCallingPid = static_cast<pid_t>(static_cast<uint32_t>(token));
}

void IPCThreadState::setCallingIdentity(uid_t uid, pid_t pid, uint32_t flags) {
    mCallingUid = uid;
    mCallingPid = pid;
    mLastTransactionFlags = flags;
}

}  // namespace android
