#include <binder/BpBinder.h>

#include <binder/Parcel.h>

#include "Trace.h"
#include "TransportClient.h"

namespace android {

BpBinder::BpBinder(const String16& serviceName)
        : mName(serviceName), mConnection(new ClientConnection(serviceName)) {}

BpBinder::~BpBinder() = default;

const String16& BpBinder::getInterfaceDescriptor() const {
    if (const String16* known = mConnection->descriptor()) return *known;
    Parcel data;
    Parcel reply;
    const status_t status = mConnection->transact(INTERFACE_TRANSACTION, data, &reply, 0);
    String16 descriptor;
    // A failed query is not remembered, so the next call asks the service again.
    if (status == NO_ERROR && reply.readString16(&descriptor) == NO_ERROR) {
        return mConnection->rememberDescriptor(descriptor);
    }
    static const String16* const empty = new String16();
    return *empty;
}

bool BpBinder::isBinderAlive() const { return mConnection->alive(); }

status_t BpBinder::pingBinder() {
    Parcel data;
    Parcel reply;
    const status_t status = transact(PING_TRANSACTION, data, &reply);
    if (status != NO_ERROR) return status;
    // Checked first because the value form of readInt32 has no way to report missing data. The
    // number read is the service's own ping result.
    if (reply.dataSize() < sizeof(status_t)) return NOT_ENOUGH_DATA;
    return reply.readInt32();
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (!trace::enabled()) return mConnection->transact(code, data, reply, flags);
    const int64_t start = trace::nowMicros();
    const status_t status = mConnection->transact(code, data, reply, flags);
    trace::sent(mName, mConnection->descriptor(), code, flags, start, status);
    return status;
}

BpBinder* BpBinder::remoteBinder() { return this; }

}  // namespace android
