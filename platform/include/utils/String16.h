// String16: an immutable-by-value UTF-16 string, the form every string takes over binder.
#pragma once

#include <cstddef>
#include <string>

namespace android {

class String8;

class String16 {
public:
    String16();
    String16(const String16& other);
    String16(String16&& other) noexcept;
    // From UTF-8 text, as Android's libutils converts it, never reading past its end: each
    // sequence's length comes from its first byte alone (0xxxxxxx and a lone 10xxxxxx: 1,
    // 110xxxxx: 2, 1110xxxx: 3, 11110xxx and above: 4), the following bytes give their low six
    // bits whatever they are, and the code point is kept as its bits say (lone surrogates,
    // overlong forms and values above U+10FFFF included). When the last sequence runs past the
    // end, the result is the EMPTY string.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    explicit String16(const String8& utf8);
    // From UTF-16 code units, taken as they are (unpaired surrogates included).
    explicit String16(const char16_t* units);
    String16(const char16_t* units, size_t length);
    ~String16();

    String16& operator=(const String16& other);
    String16& operator=(String16&& other) noexcept;

    // The code units, always followed by a 0 unit.
    const char16_t* string() const { return mUnits.c_str(); }
    // The number of code units, the terminator not counted.
    size_t size() const { return mUnits.size(); }

    bool operator==(const String16& other) const { return mUnits == other.mUnits; }
    bool operator!=(const String16& other) const { return mUnits != other.mUnits; }
    bool operator<(const String16& other) const { return mUnits < other.mUnits; }

private:
    std::u16string mUnits;
};

}  // namespace android
