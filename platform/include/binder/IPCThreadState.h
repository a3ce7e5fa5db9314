// IPCThreadState: per-thread binder state: serving the pool and the identity of the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <utils/Errors.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    // Makes the calling thread serve transactions of the process's services; does not return
    // in normal operation.
    void joinThreadPool(bool isMain = true);

    // The identity of the client whose transaction this thread is serving, as the kernel
    // vouched for it with that very message (SCM_CREDENTIALS: the sender's pid and effective
    // uid). Outside a transaction, this process's own uid and pid.
    uid_t getCallingUid() const;
    pid_t getCallingPid() const;
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    uint32_t getStrictModePolicy() const { return mStrictModePolicy; }
    void setStrictModePolicy(uint32_t policy) { mStrictModePolicy = policy; }
    // The flags of the transaction being served (FLAG_ONEWAY), 0 outside a transaction.
    uint32_t getLastTransactionFlags() const { return mLastTransactionFlags; }

    // Used by the transport around each transaction it dispatches.
    void setCallingIdentity(uid_t uid, pid_t pid, uint32_t flags);

private:
    IPCThreadState();

    uid_t mCallingUid;
    pid_t mCallingPid;
    uint32_t mStrictModePolicy = 0;
    uint32_t mLastTransactionFlags = 0;
};

}  // namespace android
