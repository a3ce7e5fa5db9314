/*
 * Writes one JSON line per binder call, from the serving or the sending side, to a file named
 * after the process id. A call's start time, on the clock of nowMicros, goes into served or sent;
 * writeEvent turns it into a duration, builds the line and passes it to the one shared TraceFile,
 * whose lock keeps writes, rotation and fork apart. Whether to trace is answered by enabled, which
 * keeps the property's value between rechecks so that asking often stays cheap.
 */
#include "Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <cutils/properties.h>
#include <device_root.h>
#include <root_directories.h>
#include <utils/String8.h>

namespace android {
namespace trace {

namespace {

constexpr char kDirectory[] = "/run/trace";

// Zero is already due, so the first call to enabled reads the property.
std::atomic<int64_t> gNextCheck{0};
std::atomic<bool> gEnabled{false};

int64_t coarseMillis() {
    struct timespec now;
    // Setting the system time does not move this clock, so it cannot put off the next recheck.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

pid_t threadId() {
    thread_local pid_t tid = 0;
    thread_local pid_t process = 0;
    if (process != getpid()) {  // a forked child's thread has a new id
        process = getpid();
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return tid;
}

void appendEscaped(std::string* out, const std::string& text) {
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out->append(escaped);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

// The process's file; reopened after a fork (another pid) and after a rotation.
class TraceFile {
public:
    // A child forked while another thread writes gets the lock free (and its own file, by pid).
    TraceFile() {
        // The handlers take no arguments, so they reach the lock through traceFile. Holding it
        // across the fork means that no write is half done when the child's copy is made.
        pthread_atfork([] { traceFile().mLock.lock(); }, [] { traceFile().mLock.unlock(); },
                       [] { traceFile().mLock.unlock(); });
    }

    static TraceFile& traceFile() {
        // Never deleted, so a thread that still writes while the process exits finds it whole.
        static TraceFile* file = new TraceFile();
        return *file;
    }

    void write(const std::string& line) {
        std::lock_guard<std::mutex> guard(mLock);
        const pid_t pid = getpid();
        if (mFd >= 0 && (mPid != pid || mSize + line.size() > kFileLimit)) {
            close(mFd);
            mFd = -1;
            // After a fork the old descriptor is the parent's file, which the child only closes. A
            // process renames its own full file, replacing an earlier .1 file.
            if (mPid == pid) rename(path(pid).c_str(), (path(pid) + ".1").c_str());
        }
        // Without a file the event is dropped, and the next write tries to open it again.
        if (mFd < 0 && !open(pid)) return;
        const ssize_t written = ::write(mFd, line.data(), line.size());
        if (written > 0) mSize += static_cast<size_t>(written);
    }

private:
    static std::string path(pid_t pid) { return devicePath(kDirectory) + "/" + std::to_string(pid) + ".jsonl"; }

    bool open(pid_t pid) {
        // Made only where no other user can change the directory, as the property store is.
        if (devroot::makeDirectory(deviceRoot(), kDirectory, 0755, devroot::Owner::selfOrRoot)) return false;
        mFd = ::open(path(pid).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (mFd < 0) return false;
        struct stat status;
        // An existing file of the same pid is continued, so the bytes already in it count towards
        // the limit.
        mSize = fstat(mFd, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
        mPid = pid;
        return true;
    }

    std::mutex mLock;
    int mFd = -1;
    pid_t mPid = 0;
    size_t mSize = 0;
};


void writeEvent(const char* side, const std::string* service, const std::string& interface, uint32_t code,
                uint32_t flags, uid_t uid, pid_t callerPid, int64_t start, status_t status) {
    // The real-time clock can be set back during a call; a negative duration is then written as 0.
    const int64_t duration = nowMicros() - start;
    std::string line = "{\"ts\":" + std::to_string(start) + ",\"dur\":" + std::to_string(duration < 0 ? 0 : duration) +
                       ",\"side\":\"" + side + "\",\"pid\":" + std::to_string(getpid()) +
                       ",\"tid\":" + std::to_string(threadId());
    if (service != nullptr) {
        line += ",\"service\":\"";
        appendEscaped(&line, *service);
        line += "\"";
    }
    if (!interface.empty()) {
        line += ",\"interface\":\"";
        appendEscaped(&line, interface);
        line += "\"";
    }
    line += ",\"code\":" + std::to_string(code) + ",\"oneway\":" +
            ((flags & IBinder::FLAG_ONEWAY) != 0 ? "true" : "false") + ",\"uid\":" + std::to_string(uid) +
            ",\"callerPid\":" + std::to_string(callerPid) + ",\"status\":" + std::to_string(status) + "}\n";
    TraceFile::traceFile().write(line);
}

}  // namespace

// One thread at a time reads the property when the time is up; the others go on with the value
// they have until it is read.
bool enabled() {
    const int64_t now = coarseMillis();
    int64_t due = gNextCheck.load(std::memory_order_relaxed);
    if (now < due) return gEnabled.load(std::memory_order_relaxed);
    if (!gNextCheck.compare_exchange_strong(due, now + kRecheckMillis, std::memory_order_relaxed)) {
        return gEnabled.load(std::memory_order_relaxed);
    }
    // Reading the property may change errno, which the code that asks could still need.
    const int saved = errno;
    const bool on = property_get_bool(kProperty, 0) != 0;
    errno = saved;
    gEnabled.store(on, std::memory_order_relaxed);
    return on;
}

int64_t nowMicros() {
    struct timespec now;
    // Wall time, so that events of separate processes fit on one timeline.
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// binder must not be null. No service name is passed on, so the line names the call by its
// interface, if the descriptor is not empty.
void served(const sp<IBinder>& binder, uint32_t code, uint32_t flags, uid_t uid, pid_t callerPid, int64_t start,
            status_t status) {
    const std::string interface(String8(binder->getInterfaceDescriptor()).string());
    writeEvent("server", nullptr, interface, code, flags, uid, callerPid, start, status);
}

// The process is its own caller here, so its effective uid and its pid fill those fields. A null
// descriptor leaves the interface out.
void sent(const String16& service, const String16* descriptor, uint32_t code, uint32_t flags, int64_t start,
          status_t status) {
    const std::string name(String8(service).string());
    const std::string interface = descriptor == nullptr ? std::string() : String8(*descriptor).string();
    writeEvent("client", &name, interface, code, flags, geteuid(), getpid(), start, status);
}

}  // namespace trace
}  // namespace android
