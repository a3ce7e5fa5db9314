// The compare method on the binder runtime: the service, the request and a checked call, shared
// by the runtime's path of the IPC comparison and the allocation count.
#pragma once

#include <cstdint>

#include <binder/Binder.h>
#include <binder/Parcel.h>

namespace kq::bench {

constexpr uint32_t kCompare = android::IBinder::FIRST_CALL_TRANSACTION;

const android::String16& compareDescriptor();

// Interface token and two int32 in; Status::ok() and first < second out.
class CompareService : public android::BBinder {
public:
    const android::String16& getInterfaceDescriptor() const override { return compareDescriptor(); }

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override;
};

void fillCompareRequest(android::Parcel* data, int32_t first);

// One call as a client makes it: a fresh request and reply parcel, the answer checked.
bool callCompare(const android::sp<android::IBinder>& binder, int32_t first);

}  // namespace kq::bench
