/*
 * Server side of the LED service's binder interface: it turns an incoming transaction into a call
 * on the service object and packs the outcome into the reply. onTransact maps the transaction code
 * to an entry of the handlers table, and that handler unpacks the arguments, calls the matching
 * virtual method and passes status and result to writeReply. A failing read returns before the
 * method is called, so a malformed request never reaches the service. Nothing here keeps state
 * between calls or takes a lock.
 */
#include "IRgbLedsService.h"

#include <iterator>

namespace com {
namespace kq {
namespace rgbleds {

using android::BAD_TYPE;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::status_t;
using android::String16;
using android::UNEXPECTED_NULL;
using android::binder::Status;

// What IMPLEMENT_META_INTERFACE defines, less asInterface, which needs a client proxy: this
// program is the service side only, and clients use the proxy generated from aidl/.
const String16 IRgbLedsService::descriptor("com.kq.rgbleds.IRgbLedsService");
// The string that checkInterface in onTransact compares with the token at the front of a request.
const String16& IRgbLedsService::getInterfaceDescriptor() const { return descriptor; }
IRgbLedsService::IRgbLedsService() {}
IRgbLedsService::~IRgbLedsService() {}

namespace {

// The type of a handler's local result picks the overload, so it must match the method's return
// type in the interface.
status_t writeResult(Parcel* reply, bool result) { return reply->writeBool(result); }
status_t writeResult(Parcel* reply, int32_t result) { return reply->writeInt32(result); }

// The status header, then the result only after an ok header.
template <typename Result>
status_t writeReply(const Status& status, Result result, Parcel* reply) {
    const status_t written = status.writeToParcel(reply);
    if (written != OK) return written;
    // An exception status travels inside the header, so the transaction itself still counts as
    // delivered.
    if (!status.isOk()) return OK;
    return writeResult(reply, result);
}

// Each handler reads its arguments in request order; the first failing read ends the
// transaction with that read's status and an empty reply.

status_t handleSetRgbColor(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    int32_t id = 0;
    int32_t color = 0;
    status_t status = data.readInt32(&id);
    if (status != OK) return status;
    status = data.readInt32(&color);
    if (status != OK) return status;
    bool result = false;
    // The call is a statement of its own because writeReply takes result by value: within one
    // argument list, the copy could be made before the method had filled it in.
    const Status outcome = service->setRgbColor(id, color, &result);
    return writeReply(outcome, result, reply);
}

status_t handleSetRgbBrightness(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    int32_t id = 0;
    int32_t brightness = 0;
    status_t status = data.readInt32(&id);
    if (status != OK) return status;
    status = data.readInt32(&brightness);
    if (status != OK) return status;
    bool result = false;
    const Status outcome = service->setRgbBrightness(id, brightness, &result);
    return writeReply(outcome, result, reply);
}

status_t handleLoadXmlFile(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    String16 path;
    const status_t status = data.readString16(&path);
    if (status != OK) return status;
    int32_t result = 0;
    // Runs on the binder thread and returns only when the load has ended.
    const Status outcome = service->loadXmlFile(path, &result);
    return writeReply(outcome, result, reply);
}

// Takes no arguments; the unused parcel keeps the signature that the handlers table needs.
status_t handleStopLampEffect(IRgbLedsService* service, const Parcel&, Parcel* reply) {
    int32_t result = 0;
    const Status outcome = service->stopLampEffect(&result);
    return writeReply(outcome, result, reply);
}

status_t handleGetRgbBrightness(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    int32_t id = 0;
    const status_t status = data.readInt32(&id);
    if (status != OK) return status;
    int32_t result = 0;
    // A read-back that fails also arrives as 0 with an ok status.
    const Status outcome = service->getRgbBrightness(id, &result);
    return writeReply(outcome, result, reply);
}

status_t handleGetRgbColor(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    int32_t id = 0;
    const status_t status = data.readInt32(&id);
    if (status != OK) return status;
    int32_t result = 0;
    const Status outcome = service->getRgbColor(id, &result);
    return writeReply(outcome, result, reply);
}

status_t handleSetRgbEffect(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    // id, type, color, brightness, cont, val
    int32_t arguments[6] = {};
    // With only four integers in the request, the fifth read fails and no effect is sent.
    for (int32_t& argument : arguments) {
        const status_t status = data.readInt32(&argument);
        if (status != OK) return status;
    }
    int32_t result = 0;
    const Status outcome = service->setRgbEffect(arguments[0], arguments[1], arguments[2],
                                                 arguments[3], arguments[4], arguments[5], &result);
    return writeReply(outcome, result, reply);
}

status_t handleSetLedList(IRgbLedsService* service, const Parcel& data, Parcel* reply) {
    std::vector<int32_t> ids;
    int32_t color = 0;
    int32_t brightness = 0;
    // The list comes first in the request, ahead of the two values shared by its LEDs.
    status_t status = data.readInt32Vector(&ids);
    if (status != OK) return status;
    status = data.readInt32(&color);
    if (status != OK) return status;
    status = data.readInt32(&brightness);
    if (status != OK) return status;
    bool result = false;
    // An empty list is valid: the service writes nothing and the reply carries false.
    const Status outcome = service->setLedList(ids, color, brightness, &result);
    return writeReply(outcome, result, reply);
}

using Handler = status_t (*)(IRgbLedsService* service, const Parcel& data, Parcel* reply);

// Indexed by transaction code minus FIRST_CALL_TRANSACTION.
const Handler handlers[] = {
        handleSetRgbColor,      handleSetRgbBrightness, handleLoadXmlFile, handleStopLampEffect,
        handleGetRgbBrightness, handleGetRgbColor,      handleSetRgbEffect, handleSetLedList,
};

}  // namespace

status_t BnRgbLedsService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    // Code 8 gives index 7, handleSetLedList; code 9 gives 8, past the table. Code 0 wraps to a
    // huge unsigned number.
    const uint32_t index = code - IBinder::FIRST_CALL_TRANSACTION;
    status_t status;
    if (code < IBinder::FIRST_CALL_TRANSACTION || index >= std::size(handlers)) {
        // Chosen before the interface check, since system requests such as a ping carry no
        // interface token.
        status = BBinder::onTransact(code, data, reply, flags);
    } else if (!data.checkInterface(this)) {
        status = BAD_TYPE;
    } else {
        // checkInterface has consumed the token by now, so the handler's first read lands on the
        // first argument.
        status = handlers[index](this, data, reply);
    }
    // A null where a non-null string or vector was required.
    if (status == UNEXPECTED_NULL) {
        // The handlers read everything before writing, so the reply is still empty here. The
        // client then gets a null pointer exception instead of a failed transaction.
        status = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return status;
}

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
