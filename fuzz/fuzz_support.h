// Shared set-up of the fuzz targets: a scratch directory that stands for the device's "/"
// (DEVICE_ROOT of the fuzzing process), files and properties in it, and the request header
// that service targets read from the front of each input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

namespace kq::fuzz {

// Reports a broken invariant through the sanitizer's report channel (which stays open when the
// fuzzer discards the target's output) and aborts, so libFuzzer keeps the input. A non-empty
// `detail` (what the target saw: a result, an errno, sizes) goes into the same report.
[[noreturn]] void checkFailed(const char* condition, const char* file, int line, const std::string& detail = {});

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::kq::fuzz::checkFailed(#condition, __FILE__, __LINE__))
// As FUZZ_CHECK; `detail` (a std::string) is evaluated only when the check fails.
#define FUZZ_CHECK_SAYING(condition, detail) \
    ((condition) ? static_cast<void>(0) : ::kq::fuzz::checkFailed(#condition, __FILE__, __LINE__, (detail)))

// Creates a fresh directory under $TMPDIR (or /tmp), makes it this process's DEVICE_ROOT and
// removes it when the process exits normally; its host path. Later calls return the same path.
const std::string& scratchDeviceRoot();

// The host path of a device path inside the scratch root.
std::string hostPath(const std::string& devicePath);

// Creates the directory at the host path and its parents; false when one could not be made.
bool makeDirectories(const std::string& hostDirectory);

// Replaces the file at the device path with the bytes, creating its directories; false on a
// failed write.
bool writeDeviceFile(const std::string& devicePath, const void* data, size_t size);
bool writeDeviceFile(const std::string& devicePath, const std::string& text);

using Properties = std::vector<std::pair<std::string, std::string>>;

// Replaces the scratch root's property store with exactly these properties.
bool writeProperties(const Properties& properties);

// The content of a file of the source tree (path relative to its top), or "" when unreadable.
std::string readSourceFile(const std::string& relativePath);

// What a service target takes from the first three bytes of its input: the transaction code,
// the transaction flags and a selector the target may use (the caller's uid, for one). The
// rest of the input is the request parcel.
struct Request {
    uint32_t code = 0;
    uint32_t flags = 0;
    uint8_t selector = 0;
    const uint8_t* parcel = nullptr;
    size_t parcelSize = 0;
};

// Splits the input. The code byte names codes 0 to 15 directly (the service's own codes and
// their neighbours); values from 0xf0 up name the platform's reserved codes and codes beyond
// the call range. Bit 0 of the flags byte is FLAG_ONEWAY; the other bits go through unchanged.
// False when the input is shorter than the header.
bool splitRequest(const uint8_t* data, size_t size, Request* request);

// Serves the request on the binder as the transport does: the caller's identity (uid, and
// the request's flags) is set around the transaction. The transaction's status.
android::status_t transactAs(android::IBinder* binder, const Request& request, uid_t uid, android::Parcel* reply);

// Checks the reply against the convention every service shares: the platform's reserved codes
// answer as the platform does, the service's own codes (first to last) answer a successful
// transaction with a readable status header, other codes are unknown, and the reply is
// rewound. Leaves the reply at position 0 for the target's own checks.
void checkReply(const Request& request, android::status_t status, const android::Parcel& reply,
                const android::String16& descriptor, uint32_t firstOwnCode, uint32_t lastOwnCode);

}  // namespace kq::fuzz
