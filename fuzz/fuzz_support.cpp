/*
 * Gives the fuzz targets a private device tree and runs their requests directly on a binder.
 * Device paths go through hostPath, whose first use creates the scratch root and makes it the
 * device root, so the file helpers need no set-up call before them. A service target takes its
 * input through splitRequest, transactAs and checkReply in that order, and the last expects a
 * reply nobody has read yet. A broken check ends in checkFailed, which does not return.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sanitizer/common_interface_defs.h>

#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Status.h>
#include <device_root.h>

namespace kq::fuzz {

namespace {

constexpr size_t kRequestHeaderSize = 3;
constexpr uint8_t kFirstReservedSelector = 0xf0;

// Codes named by the selector bytes from 0xf0 up; the last entries are just outside the
// ranges a service or the platform answers.
const uint32_t kReservedCodes[] = {
        android::IBinder::PING_TRANSACTION,       android::IBinder::DUMP_TRANSACTION,
        android::IBinder::SHELL_COMMAND_TRANSACTION, android::IBinder::INTERFACE_TRANSACTION,
        android::IBinder::SYSPROPS_TRANSACTION,   android::IBinder::LAST_CALL_TRANSACTION,
        android::IBinder::LAST_CALL_TRANSACTION + 1, 0xffffffffu,
        0x80000000u,                              android::IBinder::INTERFACE_TRANSACTION + 1,
};

// Null until the root exists; never freed, so the exit handler can still read it.
std::string* gRoot = nullptr;

void removeRoot() {
    if (gRoot == nullptr) return;
    // With an error_code, a failed removal does not throw out of the exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(*gRoot, ignored);
}

}  // namespace

void checkFailed(const char* condition, const char* file, int line, const std::string& detail) {
    std::string summary = std::string("fuzz check failed: ") + condition + " at " + file + ":" + std::to_string(line);
    if (!detail.empty()) summary += " (" + detail + ")";
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

const std::string& scratchDeviceRoot() {
    if (gRoot != nullptr) return *gRoot;
    const char* temporary = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under "/".
    std::string pattern = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                          "/kq-fuzz-root.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `pattern` is the real path afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        // Without a root of its own a target would write into the real device paths.
        std::abort();
    }
    gRoot = new std::string(pattern);
    setDeviceRoot(*gRoot);
    std::atexit(removeRoot);
    return *gRoot;
}

// Plain concatenation, so the device path must begin with a slash to land inside the root.
std::string hostPath(const std::string& devicePath) { return scratchDeviceRoot() + devicePath; }

bool makeDirectories(const std::string& hostDirectory) {
    std::error_code error;
    std::filesystem::create_directories(hostDirectory, error);
    return !error;
}

bool writeDeviceFile(const std::string& devicePath, const void* data, size_t size) {
    const std::string path = hostPath(devicePath);
    if (!makeDirectories(std::filesystem::path(path).parent_path())) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    // write may take fewer bytes than asked, so each round continues at `done`; an interrupted
    // call is repeated, and another error ends the loop short.
    while (done < size) {
        const ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    const bool closed = close(fd) == 0;
    // Size 0 skips the loop and succeeds, leaving an empty file.
    return closed && done == size;
}

bool writeDeviceFile(const std::string& devicePath, const std::string& text) {
    return writeDeviceFile(devicePath, text.data(), text.size());
}

bool writeProperties(const Properties& properties) {
    std::string text;
    // Nothing is escaped, so a newline inside a value would begin another line of the store.
    for (const auto& property : properties) text += property.first + "=" + property.second + "\n";
    return writeDeviceFile("/run/properties", text);
}

std::string readSourceFile(const std::string& relativePath) {
    std::ifstream file(std::string(KQ_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool splitRequest(const uint8_t* data, size_t size, Request* request) {
    if (size < kRequestHeaderSize) return false;
    const uint8_t code = data[0];
    if (code < kFirstReservedSelector) {
        // Codes wrap every 16: 0x12 gives 2.
        request->code = code % 16;
    } else {
        // Sixteen byte values share ten entries: 0xf3 picks INTERFACE_TRANSACTION, and 0xfa wraps
        // back to PING_TRANSACTION.
        request->code = kReservedCodes[(code - kFirstReservedSelector) % std::size(kReservedCodes)];
    }
    request->flags = data[1];
    request->selector = data[2];
    // Points into the input without a copy, so the request must not outlive `data`; a three-byte
    // input gives an empty parcel.
    request->parcel = data + kRequestHeaderSize;
    request->parcelSize = size - kRequestHeaderSize;
    return true;
}

android::status_t transactAs(android::IBinder* binder, const Request& request, uid_t uid, android::Parcel* reply) {
    android::Parcel data;
    FUZZ_CHECK(data.setData(request.parcel, request.parcelSize) == android::NO_ERROR);
    android::IPCThreadState* state = android::IPCThreadState::self();
    state->setCallingIdentity(uid, getpid(), request.flags);
    const android::status_t status = binder->transact(request.code, data, reply, request.flags);
    // Returns this thread to the process's own uid without flags, so later code does not run as
    // the request's caller.
    state->setCallingIdentity(getuid(), getpid(), 0);
    return status;
}

void checkReply(const Request& request, android::status_t status, const android::Parcel& reply,
                const android::String16& descriptor, uint32_t firstOwnCode, uint32_t lastOwnCode) {
    using android::IBinder;
    FUZZ_CHECK(reply.dataPosition() == 0);
    switch (request.code) {
        case IBinder::PING_TRANSACTION:
            FUZZ_CHECK(status == android::NO_ERROR);
            FUZZ_CHECK(reply.dataSize() == sizeof(int32_t) && reply.readInt32() == 0);
            return;
        case IBinder::INTERFACE_TRANSACTION: {
            FUZZ_CHECK(status == android::NO_ERROR);
            android::String16 answer;
            FUZZ_CHECK(reply.readString16(&answer) == android::OK && answer == descriptor);
            return;
        }
        case IBinder::DUMP_TRANSACTION:
        case IBinder::SHELL_COMMAND_TRANSACTION:
        case IBinder::SYSPROPS_TRANSACTION:
            // Only the status counts here; whatever these calls put in the reply is not examined.
            FUZZ_CHECK(status == android::NO_ERROR);
            return;
        default:
            break;
    }
    // The reserved codes have returned by now, so they are not mistaken for unknown ones. With own
    // codes 1 to 2, codes 0 and 3 must be refused.
    if (request.code < firstOwnCode || request.code > lastOwnCode) {
        FUZZ_CHECK(status == android::UNKNOWN_TRANSACTION);
        return;
    }
    // An own code may fail with any status, and its reply is then left unread.
    if (status != android::NO_ERROR) return;
    android::binder::Status header;
    // A header carrying an exception passes too, since only its readability is checked; the target
    // judges the outcome.
    FUZZ_CHECK(header.readFromParcel(reply) == android::OK);
    reply.setDataPosition(0);
}

}  // namespace kq::fuzz
