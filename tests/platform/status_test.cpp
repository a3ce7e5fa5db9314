/*
 * Checks which bytes android::binder::Status writes into a Parcel and what it makes of bytes it
 * reads. One table pairs ways of making a Status with their expected bytes and text; its test then
 * reads the same parcel back into an object that already holds another error. A second table feeds
 * raw bytes, turned from hex by load, straight to readFromParcel to probe truncated and oversized
 * fields. The tests between them cover transaction errors, which leave the parcel empty, and
 * setters reusing one object. The hex is little-endian, so the int32 -3 appears as fd ff ff ff.
 */
#include <binder/Parcel.h>
#include <binder/Status.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "parcel_hex.h"

using namespace android;
using android::binder::Status;

namespace {

using kq::test::hexOf;

// Fills an out parameter because gtest's ASSERT_ macros only work in a function returning void. A
// failed assertion leaves load but not the calling test.
void load(Parcel* parcel, const std::string& hex) {
    std::vector<uint8_t> bytes;
    // Each byte takes three characters, two digits and a space: "fd ff" is read at 0 and 3. An
    // empty string gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(parcel->setData(bytes.data(), bytes.size()), OK);
}

struct EncodingCase {
    const char* name;
    // A factory, so the Status is built inside the running test and not during static
    // initialization.
    std::function<Status()> make;
    const char* bytes;
    const char* text;  // toString8()
};

// An exception is its code, the message as a UTF-16 length with NUL-terminated units padded to
// four bytes, and a stack trace size of 0. "bad" has length 3 and takes 8 bytes with its NUL; "no"
// takes 6, padded to 8. ServiceSpecific then adds its code, 7, and Parcelable a further zero word.
// Ok is the single word 0.
const EncodingCase kEncodingCases[] = {
    {"Ok", [] { return Status::ok(); }, "00 00 00 00", "No error"},
    {"IllegalArgument", [] { return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "x"); },
     "fd ff ff ff 01 00 00 00 78 00 00 00 00 00 00 00", "Status(-3): 'x'"},
    {"NullPointerNoMessage", [] { return Status::fromExceptionCode(Status::EX_NULL_POINTER); },
     "fc ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00", "Status(-4): ''"},
    {"ServiceSpecific", [] { return Status::fromServiceSpecificError(7, String8("bad")); },
     "f8 ff ff ff 03 00 00 00 62 00 61 00 64 00 00 00 00 00 00 00 07 00 00 00", "Status(-8): '7: bad'"},
    {"Parcelable", [] { return Status::fromExceptionCode(Status::EX_PARCELABLE, "p"); },
     "f7 ff ff ff 01 00 00 00 70 00 00 00 00 00 00 00 00 00 00 00", "Status(-9): 'p'"},
    {"Security", [] { return Status::fromExceptionCode(Status::EX_SECURITY, String8("no")); },
     "ff ff ff ff 02 00 00 00 6e 00 6f 00 00 00 00 00 00 00 00 00", "Status(-1): 'no'"},
};

class StatusEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(StatusEncoding, WritesAndReadsBack) {
    const Status status = GetParam().make();
    Parcel parcel;
    ASSERT_EQ(status.writeToParcel(&parcel), OK);
    // Compared before the 42 below is appended, which would otherwise show up in the dump.
    EXPECT_EQ(hexOf(parcel), GetParam().bytes);
    EXPECT_EQ(std::string(status.toString8().string()), GetParam().text);

    parcel.writeInt32(42);  // a result follows an ok header
    parcel.setDataPosition(0);
    // Starts from a different error, so a code or message that readFromParcel failed to replace
    // would show.
    Status read = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "stale");
    ASSERT_EQ(read.readFromParcel(parcel), OK);
    EXPECT_EQ(read.exceptionCode(), status.exceptionCode());
    EXPECT_EQ(read.serviceSpecificErrorCode(), status.serviceSpecificErrorCode());
    EXPECT_EQ(read.exceptionMessage(), status.exceptionMessage());
    // Reading 42 here proves that the ok header took exactly its four bytes.
    if (status.isOk()) {
        EXPECT_EQ(parcel.readInt32(), 42);
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, StatusEncoding, testing::ValuesIn(kEncodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

TEST(StatusFromStatusT, OkIsNoException) {
    const Status status = Status::fromStatusT(OK);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(status.transactionError(), OK);
}

// A transaction error has no form in the parcel: writeToParcel hands the code back as its own
// result instead. The text shows both numbers, -129 for the exception and -1 for
// PERMISSION_DENIED.
TEST(StatusFromStatusT, ErrorWritesNothingAndReturnsTheCode) {
    const Status status = Status::fromStatusT(PERMISSION_DENIED);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.transactionError(), PERMISSION_DENIED);
    EXPECT_EQ(status.serviceSpecificErrorCode(), 0);
    EXPECT_EQ(std::string(status.toString8().string()), "Status(-129): '-1: '");
    Parcel parcel;
    EXPECT_EQ(status.writeToParcel(&parcel), PERMISSION_DENIED);
    EXPECT_EQ(parcel.dataSize(), 0u);
}

TEST(StatusFromExceptionCode, TransactionFailedCarriesOk) {
    const Status status = Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.transactionError(), OK);
    Parcel parcel;
    EXPECT_EQ(status.writeToParcel(&parcel), OK);
    EXPECT_EQ(parcel.dataSize(), 0u);
}

// Each setter starts from what the previous step left. The text must be 'b', not '3: b', and the
// message "c" must be gone after OK.
TEST(StatusSetters, ReplaceEverything) {
    Status status = Status::fromServiceSpecificError(3, String8("a"));
    status.setException(Status::EX_ILLEGAL_STATE, String8("b"));
    EXPECT_EQ(std::string(status.toString8().string()), "Status(-5): 'b'");
    status.setServiceSpecificError(9, String8("c"));
    EXPECT_EQ(status.serviceSpecificErrorCode(), 9);
    status.setFromStatusT(OK);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(status.exceptionMessage(), String8(""));
}

struct ReadCase {
    const char* name;
    const char* bytes;
    status_t result;
    int32_t exception;
    status_t transactionError;
    size_t positionAfter;  // only checked on success
};

// The sizes count differently. A reply header size includes its own word: 4 + 8 ends at 12,
// leaving 2a unread. A stack trace size excludes it: the word at 12 holds 4, so reading ends at 16
// + 4 = 20. A parcelable size includes it again: 16 + 8 = 24.
const ReadCase kReadCases[] = {
    {"Empty", "", NOT_ENOUGH_DATA, Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
    {"ReplyHeaderSizeMissing", "80 ff ff ff", NOT_ENOUGH_DATA, Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
    {"ReplyHeaderSkipped", "80 ff ff ff 08 00 00 00 ee ee ee ee 2a 00 00 00", OK, Status::EX_NONE, OK, 12},
    {"ReplyHeaderNegative", "80 ff ff ff fc ff ff ff", UNKNOWN_ERROR, Status::EX_TRANSACTION_FAILED, UNKNOWN_ERROR, 0},
    {"ReplyHeaderPastEnd", "80 ff ff ff 0c 00 00 00 00 00 00 00", UNKNOWN_ERROR, Status::EX_TRANSACTION_FAILED,
     UNKNOWN_ERROR, 0},
    {"ReplyHeaderToEnd", "80 ff ff ff 08 00 00 00 00 00 00 00", OK, Status::EX_NONE, OK, 12},
    {"MessageMissing", "fd ff ff ff", UNEXPECTED_NULL, Status::EX_TRANSACTION_FAILED, UNEXPECTED_NULL, 0},
    {"MessageNull", "fd ff ff ff ff ff ff ff 00 00 00 00", UNEXPECTED_NULL, Status::EX_TRANSACTION_FAILED,
     UNEXPECTED_NULL, 0},
    {"StackTraceSizeMissing", "fd ff ff ff 00 00 00 00 00 00 00 00", NOT_ENOUGH_DATA,
     Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
    {"StackTraceSkipped", "fd ff ff ff 00 00 00 00 00 00 00 00 04 00 00 00 ee ee ee ee", OK,
     Status::EX_ILLEGAL_ARGUMENT, OK, 20},
    {"StackTraceNegative", "fd ff ff ff 00 00 00 00 00 00 00 00 ff ff ff ff", UNKNOWN_ERROR,
     Status::EX_TRANSACTION_FAILED, UNKNOWN_ERROR, 0},
    {"StackTracePastEnd", "fd ff ff ff 00 00 00 00 00 00 00 00 08 00 00 00 ee ee ee ee", UNKNOWN_ERROR,
     Status::EX_TRANSACTION_FAILED, UNKNOWN_ERROR, 0},
    {"ServiceCodeMissing", "f8 ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00", NOT_ENOUGH_DATA,
     Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
    {"ParcelableBlobSkipped", "f7 ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 ee ee ee ee", OK,
     Status::EX_PARCELABLE, OK, 24},
    {"ParcelableBlobPastEnd", "f7 ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 ee ee ee ee",
     UNKNOWN_ERROR, Status::EX_TRANSACTION_FAILED, UNKNOWN_ERROR, 0},
};

class StatusRead : public testing::TestWithParam<ReadCase> {};

TEST_P(StatusRead, BoundsChecked) {
    const ReadCase& c = GetParam();
    Parcel parcel;
    load(&parcel, c.bytes);
    Status status;
    EXPECT_EQ(status.readFromParcel(parcel), c.result);
    EXPECT_EQ(status.exceptionCode(), c.exception);
    EXPECT_EQ(status.transactionError(), c.transactionError);
    // After a failed read the position is left unchecked.
    if (c.result == OK) {
        EXPECT_EQ(parcel.dataPosition(), c.positionAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

}  // namespace
