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

#include <utils/String8.h>

#include "device_root.h"

namespace android {
namespace transport {

namespace {

constexpr size_t kMaxNameUnits = 127;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;

// The receive buffer of the calling thread: exactly one record. A longer record is cut and
// flagged MSG_TRUNC, which the framing rules refuse.
uint8_t* recordBuffer() {
    thread_local std::vector<uint8_t> buffer(kMaxRecordSize);
    return buffer.data();
}

// One record: <0 negated errno, 0 closed, else its length. *truncated tells whether it was cut.
ssize_t receiveRecord(int fd, bool wait, bool* truncated) {
    struct iovec io = {recordBuffer(), kMaxRecordSize};
    struct msghdr header = {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    for (;;) {
        const ssize_t length = recvmsg(fd, &header, wait ? 0 : MSG_DONTWAIT);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return -errno;
        *truncated = (header.msg_flags & MSG_TRUNC) != 0;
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
// The first record is copied out before any wait; the whole message has kMessageTimeLimit.
ReceiveResult receiveContinuation(int fd, size_t firstPayload, Message* message, const char** fault,
                                  WaitBudget* budget) {
    message->assembly.resize(message->size);
    memcpy(message->assembly.data(), recordBuffer() + sizeof(RecordHeader), firstPayload);
    size_t received = firstPayload;
    PeerWaits waits(budget);
    const auto deadline = std::chrono::steady_clock::now() + kMessageTimeLimit;
    while (received < message->size) {
        bool truncated = false;
        const ssize_t length = receiveRecord(fd, false, &truncated);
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

// The socket address of the service. A path too long for sun_path is reached through the
// directory's descriptor (/proc/self/fd/<fd>/<name>), which `directoryFd` then holds open.
bool socketAddress(const String16& name, struct sockaddr_un* address, int* directoryFd) {
    *directoryFd = -1;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const std::string directory = serviceDirectory();
    const String8 leaf(name);
    std::string path = directory + "/" + leaf.string();
    if (path.size() >= sizeof address->sun_path) {
        *directoryFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*directoryFd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(*directoryFd) + "/" + leaf.string();
        if (path.size() >= sizeof address->sun_path) {
            close(*directoryFd);
            *directoryFd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

void closeIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

int connectAddress(const struct sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

void makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return;
}

int bindListener(const struct sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    int result = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EADDRINUSE) {
        // Another registration of the name came between the unlink and the bind; ours wins.
        unlink(address.sun_path);
        result = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    if (chmod(address.sun_path, kSocketMode) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

}  // namespace

status_t sendMessage(int fd, RecordKind kind, uint32_t word, uint32_t flags, const uint8_t* data,
                     size_t size, WaitBudget* budget) {
    if (size > kMaxParcelSize) return FAILED_TRANSACTION;
    PeerWaits waits(budget);
    const auto deadline = std::chrono::steady_clock::now() + kMessageTimeLimit;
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
        struct iovec io[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(data) + offset, chunk}};
        struct msghdr message = {};
        message.msg_iov = io;
        message.msg_iovlen = chunk > 0 ? 2 : 1;
        // With a budget the send never blocks by itself: while the client has not taken what it
        // was sent, the thread waits for room as PeerWaits allows, up to kMessageTimeLimit.
        ssize_t sent;
        for (;;) {
            sent = sendmsg(fd, &message, MSG_NOSIGNAL | (budget != nullptr ? MSG_DONTWAIT : 0));
            if (sent >= 0 || errno == EINTR) {
                if (sent >= 0) break;
                continue;
            }
            if (errno != EAGAIN || budget == nullptr) return -errno;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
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
    const ssize_t length = receiveRecord(fd, waitForFirst, &truncated);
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
    if (!more) {
        message->data = recordBuffer() + sizeof(RecordHeader);
        return ReceiveResult::MESSAGE;
    }
    return receiveContinuation(fd, payload, message, fault, budget);
}

bool isValidServiceName(const String16& name) {
    if (name.size() == 0 || name.size() > kMaxNameUnits) return false;
    if (name == String16(".") || name == String16("..")) return false;
    const char16_t* units = name.string();
    for (size_t i = 0; i < name.size(); ++i) {
        if (units[i] == u'/' || units[i] == u'\0') return false;
    }
    return true;
}

std::string serviceDirectory() { return devicePath("/run/binder"); }

int connectToService(const String16& name) {
    if (!isValidServiceName(name)) return -EINVAL;
    struct sockaddr_un address;
    int directoryFd = -1;
    if (!socketAddress(name, &address, &directoryFd)) return -errno;
    const int fd = connectAddress(address);
    closeIfOpen(directoryFd);
    return fd;
}

int listenForService(const String16& name, bool* replacedLive) {
    *replacedLive = false;
    if (!isValidServiceName(name)) return PERMISSION_DENIED;
    makeDirectory(devicePath("/run"));
    makeDirectory(serviceDirectory());
    struct sockaddr_un address;
    int directoryFd = -1;
    if (!socketAddress(name, &address, &directoryFd)) return errno == ENAMETOOLONG ? PERMISSION_DENIED : -errno;
    // A socket left at the path is replaced: a stale one (its owner is gone, the connect is
    // refused) silently, a live one as a second registration that overrides the first.
    const int probe = connectAddress(address);
    if (probe >= 0) {
        *replacedLive = true;
        close(probe);
    }
    unlink(address.sun_path);
    const int fd = bindListener(address);
    closeIfOpen(directoryFd);
    return fd;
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
