// The host binder transport as a peer speaks it (docs/transport.md): the records a message travels
// in, their limits, sending and receiving one message on a connected socket, and reaching a
// service's socket. Host only; the serving side (pool, admission, one-way queue) stays inside the
// platform library, and its counters are read through the stats transaction below.
//
// Errors are negated errno values throughout this layer (sd-bus style: r < 0 is a failure);
// they become status_t once, at the binder boundary.
//
// A message is one transaction or one reply. It travels as one or more records (datagrams):
// the first record is a header followed by the first bytes of the parcel; a parcel too large
// for one record continues in continuation records, each with its own header giving its offset
// in the parcel. Records are kept far below SO_SNDBUF so that the largest message also passes
// on a kernel whose socket buffers are small.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <binder/IBinder.h>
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

// A host-only transaction the server answers itself, for any registered binder: a reply of one
// String16 with the server's counters, one "name value" per line. Callers with uid 0, 1000 or
// the server's own uid only; others get PERMISSION_DENIED.
constexpr uint32_t kStatsTransaction = B_PACK_CHARS('_', 'K', 'S', 'T');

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

// The server's admission of its threads to long waits on one peer; private to the platform.
struct WaitBudget;

// Sends one message (a transaction or a reply) of `size` bytes; 0, or the negated errno of the
// failed send (EMSGSIZE for a parcel over kMaxParcelSize, EAGAIN when the peer did not take it
// within the message time limit, EBUSY when the budget refused the wait, EPIPE when the peer is
// gone, EPERM when the kernel refused the credentials). Without a budget the send simply blocks.
// With `credentials`, every record carries them explicitly.
int sendMessage(int fd, RecordKind kind, uint32_t word, uint32_t flags, const uint8_t* data, size_t size,
                WaitBudget* budget = nullptr, const Credentials* credentials = nullptr);

// Receives one message of the expected kind. The first record is waited for only when
// `waitForFirst` is true (as long as the socket's receive timeout, if it has one); the records
// after it are waited for up to the message time limit. On MALFORMED, `fault` names the broken
// rule; records of one message that carry different credentials break a rule. Only a
// transaction's credentials are read (a reply's `hasCredentials` is false). With a budget,
// waiting for those records beyond a short grace needs its admission.
ReceiveResult receiveMessage(int fd, RecordKind expectedKind, bool waitForFirst, Message* message,
                             const char** fault, WaitBudget* budget = nullptr);

// Why a transaction received on a connection made by `connectionUid` is refused; null when
// it may be served. It must carry the kernel's credentials, and their uid must be the
// connection's: a descriptor that changed hands or a process that changed its uid since it
// connected does not act under the identity of the connection. The pid may differ (a child
// of the same uid); the message's pid is the caller's.
const char* credentialsRefusal(const Message& message, uid_t connectionUid);

// Connects to the service's socket under the device root; the connected descriptor, or the
// negated errno.
int connectToService(const String16& name);

}  // namespace transport
}  // namespace android
