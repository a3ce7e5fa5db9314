/*
 * Implements both ends of one compare call, so the order in which one side writes parcel fields
 * must match the order in which the other reads them.
 */
#include "compare_service.h"

#include <binder/Status.h>

#include "harness.h"

namespace kq::bench {

const android::String16& compareDescriptor() {
    // Built once, on first use, so later calls don't convert the token to UTF-16 again.
    static const android::String16 value(kInterfaceToken);
    return value;
}

android::status_t CompareService::onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                             uint32_t flags) {
    if (code != kCompare) return BBinder::onTransact(code, data, reply, flags);
    // Reads the token off the front of the parcel, so it must come before the integers are read.
    if (!data.checkInterface(this)) return android::BAD_TYPE;
    int32_t first = 0;
    int32_t second = 0;
    android::status_t status = data.readInt32(&first);
    if (status == android::NO_ERROR) status = data.readInt32(&second);
    if (status != android::NO_ERROR) return status;
    // The status goes ahead of the bool because callCompare reads it first.
    status = android::binder::Status::ok().writeToParcel(reply);
    if (status != android::NO_ERROR) return status;
    return reply->writeBool(first < second);
}

void fillCompareRequest(android::Parcel* data, int32_t first) {
    data->writeInterfaceToken(compareDescriptor());
    data->writeInt32(first);
    data->writeInt32(kSecondArgument);
}

bool callCompare(const android::sp<android::IBinder>& binder, int32_t first) {
    android::Parcel data;
    fillCompareRequest(&data, first);
    android::Parcel reply;
    if (binder->transact(kCompare, data, &reply) != android::NO_ERROR) return false;
    android::binder::Status status;
    if (status.readFromParcel(reply) != android::NO_ERROR || !status.isOk()) return false;
    bool result = false;
    // The expected answer is worked out again here, so a wrong result fails the call just as a
    // transport error does.
    return reply.readBool(&result) == android::NO_ERROR && result == (first < kSecondArgument);
}

}  // namespace kq::bench
