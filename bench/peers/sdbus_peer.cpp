// The D-Bus paths of the IPC comparison, both with sd-bus: "p2p", a direct connection to the
// server's own socket (one server thread per connection, as D-Bus peer-to-peer servers do), and
// "daemon", through a message bus (the address is the bus's; the server owns a well-known name
// on it and serves from its one bus connection).
//
// The method takes (s interface token, i, i) and answers (i status, b first < second).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <systemd/sd-bus.h>

#include "harness.h"

namespace {

using kq::bench::Caller;

// Server and client build on the same three names: the handler table is registered under the
// object path and interface, and the caller addresses its calls with both. The bus name matters
// only for "daemon", where the server requests it and the client sends to it.
constexpr char kObjectPath[] = "/com/kq/bench/Compare";
constexpr char kInterface[] = "com.kq.bench.ICompare";
constexpr char kBusName[] = "com.kq.bench.Compare";

int onCompare(sd_bus_message* message, void*, sd_bus_error* error) {
    const char* token = nullptr;
    int32_t first = 0;
    int32_t second = 0;
    const int read = sd_bus_message_read(message, "sii", &token, &first, &second);
    // A negative return makes sd-bus answer the call with an error, so a malformed request still
    // gets a reply.
    if (read < 0) return read;
    if (strcmp(token, kq::bench::kInterfaceToken) != 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "wrong interface token");
    }
    // D-Bus "b" travels through these varargs as an int, hence the explicit 1 or 0. Equal
    // arguments give 0.
    return sd_bus_reply_method_return(message, "ib", 0, first < second ? 1 : 0);
}

// sd-bus keeps a pointer to this table, so it must outlive every slot registered with it.
const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Compare", "sii", "ib", onCompare, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
};

// Processes the bus's messages until the connection ends.
void serveBus(sd_bus* bus) {
    for (;;) {
        // One call handles at most one message. A positive result means there may be more queued,
        // so the loop waits only after 0; waiting earlier could sleep on messages already read
        // from the socket.
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
}

void serveConnection(int fd) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    sd_bus_slot* slot = nullptr;
    // The descriptor, server role and id must be set before the start, and the object is added
    // before it too, so the first request finds its handler. Once sd_bus_set_fd succeeds, the bus
    // owns fd.
    if (sd_bus_new(&bus) >= 0 && sd_id128_randomize(&id) >= 0 && sd_bus_set_fd(bus, fd, fd) >= 0 &&
        sd_bus_set_server(bus, 1, id) >= 0 &&
        sd_bus_add_object_vtable(bus, &slot, kObjectPath, kInterface, kVtable, nullptr) >= 0 &&
        sd_bus_start(bus) >= 0) {
        serveBus(bus);
    }
    // The slot holds a reference to the bus, so it is dropped first; null is accepted.
    sd_bus_slot_unref(slot);
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    } else {
        close(fd);
    }
}

int servePeerToPeer(const std::string& path) {
    const int listener = kq::bench::listenAt(path, SOCK_STREAM);
    if (listener < 0) return 1;
    kq::bench::printReady();
    kq::bench::serveThreadPerConnection(listener, serveConnection);
}

int serveViaDaemon(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The name is requested last, when the object is already in place. With flags 0 the request
    // fails if another connection owns the name, instead of queueing for it.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 || sd_bus_add_object_vtable(bus, &slot, kObjectPath, kInterface, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, kBusName, 0) < 0) {
        fprintf(stderr, "daemon: could not serve on %s\n", address.c_str());
        return 1;
    }
    kq::bench::printReady();
    serveBus(bus);
    // Serving ends only when the connection fails, so this is an error exit.
    return 1;
}

class BusCaller : public Caller {
public:
    // Takes over the caller's bus reference. The destination is not copied, so it must be null or
    // outlive this object.
    BusCaller(sd_bus* bus, const char* destination) : mBus(bus), mDestination(destination) {}
    ~BusCaller() override { sd_bus_flush_close_unref(mBus); }

    bool call(int32_t first) override {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int32_t status = -1;
        int result = 0;
        // The reply is read only if the call succeeded; the cleanup below runs either way and
        // accepts an unset error and a null reply.
        const bool ok = sd_bus_call_method(mBus, mDestination, kObjectPath, kInterface, "Compare", &error, &reply, "sii",
                                           kq::bench::kInterfaceToken, first, kq::bench::kSecondArgument) >= 0 &&
                        sd_bus_message_read(reply, "ib", &status, &result) >= 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        // The answer is checked too, not just its arrival: if first equals the second argument, a
        // true result counts as a failed call.
        return ok && status == 0 && (result != 0) == (first < kq::bench::kSecondArgument);
    }

private:
    sd_bus* mBus;
    const char* mDestination;
};

std::unique_ptr<Caller> connect(const std::string& address, bool viaDaemon) {
    sd_bus* bus = nullptr;
    // As a bus client the connection first says Hello to the bus driver. A direct peer has no
    // driver to answer, so that is off for "p2p", and the destination is null.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, viaDaemon ? 1 : 0) < 0 || sd_bus_start(bus) < 0) {
        fprintf(stderr, "could not connect to %s\n", address.c_str());
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::make_unique<BusCaller>(bus, viaDaemon ? kBusName : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    kq::bench::Peer peer;
    peer.serve = [](const std::string& path, const std::string& address) {
        if (path == "p2p") return servePeerToPeer(address);
        if (path == "daemon") return serveViaDaemon(address);
        fprintf(stderr, "unknown path %s\n", path.c_str());
        return 2;
    };
    peer.connect = [](const std::string& path, const std::string& address) -> std::unique_ptr<Caller> {
        // The server listens on the bare socket path, while sd-bus expects a D-Bus address, hence
        // the prefix.
        if (path == "p2p") return connect("unix:path=" + address, false);
        if (path == "daemon") return connect(address, true);
        return nullptr;
    };
    return kq::bench::peerMain(argc, argv, peer);
}
