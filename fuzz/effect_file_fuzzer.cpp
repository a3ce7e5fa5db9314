// The effect file loader (parseXmlFile) on hostile files.
//
// Input: the bytes of the effect file, written to a scratch file of the device root. Checked:
// a loaded effect is framed, so the transition state's last value is the end value "0" and the
// last effect parameter written is the duration; a file that does not load writes neither.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "RgbLedsService.h"
#include "fuzz_support.h"
#include "led_device.h"

namespace {

constexpr char kEffectPath[] = "/data/fuzz/effect.xml";
constexpr char kStatePath[] = "/sys/class/rgbled/led_trans_state";
constexpr char kValuesPath[] = "/sys/class/rgbled/led_trans_vals";

// The content of the attribute file, or false when the service did not write it.
bool lastWrite(const char* devicePath, std::string* content) {
    std::ifstream file(kq::fuzz::hostPath(devicePath), std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    *content = text.str();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    kq::fuzz::makeLedDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::remove(kq::fuzz::hostPath(kStatePath).c_str());
    std::remove(kq::fuzz::hostPath(kValuesPath).c_str());
    FUZZ_CHECK(kq::fuzz::writeDeviceFile(kEffectPath, data, size));
    com::kq::rgbleds::parseXmlFile(kEffectPath);

    std::string state;
    std::string values;
    const bool framed = lastWrite(kStatePath, &state);
    FUZZ_CHECK(framed == lastWrite(kValuesPath, &values));
    if (!framed) return 0;
    FUZZ_CHECK(state == "0");
    FUZZ_CHECK(values.compare(0, 9, "duration ") == 0);
    return 0;
}
