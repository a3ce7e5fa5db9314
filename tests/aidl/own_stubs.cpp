// The services' own stubs. This unit must not see the generated headers: the classes have the
// same names.
#include "IHardwareInfoService.h"
#include "IRgbLedsService.h"
#include "IShellService.h"
#include "stubs.h"

namespace kq::test {

android::sp<android::IBinder> ownStub(Interface interface, CallLog* log) {
    switch (interface) {
        case Interface::Leds:
            return new FakeLeds<com::kq::rgbleds::BnRgbLedsService>(log);
        case Interface::HardwareInfo:
            return new FakeHardwareInfo<com::kq::hardwareInfo::BnHardwareInfoService>(log);
        case Interface::Shell:
            return new FakeShell<com::kq::shell::BnShellService>(log);
    }
    return nullptr;
}

}  // namespace kq::test
