/*
 * Holds text as bytes in a std::string and builds it from C strings, UTF-16 units or printf
 * formats. UTF-16 goes through fromUtf16, which joins surrogate pairs and hands each code point to
 * appendUtf8. Both formatting methods share appendFormatted, which measures before it writes. Null
 * text counts as empty in the constructors and changes nothing in append.
 */
#include <utils/String8.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <utils/Errors.h>
#include <utils/String16.h>

namespace android {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Expects no surrogates, which the caller has sorted out. The lead byte tells the length and each
// following byte carries six bits: U+20AC becomes E2 82 AC.
void appendUtf8(std::string* out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// A surrogate pair becomes one 4-byte sequence; a surrogate without its partner is dropped, as
// Android's libutils drops it, so the result is always valid UTF-8.
std::string fromUtf16(const char16_t* units, size_t length) {
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const char16_t unit = units[i];
        if (isHighSurrogate(unit) && i + 1 < length && isLowSurrogate(units[i + 1])) {
            // Each half gives ten bits: D83D DE00 is 0x10000 + 0xF400 + 0x200 = U+1F600.
            const char32_t codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            appendUtf8(&out, codePoint);
            i += 2;
            continue;
        }
        if (!isHighSurrogate(unit) && !isLowSurrogate(unit)) appendUtf8(&out, unit);
        // Steps over one unit only, so an ordinary unit after a lone high surrogate is still
        // converted.
        ++i;
    }
    return out;
}

}  // namespace

String8::String8() {}

String8::String8(const String8& other) : mBytes(other.mBytes) {}

String8::String8(String8&& other) noexcept : mBytes(std::move(other.mBytes)) {}

String8::String8(const char* text) : mBytes(text == nullptr ? "" : text) {}

String8::String8(const char* text, size_t length)
    : mBytes(text == nullptr ? std::string() : std::string(text, length)) {}

String8::String8(const String16& units) : mBytes(fromUtf16(units.string(), units.size())) {}

String8::~String8() {}

String8& String8::operator=(const String8& other) {
    mBytes = other.mBytes;
    return *this;
}

String8& String8::operator=(String8&& other) noexcept {
    mBytes = std::move(other.mBytes);
    return *this;
}

String8& String8::append(const char* text) {
    if (text != nullptr) mBytes.append(text);
    return *this;
}

String8& String8::append(const char* text, size_t length) {
    if (text != nullptr) mBytes.append(text, length);
    return *this;
}

namespace {

// When measuring fails, out stays unchanged. The arguments must not point into out, since the
// resize may move its bytes.
int appendFormatted(std::string* out, const char* format, va_list args) {
    va_list measure;
    // vsnprintf uses up the list it is given, so measuring takes a copy and leaves args for the
    // real write.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return NO_MEMORY;
    const size_t start = out->size();
    // vsnprintf also writes a closing zero, so one byte more is made here and cut off again
    // afterwards.
    out->resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&(*out)[start], static_cast<size_t>(length) + 1, format, args);
    out->resize(start + static_cast<size_t>(length));
    return OK;
}

}  // namespace

int String8::appendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = appendFormatted(&mBytes, format, args);
    va_end(args);
    return result;
}

String8 String8::format(const char* format, ...) {
    String8 result;
    va_list args;
    va_start(args, format);
    // The result code is dropped: a format that fails to measure gives an empty string.
    appendFormatted(&result.mBytes, format, args);
    va_end(args);
    return result;
}

}  // namespace android
