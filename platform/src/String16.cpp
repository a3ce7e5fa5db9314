#include <utils/String16.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include <utils/String8.h>

namespace android {

namespace {

// How Android's libutils reads UTF-8 (and so how a device reads every string a service makes):
// the length of a sequence comes from its first byte alone, and the bits of the following bytes
// are taken whatever those bytes are. A byte of the form 10xxxxxx met on its own is a sequence of
// one byte and becomes the unit of its value.
struct Utf8Lead {
    uint8_t lowest;    // the first lead byte of this length
    uint8_t length;    // bytes in the sequence, the lead included
    uint8_t valueBits; // the bits of the lead byte that the code point takes
};

constexpr Utf8Lead kUtf8Leads[] = {
    {0xF0, 4, 0x07},  // 11110xxx and every byte above
    {0xE0, 3, 0x0F},  // 1110xxxx
    {0xC0, 2, 0x1F},  // 110xxxxx
    {0x00, 1, 0xFF},  // 0xxxxxxx, and a continuation byte on its own
};

const Utf8Lead& leadOf(uint8_t byte) {
    for (const Utf8Lead& lead : kUtf8Leads) {
        if (byte >= lead.lowest) return lead;
    }
    return kUtf8Leads[std::size(kUtf8Leads) - 1];
}

// A code point above U+FFFF becomes a surrogate pair, above U+10FFFF too: a 4-byte sequence
// carries up to 21 bits, and the high unit then simply goes past 0xDBFF.
void appendCodePoint(std::u16string* out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out->push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// The UTF-16 form of the bytes, or the empty string when the last sequence runs past the end.
// Never reads past `length`.
std::u16string fromUtf8(const char* text, size_t length) {
    std::u16string out;
    out.reserve(length);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        const Utf8Lead& lead = leadOf(bytes[i]);
        if (lead.length > length - i) return std::u16string();
        char32_t codePoint = bytes[i] & lead.valueBits;
        for (size_t k = 1; k < lead.length; ++k) codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        appendCodePoint(&out, codePoint);
        i += lead.length;
    }
    return out;
}

}  // namespace

String16::String16() {}

String16::String16(const String16& other) : mUnits(other.mUnits) {}

String16::String16(String16&& other) noexcept : mUnits(std::move(other.mUnits)) {}

String16::String16(const char* utf8) : mUnits(utf8 == nullptr ? std::u16string() : fromUtf8(utf8, std::strlen(utf8))) {}

String16::String16(const char* utf8, size_t length)
    : mUnits(utf8 == nullptr ? std::u16string() : fromUtf8(utf8, length)) {}

String16::String16(const String8& utf8) : mUnits(fromUtf8(utf8.string(), utf8.size())) {}

String16::String16(const char16_t* units) : mUnits(units == nullptr ? u"" : units) {}

String16::String16(const char16_t* units, size_t length)
    : mUnits(units == nullptr ? std::u16string() : std::u16string(units, length)) {}

String16::~String16() {}

String16& String16::operator=(const String16& other) {
    mUnits = other.mUnits;
    return *this;
}

String16& String16::operator=(String16&& other) noexcept {
    mUnits = std::move(other.mUnits);
    return *this;
}

}  // namespace android
