// The transport's message decoding on hostile records, through a real SOCK_SEQPACKET pair (the
// decoder reads a descriptor, so the records travel as the kernel delivers them).
//
// Input: [mode] then, by bit 1 of the mode,
//   0: records, each [u16 length, little-endian][length bytes]; length 0xfffe sends a record of
//      exactly the largest record size and 0xffff one byte more, each made of the next 20 input
//      bytes (a header) and zeros. With bit 2 of the mode, each record is preceded by [u8 claim]:
//      the credentials it is sent with (the kernel's own, this process's stated explicitly,
//      another uid, or another pid, the latter two followed by [u32 uid]);
//   1: one message sent by the transport's own sender: [u32 size selector][u32 word][u32 flags]
//      [pattern bytes], the parcel being the pattern repeated to the selected size.
// Bit 0 of the mode picks the kind the receiver expects (transaction or reply); with bit 3 the
// receiver does not ask for the senders' credentials, so its messages come without them. Records
// are sent from a second thread, so that the receiver's waits end when the sender closes its end.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/Parcel.h>
#include <transport/wire.h>

#include "fuzz_support.h"

using android::FAILED_TRANSACTION;
using android::NO_ERROR;
using android::Parcel;
using android::status_t;
namespace transport = android::transport;

namespace {

constexpr uint16_t kLargestRecord = 0xfffe;
constexpr uint16_t kOversizedRecord = 0xffff;
// The server serves at most this many requests of one connection before it lets others in.
constexpr int kMessagesPerInput = 64;

using Record = std::vector<uint8_t>;

// What a record claims to come from, and what the kernel then delivers with it.
enum Claim : uint8_t {
    KERNEL_DEFAULT,  // no credentials attached: the kernel fills in the real uid and the pid
    OWN_EXPLICIT,    // this process's pid and effective ids, as the platform's client sends them
    OTHER_UID,       // another uid; allowed to root only
    OTHER_PID,       // the parent's pid; allowed to root only
};

// The uid and pid a record was delivered with, published by the sender before the record goes
// out (the send and the receive order the store before the receiver's load).
using Delivered = std::atomic<uint64_t>;

uint64_t packCredentials(uid_t uid, pid_t pid) {
    return static_cast<uint64_t>(uid) << 32 | static_cast<uint32_t>(pid);
}

uint32_t readWord(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::vector<Record> splitRecords(const uint8_t* data, size_t size, bool withClaims, std::vector<Claim>* claims,
                                 std::vector<uid_t>* claimedUids) {
    std::vector<Record> records;
    size_t position = 0;
    while (position + 2 <= size) {
        if (withClaims) {
            const Claim claim = static_cast<Claim>(data[position++] & 3);
            uid_t uid = 0;
            if ((claim == OTHER_UID || claim == OTHER_PID) && position + 4 <= size) {
                uid = readWord(data + position);
                position += 4;
            }
            claims->push_back(claim);
            claimedUids->push_back(uid);
            if (position + 2 > size) break;
        }
        const uint16_t length = static_cast<uint16_t>(data[position] | (data[position + 1] << 8));
        position += 2;
        if (length == kLargestRecord || length == kOversizedRecord) {
            Record record(transport::kMaxRecordSize + (length == kOversizedRecord ? 1 : 0), 0);
            const size_t header = std::min(sizeof(transport::RecordHeader), size - position);
            std::memcpy(record.data(), data + position, header);
            position += header;
            records.push_back(std::move(record));
            continue;
        }
        const size_t taken = std::min<size_t>(length, size - position);
        records.emplace_back(data + position, data + position + taken);
        position += taken;
    }
    return records;
}

// A connected pair: the sender's end and the receiver's end.
struct SocketPair {
    int sender = -1;
    int receiver = -1;
    explicit SocketPair(bool passCredentials = false) {
        int fds[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
        sender = fds[0];
        receiver = fds[1];
        const int on = 1;
        if (passCredentials) FUZZ_CHECK(setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0);
    }
    ~SocketPair() {
        closeSender();
        closeReceiver();
    }
    void closeSender() {
        if (sender >= 0) close(sender);
        sender = -1;
    }
    // Drops what is still queued; a sender waiting for room fails with EPIPE.
    void closeReceiver() {
        if (receiver >= 0) close(receiver);
        receiver = -1;
    }
};

// The bytes of the records after their headers, from record `first` on, must make up the
// message: its records are consecutive and each carries at least one byte, except a lone
// record of an empty message. With `passedOverEmpty`, empty records among them do not count:
// a receiver that gets no control data cannot tell an empty record from the end of the
// connection, and looks past it when records are queued behind it.
size_t checkAssembly(const std::vector<Record>& records, size_t first, const transport::Message& message,
                     bool passedOverEmpty) {
    while (passedOverEmpty && first < records.size() && records[first].empty()) ++first;
    FUZZ_CHECK(first < records.size());
    transport::RecordHeader header;
    FUZZ_CHECK(records[first].size() >= sizeof header);
    std::memcpy(&header, records[first].data(), sizeof header);
    FUZZ_CHECK(message.word == header.word);
    FUZZ_CHECK(message.flags == header.flags);
    size_t assembled = 0;
    size_t index = first;
    do {
        FUZZ_CHECK(index < records.size());
        const Record& record = records[index++];
        if (passedOverEmpty && record.empty()) continue;
        FUZZ_CHECK(record.size() >= sizeof header);
        const size_t payload = record.size() - sizeof header;
        FUZZ_CHECK(payload <= message.size - assembled);
        FUZZ_CHECK(payload == 0 ||
                   std::memcmp(message.data + assembled, record.data() + sizeof header, payload) == 0);
        assembled += payload;
    } while (assembled < message.size);
    return index;
}

// Sends the record with the claimed credentials; what the kernel delivers with it. A claim the
// kernel refuses (not root, or an id that does not exist) goes without credentials attached.
bool sendClaimed(int fd, const Record& record, Claim claim, uid_t claimedUid, Delivered* delivered) {
    struct ucred claimed = {getpid(), geteuid(), getegid()};
    if (claim == OTHER_UID) claimed.uid = claimedUid;
    if (claim == OTHER_PID) claimed.pid = getppid();
    struct iovec io = {const_cast<uint8_t*>(record.data()), record.size()};
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof claimed)] = {};
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (claim != KERNEL_DEFAULT) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_CREDENTIALS;
        header->cmsg_len = CMSG_LEN(sizeof claimed);
        std::memcpy(CMSG_DATA(header), &claimed, sizeof claimed);
        delivered->store(packCredentials(claimed.uid, claimed.pid));
        if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EPERM && errno != ESRCH && errno != EINVAL) return false;
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }
    delivered->store(packCredentials(getuid(), getpid()));
    return sendmsg(fd, &message, MSG_NOSIGNAL) >= 0;
}

void fuzzRecords(transport::RecordKind kind, const uint8_t* data, size_t size, bool withClaims, bool passCredentials) {
    std::vector<Claim> claims;
    std::vector<uid_t> claimedUids;
    const std::vector<Record> records = splitRecords(data, size, withClaims, &claims, &claimedUids);
    std::unique_ptr<Delivered[]> delivered(new Delivered[records.size()]);
    SocketPair pair(passCredentials);
    std::thread sender([&] {
        for (size_t i = 0; i < records.size(); ++i) {
            const Claim claim = i < claims.size() ? claims[i] : KERNEL_DEFAULT;
            if (!sendClaimed(pair.sender, records[i], claim, i < claimedUids.size() ? claimedUids[i] : 0, &delivered[i])) {
                break;
            }
        }
        pair.closeSender();
    });

    // As the server does: messages until the first that is not well formed.
    transport::Message message;
    size_t nextRecord = 0;
    for (int served = 0; served < kMessagesPerInput; ++served) {
        const char* fault = nullptr;
        const transport::ReceiveResult result = transport::receiveMessage(pair.receiver, kind, true, &message, &fault);
        if (result == transport::ReceiveResult::MALFORMED) FUZZ_CHECK(fault != nullptr);
        if (result != transport::ReceiveResult::MESSAGE) break;
        FUZZ_CHECK(message.kind == kind);
        FUZZ_CHECK(message.size <= transport::kMaxParcelSize);
        FUZZ_CHECK(message.size == 0 || message.data != nullptr);
        // A transaction carries the credentials that came with all of its records, or none when
        // the receiver did not ask for them; the server serves it only then, and only for the
        // uid of the connection. A reply's credentials are not read.
        const bool withCredentials = passCredentials && kind == transport::KIND_TRANSACTION;
        const size_t firstRecord = nextRecord;
        nextRecord = checkAssembly(records, nextRecord, message, !withCredentials);
        FUZZ_CHECK(message.hasCredentials == withCredentials);
        for (size_t record = firstRecord; withCredentials && record < nextRecord; ++record) {
            FUZZ_CHECK(packCredentials(message.uid, message.pid) == delivered[record].load());
        }
        const bool servable = withCredentials && message.uid == getuid();
        FUZZ_CHECK((transport::credentialsRefusal(message, getuid()) == nullptr) == servable);
        Parcel parcel;
        FUZZ_CHECK(parcel.setData(message.data, message.size) == NO_ERROR);
    }
    pair.closeReceiver();
    sender.join();
}

// Sizes around the record and message limits.
const size_t kBoundarySizes[] = {
        0,
        1,
        transport::kMaxRecordPayload - 1,
        transport::kMaxRecordPayload,
        transport::kMaxRecordPayload + 1,
        2 * transport::kMaxRecordPayload,
        transport::kMaxParcelSize,
        transport::kMaxParcelSize + 1,
};

size_t selectSize(uint32_t selector) {
    const uint32_t value = selector >> 2;
    switch (selector & 3) {
        case 0: return value % 256;
        case 1: return value % (2 * transport::kMaxRecordSize);
        case 2: return value % (transport::kMaxParcelSize + 2);
        default: return kBoundarySizes[value % std::size(kBoundarySizes)];
    }
}

const char* resultName(transport::ReceiveResult result) {
    switch (result) {
        case transport::ReceiveResult::MESSAGE: return "MESSAGE";
        case transport::ReceiveResult::NOTHING: return "NOTHING";
        case transport::ReceiveResult::CLOSED: return "CLOSED";
        case transport::ReceiveResult::MALFORMED: return "MALFORMED";
    }
    return "?";
}

// What both ends of a failed round trip saw, for the check's report: the send's status, the
// receive's result, fault and errno, and the header fields of the first record it took.
std::string describeRoundTrip(size_t parcelSize, status_t sent, transport::ReceiveResult result, const char* fault,
                              int receiveErrno, const transport::Message& message) {
    char text[320];
    snprintf(text, sizeof text,
             "round trip of %zu bytes: send %d (%s); receive %s, fault \"%s\", errno %d (%s); first record: size %zu, "
             "word %u, flags %u",
             parcelSize, sent, sent < 0 ? strerror(-sent) : "ok", resultName(result), fault != nullptr ? fault : "",
             receiveErrno, strerror(receiveErrno), message.size, message.word, message.flags);
    return text;
}

// A message from the transport's own sender arrives whole and unchanged; one above the limit
// is refused by the sender and nothing arrives.
void fuzzRoundTrip(transport::RecordKind kind, const uint8_t* data, size_t size) {
    constexpr size_t kFields = 3 * sizeof(uint32_t);
    if (size < kFields) return;
    const size_t parcelSize = selectSize(readWord(data));
    const uint32_t word = readWord(data + 4);
    const uint32_t flags = readWord(data + 8);
    const uint8_t* pattern = data + kFields;
    const size_t patternSize = size - kFields;
    std::vector<uint8_t> parcel(parcelSize);
    const size_t seed = std::min(parcelSize, std::max<size_t>(patternSize, 1));
    for (size_t i = 0; i < seed; ++i) parcel[i] = patternSize > 0 ? pattern[i] : 0x5a;
    // The pattern repeated: each copy doubles what is filled.
    for (size_t filled = seed; filled < parcelSize; filled *= 2) {
        std::memcpy(parcel.data() + filled, parcel.data(), std::min(filled, parcelSize - filled));
    }

    SocketPair pair;
    status_t sent = NO_ERROR;
    std::thread sender([&] {
        sent = transport::sendMessage(pair.sender, kind, word, flags, parcel.data(), parcel.size());
        pair.closeSender();
    });
    transport::Message message;
    const char* fault = nullptr;
    // The errno a failed receive left (the receive reports no errno of its own), for the report.
    errno = 0;
    const transport::ReceiveResult result = transport::receiveMessage(pair.receiver, kind, true, &message, &fault);
    const int receiveErrno = errno;
    pair.closeReceiver();
    sender.join();

    const auto outcome = [&] {
        return describeRoundTrip(parcelSize, sent, result, fault, receiveErrno, message);
    };
    if (parcelSize > transport::kMaxParcelSize) {
        FUZZ_CHECK_SAYING(sent == -EMSGSIZE, outcome());
        FUZZ_CHECK_SAYING(result == transport::ReceiveResult::CLOSED, outcome());
        return;
    }
    FUZZ_CHECK_SAYING(sent == NO_ERROR, outcome());
    FUZZ_CHECK_SAYING(result == transport::ReceiveResult::MESSAGE, outcome());
    FUZZ_CHECK(message.kind == kind);
    FUZZ_CHECK(message.word == word);
    FUZZ_CHECK(message.flags == flags);
    FUZZ_CHECK(message.size == parcelSize);
    FUZZ_CHECK(parcelSize == 0 || std::memcmp(message.data, parcel.data(), parcelSize) == 0);
}

}  // namespace

// Every wait of the receiver here ends when the sender closes its end, never at the time limit
// for a message's records; with the limit an hour long, a sender that a busy machine leaves
// without a CPU for seconds delays a round trip instead of failing it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_BINDER_MESSAGE_TIME_LIMIT_MS", "3600000", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const transport::RecordKind kind = (mode & 1) != 0 ? transport::KIND_REPLY : transport::KIND_TRANSACTION;
    if ((mode & 2) != 0) {
        fuzzRoundTrip(kind, data + 1, size - 1);
    } else {
        fuzzRecords(kind, data + 1, size - 1, (mode & 4) != 0, (mode & 8) == 0);
    }
    return 0;
}
