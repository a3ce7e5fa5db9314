// IInterface and the templates that join an interface to a binder: BnInterface (the service
// side) and BpInterface (a proxy), with the meta-interface macros.
#pragma once

#include <memory>
#include <utility>

#include <binder/Binder.h>

namespace android {

// Joins an interface class to the binder that carries it. A service derives from BnInterface and
// is interface and binder in one object; a client uses a BpInterface, a separate object that holds
// a strong reference to the remote binder. From binder to interface, interface_cast calls
// asInterface, which asks queryLocalInterface for a local object and builds a proxy when there is
// none. In the other direction, onAsBinder gives the binder behind an interface.
class IInterface : public virtual RefBase {
public:
    IInterface();
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& _descriptor) override {
        // The comparison is by text, and asInterface downcasts the result without a further check,
        // so two unrelated interfaces must not share a descriptor. The object must already be held
        // by a strong reference, or it is deleted when the sp made here goes.
        if (_descriptor == INTERFACE::descriptor) return sp<IInterface>(this);
        return nullptr;
    }
    // One override serves both bases, so the reply to INTERFACE_TRANSACTION carries the real
    // descriptor instead of the empty one BBinder itself would give.
    const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

protected:
    IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

protected:
    // Gives the remote binder, not this object: the proxy has its own reference count, and holding
    // only the binder does not keep the proxy alive.
    IBinder* onAsBinder() override { return remote(); }
};

// The declarations every interface class carries. setDefaultImpl/getDefaultImpl are the hook
// that generated proxies fall back to when the remote side does not know a transaction
// (UNKNOWN_TRANSACTION): an implementation set once per process, kept for its life.
#define DECLARE_META_INTERFACE(INTERFACE)                                         \
public:                                                                           \
    static const ::android::String16 descriptor;                                  \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
    virtual const ::android::String16& getInterfaceDescriptor() const;            \
    I##INTERFACE();                                                               \
    virtual ~I##INTERFACE();                                                      \
    static bool setDefaultImpl(::std::unique_ptr<I##INTERFACE> impl);             \
    static const ::std::unique_ptr<I##INTERFACE>& getDefaultImpl();               \
                                                                                  \
private:                                                                          \
    static ::std::unique_ptr<I##INTERFACE> default_impl;                          \
                                                                                  \
public:

// Belongs in one source file per interface, since it defines static members; for Foo, a BpFoo that
// can be built from the binder must be visible there. For a BpBinder the local query gives null,
// so asInterface makes a new proxy on each call; a local binder with another descriptor is wrapped
// the same way, with no error. The sp returned by the query lives to the end of its statement, by
// which time intr holds its own reference.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                 \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                     \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {     \
        return I##INTERFACE::descriptor;                                          \
    }                                                                             \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                        \
            const ::android::sp<::android::IBinder>& obj) {                       \
        ::android::sp<I##INTERFACE> intr;                                         \
        if (obj != nullptr) {                                                     \
            intr = static_cast<I##INTERFACE*>(obj->queryLocalInterface(I##INTERFACE::descriptor).get()); \
            if (intr == nullptr) intr = new Bp##INTERFACE(obj);                   \
        }                                                                         \
        return intr;                                                              \
    }                                                                             \
    ::std::unique_ptr<I##INTERFACE> I##INTERFACE::default_impl;                   \
    /* Only the first non-null implementation is taken; false for any other. The */ \
    /* hook may go unused, by an interface declared in one source file. */        \
    [[maybe_unused]] bool I##INTERFACE::setDefaultImpl(::std::unique_ptr<I##INTERFACE> impl) { \
        if (I##INTERFACE::default_impl != nullptr || impl == nullptr) return false; \
        I##INTERFACE::default_impl = ::std::move(impl);                           \
        return true;                                                              \
    }                                                                             \
    [[maybe_unused]] const ::std::unique_ptr<I##INTERFACE>& I##INTERFACE::getDefaultImpl() { \
        return I##INTERFACE::default_impl;                                        \
    }                                                                             \
    I##INTERFACE::I##INTERFACE() {}                                               \
    I##INTERFACE::~I##INTERFACE() {}

// Returns from the function that uses it, so that function must return status_t and belong to a
// binder class, as this is passed to checkInterface. It goes before the arguments are read,
// because the check consumes the header in front of them.
#define CHECK_INTERFACE(interface, data, reply)                                   \
    do {                                                                          \
        if (!(data).checkInterface(this)) return PERMISSION_DENIED;               \
    } while (false)

}  // namespace android
