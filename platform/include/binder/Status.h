// binder::Status: the status header of an AIDL-style reply, encoded as Android 9 encodes it.
#pragma once

#include <cstdint>

#include <utils/Errors.h>
#include <utils/String8.h>

namespace android {

// Carries the outcome of a call as an exception code, one extra number and a message. A service
// builds one through the static factories and writes it as the reply's header; the client reads it
// back and tests isOk before using the results. Failures of the transaction itself use the same
// type, under EX_TRANSACTION_FAILED, but leave writeToParcel as its return value rather than in
// the parcel.
class Parcel;

namespace binder {

class Status {
public:
    enum Exception {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok();
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const String8& message);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode, const String8& message);
    static Status fromStatusT(status_t status);

    Status() = default;

    // Reads a reply's status header; on a failed read the status becomes EX_TRANSACTION_FAILED.
    status_t readFromParcel(const Parcel& parcel);
    // Writes the header; for EX_TRANSACTION_FAILED writes nothing and returns the status_t.
    status_t writeToParcel(Parcel* parcel) const;

    void setException(int32_t ex, const String8& message);
    void setServiceSpecificError(int32_t errorCode, const String8& message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    const String8& exceptionMessage() const { return mMessage; }
    // OK here does not mean that the call succeeded: EX_SECURITY also gives OK, because mErrorCode
    // counts as a status_t only under EX_TRANSACTION_FAILED. isOk is the test for success.
    status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
    int32_t serviceSpecificErrorCode() const { return mException == EX_SERVICE_SPECIFIC ? mErrorCode : 0; }
    bool isOk() const { return mException == EX_NONE; }

    String8 toString8() const;

private:
    Status(int32_t exceptionCode, int32_t errorCode);
    Status(int32_t exceptionCode, int32_t errorCode, const String8& message);

    int32_t mException = EX_NONE;
    // Its meaning follows mException: with EX_SERVICE_SPECIFIC and 7 here,
    // serviceSpecificErrorCode returns 7 and transactionError returns OK.
    int32_t mErrorCode = 0;
    String8 mMessage;
};

}  // namespace binder
}  // namespace android
