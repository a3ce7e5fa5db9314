// Parcel reads on hostile data. The input is a script of reads over a parcel:
//   [count n] [n operation bytes] [parcel bytes...]
// An operation byte names the read in its low five bits and an argument (a length or a new
// position) in its high three bits. Every read is checked against the parcel's contract: a
// failed read leaves the position where it was, a successful one moves it by whole words and
// stays inside the data, and a value read back from its own encoding is the value again.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "fuzz_support.h"

using android::IPCThreadState;
using android::NO_ERROR;
using android::OK;
using android::Parcel;
using android::status_t;
using android::String16;
using android::String8;
using android::binder::Status;

namespace {

// The status of a read that reports none (the value-returning forms, position moves).
constexpr status_t kNoStatus = 1;

constexpr char kDescriptor[] = "com.kq.fuzz.IParcelTarget";

// Lengths for read() and readInplace(): unaligned ones, and one above the largest item.
const size_t kLengths[] = {0, 1, 2, 3, 4, 7, 8, size_t{INT32_MAX} + 1};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameString(const std::unique_ptr<String16>& a, const std::unique_ptr<String16>& b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// UTF-16 without a lone surrogate, which the narrow form keeps exactly.
bool isWellFormedUtf16(const String16& text) {
    const char16_t* units = text.string();
    for (size_t i = 0; i < text.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (low) return false;
        if (!high) continue;
        if (i + 1 >= text.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
        ++i;
    }
    return true;
}

// The narrow form converts back to the same text when the text is well formed, and the
// conversion of any text to narrow form and back is stable after one round.
void checkConversions(const String16& text) {
    const String8 narrow(text);
    const String16 wide(narrow);
    if (isWellFormedUtf16(text)) FUZZ_CHECK(wide == text);
    FUZZ_CHECK(String8(wide) == narrow);
}

// Writes the value with `write` into a new parcel, reads it back with `read` and compares;
// the encoding takes as many bytes as the read consumed.
template <typename Value, typename Write, typename Read, typename Same>
void checkRoundTrip(const Value& value, size_t consumed, Write write, Read read, Same same) {
    Parcel copy;
    FUZZ_CHECK(write(copy, value) == OK);
    FUZZ_CHECK(copy.dataSize() == consumed);
    copy.setDataPosition(0);
    Value back{};
    FUZZ_CHECK(read(copy, &back) == OK);
    FUZZ_CHECK(same(value, back));
    FUZZ_CHECK(copy.dataPosition() == copy.dataSize());
}

template <typename Value>
bool same(const Value& a, const Value& b) {
    return a == b;
}

// One scalar read with a status: on success the value survives its own encoding.
template <typename Value>
status_t readScalar(const Parcel& parcel, status_t (Parcel::*read)(Value*) const,
                    status_t (Parcel::*write)(Value)) {
    const size_t start = parcel.dataPosition();
    Value value{};
    const status_t status = (parcel.*read)(&value);
    if (status == OK) {
        checkRoundTrip(
                value, parcel.dataPosition() - start, [write](Parcel& p, Value v) { return (p.*write)(v); },
                [read](const Parcel& p, Value* v) { return (p.*read)(v); },
                [](Value a, Value b) {
                    if constexpr (std::is_floating_point_v<Value>) {
                        return sameBits(a, b);
                    } else {
                        return a == b;
                    }
                });
    }
    return status;
}

status_t readInt32(const Parcel& parcel, uint8_t) {
    return readScalar<int32_t>(parcel, &Parcel::readInt32, &Parcel::writeInt32);
}
status_t readUint32(const Parcel& parcel, uint8_t) {
    return readScalar<uint32_t>(parcel, &Parcel::readUint32, &Parcel::writeUint32);
}
status_t readInt64(const Parcel& parcel, uint8_t) {
    return readScalar<int64_t>(parcel, &Parcel::readInt64, &Parcel::writeInt64);
}
status_t readUint64(const Parcel& parcel, uint8_t) {
    return readScalar<uint64_t>(parcel, &Parcel::readUint64, &Parcel::writeUint64);
}
status_t readFloat(const Parcel& parcel, uint8_t) {
    return readScalar<float>(parcel, &Parcel::readFloat, &Parcel::writeFloat);
}
status_t readDouble(const Parcel& parcel, uint8_t) {
    return readScalar<double>(parcel, &Parcel::readDouble, &Parcel::writeDouble);
}

status_t readBool(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    bool value = true;
    const status_t status = parcel.readBool(&value);
    if (status != OK) {
        FUZZ_CHECK(!value);  // a short read gives false
        return status;
    }
    checkRoundTrip(
            value, parcel.dataPosition() - start, [](Parcel& p, bool v) { return p.writeBool(v); },
            [](const Parcel& p, bool* v) { return p.readBool(v); }, same<bool>);
    return status;
}

// The value-returning forms give 0 and stay put on short data, like the status forms.
status_t readValues(const Parcel& parcel, uint8_t argument) {
    const size_t start = parcel.dataPosition();
    const size_t available = parcel.dataAvail();
    switch (argument % 6) {
        case 0: {
            const int32_t value = parcel.readInt32();
            if (available < sizeof value) FUZZ_CHECK(value == 0);
            break;
        }
        case 1: {
            const uint32_t value = parcel.readUint32();
            if (available < sizeof value) FUZZ_CHECK(value == 0);
            break;
        }
        case 2: {
            const int64_t value = parcel.readInt64();
            if (available < sizeof value) FUZZ_CHECK(value == 0);
            break;
        }
        case 3: {
            const float value = parcel.readFloat();
            if (available < sizeof value) FUZZ_CHECK(sameBits(value, 0.0f));
            break;
        }
        case 4: {
            const double value = parcel.readDouble();
            if (available < sizeof value) FUZZ_CHECK(sameBits(value, 0.0));
            break;
        }
        default: {
            const bool value = parcel.readBool();
            if (available < sizeof(int32_t)) FUZZ_CHECK(!value);
            break;
        }
    }
    if (parcel.dataPosition() == start) return kNoStatus;
    return OK;
}

status_t readString16(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    String16 value(u"left over");
    const status_t status = parcel.readString16(&value);
    if (status != OK) {
        FUZZ_CHECK(value.size() == 0);
        return status;
    }
    checkConversions(value);
    checkRoundTrip(
            value, parcel.dataPosition() - start, [](Parcel& p, const String16& v) { return p.writeString16(v); },
            [](const Parcel& p, String16* v) { return p.readString16(v); }, same<String16>);
    return status;
}

status_t readNullableString16(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    std::unique_ptr<String16> value(new String16(u"left over"));
    const status_t status = parcel.readString16(&value);
    // Reset on every path: a failed read leaves no earlier value behind.
    if (status != OK) {
        FUZZ_CHECK(value == nullptr);
        return status;
    }
    if (value != nullptr) checkConversions(*value);
    checkRoundTrip(
            value, parcel.dataPosition() - start,
            [](Parcel& p, const std::unique_ptr<String16>& v) { return p.writeString16(v); },
            [](const Parcel& p, std::unique_ptr<String16>* v) { return p.readString16(v); }, sameString);
    return status;
}

status_t readString16Value(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    const String16 value = parcel.readString16();
    if (parcel.dataPosition() == start) {
        FUZZ_CHECK(value.size() == 0);
        return kNoStatus;
    }
    checkConversions(value);
    return OK;
}

status_t readString16Inplace(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    size_t length = 12345;
    const char16_t* units = parcel.readString16Inplace(&length);
    if (units == nullptr) {
        FUZZ_CHECK(length == 0);
        FUZZ_CHECK(parcel.dataPosition() == start);
        return kNoStatus;
    }
    // The units and their terminator slot lie inside the data. A reply header may leave the
    // position unaligned, so the units are copied bytewise, as the parcel's own reads do.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(units);
    FUZZ_CHECK(bytes >= parcel.data());
    FUZZ_CHECK(bytes + (length + 1) * sizeof(char16_t) <= parcel.data() + parcel.dataSize());
    std::u16string copy(length, u'\0');
    if (length > 0) std::memcpy(&copy[0], bytes, length * sizeof(char16_t));
    checkConversions(String16(copy.data(), copy.size()));
    return OK;
}

status_t readInt32Vector(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    std::vector<int32_t> value = {7, 8, 9};
    const status_t status = parcel.readInt32Vector(&value);
    if (status != OK) {
        // A failed read leaves the caller's vector as it was.
        FUZZ_CHECK((value == std::vector<int32_t>{7, 8, 9}));
        return status;
    }
    checkRoundTrip(
            value, parcel.dataPosition() - start,
            [](Parcel& p, const std::vector<int32_t>& v) { return p.writeInt32Vector(v); },
            [](const Parcel& p, std::vector<int32_t>* v) { return p.readInt32Vector(v); },
            same<std::vector<int32_t>>);
    return status;
}

status_t readNullableInt32Vector(const Parcel& parcel, uint8_t) {
    using Vector = std::unique_ptr<std::vector<int32_t>>;
    const size_t start = parcel.dataPosition();
    Vector value(new std::vector<int32_t>{1});
    const status_t status = parcel.readInt32Vector(&value);
    if (status != OK) {
        FUZZ_CHECK(value == nullptr);
        return status;
    }
    checkRoundTrip(
            value, parcel.dataPosition() - start, [](Parcel& p, const Vector& v) { return p.writeInt32Vector(v); },
            [](const Parcel& p, Vector* v) { return p.readInt32Vector(v); },
            [](const Vector& a, const Vector& b) { return a == nullptr || b == nullptr ? a == b : *a == *b; });
    return status;
}

status_t readString16Vector(const Parcel& parcel, uint8_t) {
    const size_t start = parcel.dataPosition();
    std::vector<String16> value = {String16(u"kept")};
    const status_t status = parcel.readString16Vector(&value);
    if (status != OK) {
        FUZZ_CHECK(value.size() == 1 && value[0] == String16(u"kept"));
        return status;
    }
    for (const String16& element : value) checkConversions(element);
    checkRoundTrip(
            value, parcel.dataPosition() - start,
            [](Parcel& p, const std::vector<String16>& v) { return p.writeString16Vector(v); },
            [](const Parcel& p, std::vector<String16>* v) { return p.readString16Vector(v); },
            same<std::vector<String16>>);
    return status;
}

status_t readNullableString16Vector(const Parcel& parcel, uint8_t) {
    using Vector = std::unique_ptr<std::vector<std::unique_ptr<String16>>>;
    const size_t start = parcel.dataPosition();
    Vector value(new std::vector<std::unique_ptr<String16>>());
    const status_t status = parcel.readString16Vector(&value);
    if (status != OK) {
        FUZZ_CHECK(value == nullptr);
        return status;
    }
    checkRoundTrip(
            value, parcel.dataPosition() - start, [](Parcel& p, const Vector& v) { return p.writeString16Vector(v); },
            [](const Parcel& p, Vector* v) { return p.readString16Vector(v); },
            [](const Vector& a, const Vector& b) {
                if (a == nullptr || b == nullptr) return a == b;
                if (a->size() != b->size()) return false;
                for (size_t i = 0; i < a->size(); ++i) {
                    if (!sameString((*a)[i], (*b)[i])) return false;
                }
                return true;
            });
    return status;
}

status_t readBytes(const Parcel& parcel, uint8_t argument) {
    const size_t length = kLengths[argument % std::size(kLengths)];
    const size_t start = parcel.dataPosition();
    std::vector<uint8_t> bytes(length <= parcel.dataSize() ? length : 0);
    const status_t status = parcel.read(bytes.data(), length);
    if (status != OK) return status;
    FUZZ_CHECK(bytes.size() == length);
    FUZZ_CHECK(length == 0 || std::memcmp(bytes.data(), parcel.data() + start, length) == 0);
    return status;
}

status_t readInplace(const Parcel& parcel, uint8_t argument) {
    const size_t length = kLengths[argument % std::size(kLengths)];
    const size_t start = parcel.dataPosition();
    const uint8_t* item = static_cast<const uint8_t*>(parcel.readInplace(length));
    if (item == nullptr) {
        FUZZ_CHECK(parcel.dataPosition() == start);
        return kNoStatus;
    }
    FUZZ_CHECK(item == parcel.data() + start);
    FUZZ_CHECK(length <= parcel.dataSize() - start);
    return OK;
}

// Moves anywhere: back, a little forward, past the end, or to an unaligned place.
status_t seek(const Parcel& parcel, uint8_t argument) {
    const size_t position = parcel.dataPosition();
    const size_t size = parcel.dataSize();
    const size_t targets[] = {0, position + 1, position + 2, position >= 4 ? position - 4 : 0,
                              size, size + 4, size / 2, SIZE_MAX};
    parcel.setDataPosition(targets[argument % std::size(targets)]);
    return kNoStatus;
}

// The interface token; alternately as a one-way and as a waiting call, which decides whether
// the caller's strict-mode policy is kept.
status_t enforceInterface(const Parcel& parcel, uint8_t argument) {
    const uint32_t flags = argument & 1;
    IPCThreadState::self()->setCallingIdentity(0, 0, flags);
    IPCThreadState::self()->setStrictModePolicy(0x1234);
    parcel.enforceInterface(String16(kDescriptor));
    if (flags != 0) FUZZ_CHECK(IPCThreadState::self()->getStrictModePolicy() == 0);
    IPCThreadState::self()->setCallingIdentity(0, 0, 0);
    return kNoStatus;
}

// A reply's status header; a header read successfully survives its own encoding.
status_t readStatus(const Parcel& parcel, uint8_t) {
    Status status;
    const status_t read = status.readFromParcel(parcel);
    if (read != OK) {
        FUZZ_CHECK(status.exceptionCode() == Status::EX_TRANSACTION_FAILED);
        FUZZ_CHECK(status.transactionError() == read);
        return kNoStatus;
    }
    status.toString8();
    // The transport-failure code is never sent; a header carrying it cannot be written back.
    if (status.exceptionCode() == Status::EX_TRANSACTION_FAILED) return kNoStatus;
    Parcel copy;
    FUZZ_CHECK(status.writeToParcel(&copy) == OK);
    copy.setDataPosition(0);
    Status back;
    FUZZ_CHECK(back.readFromParcel(copy) == OK);
    FUZZ_CHECK(back.exceptionCode() == status.exceptionCode());
    FUZZ_CHECK(back.exceptionMessage() == status.exceptionMessage());
    FUZZ_CHECK(back.serviceSpecificErrorCode() == status.serviceSpecificErrorCode());
    return kNoStatus;
}

status_t print(const Parcel& parcel, uint8_t) {
    String8 text;
    parcel.print(&text);
    FUZZ_CHECK(text.size() > 0);
    return kNoStatus;
}

using Operation = status_t (*)(const Parcel& parcel, uint8_t argument);

// Indexed by the low five bits of an operation byte (modulo the table size).
const Operation kOperations[] = {
        readInt32,           readUint32,           readInt64,        readUint64,
        readFloat,           readDouble,           readBool,         readValues,
        readString16,        readNullableString16, readString16Value, readString16Inplace,
        readInt32Vector,     readNullableInt32Vector, readString16Vector, readNullableString16Vector,
        readBytes,           readInplace,          seek,             enforceInterface,
        readStatus,          print,
};

// Operations whose failure is not a parcel read's failure: they may move the position.
bool movesFreely(Operation operation) {
    return operation == seek || operation == enforceInterface || operation == readStatus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t count = data[0];
    if (size < 1 + count) return 0;
    const uint8_t* script = data + 1;

    Parcel parcel;
    FUZZ_CHECK(parcel.setData(data + 1 + count, size - 1 - count) == NO_ERROR);
    for (size_t i = 0; i < count; ++i) {
        const Operation operation = kOperations[(script[i] & 0x1f) % std::size(kOperations)];
        const uint8_t argument = script[i] >> 5;
        const size_t before = parcel.dataPosition();
        const status_t status = operation(parcel, argument);
        const size_t after = parcel.dataPosition();
        if (movesFreely(operation)) continue;
        if (status != OK) {
            FUZZ_CHECK(after == before);
            continue;
        }
        // Items are whole words and lie inside the data, so a read succeeds only from a
        // position inside it (or at its end, for an empty item).
        FUZZ_CHECK(before <= parcel.dataSize());
        FUZZ_CHECK(after >= before);
        FUZZ_CHECK((after - before) % 4 == 0);
        FUZZ_CHECK(after <= parcel.dataSize() || after == before);
    }
    return 0;
}
