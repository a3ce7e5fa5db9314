// The transport's serving side on hostile clients: a real server of this process (its epoll
// loop, pool, one-way queue and connection admission) serves a binder, and each input is a
// script of client actions on up to four connections to it.
//
// Input: a list of actions, each [u8 action] and its arguments; by action & 7:
//   0: open a connection (at most four; the new one is current)
//   1: make connection (action >> 3) % open the current one
//   2: close the current connection
//   3: send one raw record: [u16 length, little-endian][length bytes]
//   4, 5: send a message with the transport's own sender: [u8 code selector][u16 size]
//      [u8 repeats]; bit 3 of the action makes it one-way, bit 4 counts the size in 64-byte
//      units (up to 4 MiB; above 1 MiB the sender refuses it). A one-way message is sent
//      1 + repeats % 16 times; a two-way one once, and its reply is read and checked.
//   6, 7: nothing.
// The codes: ECHO (the reply is the request), NESTED (the handler makes its own call to the
// service with the request's bytes and replies with the request), a one-way sink, PING, the
// server's stats, and a code nobody handles. Large one-way bursts reach the budget and hold the
// connection back; a client that closes leaves its queued one-way calls to run without it.
// After every input all connections are closed and the server must settle: no one-way call left
// queued, no connection held back, none open but the one the target reads its stats on.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <transport/wire.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "fuzz_support.h"

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
namespace transport = android::transport;

namespace {

constexpr char kName[] = "fuzz.server";
constexpr size_t kMostConnections = 4;
enum Code : uint32_t {
    ECHO = 1,
    NESTED = 2,
    SINK = 3,
};
const uint32_t kCodes[] = {ECHO, NESTED, SINK, IBinder::PING_TRANSACTION, transport::kStatsTransaction, 0x7fffff};

// The parcel's bytes appended to `to`. (An empty one writes nothing: Parcel::write of no bytes
// into an empty parcel hands memset a null pointer.)
status_t append(Parcel* to, const Parcel& from) {
    return from.dataSize() == 0 ? android::NO_ERROR : to->write(from.data(), from.dataSize());
}

class FuzzService : public android::BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case ECHO:
                return append(reply, data);
            case NESTED: {
                // The service's own call, through its own transport, during this transaction.
                const sp<IBinder> self = android::defaultServiceManager()->checkService(String16(kName));
                Parcel request;
                append(&request, data);
                Parcel echoed;
                const status_t status = self == nullptr ? android::DEAD_OBJECT : self->transact(ECHO, request, &echoed);
                // The echo is the nested request's own bytes, never another call's.
                FUZZ_CHECK(status != android::NO_ERROR ||
                           (echoed.dataSize() == request.dataSize() &&
                            (request.dataSize() == 0 ||
                             std::memcmp(echoed.data(), request.data(), request.dataSize()) == 0)));
                return reply == nullptr ? android::NO_ERROR : append(reply, data);
            }
            case SINK:
                return android::NO_ERROR;
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

uint16_t readShort(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// The server's counters, as its stats transaction reports them, asked on a connection of the
// watcher's own that stays open: the server counts it among its open connections.
std::map<std::string, uint64_t> serverCounters() {
    static const sp<IBinder> watcher = android::defaultServiceManager()->checkService(String16(kName));
    FUZZ_CHECK(watcher != nullptr);
    Parcel reply;
    FUZZ_CHECK(watcher->transact(transport::kStatsTransaction, Parcel(), &reply) == android::NO_ERROR);
    std::istringstream text(android::String8(reply.readString16()).string());
    std::map<std::string, uint64_t> counters;
    std::string name;
    uint64_t value = 0;
    while (text >> name >> value) counters[name] = value;
    return counters;
}

// Waits until the server has nothing left of the input: every one-way call run, every
// connection closed but the watcher's. A busy machine may take long; a server that loses track
// never settles.
void checkSettled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (;;) {
        std::map<std::string, uint64_t> counters = serverCounters();
        const bool settled = counters["oneway.queued"] == 0 && counters["oneway.held_back_connections"] == 0 &&
                             counters["connections.open"] == 1 && counters["twoway.deferred_connections"] == 0;
        if (settled) return;
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One call on the connection; false when the connection is no longer usable. On a connection
// that carried raw records (`clean` false), a reply may be one of theirs and is not checked.
bool call(int fd, uint32_t code, bool oneWay, const std::vector<uint8_t>& parcel, int repeats, bool clean) {
    const uint32_t flags = oneWay ? IBinder::FLAG_ONEWAY : 0;
    for (int i = 0; i < (oneWay ? repeats : 1); ++i) {
        const int sent = transport::sendMessage(fd, transport::KIND_TRANSACTION, code, flags, parcel.data(),
                                                parcel.size());
        if (parcel.size() > transport::kMaxParcelSize) {
            FUZZ_CHECK(sent == -EMSGSIZE);
            return true;
        }
        if (sent != 0) return false;  // the server closed it after a bad record
    }
    if (oneWay) return true;
    thread_local transport::Message reply;
    const char* fault = nullptr;
    const transport::ReceiveResult received = transport::receiveMessage(fd, transport::KIND_REPLY, true, &reply, &fault);
    if (received == transport::ReceiveResult::CLOSED) return false;
    // A reply of the server always keeps the framing rules.
    FUZZ_CHECK(received == transport::ReceiveResult::MESSAGE);
    if (!clean) return true;
    const status_t status = static_cast<status_t>(reply.word);
    if (code == ECHO || code == NESTED) {
        FUZZ_CHECK(status == android::NO_ERROR);
        // The reply is the request, padded to 32 bits as Parcel::write pads.
        FUZZ_CHECK(reply.size == (parcel.size() + 3) / 4 * 4);
        FUZZ_CHECK(parcel.empty() || std::memcmp(reply.data, parcel.data(), parcel.size()) == 0);
    }
    if (code == IBinder::PING_TRANSACTION) FUZZ_CHECK(status == android::NO_ERROR && reply.size == 4);
    return true;
}

void runScript(const uint8_t* data, size_t size) {
    // A connection of the script, closed when it is dropped or the script ends.
    struct Connection {
        explicit Connection(int descriptor) : fd(descriptor) {}
        ~Connection() { close(fd); }
        const int fd;
        bool clean = true;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    size_t current = 0;
    size_t position = 0;
    const auto open = [&] {
        const int fd = transport::connectToService(String16(kName));
        FUZZ_CHECK(fd >= 0);
        // A reply that never comes (a bug) fails the input instead of hanging it.
        const struct timeval patience = {8, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        connections.push_back(std::make_unique<Connection>(fd));
        current = connections.size() - 1;
    };
    const auto drop = [&] {
        connections.erase(connections.begin() + static_cast<long>(current));
        current = 0;
    };
    while (position < size) {
        const uint8_t action = data[position++];
        switch (action & 7) {
            case 0:
                if (connections.size() < kMostConnections) open();
                continue;
            case 1:
                if (!connections.empty()) current = (action >> 3) % connections.size();
                continue;
            case 2:
                if (!connections.empty()) drop();
                continue;
            default:
                break;
        }
        if (connections.empty()) open();
        const int fd = connections[current]->fd;
        if ((action & 7) == 3) {
            if (position + 2 > size) return;
            const size_t length = std::min<size_t>(readShort(data + position), size - position - 2);
            position += 2;
            connections[current]->clean = false;
            position += length;
            if (send(fd, data + position - length, length, MSG_NOSIGNAL) < 0) drop();
            continue;
        }
        if ((action & 7) > 5 || position + 4 > size) continue;
        const uint32_t code = kCodes[data[position] % (sizeof kCodes / sizeof kCodes[0])];
        const size_t units = readShort(data + position + 1);
        const int repeats = 1 + data[position + 3] % 16;
        position += 4;
        const bool oneWay = (action & 8) != 0;
        std::vector<uint8_t> parcel(units * ((action & 16) != 0 ? 64 : 1), action);
        if (!call(fd, code, oneWay, parcel, repeats, connections[current]->clean)) drop();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kq::fuzz::scratchDeviceRoot();
    const sp<android::ProcessState> process = android::ProcessState::self();
    FUZZ_CHECK(android::defaultServiceManager()->addService(String16(kName), new FuzzService()) == android::NO_ERROR);
    process->startThreadPool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runScript(data, size);
    checkSettled();
    return 0;
}
