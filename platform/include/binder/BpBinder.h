// BpBinder: the client side of a service reached over the host transport.
#pragma once

#include <memory>

#include <binder/IBinder.h>

namespace android {

class ClientConnection;

class BpBinder : public IBinder {
public:
    // A proxy for the service registered under the name; connects on first use.
    explicit BpBinder(const String16& serviceName);

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    // Sends the request and waits for its reply (no reply for FLAG_ONEWAY). Returns the
    // transaction's status_t; DEAD_OBJECT when the service is gone.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
    BpBinder* remoteBinder() override;

    const String16& serviceName() const { return mName; }

protected:
    ~BpBinder() override;

private:
    String16 mName;
    std::unique_ptr<ClientConnection> mConnection;
};

}  // namespace android
