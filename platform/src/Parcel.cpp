#define LOG_TAG "Parcel"

#include <binder/Parcel.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>
#include <utils/String8.h>

namespace android {

namespace {

// Written into the strict-mode word of every interface token.
constexpr int32_t STRICT_MODE_PENALTY_GATHER = 0x40 << 16;

// flat_binder_object of the 64-bit binder ABI: type, flags, binder/handle, cookie.
constexpr uint32_t BINDER_TYPE_BINDER = 0x73622a85;  // 's' 'b' '*' 0x85
constexpr uint32_t FLAT_BINDER_FLAG_ACCEPTS_FDS = 0x100;
constexpr uint32_t NULL_BINDER_PRIORITY = 0x13;
constexpr size_t FLAT_BINDER_OBJECT_SIZE = 24;

constexpr size_t MAX_ITEM_SIZE = INT32_MAX;
// The first buffer of a parcel that is written to: most transactions fit in it, so that building
// one costs one allocation instead of one for each doubling.
constexpr size_t INITIAL_CAPACITY = 256;

size_t padSize(size_t size) { return (size + 3) & ~static_cast<size_t>(3); }

}  // namespace

Parcel::Parcel() : mDataPos(0), mError(OK) {}

Parcel::~Parcel() {}

const uint8_t* Parcel::data() const { return mData.data(); }

size_t Parcel::dataSize() const { return mData.size(); }

size_t Parcel::dataAvail() const { return mDataPos < mData.size() ? mData.size() - mDataPos : 0; }

size_t Parcel::dataPosition() const { return mDataPos; }

size_t Parcel::dataCapacity() const { return mData.capacity(); }

void Parcel::setDataPosition(size_t pos) const { mDataPos = pos; }

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > MAX_ITEM_SIZE) return BAD_VALUE;
    mData.assign(buffer, buffer + len);
    mDataPos = 0;
    mError = OK;
    return OK;
}

void Parcel::freeData() {
    mData.clear();
    mData.shrink_to_fit();
    mDataPos = 0;
    mError = OK;
}

status_t Parcel::errorCheck() const { return mError; }

// ---- writing ------------------------------------------------------------------------------

// Makes room for len bytes at the position; a write past the end fills the gap with zeros.
status_t Parcel::growData(size_t len) {
    if (len > MAX_ITEM_SIZE || mDataPos > MAX_ITEM_SIZE - len) {
        mError = BAD_VALUE;
        return BAD_VALUE;
    }
    const size_t end = mDataPos + len;
    if (end > mData.size()) {
        if (end > mData.capacity()) mData.reserve(std::max({end, INITIAL_CAPACITY, 2 * mData.capacity()}));
        mData.resize(end, 0);
    }
    return OK;
}

void* Parcel::writeInplace(size_t len) {
    if (len > MAX_ITEM_SIZE) return nullptr;
    const size_t padded = padSize(len);
    if (growData(padded) != OK) return nullptr;
    uint8_t* item = mData.data() + mDataPos;
    // Padding is always zero, so equal values give equal bytes.
    if (padded > len) std::memset(item + len, 0, padded - len);
    mDataPos += padded;
    return item;
}

status_t Parcel::write(const void* data, size_t len) {
    if (len > MAX_ITEM_SIZE) return BAD_VALUE;
    // Nothing to write is a write that succeeds, also into a parcel that has no storage yet.
    if (len == 0) return OK;
    void* item = writeInplace(len);
    if (item == nullptr) return mError != OK ? mError : BAD_VALUE;
    if (len > 0) std::memcpy(item, data, len);
    return OK;
}

template <typename T>
status_t Parcel::writeAligned(T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "items are whole words");
    const status_t status = growData(sizeof(T));
    if (status != OK) return status;
    std::memcpy(mData.data() + mDataPos, &value, sizeof(T));
    mDataPos += sizeof(T);
    return OK;
}

status_t Parcel::writeInt32(int32_t value) { return writeAligned(value); }

status_t Parcel::writeUint32(uint32_t value) { return writeAligned(value); }

status_t Parcel::writeInt64(int64_t value) { return writeAligned(value); }

status_t Parcel::writeUint64(uint64_t value) { return writeAligned(value); }

status_t Parcel::writeFloat(float value) { return writeAligned(value); }

status_t Parcel::writeDouble(double value) { return writeAligned(value); }

status_t Parcel::writeBool(bool value) { return writeInt32(value ? 1 : 0); }

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    if (len >= MAX_ITEM_SIZE / sizeof(char16_t)) return BAD_VALUE;
    const size_t start = mDataPos;
    status_t status = writeInt32(static_cast<int32_t>(len));
    if (status != OK) return status;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* body = static_cast<uint8_t*>(writeInplace(bytes + sizeof(char16_t)));
    if (body == nullptr) {
        mDataPos = start;
        return mError != OK ? mError : BAD_VALUE;
    }
    if (bytes > 0) std::memcpy(body, str, bytes);
    std::memset(body + bytes, 0, sizeof(char16_t));
    return OK;
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }

status_t Parcel::writeString16(const std::unique_ptr<String16>& str) {
    if (!str) return writeInt32(-1);
    return writeString16(*str);
}

status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    if (val.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
    status_t status = writeInt32(static_cast<int32_t>(val.size()));
    for (size_t i = 0; status == OK && i < val.size(); ++i) status = writeInt32(val[i]);
    return status;
}

status_t Parcel::writeInt32Vector(const std::unique_ptr<std::vector<int32_t>>& val) {
    if (!val) return writeInt32(-1);
    return writeInt32Vector(*val);
}

status_t Parcel::writeString16Vector(const std::vector<String16>& val) {
    if (val.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
    status_t status = writeInt32(static_cast<int32_t>(val.size()));
    for (size_t i = 0; status == OK && i < val.size(); ++i) status = writeString16(val[i]);
    return status;
}

status_t Parcel::writeString16Vector(const std::unique_ptr<std::vector<std::unique_ptr<String16>>>& val) {
    if (!val) return writeInt32(-1);
    if (val->size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
    status_t status = writeInt32(static_cast<int32_t>(val->size()));
    for (size_t i = 0; status == OK && i < val->size(); ++i) status = writeString16((*val)[i]);
    return status;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    // A binder object only means something inside the binder driver; the socket transport
    // carries bytes, so only the null object can be sent.
    if (val != nullptr) return INVALID_OPERATION;
    const size_t start = mDataPos;
    status_t status = writeUint32(BINDER_TYPE_BINDER);
    if (status == OK) status = writeUint32(FLAT_BINDER_FLAG_ACCEPTS_FDS | NULL_BINDER_PRIORITY);
    if (status == OK) status = writeUint64(0);  // binder
    if (status == OK) status = writeUint64(0);  // cookie
    if (status != OK) mDataPos = start;
    static_assert(FLAT_BINDER_OBJECT_SIZE == 4 + 4 + 8 + 8, "64-bit binder ABI");
    return status;
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    const uint32_t policy = IPCThreadState::self()->getStrictModePolicy();
    const status_t status = writeInt32(static_cast<int32_t>(policy) | STRICT_MODE_PENALTY_GATHER);
    if (status != OK) return status;
    return writeString16(interface);
}

bool Parcel::enforceInterface(const String16& interface) const {
    // The caller's strict-mode policy goes with the call; a one-way caller is not waiting, so
    // its policy does not apply.
    const int32_t policy = readInt32();
    IPCThreadState* threadState = IPCThreadState::self();
    const bool oneway = (threadState->getLastTransactionFlags() & IBinder::FLAG_ONEWAY) != 0;
    threadState->setStrictModePolicy(oneway ? 0 : static_cast<uint32_t>(policy));
    // Compared in place: the units may lie off a char16_t boundary (after a reply header), so as
    // bytes.
    const size_t start = mDataPos;
    size_t length = 0;
    const char16_t* units = readString16Inplace(&length);
    if (units != nullptr && length == interface.size() &&
        std::memcmp(units, interface.string(), length * sizeof(char16_t)) == 0) {
        return true;
    }
    mDataPos = start;
    const String16 descriptor = readString16();
    ALOGW("**** enforceInterface() expected '%s' but read '%s'", String8(interface).string(),
          String8(descriptor).string());
    return false;
}

bool Parcel::checkInterface(IBinder* binder) const {
    return enforceInterface(binder->getInterfaceDescriptor());
}

// ---- reading ------------------------------------------------------------------------------

namespace {

// An item of len bytes (padded) at the position lies inside the data; a position past the end
// holds nothing, not even an empty item.
bool itemFits(size_t position, size_t dataSize, size_t len) {
    return len <= MAX_ITEM_SIZE && position <= dataSize && padSize(len) <= dataSize - position;
}

}  // namespace

const void* Parcel::readInplace(size_t len) const {
    if (!itemFits(mDataPos, mData.size(), len)) return nullptr;
    const uint8_t* item = mData.data() + mDataPos;
    mDataPos += padSize(len);
    return item;
}

status_t Parcel::read(void* outData, size_t len) const {
    if (len > MAX_ITEM_SIZE) return BAD_VALUE;
    if (!itemFits(mDataPos, mData.size(), len)) return NOT_ENOUGH_DATA;
    if (len > 0) std::memcpy(outData, mData.data() + mDataPos, len);
    mDataPos += padSize(len);
    return OK;
}

template <typename T>
status_t Parcel::readAligned(T* pArg) const {
    if (sizeof(T) > dataAvail()) return NOT_ENOUGH_DATA;
    std::memcpy(pArg, mData.data() + mDataPos, sizeof(T));
    mDataPos += sizeof(T);
    return OK;
}

status_t Parcel::readInt32(int32_t* pArg) const { return readAligned(pArg); }

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    readAligned(&value);
    return value;
}

status_t Parcel::readUint32(uint32_t* pArg) const { return readAligned(pArg); }

uint32_t Parcel::readUint32() const {
    uint32_t value = 0;
    readAligned(&value);
    return value;
}

status_t Parcel::readInt64(int64_t* pArg) const { return readAligned(pArg); }

int64_t Parcel::readInt64() const {
    int64_t value = 0;
    readAligned(&value);
    return value;
}

status_t Parcel::readUint64(uint64_t* pArg) const { return readAligned(pArg); }

status_t Parcel::readFloat(float* pArg) const { return readAligned(pArg); }

float Parcel::readFloat() const {
    float value = 0;
    readAligned(&value);
    return value;
}

status_t Parcel::readDouble(double* pArg) const { return readAligned(pArg); }

double Parcel::readDouble() const {
    double value = 0;
    readAligned(&value);
    return value;
}

status_t Parcel::readBool(bool* pArg) const {
    int32_t value = 0;
    const status_t status = readInt32(&value);
    *pArg = value != 0;
    return status;
}

bool Parcel::readBool() const { return readInt32() != 0; }

const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const size_t start = mDataPos;
    const int32_t size = readInt32();
    if (size >= 0 && size < INT32_MAX) {
        const size_t units = static_cast<size_t>(size);
        const void* body = readInplace((units + 1) * sizeof(char16_t));
        if (body != nullptr) {
            *outLen = units;
            return static_cast<const char16_t*>(body);
        }
    }
    mDataPos = start;
    *outLen = 0;
    return nullptr;
}

status_t Parcel::readString16(String16* pArg) const {
    size_t length = 0;
    const void* units = readString16Inplace(&length);
    if (units == nullptr) {
        *pArg = String16();
        return UNEXPECTED_NULL;
    }
    // A reply header may have left the position off a word boundary, so the units are copied
    // as bytes rather than read through a char16_t pointer.
    std::u16string text(length, u'\0');
    if (length > 0) std::memcpy(&text[0], units, length * sizeof(char16_t));
    *pArg = String16(text.data(), length);
    return OK;
}

status_t Parcel::readString16(std::unique_ptr<String16>* pArg) const {
    pArg->reset();
    const size_t start = mDataPos;
    int32_t size = 0;
    const status_t status = readInt32(&size);
    if (status != OK) return status;
    if (size < 0) return OK;
    mDataPos = start;
    std::unique_ptr<String16> value(new String16());
    const status_t read = readString16(value.get());
    if (read != OK) return read;
    *pArg = std::move(value);
    return OK;
}

String16 Parcel::readString16() const {
    String16 value;
    if (readString16(&value) != OK) ALOGE("Reading a NULL string not supported here.");
    return value;
}

namespace {

// The `count` elements that follow a vector's count, each read by `readOne`, as a device reads
// them: one after the other, so that a count beyond the data fails with the status of the first
// element read that finds nothing. The vector grows only by elements actually read, so an
// untrusted count never decides how much is allocated. `out` is set only when all were read.
template <typename T, typename ReadOne>
status_t readElements(int32_t count, std::vector<T>* out, ReadOne readOne) {
    std::vector<T> elements;
    for (int32_t i = 0; i < count; ++i) {
        T element{};
        const status_t status = readOne(&element);
        if (status != OK) return status;
        elements.push_back(std::move(element));
    }
    *out = std::move(elements);
    return OK;
}

}  // namespace

status_t Parcel::readInt32Vector(std::vector<int32_t>* val) const {
    const size_t start = mDataPos;
    int32_t count = 0;
    status_t status = readInt32(&count);
    if (status != OK) return status;
    status = count < 0 ? UNEXPECTED_NULL
                       : readElements(count, val, [this](int32_t* element) { return readInt32(element); });
    if (status != OK) mDataPos = start;
    return status;
}

status_t Parcel::readInt32Vector(std::unique_ptr<std::vector<int32_t>>* val) const {
    val->reset();
    const size_t start = mDataPos;
    int32_t count = 0;
    const status_t status = readInt32(&count);
    if (status != OK) return status;
    if (count < 0) return OK;
    mDataPos = start;
    std::unique_ptr<std::vector<int32_t>> elements(new std::vector<int32_t>());
    const status_t read = readInt32Vector(elements.get());
    if (read != OK) return read;
    *val = std::move(elements);
    return OK;
}

status_t Parcel::readString16Vector(std::vector<String16>* val) const {
    const size_t start = mDataPos;
    int32_t count = 0;
    status_t status = readInt32(&count);
    if (status != OK) return status;
    status = count < 0 ? UNEXPECTED_NULL
                       : readElements(count, val, [this](String16* element) { return readString16(element); });
    if (status != OK) mDataPos = start;
    return status;
}

status_t Parcel::readString16Vector(std::unique_ptr<std::vector<std::unique_ptr<String16>>>* val) const {
    val->reset();
    const size_t start = mDataPos;
    int32_t count = 0;
    status_t status = readInt32(&count);
    if (status != OK) return status;
    if (count < 0) return OK;
    std::unique_ptr<std::vector<std::unique_ptr<String16>>> elements(
            new std::vector<std::unique_ptr<String16>>());
    status = readElements(count, elements.get(),
                          [this](std::unique_ptr<String16>* element) { return readString16(element); });
    if (status != OK) {
        mDataPos = start;
        return status;
    }
    *val = std::move(elements);
    return OK;
}

// ---- text form ----------------------------------------------------------------------------

namespace {

constexpr size_t kDumpBytesPerLine = 16;
constexpr size_t kDumpWordSize = 4;
constexpr char kDumpWordGap[] = "        ";  // a missing word in a full-width line

// One word as a little-endian number; a short last word is right-aligned, two blanks for
// each byte it lacks.
void appendDumpWord(String8* out, const uint8_t* bytes, size_t count) {
    for (size_t i = count; i < kDumpWordSize; ++i) out->append("  ");
    for (size_t i = count; i-- > 0;) out->appendFormat("%02x", bytes[i]);
}

// The words of one line, then the bytes as text in quotes. A line of a multi-line dump keeps
// full width when it is short; a single-line dump keeps only the word separators.
void appendDumpLine(String8* out, const uint8_t* line, size_t count, bool fullWidth) {
    for (size_t offset = 0; offset < kDumpBytesPerLine; offset += kDumpWordSize) {
        if (offset > 0) out->append(" ");
        if (offset < count) {
            appendDumpWord(out, line + offset, std::min(kDumpWordSize, count - offset));
        } else if (fullWidth) {
            out->append(kDumpWordGap);
        }
    }
    out->append(" '");
    for (size_t i = 0; i < kDumpBytesPerLine; ++i) {
        if (i < count) {
            const char c = static_cast<char>(line[i]);
            out->append(line[i] >= 0x20 && line[i] < 0x7f ? &c : ".", 1);
        } else if (fullWidth) {
            out->append(" ");
        }
    }
    out->append("'");
}

void appendHexDump(String8* out, const uint8_t* bytes, size_t size) {
    if (size <= kDumpBytesPerLine) {
        appendDumpLine(out, bytes, size, false);
        return;
    }
    for (size_t offset = 0; offset < size; offset += kDumpBytesPerLine) {
        out->appendFormat("\n  0x%08zx: ", offset);
        appendDumpLine(out, bytes + offset, std::min(kDumpBytesPerLine, size - offset), true);
    }
}

}  // namespace

void Parcel::print(String8* out) const {
    if (mError != OK) {
        char text[128];
        const char* description = strerror_r(-mError, text, sizeof text);
        out->appendFormat("Parcel(Error: 0x%" PRIxPTR " \"%s\")",
                          static_cast<uintptr_t>(static_cast<intptr_t>(mError)), description);
        return;
    }
    if (mData.empty()) {
        out->append("Parcel(NULL)");
        return;
    }
    out->append("Parcel(");
    appendHexDump(out, mData.data(), mData.size());
    out->append(")");
}

}  // namespace android
