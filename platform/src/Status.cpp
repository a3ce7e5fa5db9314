/*
 * Holds the outcome of a call as an exception code, an error code and a message, and moves it
 * through a parcel ahead of the call's results. The error code has two meanings: the service's own
 * number under EX_SERVICE_SPECIFIC, and a status_t under EX_TRANSACTION_FAILED. readFromParcel()
 * and writeToParcel() must agree on the order of fields: exception, message, stack trace size,
 * then what the exception kind adds.
 */
#include <binder/Status.h>

#include <binder/Parcel.h>
#include <utils/String16.h>

namespace android {
namespace binder {

Status Status::ok() { return Status(); }

Status Status::fromExceptionCode(int32_t exceptionCode) { return Status(exceptionCode, OK); }

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    return Status(exceptionCode, OK, message);
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    return Status(exceptionCode, OK, String8(message));
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode) {
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode);
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const String8& message) {
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode, message);
}

Status Status::fromStatusT(status_t status) {
    Status result;
    result.setFromStatusT(status);
    return result;
}

Status::Status(int32_t exceptionCode, int32_t errorCode)
    : mException(exceptionCode), mErrorCode(errorCode) {}

Status::Status(int32_t exceptionCode, int32_t errorCode, const String8& message)
    : mException(exceptionCode), mErrorCode(errorCode), mMessage(message) {}

void Status::setException(int32_t ex, const String8& message) {
    mException = ex;
    mErrorCode = OK;
    mMessage = message;
}

void Status::setServiceSpecificError(int32_t errorCode, const String8& message) {
    setException(EX_SERVICE_SPECIFIC, message);
    // Set after setException(), which resets the error code to OK.
    mErrorCode = errorCode;
}

void Status::setFromStatusT(status_t status) {
    // OK has to give EX_NONE, so that a successful status_t does not turn into a failed
    // transaction.
    mException = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage = String8();
}

namespace {

// A size word of a skipped block that must lie inside the parcel, counted from `start`.
bool blockFits(const Parcel& parcel, size_t start, int32_t size) {
    // The start is tested before the subtraction, which would otherwise wrap around for a start
    // past the end. With 40 bytes of data and a start of 28, a size of 12 fits and 13 does not.
    return size >= 0 && start <= parcel.dataSize() && static_cast<size_t>(size) <= parcel.dataSize() - start;
}

}  // namespace

// On failure the same status is returned and stored here as EX_TRANSACTION_FAILED, so a caller may
// look at either. On success the parcel stands at the first byte after the status, where the
// results begin if there was no exception.
status_t Status::readFromParcel(const Parcel& parcel) {
    // Nothing of an earlier status survives into the one read here.
    mErrorCode = OK;
    mMessage = String8();
    status_t status = parcel.readInt32(&mException);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }

    if (mException == EX_HAS_REPLY_HEADER) {
        // A Java-side reply header: its size counts its own size word. It is only sent with
        // no exception, so what follows it is the result.
        const size_t headerStart = parcel.dataPosition();
        int32_t headerSize = 0;
        status = parcel.readInt32(&headerSize);
        if (status != OK) {
            setFromStatusT(status);
            return status;
        }
        if (!blockFits(parcel, headerStart, headerSize)) {
            setFromStatusT(UNKNOWN_ERROR);
            return UNKNOWN_ERROR;
        }
        // Counted from the size word itself, not from the position after it: a header at 4 with
        // size 12 ends at 16.
        parcel.setDataPosition(headerStart + static_cast<size_t>(headerSize));
        mException = EX_NONE;
    }
    if (mException == EX_NONE) return OK;

    String16 message;
    // A null string fails here with UNEXPECTED_NULL, so an exception without a message must carry
    // an empty string.
    status = parcel.readString16(&message);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    mMessage = String8(message);

    int32_t stackTraceSize = 0;
    status = parcel.readInt32(&stackTraceSize);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    if (!blockFits(parcel, parcel.dataPosition(), stackTraceSize)) {
        setFromStatusT(UNKNOWN_ERROR);
        return UNKNOWN_ERROR;
    }
    // Unlike the reply header, this size leaves out its own word, so the skip starts after it: a
    // size of 8 read at 20 leaves the position at 32.
    parcel.setDataPosition(parcel.dataPosition() + static_cast<size_t>(stackTraceSize));

    if (mException == EX_SERVICE_SPECIFIC) {
        status = parcel.readInt32(&mErrorCode);
    } else if (mException == EX_PARCELABLE) {
        // The parcelable blob's size counts its own size word.
        const size_t blobStart = parcel.dataPosition();
        int32_t blobSize = 0;
        status = parcel.readInt32(&blobSize);
        if (status == OK && !blockFits(parcel, blobStart, blobSize)) status = UNKNOWN_ERROR;
        if (status == OK) parcel.setDataPosition(blobStart + static_cast<size_t>(blobSize));
    }
    // Catches a failed read from either branch above; the exception and message read so far are
    // then replaced by the transport failure.
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    return OK;
}

// Nothing is written for a failed transaction; its error code goes back as the return value for
// the caller to pass on.
status_t Status::writeToParcel(Parcel* parcel) const {
    // A transport failure is the transaction's own status, not something the reply carries.
    if (mException == EX_TRANSACTION_FAILED) return mErrorCode;

    status_t status = parcel->writeInt32(mException);
    // Without an exception the status is a single word, and the results can follow it directly.
    if (status != OK || mException == EX_NONE) return status;
    // Written even when empty, since the reader takes a null string as an error.
    status = parcel->writeString16(String16(mMessage));
    if (status != OK) return status;
    status = parcel->writeInt32(0);  // remote stack trace header: none
    if (status != OK) return status;
    if (mException == EX_SERVICE_SPECIFIC) return parcel->writeInt32(mErrorCode);
    if (mException == EX_PARCELABLE) return parcel->writeInt32(0);
    return OK;
}

String8 Status::toString8() const {
    if (mException == EX_NONE) return String8("No error");
    String8 text = String8::format("Status(%d): '", mException);
    // Only these two kinds give the error code a meaning, so others leave it out. Service error 7
    // with the message busy puts '7: busy' between the quotes.
    if (mException == EX_SERVICE_SPECIFIC || mException == EX_TRANSACTION_FAILED) {
        text.appendFormat("%d: ", mErrorCode);
    }
    text.append(mMessage);
    text.append("'");
    return text;
}

}  // namespace binder
}  // namespace android
