// The generated stubs. This unit is compiled with com=generated, as the generated code's
// library is, so their classes live in namespace generated::kq:: beside the services' own.
#include <com/kq/hardwareInfo/BnHardwareInfoService.h>
#include <com/kq/rgbleds/BnRgbLedsService.h>
#include <com/kq/shell/BnShellService.h>

#include "stubs.h"

namespace kq::test {

android::sp<android::IBinder> generatedStub(Interface interface, CallLog* log) {
    switch (interface) {
        case Interface::Leds:
            return new FakeLeds<generated::kq::rgbleds::BnRgbLedsService>(log);
        case Interface::HardwareInfo:
            return new FakeHardwareInfo<generated::kq::hardwareInfo::BnHardwareInfoService>(log);
        case Interface::Shell:
            return new FakeShell<generated::kq::shell::BnShellService>(log);
    }
    return nullptr;
}

}  // namespace kq::test
