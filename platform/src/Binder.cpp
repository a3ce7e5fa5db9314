#define LOG_TAG "binder"

#include <binder/Binder.h>

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <log/log.h>

namespace android {

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) { return nullptr; }
BBinder* IBinder::localBinder() { return nullptr; }
BpBinder* IBinder::remoteBinder() { return nullptr; }

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

const String16& BBinder::getInterfaceDescriptor() const {
    ALOGW("reached BBinder::getInterfaceDescriptor (this=%p)", static_cast<const void*>(this));
    static const String16* const empty = new String16();
    return *empty;
}

bool BBinder::isBinderAlive() const { return true; }

status_t BBinder::pingBinder() { return NO_ERROR; }

BBinder* BBinder::localBinder() { return this; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    data.setDataPosition(0);
    status_t status = NO_ERROR;
    if (code == PING_TRANSACTION) {
        if (reply != nullptr) status = reply->writeInt32(pingBinder());
    } else {
        status = onTransact(code, data, reply, flags);
    }
    if (reply != nullptr) reply->setDataPosition(0);
    return status;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& /*data*/, Parcel* reply, uint32_t /*flags*/) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply == nullptr) return BAD_VALUE;
            return reply->writeString16(getInterfaceDescriptor());
        // No descriptors travel on this transport, so there is no output to dump into and no
        // shell command can be run; both are accepted and do nothing.
        case DUMP_TRANSACTION:
        case SHELL_COMMAND_TRANSACTION:
        // No process caches properties, so a change needs no report.
        case SYSPROPS_TRANSACTION:
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpRefBase::~BpRefBase() = default;

}  // namespace android
