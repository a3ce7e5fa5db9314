// The generated client proxy of the LED service, for the tests that call it as a device client
// does. Apart from led_service_fixture.h: a test of the service's own functions includes the
// service's interface class, which has the same name, and must not include this.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <com/kq/rgbleds/IRgbLedsService.h>

namespace kq::test {

inline android::sp<com::kq::rgbleds::IRgbLedsService> ledProxy(const android::sp<android::IBinder>& binder) {
    return android::interface_cast<com::kq::rgbleds::IRgbLedsService>(binder);
}

}  // namespace kq::test
