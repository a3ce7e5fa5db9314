// libutils_oracle: converts strings with Debian's build of Android's libutils, for the tests that
// hold the platform's String16 and String8 to it. It reads requests on standard input and answers
// each on standard output, until end of input:
//   request: one operation byte, a 32-bit length (host byte order), then the data
//     'u'  UTF-8 bytes of that length    -> String16(const char*, size_t)
//     'z'  UTF-8 bytes of that length    -> String16(const char*), the bytes given a NUL after them
//     's'  UTF-8 bytes of that length    -> String16(String8(const char*, size_t))
//     'w'  that many UTF-16 units        -> String8(String16(const char16_t*, size_t))
//   answer: a 32-bit length, then that many UTF-16 units ('u', 'z', 's') or bytes ('w').
// A separate program, because the platform defines android::String16 and android::String8 itself:
// one binary holding both would bind each name to one of the two definitions, and a test could
// end up comparing the platform with itself. Only this program links the library.
#include <utils/String16.h>
#include <utils/String8.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool readFully(void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(STDIN_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFully(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool answer(const void* data, uint32_t length, size_t unitSize) {
    return writeFully(&length, sizeof length) && writeFully(data, length * unitSize);
}

bool answerUnits(const android::String16& text) {
    return answer(text.string(), static_cast<uint32_t>(text.size()), sizeof(char16_t));
}

}  // namespace

int main() {
    for (;;) {
        uint8_t operation = 0;
        uint32_t length = 0;
        if (!readFully(&operation, sizeof operation)) return 0;
        if (!readFully(&length, sizeof length)) return 1;
        const size_t unitSize = operation == 'w' ? sizeof(char16_t) : 1;
        // One spare unit: 'z' needs the NUL after the bytes.
        std::vector<char16_t> buffer((static_cast<size_t>(length) * unitSize + 2) / 2 + 1, 0);
        if (!readFully(buffer.data(), length * unitSize)) return 1;
        const char* bytes = reinterpret_cast<const char*>(buffer.data());
        bool answered = false;
        switch (operation) {
            case 'u': answered = answerUnits(android::String16(bytes, length)); break;
            case 'z': answered = answerUnits(android::String16(bytes)); break;
            case 's': answered = answerUnits(android::String16(android::String8(bytes, length))); break;
            case 'w': {
                const android::String8 narrow(android::String16(buffer.data(), length));
                answered = answer(narrow.string(), static_cast<uint32_t>(narrow.size()), 1);
                break;
            }
            default:
                std::fprintf(stderr, "libutils_oracle: unknown operation %u\n", operation);
                return 2;
        }
        if (!answered) return 1;
    }
}
