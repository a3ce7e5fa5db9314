#include "IRgbLedsService.h"

#include <initializer_list>
#include <iterator>

namespace com {
namespace kq {
namespace rgbleds {

using android::BAD_TYPE;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::UNEXPECTED_NULL;
using android::binder::Status;

IMPLEMENT_META_INTERFACE(RgbLedsService, "com.kq.rgbleds.IRgbLedsService")

namespace {

status_t writeResult(Parcel* reply, bool result) { return reply->writeBool(result); }
status_t writeResult(Parcel* reply, int32_t result) { return reply->writeInt32(result); }

// The status header, then the result only after an ok header.
template <typename Result>
status_t writeReply(const Status& status, Result result, Parcel* reply) {
    const status_t written = status.writeToParcel(reply);
    if (written != OK) return written;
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
    const Status outcome = service->loadXmlFile(path, &result);
    return writeReply(outcome, result, reply);
}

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
    status_t status = data.readInt32Vector(&ids);
    if (status != OK) return status;
    status = data.readInt32(&color);
    if (status != OK) return status;
    status = data.readInt32(&brightness);
    if (status != OK) return status;
    bool result = false;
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
    const uint32_t index = code - IBinder::FIRST_CALL_TRANSACTION;
    status_t status;
    if (code < IBinder::FIRST_CALL_TRANSACTION || index >= std::size(handlers)) {
        status = BBinder::onTransact(code, data, reply, flags);
    } else if (!data.checkInterface(this)) {
        status = BAD_TYPE;
    } else {
        status = handlers[index](this, data, reply);
    }
    // A null where a non-null string or vector was required.
    if (status == UNEXPECTED_NULL) {
        status = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return status;
}

// The client side: the same layouts, written and read in the stub's order.

namespace {

// Sends the request and reads the status header of the reply.
Status transactAndReadStatus(IBinder* remote, uint32_t code, const Parcel& data, Parcel* reply) {
    const status_t sent = remote->transact(code, data, reply);
    if (sent != OK) return Status::fromStatusT(sent);
    Status status;
    const status_t read = status.readFromParcel(*reply);
    if (read != OK) return Status::fromStatusT(read);
    return status;
}

Status readResult(const Parcel& reply, bool* result) {
    return Status::fromStatusT(reply.readBool(result));
}

Status readResult(const Parcel& reply, int32_t* result) {
    return Status::fromStatusT(reply.readInt32(result));
}

// Writes the token, lets `arguments` write the rest, transacts and reads the result.
template <typename Result, typename Arguments>
Status callRemote(IBinder* remote, uint32_t code, Arguments arguments, Result* result) {
    Parcel data;
    Parcel reply;
    status_t written = data.writeInterfaceToken(IRgbLedsService::descriptor);
    if (written != OK) return Status::fromStatusT(written);
    written = arguments(data);
    if (written != OK) return Status::fromStatusT(written);
    const Status status = transactAndReadStatus(remote, code, data, &reply);
    if (!status.isOk()) return status;
    return readResult(reply, result);
}

// Writes int32 values in order; the first failing write's status.
status_t writeInt32s(Parcel& data, std::initializer_list<int32_t> values) {
    for (const int32_t value : values) {
        const status_t status = data.writeInt32(value);
        if (status != OK) return status;
    }
    return OK;
}

}  // namespace

BpRgbLedsService::BpRgbLedsService(const sp<IBinder>& remote)
        : BpInterface<IRgbLedsService>(remote) {}

Status BpRgbLedsService::setRgbColor(int32_t id, int32_t color, bool* result) {
    return callRemote(remote(), SET_RGB_COLOR,
                      [&](Parcel& data) { return writeInt32s(data, {id, color}); }, result);
}

Status BpRgbLedsService::setRgbBrightness(int32_t id, int32_t brightness, bool* result) {
    return callRemote(remote(), SET_RGB_BRIGHTNESS,
                      [&](Parcel& data) { return writeInt32s(data, {id, brightness}); }, result);
}

Status BpRgbLedsService::loadXmlFile(const String16& path, int32_t* result) {
    return callRemote(remote(), LOAD_XML_FILE,
                      [&](Parcel& data) { return data.writeString16(path); }, result);
}

Status BpRgbLedsService::stopLampEffect(int32_t* result) {
    return callRemote(remote(), STOP_LAMP_EFFECT, [](Parcel&) { return OK; }, result);
}

Status BpRgbLedsService::getRgbBrightness(int32_t id, int32_t* result) {
    return callRemote(remote(), GET_RGB_BRIGHTNESS,
                      [&](Parcel& data) { return data.writeInt32(id); }, result);
}

Status BpRgbLedsService::getRgbColor(int32_t id, int32_t* result) {
    return callRemote(remote(), GET_RGB_COLOR,
                      [&](Parcel& data) { return data.writeInt32(id); }, result);
}

Status BpRgbLedsService::setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness,
                                      int32_t cont, int32_t val, int32_t* result) {
    return callRemote(remote(), SET_RGB_EFFECT,
                      [&](Parcel& data) {
                          return writeInt32s(data, {id, type, color, brightness, cont, val});
                      },
                      result);
}

Status BpRgbLedsService::setLedList(const std::vector<int32_t>& ids, int32_t color,
                                    int32_t brightness, bool* result) {
    return callRemote(remote(), SET_LED_LIST,
                      [&](Parcel& data) {
                          const status_t status = data.writeInt32Vector(ids);
                          if (status != OK) return status;
                          return writeInt32s(data, {color, brightness});
                      },
                      result);
}

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
