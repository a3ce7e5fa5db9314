// A service for the binder runtime tests, and a forked process that serves it.
//
// The service runs in a child forked from the test, so that its thread pool starts from a
// fresh process state; the test process is the client (or forks further clients).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "device_root.h"
#include "service_fixture.h"

namespace kq::test {

inline const android::String16& testDescriptor() {
    static const android::String16 descriptor("com.kq.test.ITransportTest");
    return descriptor;
}

// The codes of the test service.
enum TestCode : uint32_t {
    ECHO = android::IBinder::FIRST_CALL_TRANSACTION,  // replies with the request's bytes
    IDENTITY,        // int32 calling uid, int32 calling pid, int32 own pid
    RENDEZVOUS,      // int32 n: waits until n calls are inside at once; replies with the peak
    LARGE_REPLY,     // int32 n: replies with n bytes
    RECORD,          // int32 value: appended to the record (one-way)
    GET_RECORD,      // the record: int32 count, then the values
    SLOW_ECHO,       // echoes after a short pause
    FAIL_AFTER_WRITE,  // writes to the reply, then fails with BAD_TYPE
    SLOW_RECORD,     // int32 value: appended to the record after a pause of 50 ms (one-way)
    HOLD,            // waits until RELEASE (or a generous limit) (one-way)
    RELEASE,         // lets every HOLD, and those to come, go on
    NESTED,          // String16 peer, int32 n: ECHOes n bytes 'N' on the peer service; replies with
                     // the request's bytes (as read after the nested call) and the peer's status
};

class TestService : public android::BBinder {
public:
    const android::String16& getInterfaceDescriptor() const override { return testDescriptor(); }

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        android::IPCThreadState* ipc = android::IPCThreadState::self();
        switch (code) {
            case ECHO:
                return reply->write(data.data(), data.dataSize());
            case IDENTITY:
                reply->writeInt32(static_cast<int32_t>(ipc->getCallingUid()));
                reply->writeInt32(static_cast<int32_t>(ipc->getCallingPid()));
                return reply->writeInt32(static_cast<int32_t>(getpid()));
            case RENDEZVOUS:
                return reply->writeInt32(rendezvous(data.readInt32()));
            case LARGE_REPLY: {
                const std::vector<uint8_t> bytes(static_cast<size_t>(data.readInt32()), 0x5a);
                return reply->write(bytes.data(), bytes.size());
            }
            case RECORD: {
                std::lock_guard<std::mutex> guard(mLock);
                mRecord.push_back(data.readInt32());
                return android::NO_ERROR;
            }
            case GET_RECORD: {
                std::lock_guard<std::mutex> guard(mLock);
                reply->writeInt32(static_cast<int32_t>(mRecord.size()));
                for (int32_t value : mRecord) reply->writeInt32(value);
                return android::NO_ERROR;
            }
            case SLOW_ECHO:
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return reply->write(data.data(), data.dataSize());
            case FAIL_AFTER_WRITE:
                reply->writeInt32(42);
                return android::BAD_TYPE;
            case SLOW_RECORD: {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> guard(mLock);
                mRecord.push_back(data.readInt32());
                return android::NO_ERROR;
            }
            case HOLD: {
                std::unique_lock<std::mutex> lock(mLock);
                mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mReleased; });
                return android::NO_ERROR;
            }
            case NESTED: {
                const android::String16 peer = data.readString16();
                const std::vector<uint8_t> bytes(static_cast<size_t>(data.readInt32()), 'N');
                android::sp<android::IBinder> binder = android::defaultServiceManager()->checkService(peer);
                android::Parcel request;
                request.write(bytes.data(), bytes.size());
                android::Parcel echoed;
                const android::status_t status =
                        binder == nullptr ? android::NAME_NOT_FOUND : binder->transact(ECHO, request, &echoed);
                if (reply == nullptr) return status;
                reply->write(data.data(), data.dataSize());
                return reply->writeInt32(status);
            }
            case RELEASE: {
                std::lock_guard<std::mutex> guard(mLock);
                mReleased = true;
                mChanged.notify_all();
                return android::NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    // Holds each call until `target` calls are inside at once (or a generous limit passes,
    // which gives -1 so that a pool too small fails the test instead of hanging it).
    int32_t rendezvous(int32_t target) {
        std::unique_lock<std::mutex> lock(mLock);
        ++mInside;
        if (mInside > mPeak) mPeak = mInside;
        mChanged.notify_all();
        const bool met = mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mPeak >= target; });
        --mInside;
        return met ? mPeak : -1;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    int32_t mInside = 0;
    int32_t mPeak = 0;
    bool mReleased = false;
    std::vector<int32_t> mRecord;
};

// A child process that registers a TestService under the name and serves it: the pool is
// started with `maxThreads` and the child's main thread joins it. The child registers after
// `registerAfter`. It is killed when the thread that created it ends, so create it on the
// test's own thread.
class ForkedService {
public:
    ForkedService(const std::string& name, size_t maxThreads = 15, bool joinMain = true,
                  std::chrono::milliseconds registerAfter = std::chrono::milliseconds(0))
            : mName(name), mLogPath(deviceRoot() + "/" + name + ".log") {
        mPid = fork();
        if (mPid != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0) dup2(log, STDERR_FILENO);
        std::this_thread::sleep_for(registerAfter);
        android::sp<android::ProcessState> process = android::ProcessState::self();
        process->setThreadPoolMaxThreadCount(maxThreads);
        android::defaultServiceManager()->addService(android::String16(name.c_str()), new TestService());
        process->startThreadPool();
        process->startThreadPool();  // a second call starts nothing
        if (joinMain) android::IPCThreadState::self()->joinThreadPool(true);
        for (;;) pause();
    }
    ~ForkedService() { stop(); }
    ForkedService(const ForkedService&) = delete;
    ForkedService& operator=(const ForkedService&) = delete;

    pid_t pid() const { return mPid; }
    android::String16 name() const { return android::String16(mName.c_str()); }

    // Waits until the socket accepts connections.
    bool waitReady() const {
        return waitUntil([&] { return android::defaultServiceManager()->checkService(name()) != nullptr; });
    }

    void stop() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    // What the child logged so far.
    std::string log() const {
        std::ifstream in(mLogPath);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string mName;
    std::string mLogPath;
    pid_t mPid = -1;
};

// The host path of a service's socket in the current device root.
inline std::string socketPath(const std::string& name) {
    return deviceRoot() + "/run/binder/" + name;
}

// A raw SEQPACKET connection to the service's socket; -1 on failure.
inline int rawConnect(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(name);
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Counts the pool threads ("Binder:" names) of a process.
inline int poolThreadCount(pid_t pid) {
    int count = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(tasks.c_str()), closedir);
    if (!directory) return -1;
    while (const struct dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("Binder:", 0) == 0) ++count;
    }
    return count;
}

// The wire format, written out independently of the runtime: five little-endian 32-bit words
// (magic "KQBD", version 1 and record kind in 16 bits each, code or status, flags, parcel size)
// and the parcel bytes.
constexpr uint32_t kWireMagic = 0x4442514b;
constexpr uint16_t kKindTransaction = 1;
constexpr uint16_t kKindReply = 2;
constexpr uint16_t kKindContinuation = 3;
constexpr uint16_t kMoreRecords = 0x8000;

inline std::vector<uint8_t> rawRecord(uint32_t magic, uint16_t version, uint16_t kind, uint32_t word,
                                      uint32_t flags, uint32_t size, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> record(20);
    const uint32_t words[5] = {magic, static_cast<uint32_t>(version) | static_cast<uint32_t>(kind) << 16, word,
                               flags, size};
    memcpy(record.data(), words, sizeof words);
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

inline std::vector<uint8_t> rawRequest(uint32_t code, const std::vector<uint8_t>& payload, uint32_t flags = 0) {
    return rawRecord(kWireMagic, 1, kKindTransaction, code, flags, static_cast<uint32_t>(payload.size()), payload);
}

inline bool rawSend(int fd, const std::vector<uint8_t>& record) {
    return send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

// Waits (up to a generous limit) for the peer to close the connection.
inline bool peerClosed(int fd) {
    struct pollfd entry = {fd, POLLRDHUP, 0};
    return poll(&entry, 1, 20000) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A PING round trip on a raw connection: true when the reply is status 0 with int32 0.
inline bool rawPing(int fd) {
    if (!rawSend(fd, rawRequest(android::IBinder::PING_TRANSACTION, {}))) return false;
    uint8_t reply[64];
    const ssize_t length = recv(fd, reply, sizeof reply, 0);
    const std::vector<uint8_t> expected = rawRecord(kWireMagic, 1, kKindReply, 0, 0, 4, {0, 0, 0, 0});
    return length == static_cast<ssize_t>(expected.size()) && memcmp(reply, expected.data(), length) == 0;
}

// The counters a server reports through its host-only stats transaction ('_KST'), by name; empty
// when it did not answer.
inline std::map<std::string, uint64_t> serverStats(const android::sp<android::IBinder>& binder) {
    constexpr uint32_t kStats = B_PACK_CHARS('_', 'K', 'S', 'T');
    std::map<std::string, uint64_t> counters;
    android::Parcel reply;
    if (binder == nullptr || binder->transact(kStats, android::Parcel(), &reply) != android::NO_ERROR) return counters;
    std::istringstream text(android::String8(reply.readString16()).string());
    std::string name;
    uint64_t value = 0;
    while (text >> name >> value) counters[name] = value;
    return counters;
}

// Waits (up to a generous limit) until the server's counters satisfy `done`; the last counters.
inline std::map<std::string, uint64_t> waitForStats(
        const android::sp<android::IBinder>& binder,
        const std::function<bool(std::map<std::string, uint64_t>&)>& done) {
    std::map<std::string, uint64_t> counters;
    waitUntil([&] {
        counters = serverStats(binder);
        return done(counters);
    });
    return counters;
}

}  // namespace kq::test
