// The calling side of the host transport: the connections of one BpBinder to its service.
//
// A connection carries one transaction at a time. Each call takes an idle connection (or opens
// a new one) for the time of the call, so that concurrent calls on one proxy never share a
// connection and never see each other's replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <utils/Errors.h>
#include <utils/String16.h>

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
    // An idle connection, or a new one; the negated errno when none could be opened.
    int takeConnection();
    void returnConnection(int fd);
    status_t markDead();

    const String16 mName;
    std::atomic<bool> mDead{false};

    std::mutex mLock;  // guards the idle connections and the descriptor while it is learnt
    std::vector<int> mIdle;
    unsigned mForkGeneration;
    std::atomic<bool> mHasDescriptor{false};
    String16 mDescriptor;
};

}  // namespace android
