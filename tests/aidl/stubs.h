// The two stubs of each interface, behind IBinder: the service's own, as the service's program
// builds it, and the one generated from the interface's AIDL file. Both sit in front of the
// same fake implementation (fake_services.h), which records its calls in `log`.
#pragma once

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include "fake_services.h"

namespace kq::test {

enum class Interface { Leds, HardwareInfo, Shell };

android::sp<android::IBinder> ownStub(Interface interface, CallLog* log);
android::sp<android::IBinder> generatedStub(Interface interface, CallLog* log);

}  // namespace kq::test
