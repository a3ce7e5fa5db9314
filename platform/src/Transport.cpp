#include "Transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>

#include <log/log.h>
#include <utils/String8.h>

#include "device_root.h"
#include "root_directories.h"
#include "Settings.h"
#include "UniqueFd.h"

namespace android {
namespace transport {

namespace {

constexpr size_t kMaxNameUnits = 127;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;
// Connections that may wait to be accepted. Each can hold queued messages in the kernel before
// the server has counted it against any cap, so the queue is kept short; a client that finds it
// full waits in connect.
constexpr int kListenBacklog = 32;
constexpr char kServiceDirectory[] = "/run/binder";

// The receive buffer of the calling thread: exactly one record. A longer record is cut and
// flagged MSG_TRUNC, which the framing rules refuse. Not zeroed, so that a thread's buffer takes
// memory only as far as its records have reached (a page for most): only received bytes are read.
uint8_t* recordBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxRecordSize]);
    return buffer.get();
}

// Records whose payload is at most this long are sent from one buffer of the sending thread.
constexpr size_t kJoinedPayload = 2048;

uint8_t* sendBuffer() {
    thread_local uint8_t buffer[sizeof(RecordHeader) + kJoinedPayload];
    return buffer;
}

// The credentials a received record came with.
struct RecordCredentials {
    bool present = false;
    uid_t uid = 0;
    pid_t pid = 0;

    bool operator==(const RecordCredentials& other) const {
        return present == other.present && uid == other.uid && pid == other.pid;
    }
};

// Room for the one control message a receiver with SO_PASSCRED gets. Descriptors a peer sends
// find no room left: the kernel closes them instead of installing them here.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(struct ucred));

// The credentials in the control data of a received record. A record the kernel marked with
// no sender (pid 0) has none.
RecordCredentials credentialsOf(struct msghdr* header) {
    RecordCredentials found;
    for (struct cmsghdr* control = CMSG_FIRSTHDR(header); control != nullptr; control = CMSG_NXTHDR(header, control)) {
        if (control->cmsg_level != SOL_SOCKET) continue;
        if (control->cmsg_type == SCM_RIGHTS) {
            // Descriptors never travel on this transport; any that fitted are not kept.
            const size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(control) + i * sizeof fd, sizeof fd);
                close(fd);
            }
            continue;
        }
        if (control->cmsg_type != SCM_CREDENTIALS || control->cmsg_len < CMSG_LEN(sizeof(struct ucred))) continue;
        struct ucred credentials;
        memcpy(&credentials, CMSG_DATA(control), sizeof credentials);
        found.present = credentials.pid > 0;
        found.uid = credentials.uid;
        found.pid = credentials.pid;
    }
    return found;
}

// One record: <0 negated errno, 0 closed, else its length. *truncated tells whether it was cut.
// With `credentials`, they are the sender's (when the socket receives them); without, no
// control data is read at all, which is the kernel's shorter path.
//
// A receive that reports the end is looked at once more, without waiting: the kernel looks at
// the queue before it looks whether the peer has shut down, so a peer that sends its last
// records and closes between the two gets an end reported while those records are queued. Once
// the end was seen the queue no longer grows, and the second look finds them. (An empty record
// also reads as an end; with credentials it is known by its control data and not looked past.)
ssize_t receiveRecord(int fd, bool wait, bool* truncated, RecordCredentials* credentials) {
    int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
    bool lookedAgain = false;
    if (credentials == nullptr) {
        for (;;) {
            // MSG_TRUNC makes the length the record's own, also when it is longer than the buffer.
            const ssize_t length = recv(fd, recordBuffer(), kMaxRecordSize, flags | MSG_TRUNC);
            if (length < 0 && errno == EINTR) continue;
            if (length < 0) return lookedAgain && errno == EAGAIN ? 0 : -errno;
            if (length == 0 && !lookedAgain) {
                lookedAgain = true;
                flags |= MSG_DONTWAIT;
                continue;
            }
            *truncated = static_cast<size_t>(length) > kMaxRecordSize;
            return std::min(static_cast<size_t>(length), kMaxRecordSize);
        }
    }
    struct iovec io = {recordBuffer(), kMaxRecordSize};
    alignas(struct cmsghdr) uint8_t control[kControlSize];
    struct msghdr header = {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    for (;;) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(fd, &header, flags);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return lookedAgain && errno == EAGAIN ? 0 : -errno;
        if (length == 0 && header.msg_controllen == 0 && !lookedAgain) {
            lookedAgain = true;
            flags |= MSG_DONTWAIT;
            continue;
        }
        *truncated = (header.msg_flags & MSG_TRUNC) != 0;
        *credentials = credentialsOf(&header);
        return length;
    }
}

// Checks the fields every record shares; null when they hold, else the broken rule.
const char* checkCommonFields(size_t length, bool truncated, const RecordHeader& header) {
    if (truncated) return "record longer than the largest record";
    if (length < sizeof(RecordHeader)) return "short header";
    if (header.magic != kMagic) return "wrong magic";
    if (header.version != kVersion) return "wrong version";
    if (header.size > kMaxParcelSize) return "message larger than 1 MiB";
    return nullptr;
}

ReceiveResult malformed(const char* rule, const char** fault) {
    *fault = rule;
    return ReceiveResult::MALFORMED;
}

// Waits until the socket has `events` (POLLIN, POLLOUT) or the time is up; false on time-out.
bool waitFor(int fd, short events, std::chrono::milliseconds time) {
    struct pollfd entry = {fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The waits of one message on its peer. Up to kGraceWait of waiting in all needs no admission: a
// client that is merely busy gets through. Any longer wait needs the budget's admission, held
// until the message is done (without a budget every wait is allowed).
class PeerWaits {
public:
    explicit PeerWaits(WaitBudget* budget) : mBudget(budget) {}
    ~PeerWaits() {
        if (mAdmitted) mBudget->leave();
    }
    PeerWaits(const PeerWaits&) = delete;
    PeerWaits& operator=(const PeerWaits&) = delete;

    // Waits until the socket has `events` or `longest` has passed; false when the budget refuses
    // the wait.
    bool wait(int fd, short events, std::chrono::milliseconds longest) {
        if (mBudget != nullptr && !mAdmitted) {
            const auto start = std::chrono::steady_clock::now();
            if (mGraceUsed < kGraceWait) {
                waitFor(fd, events, std::min(longest, kGraceWait - mGraceUsed));
                mGraceUsed += std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start) + std::chrono::milliseconds(1);
                return true;
            }
            mAdmitted = mBudget->tryEnter();
            if (!mAdmitted) return false;
        }
        waitFor(fd, events, longest);
        return true;
    }

private:
    WaitBudget* mBudget;
    std::chrono::milliseconds mGraceUsed{0};
    bool mAdmitted = false;
};

// Receives the continuation records of a message whose first record is in the thread's buffer.
// The first record is copied out before any wait; the whole message has messageTimeLimit().
ReceiveResult receiveContinuation(int fd, size_t firstPayload, const RecordCredentials* sender, Message* message,
                                  const char** fault, WaitBudget* budget) {
    message->assembly.resize(message->size);
    memcpy(message->assembly.data(), recordBuffer() + sizeof(RecordHeader), firstPayload);
    size_t received = firstPayload;
    PeerWaits waits(budget);
    const auto deadline = std::chrono::steady_clock::now() + messageTimeLimit();
    while (received < message->size) {
        bool truncated = false;
        RecordCredentials credentials;
        const ssize_t length = receiveRecord(fd, false, &truncated, sender != nullptr ? &credentials : nullptr);
        if (length == -EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return malformed("message not completed in time", fault);
            if (!waits.wait(fd, POLLIN, left)) return malformed("too many clients slow at once", fault);
            continue;
        }
        if (length <= 0) return ReceiveResult::CLOSED;
        RecordHeader header;
        memcpy(&header, recordBuffer(), std::min(sizeof header, static_cast<size_t>(length)));
        const char* rule = checkCommonFields(length, truncated, header);
        if (rule != nullptr) return malformed(rule, fault);
        const size_t payload = length - sizeof(RecordHeader);
        const bool more = (header.kind & kMoreRecords) != 0;
        if ((header.kind & ~kMoreRecords) != KIND_CONTINUATION) return malformed("continuation expected", fault);
        if (sender != nullptr && !(credentials == *sender)) return malformed("records of one message from different senders", fault);
        if (header.word != received || header.size != message->size) {
            return malformed("continuation does not match its message", fault);
        }
        if (payload == 0 || payload > message->size - received || more != (received + payload < message->size)) {
            return malformed("size field disagrees with the received length", fault);
        }
        memcpy(message->assembly.data() + received, recordBuffer() + sizeof(RecordHeader), payload);
        received += payload;
    }
    message->data = message->assembly.data();
    return ReceiveResult::MESSAGE;
}

// The socket address of the service; 0 or the negated errno. A path too long for sun_path is
// reached through the directory's descriptor (/proc/self/fd/<fd>/<name>), which `directory`
// then holds open.
int socketAddress(const String16& name, struct sockaddr_un* address, UniqueFd* directory) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const std::string directoryPath = serviceDirectory();
    const String8 leaf(name);
    std::string path = directoryPath + "/" + leaf.string();
    if (path.size() >= sizeof address->sun_path) {
        directory->reset(open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory->valid()) return -errno;
        path = "/proc/self/fd/" + std::to_string(directory->get()) + "/" + leaf.string();
        if (path.size() >= sizeof address->sun_path) return -ENAMETOOLONG;
    }
    memcpy(address->sun_path, path.c_str(), path.size());
    return 0;
}

int connectAddress(const struct sockaddr_un& address) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return -errno;
    if (connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) return -errno;
    return fd.release();
}

int bindListener(const struct sockaddr_un& address) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -errno;
    int result = bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EADDRINUSE) {
        // Another registration of the name came between the unlink and the bind; ours wins.
        unlink(address.sun_path);
        result = bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    }
    if (result != 0) return -errno;
    // Every connection accepted from it receives the sender's credentials with each record.
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || chmod(address.sun_path, kSocketMode) != 0 ||
        listen(fd.get(), kListenBacklog) != 0) {
        return -errno;
    }
    return fd.release();
}

}  // namespace

int sendMessage(int fd, RecordKind kind, uint32_t word, uint32_t flags, const uint8_t* data, size_t size,
                WaitBudget* budget, const Credentials* credentials) {
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))] = {};
    if (credentials != nullptr) {
        struct cmsghdr* entry = reinterpret_cast<struct cmsghdr*>(control);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_CREDENTIALS;
        entry->cmsg_len = CMSG_LEN(sizeof(struct ucred));
        const struct ucred claimed = {credentials->pid, credentials->uid, credentials->gid};
        memcpy(CMSG_DATA(entry), &claimed, sizeof claimed);
    }
    if (size > kMaxParcelSize) return -EMSGSIZE;
    PeerWaits waits(budget);
    // The time limit runs from the first send that finds no room; a send that goes through at
    // once, as nearly all do, reads no clock.
    std::chrono::steady_clock::time_point deadline{};
    size_t offset = 0;
    do {
        const size_t chunk = std::min(size - offset, kMaxRecordPayload);
        const bool more = offset + chunk < size;
        RecordHeader header = {kMagic, kVersion, 0, 0, 0, static_cast<uint32_t>(size)};
        if (offset == 0) {
            header.kind = kind;
            header.word = word;
            header.flags = flags;
        } else {
            header.kind = KIND_CONTINUATION;
            header.word = static_cast<uint32_t>(offset);
        }
        if (more) header.kind |= kMoreRecords;
        // A small record goes out from one buffer: the kernel takes a single buffer by a
        // shorter path than a list of two, which costs more than copying a few hundred bytes.
        struct iovec io[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(data) + offset, chunk}};
        size_t pieces = chunk > 0 ? 2 : 1;
        if (chunk > 0 && chunk <= kJoinedPayload) {
            uint8_t* joined = sendBuffer();
            memcpy(joined, &header, sizeof header);
            memcpy(joined + sizeof header, data + offset, chunk);
            io[0] = {joined, sizeof header + chunk};
            pieces = 1;
        }
        struct msghdr message = {};
        message.msg_iov = io;
        message.msg_iovlen = pieces;
        if (credentials != nullptr) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        // With a budget the send never blocks by itself: while the client has not taken what it
        // was sent, the thread waits for room as PeerWaits allows, up to messageTimeLimit().
        const int sendFlags = MSG_NOSIGNAL | (budget != nullptr ? MSG_DONTWAIT : 0);
        ssize_t sent;
        for (;;) {
            sent = credentials == nullptr && pieces == 1 ? send(fd, io[0].iov_base, io[0].iov_len, sendFlags)
                                                         : sendmsg(fd, &message, sendFlags);
            if (sent >= 0 || errno == EINTR) {
                if (sent >= 0) break;
                continue;
            }
            if (errno != EAGAIN || budget == nullptr) return -errno;
            const auto now = std::chrono::steady_clock::now();
            if (deadline == std::chrono::steady_clock::time_point{}) deadline = now + messageTimeLimit();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (left.count() <= 0) return -EAGAIN;
            if (!waits.wait(fd, POLLOUT, left)) return -EBUSY;
        }
        offset += chunk;
    } while (offset < size);
    return NO_ERROR;
}

ReceiveResult receiveMessage(int fd, RecordKind expectedKind, bool waitForFirst, Message* message,
                             const char** fault, WaitBudget* budget) {
    bool truncated = false;
    // A reply comes from the service the caller connected to: only a transaction's sender is
    // asked who it is.
    const bool askSender = expectedKind == KIND_TRANSACTION;
    RecordCredentials credentials;
    const ssize_t length = receiveRecord(fd, waitForFirst, &truncated, askSender ? &credentials : nullptr);
    if (length == -EAGAIN) return ReceiveResult::NOTHING;
    if (length <= 0) return ReceiveResult::CLOSED;
    RecordHeader header;
    memcpy(&header, recordBuffer(), std::min(sizeof header, static_cast<size_t>(length)));
    const char* rule = checkCommonFields(length, truncated, header);
    if (rule != nullptr) return malformed(rule, fault);
    if ((header.kind & ~kMoreRecords) != expectedKind) return malformed("unexpected record kind", fault);
    const size_t payload = length - sizeof(RecordHeader);
    const bool more = (header.kind & kMoreRecords) != 0;
    if (more ? (payload == 0 || payload >= header.size) : payload != header.size) {
        return malformed("size field disagrees with the received length", fault);
    }
    message->kind = expectedKind;
    message->word = header.word;
    message->flags = header.flags;
    message->size = header.size;
    message->hasCredentials = credentials.present;
    message->uid = credentials.uid;
    message->pid = credentials.pid;
    if (!more) {
        message->data = recordBuffer() + sizeof(RecordHeader);
        return ReceiveResult::MESSAGE;
    }
    return receiveContinuation(fd, payload, askSender ? &credentials : nullptr, message, fault, budget);
}

const char* credentialsRefusal(const Message& message, uid_t connectionUid) {
    if (!message.hasCredentials) return "a message without the sender's credentials";
    if (message.uid != connectionUid) return "a message from another uid than the connection's";
    return nullptr;
}

bool peerHasGone(int fd) {
    struct pollfd entry = {fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A name is its socket's file name in UTF-8: it must be one plain file name of the directory, and
// no other name may map to the same file. A name that does not convert back unchanged (one with
// an unpaired surrogate, which the conversion drops) could take over another service's socket.
bool isValidServiceName(const String16& name) {
    if (name.size() == 0 || name.size() > kMaxNameUnits) return false;
    const String8 narrow(name);
    if (String16(narrow) != name) return false;
    const std::string file(narrow.string(), narrow.size());
    return file != "." && file != ".." && file.find('/') == std::string::npos &&
           file.find('\0') == std::string::npos;
}

std::string serviceDirectory() { return devicePath(kServiceDirectory); }

int connectToService(const String16& name) {
    if (!isValidServiceName(name)) return -EINVAL;
    // Whoever may change the directory could have put an impostor's socket there.
    const devroot::Problem problem = devroot::checkDirectory(deviceRoot(), kServiceDirectory, devroot::Owner::anyone);
    if (problem.error == ENOENT) return -ENOENT;  // no service has registered yet
    if (problem) {
        ALOG(LOG_ERROR, "binder", "not connecting to '%s': %s", String8(name).string(), problem.text.c_str());
        return -EPERM;
    }
    struct sockaddr_un address;
    UniqueFd directory;
    const int found = socketAddress(name, &address, &directory);
    if (found < 0) return found;
    return connectAddress(address);
}

int listenForService(const String16& name, bool* replacedLive) {
    *replacedLive = false;
    if (!isValidServiceName(name)) return -EPERM;
    const devroot::Problem problem =
            devroot::makeDirectory(deviceRoot(), kServiceDirectory, kDirectoryMode, devroot::Owner::selfOrRoot);
    if (problem) {
        ALOG(LOG_ERROR, "binder", "not registering '%s': %s", String8(name).string(), problem.text.c_str());
        return -EPERM;
    }
    struct sockaddr_un address;
    UniqueFd directory;
    const int found = socketAddress(name, &address, &directory);
    if (found < 0) return found == -ENAMETOOLONG ? -EPERM : found;
    // A socket left at the path is replaced: a stale one (its owner is gone, the connect is
    // refused) silently, a live one as a second registration that overrides the first.
    *replacedLive = UniqueFd(connectAddress(address)).valid();
    unlink(address.sun_path);
    return bindListener(address);
}

std::vector<String16> listServiceNames() {
    struct Entry {
        struct timespec modified;
        std::string name;
    };
    std::vector<Entry> entries;
    DIR* directory = opendir(serviceDirectory().c_str());
    if (directory == nullptr) return {};
    while (const struct dirent* entry = readdir(directory)) {
        struct stat status;
        if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISSOCK(status.st_mode)) continue;
        entries.push_back({status.st_mtim, entry->d_name});
    }
    closedir(directory);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.name < b.name;
    });
    std::vector<String16> names;
    names.reserve(entries.size());
    for (const Entry& entry : entries) names.emplace_back(entry.name.c_str());
    return names;
}

}  // namespace transport
}  // namespace android
