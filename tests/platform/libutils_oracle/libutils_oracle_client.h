// The libutils oracle seen from a test: a libutils_oracle process, started once and asked one
// conversion at a time over a socket. A test or fuzz target compares its answers with what the
// platform's own String16 and String8 give for the same input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kq::test {

class LibutilsOracle {
public:
    // Starts the program; aborts with a message when it cannot be started.
    LibutilsOracle();
    ~LibutilsOracle();
    LibutilsOracle(const LibutilsOracle&) = delete;
    LibutilsOracle& operator=(const LibutilsOracle&) = delete;

    // What libutils' String16(const char*, size_t) holds for the bytes.
    std::u16string utf16(const std::string& utf8);
    // What libutils' String16(const char*) holds for the bytes up to their first NUL.
    std::u16string utf16Terminated(const std::string& utf8);
    // What libutils' String16(const String8&) holds for the String8 of the bytes.
    std::u16string utf16OfString8(const std::string& utf8);
    // What libutils' String8(const String16&) holds for the units.
    std::string utf8(const std::u16string& utf16);

    // The same for many inputs at once, in their order: one round trip for many of them.
    std::vector<std::u16string> utf16(const std::vector<std::string>& utf8);
    std::vector<std::string> utf8(const std::vector<std::u16string>& utf16);

private:
    // Sends the requests of one operation, a batch at a time, and reads their answers (raw
    // bytes); aborts when the oracle does not answer.
    std::vector<std::string> ask(char operation, const std::vector<std::string>& data, size_t unitSize);

    pid_t mPid = -1;
    int mSocket = -1;
};

}  // namespace kq::test
