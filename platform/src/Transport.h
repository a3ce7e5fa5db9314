// The host binder transport: framing of transactions and replies over AF_UNIX SOCK_SEQPACKET
// connections, and the socket paths under which services are registered.
//
// Errors are negated errno values throughout this layer (sd-bus style: r < 0 is a failure);
// they become status_t once, at the binder boundary (ClientConnection, Server::addService).
//
// A message is one transaction or one reply. It travels as one or more records (datagrams):
// the first record is a header followed by the first bytes of the parcel; a parcel too large
// for one record continues in continuation records, each with its own header giving its offset
// in the parcel. Records are kept far below SO_SNDBUF so that the largest message also passes
// on a kernel whose socket buffers are small.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <utils/Errors.h>
#include <utils/String16.h>

namespace android {
namespace transport {

constexpr uint32_t kMagic = 0x4442514b;  // "KQBD" in memory order
constexpr uint16_t kVersion = 1;

enum RecordKind : uint16_t {
    KIND_TRANSACTION = 1,
    KIND_REPLY = 2,
    KIND_CONTINUATION = 3,
};
// Set in the kind field when more records of the same message follow.
constexpr uint16_t kMoreRecords = 0x8000;

struct RecordHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;      // RecordKind, with kMoreRecords
    uint32_t word;      // transaction: code; reply: status_t; continuation: offset in the parcel
    uint32_t flags;     // transaction: IBinder flags; otherwise 0
    uint32_t size;      // the parcel size of the whole message
};
static_assert(sizeof(RecordHeader) == 20, "the record header is five 32-bit words on the wire");

// The largest parcel one message may carry.
constexpr size_t kMaxParcelSize = 1024 * 1024;
// The largest record, header included.
constexpr size_t kMaxRecordSize = 64 * 1024;
constexpr size_t kMaxRecordPayload = kMaxRecordSize - sizeof(RecordHeader);
// What a receive produced.
enum class ReceiveResult {
    MESSAGE,    // a complete, well-formed message
    NOTHING,    // no record came (at once, or within the socket's receive timeout)
    CLOSED,     // the peer closed the connection or the socket failed
    MALFORMED,  // a record broke the framing rules; `fault` says which
};

// A received message. `data` points into a buffer of the receiving thread (or into `assembly`
// for a message of several records) and stays valid until that thread's next receive.
// `uid` and `pid` are the sender's, as the kernel vouched for them on every record of the
// message (SCM_CREDENTIALS); `hasCredentials` is false when the records came without them.
struct Message {
    uint16_t kind = 0;
    uint32_t word = 0;
    uint32_t flags = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool hasCredentials = false;
    uid_t uid = 0;
    pid_t pid = 0;
    std::vector<uint8_t> assembly;
};

// The identity a sender claims on each record it sends. The kernel lets a process claim only
// its own pid and ids it holds at that moment; an unprivileged process cannot claim another.
struct Credentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// Admission of a server's threads to long waits on one peer: a reply the client does not take,
// a message it does not finish. Only `limit` threads may wait so at once; past that the peer is
// given up at once, so that slow clients can never hold the whole pool. The first kGraceWait of
// waiting on a message needs no admission: a client that is merely busy gets through.
struct WaitBudget {
    std::atomic<int> waiting{0};
    std::atomic<int> limit{1};

    bool tryEnter() {
        int current = waiting.load();
        while (current < limit.load()) {
            if (waiting.compare_exchange_weak(current, current + 1)) return true;
        }
        return false;
    }
    void leave() { waiting.fetch_sub(1); }
};
constexpr std::chrono::milliseconds kGraceWait(20);

// Sends one message (a transaction or a reply) of `size` bytes; 0, or the negated errno of the
// failed send (EMSGSIZE for a parcel over kMaxParcelSize, EAGAIN when the peer did not take it
// within messageTimeLimit(), EBUSY when the budget refused the wait, EPIPE when the peer is
// gone, EPERM when the kernel refused the credentials). Without a budget the send simply blocks.
// With `credentials`, every record carries them explicitly.
int sendMessage(int fd, RecordKind kind, uint32_t word, uint32_t flags, const uint8_t* data, size_t size,
                WaitBudget* budget = nullptr, const Credentials* credentials = nullptr);

// Receives one message of the expected kind. The first record is waited for only when
// `waitForFirst` is true (as long as the socket's receive timeout, if it has one); the records
// after it are waited for up to messageTimeLimit(). On MALFORMED, `fault` names the broken rule;
// records of one message that carry different credentials break a rule. Only a transaction's
// credentials are read (a reply's `hasCredentials` is false). With a budget, waiting
// for those records beyond kGraceWait needs its admission.
ReceiveResult receiveMessage(int fd, RecordKind expectedKind, bool waitForFirst, Message* message,
                             const char** fault, WaitBudget* budget = nullptr);

// Why a transaction received on a connection made by `connectionUid` is refused; null when
// it may be served. It must carry the kernel's credentials, and their uid must be the
// connection's: a descriptor that changed hands or a process that changed its uid since it
// connected does not act under the identity of the connection. The pid may differ (a child
// of the same uid); the message's pid is the caller's.
const char* credentialsRefusal(const Message& message, uid_t connectionUid);

// Whether the peer of the connection has shut it down (what it sent before may still be
// queued); never waits.
bool peerHasGone(int fd);

// Whether the name may be registered: non-empty, at most 127 UTF-16 units, no '/' or NUL,
// not "." or "..".
bool isValidServiceName(const String16& name);

// The host directory that holds the service sockets: <device root>/run/binder.
std::string serviceDirectory();

// Connects to the service's socket; the connected descriptor, or the negated errno.
int connectToService(const String16& name);

// Binds a listening socket for the service, replacing a socket left at its path (stale or
// live); the listening descriptor (non-blocking), or the negated errno (EPERM for a name or a
// directory that may not be used). `replacedLive` tells whether a live registration was
// overridden.
int listenForService(const String16& name, bool* replacedLive);

// The names of the registered sockets, most recently registered first (then by name).
std::vector<String16> listServiceNames();

}  // namespace transport
}  // namespace android
