// BBinder: a local binder object; BpRefBase: the base of interface proxies.
#pragma once

#include <binder/IBinder.h>

namespace android {

class BBinder : public IBinder {
public:
    BBinder();

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    // Rewinds data, answers PING itself, hands everything else to onTransact, rewinds reply.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
    BBinder* localBinder() override;

protected:
    ~BBinder() override;

    // The platform's own codes (interface query, dump, shell command, sysprops); any other code
    // gives UNKNOWN_TRANSACTION.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);
};

class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& o);
    ~BpRefBase() override;

    IBinder* remote() { return mRemote.get(); }
    IBinder* remote() const { return mRemote.get(); }

private:
    sp<IBinder> mRemote;
};

}  // namespace android
