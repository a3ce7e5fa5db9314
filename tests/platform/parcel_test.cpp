/*
 * Checks Parcel against fixed byte strings: what each write puts down, what each read gives back
 * or refuses, how interface tokens are checked and how a parcel prints. Most tests walk a table
 * whose rows pair wire bytes in hex with the expected status and value. Write tests turn the
 * parcel into hex with hexOf and compare text, while read and print tests go the other way and
 * fill the parcel through load. Reads start from the current data position, so tests rewind to 0
 * between two reads of the same bytes, and failed reads are also checked for leaving the position
 * and, in the plain vector forms, the target alone.
 */
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "parcel_hex.h"

using namespace android;

namespace {

using kq::test::hexOf;

// Takes the layout hexOf produces: each byte fills three characters, two digits and a space, hence
// the step of 3. "2a 00" has 5 characters, so i is 0 and then 3, giving two bytes. An empty text
// gives no bytes.
std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Leaves the position at 0, so callers read at once without rewinding. The ASSERT needs a function
// returning void, and on failure it leaves only this function, not the test that called it.
void load(Parcel* parcel, const std::string& hex) {
    const std::vector<uint8_t> bytes = bytesOf(hex);
    ASSERT_EQ(parcel->setData(bytes.data(), bytes.size()), OK);
}

// Keeps a null string apart from an empty one: nullptr gives a null pointer, "" gives a String16
// of length 0. The two have different bytes on the wire.
std::unique_ptr<String16> nullable(const char* text) {
    return text == nullptr ? nullptr : std::make_unique<String16>(text);
}

struct WriteCase {
    const char* name;
    // Only the status returned is checked, so a case with several writes reports the last one.
    std::function<status_t(Parcel*)> write;
    const char* bytes;
};

// Numbers are little-endian and items fill whole 4-byte words. A string is its length in UTF-16
// units, the units, a zero terminator and zero padding: "ab" takes 4 bytes of length and 6 of
// units and terminator, padded to 8, so 12 in all. A null string or vector is just the length -1.
const WriteCase kWriteCases[] = {
    {"Int32", [](Parcel* p) { return p->writeInt32(42); }, "2a 00 00 00"},
    {"Int32Negative", [](Parcel* p) { return p->writeInt32(-1); }, "ff ff ff ff"},
    {"Int64NotAligned",
     [](Parcel* p) {
         // Puts the 64-bit value at offset 4. It must follow directly, with no gap to reach an
         // 8-byte boundary, so the parcel has 12 bytes and not 16.
         p->writeInt32(1);
         return p->writeInt64(0x0102030405060708);
     },
     "01 00 00 00 08 07 06 05 04 03 02 01"},
    {"BoolTrue", [](Parcel* p) { return p->writeBool(true); }, "01 00 00 00"},
    {"BoolFalse", [](Parcel* p) { return p->writeBool(false); }, "00 00 00 00"},
    {"Float", [](Parcel* p) { return p->writeFloat(1.0f); }, "00 00 80 3f"},
    {"Double", [](Parcel* p) { return p->writeDouble(1.0); }, "00 00 00 00 00 00 f0 3f"},
    {"StringEmpty", [](Parcel* p) { return p->writeString16(String16("")); }, "00 00 00 00 00 00 00 00"},
    {"StringOne", [](Parcel* p) { return p->writeString16(String16("a")); }, "01 00 00 00 61 00 00 00"},
    {"StringTwo", [](Parcel* p) { return p->writeString16(String16("ab")); },
     "02 00 00 00 61 00 62 00 00 00 00 00"},
    {"StringThree", [](Parcel* p) { return p->writeString16(String16("abc")); },
     "03 00 00 00 61 00 62 00 63 00 00 00"},
    {"StringNullPointer", [](Parcel* p) { return p->writeString16(std::unique_ptr<String16>()); }, "ff ff ff ff"},
    {"StringNullUnits", [](Parcel* p) { return p->writeString16(nullptr, 0); }, "ff ff ff ff"},
    {"RawBytesPadded", [](Parcel* p) { return p->write("\x01\x02\x03\x04\x05", 5); },
     "01 02 03 04 05 00 00 00"},
    {"Int32Vector", [](Parcel* p) { return p->writeInt32Vector(std::vector<int32_t>{1, -2}); },
     "02 00 00 00 01 00 00 00 fe ff ff ff"},
    {"Int32VectorEmpty", [](Parcel* p) { return p->writeInt32Vector(std::vector<int32_t>{}); }, "00 00 00 00"},
    {"Int32VectorNull", [](Parcel* p) { return p->writeInt32Vector(std::unique_ptr<std::vector<int32_t>>()); },
     "ff ff ff ff"},
    {"String16VectorNullable",
     [](Parcel* p) {
         // One element of each kind after the count 3: "a" takes two words, the null string the
         // single word -1, and the empty string a zero length plus a word for its terminator.
         auto strings = std::make_unique<std::vector<std::unique_ptr<String16>>>();
         strings->push_back(nullable("a"));
         strings->push_back(nullable(nullptr));
         strings->push_back(nullable(""));
         return p->writeString16Vector(strings);
     },
     "03 00 00 00 01 00 00 00 61 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"},
    {"String16Vector",
     [](Parcel* p) { return p->writeString16Vector(std::vector<String16>{String16("ab")}); },
     "01 00 00 00 02 00 00 00 61 00 62 00 00 00 00 00"},
    {"NullBinder", [](Parcel* p) { return p->writeStrongBinder(nullptr); },
     "85 2a 62 73 13 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"InterfaceToken", [](Parcel* p) { return p->writeInterfaceToken(String16("ab.c")); },
     "00 00 40 00 04 00 00 00 61 00 62 00 2e 00 63 00 00 00 00 00"},
};

// Serves the table cases, which run under the prefix Vectors/. The plain TESTs with the same suite
// name do not use this class.
class ParcelWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ParcelWrite, BytesAsAndroid9) {
    Parcel parcel;
    EXPECT_EQ(GetParam().write(&parcel), OK);
    EXPECT_EQ(hexOf(parcel), GetParam().bytes);
    // Padding counts as written: after the 5 raw bytes of RawBytesPadded both position and size
    // must be 8, so that the next item starts on a word.
    EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
}

// The case name becomes part of the test name, so it has to be unique in its table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Vectors, ParcelWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// The sum is 4 bytes of policy, 4 of length (26, or 0x1a), 52 of units, 2 of terminator and 2 of
// padding. In the hex text a byte takes 3 characters, so the first 23 characters are bytes 0 to 7
// and character 180 starts byte 60, where terminator and padding lie.
TEST(ParcelWrite, ServiceManagerTokenIs64Bytes) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(String16("android.os.IServiceManager")), OK);
    ASSERT_EQ(parcel.dataSize(), 64u);
    EXPECT_EQ(hexOf(parcel).substr(0, 23), "00 00 40 00 1a 00 00 00");
    EXPECT_EQ(hexOf(parcel).substr(60 * 3), "00 00 00 00");
}

// The first word holds ff bytes when one byte is written over it. The three padding bytes must be
// cleared, or old data would go out with the parcel, and the second word must stay as it was.
TEST(ParcelWrite, PaddingIsZeroedAfterOverwrite) {
    Parcel parcel;
    parcel.writeInt32(-1);
    parcel.writeInt32(-1);
    parcel.setDataPosition(0);
    ASSERT_EQ(parcel.write("\x07", 1), OK);
    EXPECT_EQ(hexOf(parcel), "07 00 00 00 ff ff ff ff");
}

// A null pointer is accepted when the length is 0. The second half repeats the empty write behind
// existing data, which must neither grow nor change.
TEST(ParcelWrite, NothingIntoAnEmptyParcelSucceedsAndWritesNothing) {
    Parcel parcel;
    EXPECT_EQ(parcel.write(nullptr, 0), OK);
    EXPECT_EQ(parcel.dataSize(), 0u);
    parcel.writeInt32(7);
    EXPECT_EQ(parcel.write("", 0), OK);
    EXPECT_EQ(hexOf(parcel), "07 00 00 00");
}

class LocalBinder : public BBinder {};

// The refusal has to come before anything is written: a size of 0 shows that no part of a binder
// object is left behind.
TEST(ParcelWrite, LiveBinderCannotCrossProcesses) {
    Parcel parcel;
    sp<IBinder> binder = new LocalBinder();
    EXPECT_EQ(parcel.writeStrongBinder(binder), INVALID_OPERATION);
    EXPECT_EQ(parcel.dataSize(), 0u);
}

TEST(ParcelWrite, RefusesItemsAboveInt32Max) {
    Parcel parcel;
    // This is 2147483648, one more than an int32_t can hold. The source given below is an empty
    // literal, so the length must be refused before any byte is copied from it.
    const size_t huge = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
    EXPECT_EQ(parcel.writeInplace(huge), nullptr);
    EXPECT_EQ(parcel.write("", huge), BAD_VALUE);
    EXPECT_EQ(parcel.dataSize(), 0u);
}

// Items carry no type on the wire, so the reads must follow the order of the writes. The values
// need their full width or have the top bit set, so a cut or wrongly sign-extended read would
// show. The final 5 is written as an int and read as a bool.
TEST(ParcelRead, ScalarsRoundTrip) {
    Parcel parcel;
    parcel.writeInt32(-7);
    parcel.writeInt64(-8000000000LL);
    parcel.writeUint32(0xfffffff0u);
    parcel.writeUint64(0xfffffffffffffff0ull);
    parcel.writeFloat(2.5f);
    parcel.writeDouble(-0.125);
    parcel.writeInt32(5);
    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.readInt32(), -7);
    EXPECT_EQ(parcel.readInt64(), -8000000000LL);
    EXPECT_EQ(parcel.readUint32(), 0xfffffff0u);
    uint64_t u64 = 0;
    EXPECT_EQ(parcel.readUint64(&u64), OK);
    EXPECT_EQ(u64, 0xfffffffffffffff0ull);
    EXPECT_EQ(parcel.readFloat(), 2.5f);
    EXPECT_EQ(parcel.readDouble(), -0.125);
    EXPECT_TRUE(parcel.readBool());  // any non-zero value is true
    EXPECT_EQ(parcel.dataAvail(), 0u);
}

TEST(ParcelRead, ShortDataFailsWithoutMoving) {
    Parcel parcel;
    load(&parcel, "01 00 00 00 02 00 00 00");
    // Leaves one word of the two, enough for an int32 but too little for an int64, a double or a
    // padded 5-byte item.
    parcel.setDataPosition(4);
    int64_t i64 = 99;
    EXPECT_EQ(parcel.readInt64(&i64), NOT_ENOUGH_DATA);
    EXPECT_EQ(i64, 99);
    EXPECT_EQ(parcel.dataPosition(), 4u);
    double d = 0;
    EXPECT_EQ(parcel.readDouble(&d), NOT_ENOUGH_DATA);
    char buffer[8];
    EXPECT_EQ(parcel.read(buffer, 5), NOT_ENOUGH_DATA);  // padded to 8, only 4 left
    EXPECT_EQ(parcel.readInplace(5), nullptr);
    EXPECT_EQ(parcel.dataPosition(), 4u);
    // The refused reads used nothing up, so the last word can still be read. After it the position
    // is at the end.
    EXPECT_EQ(parcel.readInt32(), 2);
    int32_t i32 = 5;
    EXPECT_EQ(parcel.readInt32(&i32), NOT_ENOUGH_DATA);
    // On failure the forms differ: readInt32 leaves its target alone, the form returning a value
    // gives 0, and readBool sets its target to false.
    EXPECT_EQ(i32, 5);
    EXPECT_EQ(parcel.readInt32(), 0);
    bool flag = true;
    EXPECT_EQ(parcel.readBool(&flag), NOT_ENOUGH_DATA);
    EXPECT_FALSE(flag);
    EXPECT_NE(parcel.readInplace(0), nullptr);  // an empty item fits at the end
    EXPECT_EQ(parcel.read(buffer, 0), OK);
    // SIZE_MAX is there for the arithmetic: position plus 4 would wrap round to 3 and look as if
    // it were inside the data. Past the end even an empty read is refused, unlike exactly at the
    // end.
    for (size_t past : {size_t{1000}, SIZE_MAX}) {  // past the end: nothing to read, no crash
        parcel.setDataPosition(past);
        EXPECT_EQ(parcel.dataAvail(), 0u);
        EXPECT_EQ(parcel.readInt32(&i32), NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.readInplace(0), nullptr);
        EXPECT_EQ(parcel.read(buffer, 0), NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.dataPosition(), past);
    }
    // Position 0 is the end of an empty parcel, so the rule for empty reads at the end applies
    // here too.
    Parcel empty;
    EXPECT_EQ(empty.read(buffer, 0), OK);
}

// Expected results of the three String16 reads for one input.
struct String16ReadCase {
    const char* name;
    const char* bytes;
    status_t plainStatus;     // readString16(String16*)
    const char16_t* plain;    // its value
    status_t nullableStatus;  // readString16(unique_ptr*)
    // Expected null state after the read, also when it fails: the old string must be gone by then.
    bool nullableIsNull;
};

// The plain form gives UNEXPECTED_NULL for every failure here. The nullable form tells them apart:
// a negative length is a valid null, a length the data cannot hold is UNEXPECTED_NULL, and only a
// missing length word is NOT_ENOUGH_DATA. In MissingTerminatorWord two units and a terminator need
// 6 bytes, padded to 8, but 4 are left. In HugeSize and SizeJustShort the byte count would not fit
// an int32_t.
const String16ReadCase kString16ReadCases[] = {
    {"Value", "02 00 00 00 61 00 62 00 00 00 00 00", OK, u"ab", OK, false},
    {"Empty", "00 00 00 00 00 00 00 00", OK, u"", OK, false},
    {"Null", "ff ff ff ff", UNEXPECTED_NULL, u"", OK, true},
    {"OtherNegative", "fe ff ff ff", UNEXPECTED_NULL, u"", OK, true},
    {"SizeBeyondData", "05 00 00 00 61 00 62 00", UNEXPECTED_NULL, u"", UNEXPECTED_NULL, true},
    {"HugeSize", "ff ff ff 7f 61 00 00 00", UNEXPECTED_NULL, u"", UNEXPECTED_NULL, true},
    {"SizeJustShort", "fe ff ff 7f 61 00 00 00", UNEXPECTED_NULL, u"", UNEXPECTED_NULL, true},
    {"MissingTerminatorWord", "02 00 00 00 61 00 62 00", UNEXPECTED_NULL, u"", UNEXPECTED_NULL, true},
    {"NoData", "", UNEXPECTED_NULL, u"", NOT_ENOUGH_DATA, true},
};

class ParcelReadString16 : public testing::TestWithParam<String16ReadCase> {};

TEST_P(ParcelReadString16, StatusAsAndroid9) {
    const String16ReadCase& c = GetParam();
    Parcel parcel;
    load(&parcel, c.bytes);

    // Starts with text that no case expects, so a failed read that forgot to clear the string
    // would be noticed.
    String16 plain("left over");
    EXPECT_EQ(parcel.readString16(&plain), c.plainStatus);
    EXPECT_EQ(plain, String16(c.plain));
    // The length word may have been read before the failure, and the position must go back in
    // front of it.
    if (c.plainStatus != OK) {
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }

    parcel.setDataPosition(0);
    std::unique_ptr<String16> nullableValue = std::make_unique<String16>("left over");
    EXPECT_EQ(parcel.readString16(&nullableValue), c.nullableStatus);
    EXPECT_EQ(nullableValue == nullptr, c.nullableIsNull);
    if (nullableValue) {
        EXPECT_EQ(*nullableValue, String16(c.plain));
    }

    // The form returning a value has no status, so every failing case shows up as an empty string.
    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.readString16(), String16(c.plain));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParcelReadString16, testing::ValuesIn(kString16ReadCases),
                         [](const testing::TestParamInfo<String16ReadCase>& info) { return info.param.name; });

// What the calls write to standard error (through a pipe; a few log lines fit its buffer).
std::string stderrOf(const std::function<void()>& body) {
    int fds[2];
    // Without a pipe the body is not run at all, and the text returned makes the caller's
    // comparison fail.
    if (pipe(fds) != 0) return "<no pipe>";
    // Keeps the real standard error open under another number, to be put back once the body has
    // run.
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Standard error is now this process's only write end. Putting the saved one back closes it,
    // and only then can the read loop see end of file instead of blocking.
    close(fds[1]);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return text;
}

// The value form cannot report a missing string, so it says so in the log.
TEST(ParcelReadString16, ValueFormLogsAMissingString) {
    // A log line has more text in front of this part, so the test searches for it instead of
    // comparing the whole line.
    const char kLogged[] = " E Parcel  : Reading a NULL string not supported here.\n";
    const struct {
        const char* bytes;
        bool logs;
    } cases[] = {{"ff ff ff ff", true}, {"05 00 00 00 61 00 62 00", true}, {"", true},
                 {"00 00 00 00 00 00 00 00", false}};
    for (const auto& c : cases) {
        Parcel parcel;
        load(&parcel, c.bytes);
        // Missing and empty strings both come back as String16(), so the log is the only thing
        // that tells them apart. A real empty string must log nothing.
        const std::string logged = stderrOf([&] { EXPECT_EQ(parcel.readString16(), String16()); });
        if (c.logs) {
            EXPECT_NE(logged.find(kLogged), std::string::npos) << c.bytes << ": " << logged;
        } else {
            EXPECT_EQ(logged, "") << c.bytes;
        }
    }
}

// A reply header may leave the position off a word boundary; a string read there is still
// read correctly (and without a misaligned access).
TEST(ParcelReadString16, ReadsAtAnUnalignedPosition) {
    Parcel parcel;
    // One byte stands in front, so "a" covers bytes 1 to 8 and "bc" bytes 9 to 20. Padding must be
    // counted from the item's own size: rounding the position itself up to a multiple of 4 would
    // miss the second string.
    load(&parcel, "ee 01 00 00 00 61 00 00 00 02 00 00 00 62 00 63 00 00 00 00 00");
    parcel.setDataPosition(1);
    String16 value;
    EXPECT_EQ(parcel.readString16(&value), OK);
    EXPECT_EQ(value, String16("a"));
    parcel.setDataPosition(1);
    std::unique_ptr<String16> nullableValue;
    EXPECT_EQ(parcel.readString16(&nullableValue), OK);
    ASSERT_NE(nullableValue, nullptr);
    EXPECT_EQ(*nullableValue, String16("a"));
    // Carries on from where the nullable read stopped, at byte 9, so it also checks how far that
    // read moved.
    EXPECT_EQ(parcel.readString16(), String16("bc"));
    EXPECT_EQ(parcel.dataAvail(), 0u);
}

// The length is 3, without the terminator, yet the position must move past terminator and padding,
// 12 bytes in all, for the 9 to be read. The units lie in the parcel's own data, so they are valid
// only while that stays unchanged.
TEST(ParcelReadString16, InplaceGivesUnitsAndLength) {
    Parcel parcel;
    parcel.writeString16(String16("abc"));
    parcel.writeInt32(9);
    parcel.setDataPosition(0);
    size_t length = 0;
    const char16_t* units = parcel.readString16Inplace(&length);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(std::u16string(units, length), u"abc");
    EXPECT_EQ(parcel.readInt32(), 9);
}

// Shared by the int32 and the String16 tables. The plain and nullable forms read the same bytes
// but may differ in status.
struct VectorReadCase {
    const char* name;
    const char* bytes;
    status_t plainStatus;
    status_t nullableStatus;
    bool nullableIsNull;
    size_t elements;  // on success
};

// Any negative count means null, even the smallest int32 in OtherNegative. HostileCount claims
// 2147483647 elements with one present and must end with the same status as ElementMissing, where
// one of two is absent.
const VectorReadCase kInt32VectorCases[] = {
    {"Two", "02 00 00 00 01 00 00 00 fe ff ff ff", OK, OK, false, 2},
    {"Empty", "00 00 00 00", OK, OK, false, 0},
    {"Null", "ff ff ff ff", UNEXPECTED_NULL, OK, true, 0},
    {"OtherNegative", "00 00 00 80", UNEXPECTED_NULL, OK, true, 0},
    {"CountMissing", "", NOT_ENOUGH_DATA, NOT_ENOUGH_DATA, true, 0},
    {"ElementMissing", "02 00 00 00 01 00 00 00", NOT_ENOUGH_DATA, NOT_ENOUGH_DATA, true, 0},
    {"HostileCount", "ff ff ff 7f 01 00 00 00", NOT_ENOUGH_DATA, NOT_ENOUGH_DATA, true, 0},
};

class ParcelReadInt32Vector : public testing::TestWithParam<VectorReadCase> {};

TEST_P(ParcelReadInt32Vector, StatusWithCountCheck) {
    const VectorReadCase& c = GetParam();
    Parcel parcel;
    load(&parcel, c.bytes);
    // Three elements, a number no case expects, so a successful read has to replace them and not
    // append, and a failed one has to keep them.
    std::vector<int32_t> plain{7, 7, 7};
    EXPECT_EQ(parcel.readInt32Vector(&plain), c.plainStatus);
    if (c.plainStatus == OK) {
        EXPECT_EQ(plain.size(), c.elements);
        EXPECT_EQ(parcel.dataAvail(), 0u);
    } else {
        EXPECT_EQ(plain, (std::vector<int32_t>{7, 7, 7}));  // untouched on failure
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }

    parcel.setDataPosition(0);
    // Starts out non-null, so a null result can only come from the read having reset it.
    auto nullableValue = std::make_unique<std::vector<int32_t>>(1, 7);
    EXPECT_EQ(parcel.readInt32Vector(&nullableValue), c.nullableStatus);
    EXPECT_EQ(nullableValue == nullptr, c.nullableIsNull);
    if (nullableValue) {
        EXPECT_EQ(nullableValue->size(), c.elements);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParcelReadInt32Vector, testing::ValuesIn(kInt32VectorCases),
                         [](const testing::TestParamInfo<VectorReadCase>& info) { return info.param.name; });

// A null element makes the plain form fail but is kept by the nullable one. ElementCut and
// ElementMissing differ in the second string: in the first its length 5 is there without units, in
// the second even the length is absent, which the nullable form reports as NOT_ENOUGH_DATA.
const VectorReadCase kString16VectorCases[] = {
    {"Two", "02 00 00 00 01 00 00 00 61 00 00 00 00 00 00 00 00 00 00 00", OK, OK, false, 2},
    {"Empty", "00 00 00 00", OK, OK, false, 0},
    {"Null", "ff ff ff ff", UNEXPECTED_NULL, OK, true, 0},
    {"NullElement", "02 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00", UNEXPECTED_NULL, OK, false, 2},
    {"CountMissing", "", NOT_ENOUGH_DATA, NOT_ENOUGH_DATA, true, 0},
    {"ElementCut", "02 00 00 00 01 00 00 00 61 00 00 00 05 00 00 00", UNEXPECTED_NULL, UNEXPECTED_NULL, true, 0},
    {"ElementMissing", "02 00 00 00 01 00 00 00 61 00 00 00", UNEXPECTED_NULL, NOT_ENOUGH_DATA, true, 0},
    {"HostileCount", "ff ff ff 7f 00 00 00 00 00 00 00 00", UNEXPECTED_NULL, NOT_ENOUGH_DATA, true, 0},
};

class ParcelReadString16Vector : public testing::TestWithParam<VectorReadCase> {};

TEST_P(ParcelReadString16Vector, StatusWithCountCheck) {
    const VectorReadCase& c = GetParam();
    Parcel parcel;
    load(&parcel, c.bytes);
    std::vector<String16> plain{String16("keep")};
    EXPECT_EQ(parcel.readString16Vector(&plain), c.plainStatus);
    if (c.plainStatus == OK) {
        EXPECT_EQ(plain.size(), c.elements);
    } else {
        EXPECT_EQ(plain, std::vector<String16>{String16("keep")});
        // In ElementCut the count and the first string are read before the failure, so the
        // position has to return to the start of the vector and not of the bad element.
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }

    parcel.setDataPosition(0);
    auto nullableValue = std::make_unique<std::vector<std::unique_ptr<String16>>>();
    EXPECT_EQ(parcel.readString16Vector(&nullableValue), c.nullableStatus);
    EXPECT_EQ(nullableValue == nullptr, c.nullableIsNull);
    if (nullableValue) {
        EXPECT_EQ(nullableValue->size(), c.elements);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParcelReadString16Vector, testing::ValuesIn(kString16VectorCases),
                         [](const testing::TestParamInfo<VectorReadCase>& info) { return info.param.name; });

// The null in the middle takes one word and the empty string two, so mixing them up would also
// shift the element that follows.
TEST(ParcelReadString16Vector, NullableKeepsNullElements) {
    Parcel parcel;
    load(&parcel, "03 00 00 00 01 00 00 00 61 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00");
    std::unique_ptr<std::vector<std::unique_ptr<String16>>> strings;
    ASSERT_EQ(parcel.readString16Vector(&strings), OK);
    ASSERT_EQ(strings->size(), 3u);
    EXPECT_EQ(*(*strings)[0], String16("a"));
    EXPECT_EQ((*strings)[1], nullptr);
    EXPECT_EQ(*(*strings)[2], String16(""));
}

// Each vector form with three elements on the wire and a count from 1 to one past them (and a
// hostile one): a count the data holds reads that many elements, a larger one fails with the
// status of the first missing element, as an element-by-element reader gives it.
struct VectorFormCase {
    const char* name;
    std::function<void(Parcel*)> writeElements;  // three elements
    // Reads the vector; gives the number of elements read (-1 for a null vector).
    std::function<status_t(const Parcel&, int* elements)> read;
    // What reading one absent element gives: UNEXPECTED_NULL for a plain string, NOT_ENOUGH_DATA
    // for the other three forms.
    status_t missingElement;
};

// Each read starts from a vector it can recognise afterwards. On failure a plain form gives 0 if
// that vector is unchanged and -2 if it was touched, a number the test never expects. A nullable
// form gives -1 once its pointer is null, otherwise the size.
const VectorFormCase kVectorForms[] = {
    {"Int32",
     [](Parcel* p) {
         for (int32_t value : {1, -2, 3}) p->writeInt32(value);
     },
     [](const Parcel& p, int* elements) {
         std::vector<int32_t> value{7};
         const status_t status = p.readInt32Vector(&value);
         *elements = status == OK ? static_cast<int>(value.size()) : (value == std::vector<int32_t>{7} ? 0 : -2);
         return status;
     },
     NOT_ENOUGH_DATA},
    {"NullableInt32",
     [](Parcel* p) {
         for (int32_t value : {1, -2, 3}) p->writeInt32(value);
     },
     [](const Parcel& p, int* elements) {
         auto value = std::make_unique<std::vector<int32_t>>(1, 7);
         const status_t status = p.readInt32Vector(&value);
         *elements = value == nullptr ? -1 : static_cast<int>(value->size());
         return status;
     },
     NOT_ENOUGH_DATA},
    {"String16",
     [](Parcel* p) {
         for (const char* text : {"a", "", "abc"}) p->writeString16(String16(text));
     },
     [](const Parcel& p, int* elements) {
         std::vector<String16> value{String16("keep")};
         const status_t status = p.readString16Vector(&value);
         *elements = status == OK ? static_cast<int>(value.size())
                                  : (value == std::vector<String16>{String16("keep")} ? 0 : -2);
         return status;
     },
     UNEXPECTED_NULL},
    {"NullableString16",
     [](Parcel* p) {
         p->writeString16(String16("a"));
         p->writeString16(std::unique_ptr<String16>());
         p->writeString16(String16("abc"));
     },
     [](const Parcel& p, int* elements) {
         auto value = std::make_unique<std::vector<std::unique_ptr<String16>>>();
         const status_t status = p.readString16Vector(&value);
         *elements = value == nullptr ? -1 : static_cast<int>(value->size());
         return status;
     },
     NOT_ENOUGH_DATA},
};

// gtest finds this through the argument's namespace. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const VectorFormCase& form, std::ostream* out) { *out << form.name; }

class ParcelVectorCount : public testing::TestWithParam<VectorFormCase> {};

TEST_P(ParcelVectorCount, CountBeyondTheDataFailsAtTheFirstMissingElement) {
    const VectorFormCase& form = GetParam();
    constexpr int32_t kOnWire = 3;
    for (const int32_t count : {1, 2, 3, 4, std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(count);
        Parcel parcel;
        // The count is written apart from the elements so that the two can disagree.
        parcel.writeInt32(count);
        form.writeElements(&parcel);
        parcel.setDataPosition(0);
        int elements = 0;
        const status_t status = form.read(parcel, &elements);
        // With 1 or 2 the rest of the elements stay unread, which is no error: the count alone
        // decides how many are taken.
        if (count <= kOnWire) {
            EXPECT_EQ(status, OK);
            EXPECT_EQ(elements, count);
            continue;
        }
        EXPECT_EQ(status, form.missingElement);
        EXPECT_EQ(parcel.dataPosition(), 0u) << "a failed read leaves the position";
        // The plain forms keep what the vector held, the nullable ones are reset.
        EXPECT_EQ(elements, std::string(form.name).rfind("Nullable", 0) == 0 ? -1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ParcelVectorCount, testing::ValuesIn(kVectorForms),
                         [](const testing::TestParamInfo<VectorFormCase>& info) { return info.param.name; });

class DescribedBinder : public BBinder {
public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    // A member because getInterfaceDescriptor returns a reference, which must stay valid as long
    // as the binder lives.
    const String16 mDescriptor{"com.kq.test.IThing"};
};

TEST(ParcelInterface, TokenIsCheckedAgainstTheDescriptor) {
    sp<DescribedBinder> binder = new DescribedBinder();
    struct Case {
        const char* written;
        bool accepted;
    };
    // IThin is the descriptor without its last letter, so a comparison that stopped at the shorter
    // text would wrongly accept it.
    const Case cases[] = {{"com.kq.test.IThing", true}, {"com.kq.test.IOther", false}, {"", false},
                          {"com.kq.test.IThin", false}};
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeInterfaceToken(String16(c.written));
        parcel.writeInt32(26);
        parcel.setDataPosition(0);
        EXPECT_EQ(parcel.checkInterface(binder.get()), c.accepted) << c.written;
        if (c.accepted) {
            // Reads 26 only if the check has moved the position exactly past the token, to the
            // first argument.
            EXPECT_EQ(parcel.readInt32(), 26);
        }
    }
    // Broken tokens: no bytes at all, a policy word without a name, and a policy word with a null
    // name. Each must be refused like a wrong name.
    for (const char* bytes : {"", "00 00 40 00", "00 00 40 00 ff ff ff ff"}) {
        Parcel parcel;
        load(&parcel, bytes);
        EXPECT_FALSE(parcel.checkInterface(binder.get())) << bytes;
    }
}

// The strict-mode word carries the thread's policy to the callee, which keeps it for the call
// unless the call is one-way.
TEST(ParcelInterface, StrictModePolicyTravelsWithTheToken) {
    IPCThreadState* threadState = IPCThreadState::self();
    threadState->setStrictModePolicy(0x5);
    Parcel parcel;
    parcel.writeInterfaceToken(String16("com.kq.test.IThing"));
    // The policy 0x5 goes out with the bit 0x00400000 added, so the word is 0x00400005, low byte
    // first. Eleven characters cover its four bytes.
    EXPECT_EQ(hexOf(parcel).substr(0, 11), "05 00 40 00");

    // Clears the thread's policy, so the value seen after enforceInterface can only have come from
    // the parcel.
    threadState->setStrictModePolicy(0);
    parcel.setDataPosition(0);
    EXPECT_TRUE(parcel.enforceInterface(String16("com.kq.test.IThing")));
    EXPECT_EQ(threadState->getStrictModePolicy(), 0x00400005u);

    // The same token again, now as a one-way call: the policy kept from the call before must drop
    // to 0 instead of staying at 0x00400005.
    threadState->setCallingIdentity(getuid(), getpid(), IBinder::FLAG_ONEWAY);
    parcel.setDataPosition(0);
    EXPECT_TRUE(parcel.enforceInterface(String16("com.kq.test.IThing")));
    EXPECT_EQ(threadState->getStrictModePolicy(), 0u);
    // The identity belongs to the thread and outlives this test, so the one-way flag is taken off
    // again for the tests that follow.
    threadState->setCallingIdentity(getuid(), getpid(), 0);
}

struct PrintCase {
    const char* name;
    const char* bytes;
    const char* text;
};

// Words print as numbers, so the bytes 41 42 43 44 show as 44434241, while the quoted column keeps
// byte order and puts a dot for what cannot be printed, such as 7f. Up to 16 bytes stay on one
// line; more are split into lines of 16, each with its offset, and a short last line is filled
// with spaces. In ShortLastWord the last two bytes print as 0605, padded to a word's width.
const PrintCase kPrintCases[] = {
    {"Empty", "", "Parcel(NULL)"},
    {"OneWord", "00 00 00 00", "Parcel(00000000    '....')"},
    {"TwoWords", "00 00 00 00 2a 00 00 00", "Parcel(00000000 0000002a   '....*...')"},
    {"FullLine", "41 42 43 44 00 00 00 00 00 00 00 00 7f 20 7e 01",
     "Parcel(44434241 00000000 00000000 017e207f 'ABCD......... ~.')"},
    {"StringHello",
     "00 00 00 00 05 00 00 00 68 00 65 00 6c 00 6c 00 6f 00 00 00",
     "Parcel(\n"
     "  0x00000000: 00000000 00000005 00650068 006c006c '........h.e.l.l.'\n"
     "  0x00000010: 0000006f                            'o...            ')"},
    {"ServiceSpecific",
     "f8 ff ff ff 03 00 00 00 62 00 61 00 64 00 00 00 00 00 00 00 07 00 00 00",
     "Parcel(\n"
     "  0x00000000: fffffff8 00000003 00610062 00000064 '........b.a.d...'\n"
     "  0x00000010: 00000000 00000007                   '........        ')"},
    {"TwoFullLines",
     "00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00",
     "Parcel(\n"
     "  0x00000000: 00000000 00000001 00000002 00000003 '................'\n"
     "  0x00000010: 00000004 00000005 00000006 00000007 '................')"},
    {"ShortLastWord", "01 02 03 04 05 06", "Parcel(04030201     0605   '......')"},
};

class ParcelPrint : public testing::TestWithParam<PrintCase> {};

TEST_P(ParcelPrint, AsServiceCallShowsIt) {
    Parcel parcel;
    load(&parcel, GetParam().bytes);
    String8 text;
    parcel.print(&text);
    EXPECT_EQ(std::string(text.string()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParcelPrint, testing::ValuesIn(kPrintCases),
                         [](const testing::TestParamInfo<PrintCase>& info) { return info.param.name; });

// A failed write leaves an error that the text form shows instead of the data: the status as a
// pointer-sized hex number and its errno text.
TEST(ParcelPrint, ShowsTheErrorOfAFailedWrite) {
    Parcel parcel;
    // Position 2147483647 is itself accepted, but four more bytes would pass the int32_t limit, so
    // the write fails without needing a huge buffer.
    parcel.setDataPosition(static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    ASSERT_EQ(parcel.writeInt32(1), BAD_VALUE);
    ASSERT_EQ(parcel.errorCheck(), BAD_VALUE);
    String8 text;
    parcel.print(&text);
    // BAD_VALUE is -EINVAL, or -22, which sign-extended to 64 bits ends in ea. The sixteen digits
    // hold only where pointers are 8 bytes wide.
    EXPECT_EQ(std::string(text.string()), "Parcel(Error: 0xffffffffffffffea \"Invalid argument\")");
}

}  // namespace
