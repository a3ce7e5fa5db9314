// String8: a narrow (UTF-8) string; String8(String16) gives the UTF-8 form of a 16-bit string.
#pragma once

#include <cstddef>
#include <string>

namespace android {

class String16;

class String8 {
public:
    String8();
    String8(const String8& other);
    String8(String8&& other) noexcept;
    explicit String8(const char* text);
    String8(const char* text, size_t length);
    // UTF-8 form of UTF-16 units, as Android's libutils makes it: an unpaired surrogate is
    // dropped.
    explicit String8(const String16& units);
    ~String8();

    String8& operator=(const String8& other);
    String8& operator=(String8&& other) noexcept;

    // The bytes, always NUL-terminated (a NUL inside the text ends it for C callers).
    const char* string() const { return mBytes.c_str(); }
    const char* c_str() const { return mBytes.c_str(); }
    size_t size() const { return mBytes.size(); }
    size_t length() const { return mBytes.size(); }

    bool operator==(const String8& other) const { return mBytes == other.mBytes; }
    bool operator!=(const String8& other) const { return mBytes != other.mBytes; }
    bool operator<(const String8& other) const { return mBytes < other.mBytes; }

    String8& append(const char* text);
    String8& append(const char* text, size_t length);
    String8& append(const String8& other) { return append(other.string(), other.size()); }
    // Appends printf-formatted text; returns OK or NO_MEMORY.
    int appendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static String8 format(const char* format, ...) __attribute__((format(printf, 1, 2)));

private:
    std::string mBytes;
};

}  // namespace android
