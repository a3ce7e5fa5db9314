// Parcel: the byte container of a binder transaction, encoded as Android 9 encodes it
// (little-endian, every item padded to 4 bytes). Every read is bounds-checked and returns a
// status_t; a failed read never moves the position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class IBinder;
class String8;

class Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;
    void setDataPosition(size_t pos) const;
    // Replaces the contents with a copy of the bytes; position 0.
    status_t setData(const uint8_t* buffer, size_t len);
    // Empties the parcel (position 0, no error).
    void freeData();
    // An error recorded by a failed write (NO_MEMORY, BAD_VALUE), else OK.
    status_t errorCheck() const;

    // The request header: int32 strict-mode policy | STRICT_MODE_PENALTY_GATHER, then the descriptor.
    status_t writeInterfaceToken(const String16& interface);
    // Reads the header written by writeInterfaceToken, keeps the caller's strict-mode policy
    // for this thread (0 for a one-way call) and compares the descriptor.
    bool enforceInterface(const String16& interface) const;
    bool checkInterface(IBinder* binder) const;

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeFloat(float value);
    status_t writeDouble(double value);
    status_t writeBool(bool value);
    status_t writeString16(const String16& str);
    status_t writeString16(const std::unique_ptr<String16>& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeInt32Vector(const std::vector<int32_t>& val);
    status_t writeInt32Vector(const std::unique_ptr<std::vector<int32_t>>& val);
    status_t writeString16Vector(const std::vector<String16>& val);
    status_t writeString16Vector(const std::unique_ptr<std::vector<std::unique_ptr<String16>>>& val);
    // Binder objects do not cross processes on this transport; a null binder is written as the
    // 24-byte flat_binder_object Android 9 writes for it.
    status_t writeStrongBinder(const sp<IBinder>& val);

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    status_t readInt32(int32_t* pArg) const;
    int32_t readInt32() const;
    status_t readUint32(uint32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readInt64(int64_t* pArg) const;
    int64_t readInt64() const;
    status_t readUint64(uint64_t* pArg) const;
    status_t readFloat(float* pArg) const;
    float readFloat() const;
    status_t readDouble(double* pArg) const;
    double readDouble() const;
    status_t readBool(bool* pArg) const;
    bool readBool() const;
    // Non-null String16: UNEXPECTED_NULL (and "") for a null, cut or missing string.
    status_t readString16(String16* pArg) const;
    // Nullable String16: OK with null for a null string, NOT_ENOUGH_DATA when the size is
    // missing, UNEXPECTED_NULL when the body is cut.
    status_t readString16(std::unique_ptr<String16>* pArg) const;
    // Value form: "" for a null, cut or missing string, which it logs.
    String16 readString16() const;
    const char16_t* readString16Inplace(size_t* outLen) const;
    // Vectors: a negative count is a null vector (UNEXPECTED_NULL for the non-null forms, OK
    // with null for the nullable ones). Elements are read one by one, so a count beyond the
    // data gives the status of the first element that is missing (NOT_ENOUGH_DATA for int32,
    // UNEXPECTED_NULL for String16, NOT_ENOUGH_DATA for a nullable String16), and nothing is
    // allocated for elements that are not there. On failure the position is restored and a
    // non-null vector is left as it was.
    status_t readInt32Vector(std::vector<int32_t>* val) const;
    status_t readInt32Vector(std::unique_ptr<std::vector<int32_t>>* val) const;
    status_t readString16Vector(std::vector<String16>* val) const;
    status_t readString16Vector(std::unique_ptr<std::vector<std::unique_ptr<String16>>>* val) const;

    // Appends the text form that `service call` prints: "Parcel(NULL)" when empty,
    // "Parcel(Error: 0x... "<strerror>")" after a failed write, else a hex dump of the data
    // as little-endian 32-bit words, 16 bytes a line, with an ASCII column.
    void print(String8* out) const;

private:
    status_t growData(size_t len);
    template <typename T> status_t writeAligned(T value);
    template <typename T> status_t readAligned(T* pArg) const;

    std::vector<uint8_t> mData;
    mutable size_t mDataPos;
    status_t mError;
};

}  // namespace android
