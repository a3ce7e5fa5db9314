// The calling side of the host transport: the connections of one BpBinder to its service.
//
// A connection carries one transaction at a time. Each call takes an idle connection (or opens
// a new one) for the time of the call, so that concurrent calls on one proxy never share a
// connection and never see each other's replies. Every transaction carries the caller's
// effective uid; the service accepts it only on a connection made under that uid, so an idle
// connection made under another uid (before a setuid) is closed instead of reused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <utils/Errors.h>
#include <utils/String16.h>

#include "UniqueFd.h"

namespace android {

class Parcel;

class ClientConnection {
public:
    explicit ClientConnection(const String16& serviceName);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Sends the transaction and, unless it is one-way, waits for its reply. DEAD_OBJECT once
    // the service is gone (it stays gone, as a dead binder does).
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    bool alive() const { return !mDead.load(); }

    // The interface descriptor once learnt; null before.
    const String16* descriptor() const;
    // Keeps the first descriptor learnt and returns it; it never changes afterwards.
    const String16& rememberDescriptor(const String16& descriptor);

private:
    struct IdleConnection {
        UniqueFd fd;
        uid_t uid;  // the effective uid it was made under
    };

    // An idle connection made under `uid`, or a new one; *error is the negated errno when none
    // could be opened.
    UniqueFd takeConnection(uid_t uid, int* error);
    void returnConnection(UniqueFd fd, uid_t uid);
    status_t markDead();

    const String16 mName;
    std::atomic<bool> mDead{false};

    std::mutex mLock;  // guards the idle connections and the descriptor while it is learnt
    std::vector<IdleConnection> mIdle;
    unsigned mForkGeneration;
    std::atomic<bool> mHasDescriptor{false};
    String16 mDescriptor;
};

}  // namespace android
