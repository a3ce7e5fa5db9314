// String16 and String8 against Debian's build of Android's libutils: the same bytes go through
// both, as UTF-8 to UTF-16 (the three constructors that take UTF-8) and, read as UTF-16 units,
// back to UTF-8. The first difference fails. libutils runs in the libutils_oracle program (the
// platform defines the same class names, so the two cannot share one binary).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <utils/String16.h>
#include <utils/String8.h>

#include "fuzz_support.h"
#include "libutils_oracle_client.h"

using android::String16;
using android::String8;

namespace {

std::u16string unitsOf(const String16& text) { return std::u16string(text.string(), text.size()); }

kq::test::LibutilsOracle& oracle() {
    static kq::test::LibutilsOracle* const instance = new kq::test::LibutilsOracle();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The data itself, not a copy, so that ASan sees any read past its end.
    FUZZ_CHECK(unitsOf(String16(reinterpret_cast<const char*>(data), size)) == oracle().utf16(bytes));
    FUZZ_CHECK(unitsOf(String16(bytes.c_str())) == oracle().utf16Terminated(bytes));
    FUZZ_CHECK(unitsOf(String16(String8(bytes.data(), bytes.size()))) == oracle().utf16OfString8(bytes));

    std::u16string units(size / sizeof(char16_t), u'\0');
    if (!units.empty()) std::memcpy(&units[0], data, units.size() * sizeof(char16_t));
    const String8 narrow(String16(units.data(), units.size()));
    FUZZ_CHECK(std::string(narrow.string(), narrow.size()) == oracle().utf8(units));
    return 0;
}
