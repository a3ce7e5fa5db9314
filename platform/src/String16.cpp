#include <utils/String16.h>

#include <cstring>

#include <utils/String8.h>

namespace android {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// One well-formed UTF-8 sequence: the lead bytes it may start with, how many continuation
// bytes follow, and the allowed range of the first continuation byte (which excludes overlong
// forms, surrogates and code points above U+10FFFF). The later ones are always 0x80-0xBF.
struct Utf8Form {
    uint8_t leadLow;
    uint8_t leadHigh;
    uint8_t continuations;
    uint8_t secondLow;
    uint8_t secondHigh;
};

constexpr Utf8Form kUtf8Forms[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF},
    {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},
};

const Utf8Form* formOf(uint8_t lead) {
    for (const Utf8Form& form : kUtf8Forms) {
        if (lead >= form.leadLow && lead <= form.leadHigh) return &form;
    }
    return nullptr;
}

// The length of the well-formed multi-byte sequence at bytes[0..available), or 0 if there is
// none (bad lead byte, bad or missing continuation byte).
size_t sequenceLength(const uint8_t* bytes, size_t available, const Utf8Form* form) {
    if (form == nullptr) return 0;
    const size_t length = 1u + form->continuations;
    if (available < length) return 0;
    if (bytes[1] < form->secondLow || bytes[1] > form->secondHigh) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    }
    return length;
}

void appendCodePoint(std::u16string* out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out->push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// Each byte that does not start a well-formed sequence becomes one U+FFFD, so the result never
// depends on bytes past `length`.
std::u16string fromUtf8(const char* text, size_t length) {
    std::u16string out;
    out.reserve(length);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const Utf8Form* form = formOf(lead);
        const size_t sequence = sequenceLength(bytes + i, length - i, form);
        if (sequence == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        char32_t codePoint = lead & (0x3F >> form->continuations);
        for (size_t k = 1; k < sequence; ++k) codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        appendCodePoint(&out, codePoint);
        i += sequence;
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
