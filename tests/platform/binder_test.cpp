// Local binder objects and the interface templates, without any transport.
#include <gtest/gtest.h>

#include <binder/BpBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

namespace {

using android::BBinder;
using android::IBinder;
using android::IInterface;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

// IProbe is the smallest interface that can tell a local object from a proxy, because value()
// gives 7 from Probe and -1 from BpProbe.
class IProbe : public IInterface {
public:
    DECLARE_META_INTERFACE(Probe)
    virtual int32_t value() = 0;
};

class BpProbe : public android::BpInterface<IProbe> {
public:
    explicit BpProbe(const sp<IBinder>& remote) : BpInterface<IProbe>(remote) {}
    // No transaction is made, so this works on a remote that nothing serves, and -1 can only come
    // from the proxy.
    int32_t value() override { return -1; }
};

// This defines asInterface, which creates a BpProbe when the binder has no local interface, so it
// must stand after the complete BpProbe class.
IMPLEMENT_META_INTERFACE(Probe, "com.kq.test.IProbe")

// Records where the request's position stood when onTransact saw it, and leaves the reply's
// position at its end.
class Probe : public android::BnInterface<IProbe> {
public:
    int32_t value() override { return 7; }
    // 99 is a position that the test never expects, so a request that does not reach onTransact
    // fails the check for 0.
    size_t seenPosition = 99;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // All other codes go to the base class, which answers the platform codes and gives
        // UNKNOWN_TRANSACTION for FIRST_CALL_TRANSACTION + 1.
        if (code != IBinder::FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        seenPosition = data.dataPosition();
        return reply->writeInt32(value());
    }
};

TEST(LocalBinder, TransactRewindsTheRequestAndTheReply) {
    const sp<Probe> probe = new Probe();
    Parcel data;
    // Two int32 writes leave the request's position at 8, so a seen position of 0 shows that
    // transact moved it back.
    data.writeInt32(1);
    data.writeInt32(2);
    Parcel reply;
    EXPECT_EQ(probe->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply), android::NO_ERROR);
    EXPECT_EQ(probe->seenPosition, 0u);
    EXPECT_EQ(reply.dataPosition(), 0u);
    // The read needs no setDataPosition, since transact has already moved the reply from 4 back to
    // 0.
    EXPECT_EQ(reply.readInt32(), 7);
}

TEST(LocalBinder, AnswersThePlatformCodesItself) {
    const sp<Probe> probe = new Probe();
    struct Case {
        uint32_t code;
        status_t status;
        size_t replySize;
    };
    // The descriptor's 18 units and terminator take 38 bytes, padded to 40; with the 4-byte length
    // the reply is 44 bytes.
    const Case cases[] = {
        {IBinder::PING_TRANSACTION, android::NO_ERROR, 4},
        {IBinder::INTERFACE_TRANSACTION, android::NO_ERROR, 4 + 20 * 2},  // 18 units, terminator, padding
        {IBinder::DUMP_TRANSACTION, android::NO_ERROR, 0},
        {IBinder::SHELL_COMMAND_TRANSACTION, android::NO_ERROR, 0},
        {IBinder::SYSPROPS_TRANSACTION, android::NO_ERROR, 0},
        {IBinder::FIRST_CALL_TRANSACTION + 1, android::UNKNOWN_TRANSACTION, 0},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.code);
        Parcel data;
        Parcel reply;
        EXPECT_EQ(probe->transact(entry.code, data, &reply), entry.status);
        EXPECT_EQ(reply.dataSize(), entry.replySize);
    }
    Parcel data;
    Parcel reply;
    ASSERT_EQ(probe->transact(IBinder::INTERFACE_TRANSACTION, data, &reply), android::NO_ERROR);
    EXPECT_EQ(reply.readString16(), IProbe::descriptor);
    EXPECT_EQ(probe->pingBinder(), android::NO_ERROR);
    EXPECT_TRUE(probe->isBinderAlive());
}

TEST(LocalBinder, ABareBinderHasAnEmptyDescriptor) {
    const sp<BBinder> bare = new BBinder();
    EXPECT_EQ(bare->getInterfaceDescriptor(), String16());
    EXPECT_EQ(bare->localBinder(), bare.get());
    EXPECT_EQ(bare->remoteBinder(), nullptr);
    EXPECT_EQ(bare->queryLocalInterface(String16("any")), nullptr);
}

TEST(Interfaces, AsInterfaceGivesTheLocalObjectOrAProxy) {
    const sp<Probe> probe = new Probe();
    const sp<IBinder> binder = IInterface::asBinder(probe);
    // Probe inherits from both IProbe and BBinder, so the casts select the matching base subobject
    // before addresses are compared.
    EXPECT_EQ(binder.get(), static_cast<IBinder*>(probe.get()));
    const sp<IProbe> local = android::interface_cast<IProbe>(binder);
    EXPECT_EQ(local.get(), static_cast<IProbe*>(probe.get()));
    EXPECT_EQ(local->value(), 7);
    EXPECT_EQ(android::interface_cast<IProbe>(sp<IBinder>()), nullptr);

    // This binder has no local interface to offer, so interface_cast wraps it in a BpProbe.
    const sp<IBinder> remote = new android::BpBinder(String16("not.running"));
    const sp<IProbe> proxy = android::interface_cast<IProbe>(remote);
    // The proxy is dereferenced next, so a null one must end the test here.
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->value(), -1) << "a proxy, not the local object";
    EXPECT_EQ(IInterface::asBinder(proxy), remote);
    EXPECT_EQ(IInterface::asBinder(static_cast<const IInterface*>(nullptr)), nullptr);
}

}  // namespace
