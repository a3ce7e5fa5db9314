#define FUSE_USE_VERSION 312
#include "filesystem.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errno_names.h"
#include "i2c_request.h"

namespace devsim {

// One open file. Its journal line is written when it is closed.
struct Filesystem::Handle {
    const Filesystem::Node* node = nullptr;
    pid_t process = 0;
    pid_t thread = 0;  // the thread that opened it, so that a trace links it to what that thread served
    std::mutex lock;
    std::string shown;  // the show text being read, taken at the read at offset 0
    bool hasShown = false;
    // What the journal does not have yet.
    std::vector<std::string> writes;   // each store; of a refused one, its first bytes
    std::vector<std::string> results;
    std::vector<long long> lengths;    // the length of each write()
    bool shortened = false;            // a write is not in `writes` whole
    std::vector<std::string> reads;
    size_t pendingBytes = 0;
    bool journalled = false;  // a line of this handle is in the journal
};

namespace {

using Handle = Filesystem::Handle;

// Entries and attributes never change while a node is there; a node that goes away is dropped
// from the kernel's cache explicitly (forgetRemovableEntries), so long timeouts are safe and
// spare a LOOKUP per path component on every open.
constexpr double kCacheSeconds = 86400.0;
// Sysfs attributes report one page as their size, and a store is at most one page.
constexpr off_t kAttributeSize = 4096;
constexpr size_t kMaxStore = 4096;
constexpr mode_t kDirectoryMode = 0755;
// As the device's init scripts set the i2c-dev nodes: their user and group only.
constexpr mode_t kBusNodeMode = 0660;
// How long unmount() waits for the serving threads when files are still open elsewhere.
constexpr auto kUnmountGrace = std::chrono::seconds(2);

// A handle that keeps writing or reading without being closed gets a journal line after this
// many events, or once it holds this many bytes for the journal, so that what it holds stays
// bounded.
constexpr size_t kMaxPendingEvents = 1024;
constexpr size_t kMaxPendingBytes = 64 * 1024;
// A refused store is journalled by its length and this many of its first bytes: whatever a
// writer sends, a refused write costs a few hundred bytes of journal at most.
constexpr size_t kRefusedBytesKept = 64;


Filesystem& filesystemOf(fuse_req_t request) {
    return *static_cast<Filesystem*>(fuse_req_userdata(request));
}

Handle* handleOf(struct fuse_file_info* info) {
    return reinterpret_cast<Handle*>(static_cast<uintptr_t>(info->fh));
}

// The process (thread group) of the thread that made the request, from /proc/<thread>/status.
pid_t readProcessOfThread(pid_t thread) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return thread;
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return thread;
    text[length] = '\0';
    const char* field = strstr(text, "\nTgid:");
    if (field == nullptr) return thread;
    return static_cast<pid_t>(strtol(field + strlen("\nTgid:"), nullptr, 10));
}

// The process of the thread that made the request: FUSE reports the thread. Reading /proc costs
// more than the rest of a request, so the answer is kept per thread id and checked at each use
// with tgkill(process, thread, 0), which only succeeds (or is refused for permission) while that
// thread id is a thread of that process: an id taken over by a thread of another process is
// looked up afresh.
pid_t processOfThread(pid_t thread) {
    static std::atomic<uint64_t> known[64];
    std::atomic<uint64_t>& slot = known[static_cast<uint32_t>(thread) % 64];
    const uint64_t entry = slot.load(std::memory_order_relaxed);
    const pid_t cachedThread = static_cast<pid_t>(entry >> 32);
    const pid_t cachedProcess = static_cast<pid_t>(entry & 0xffffffffu);
    if (entry != 0 && cachedThread == thread &&
        (syscall(SYS_tgkill, cachedProcess, thread, 0) == 0 || errno == EPERM)) {
        return cachedProcess;
    }
    const pid_t process = readProcessOfThread(thread);
    slot.store(static_cast<uint64_t>(static_cast<uint32_t>(thread)) << 32 | static_cast<uint32_t>(process),
               std::memory_order_relaxed);
    return process;
}

pid_t requestProcess(fuse_req_t request) { return processOfThread(fuse_req_ctx(request)->pid); }

std::string pathIn(const Filesystem::Node& directory, const char* name) {
    return directory.devicePath + "/" + name;
}

void journalRefusedOpen(Filesystem& filesystem, const std::string& path, int error, pid_t process) {
    JsonFields event;
    event.text("kind", filesystem.kind() == Filesystem::Kind::sysfs ? "attr" : "dev")
        .text("path", path)
        .text("error", errnoName(error))
        .number("pid", process);
    filesystem.device().journal.append(event);
}

enum class Moment { descriptorClosed, released, pendingFull };

// Writes what the journal does not have yet of the handle; the caller holds the handle's lock.
// At the close() of a descriptor only when there is something new: a shell redirection closes a
// duplicate before anything is written. A handle that saw nothing at all gets its line when it
// is released.
void journalHandleLocked(Filesystem& filesystem, Handle& handle, Moment moment) {
    const bool pending = !handle.writes.empty() || !handle.reads.empty();
    if (!pending && (handle.journalled || moment != Moment::released)) return;
    JsonFields event;
    event.text("kind", "attr")
        .text("path", handle.node->devicePath)
        .texts("writes", handle.writes)
        .texts("reads", handle.reads)
        .texts("results", handle.results);
    if (handle.shortened) event.numbers("lengths", handle.lengths);
    event.number("pid", handle.process).number("tid", handle.thread);
    filesystem.device().journal.append(event);
    handle.journalled = true;
    handle.writes.clear();
    handle.results.clear();
    handle.lengths.clear();
    handle.shortened = false;
    handle.reads.clear();
    handle.pendingBytes = 0;
}

void journalHandle(Filesystem& filesystem, Handle& handle, Moment moment) {
    std::lock_guard<std::mutex> guard(handle.lock);
    journalHandleLocked(filesystem, handle, moment);
}

void journalIfFull(Filesystem& filesystem, Handle& handle) {
    if (handle.writes.size() + handle.reads.size() >= kMaxPendingEvents || handle.pendingBytes >= kMaxPendingBytes) {
        journalHandleLocked(filesystem, handle, Moment::pendingFull);
    }
}

// ---- FUSE operations ----

void onInit(void*, struct fuse_conn_info* connection) {
    // O_TRUNC arrives with the open and is ignored there, instead of as a separate SETATTR.
    if ((connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void replyEntry(fuse_req_t request, Filesystem& filesystem, uint64_t inode) {
    struct fuse_entry_param entry = {};
    entry.ino = inode;
    entry.generation = 1;
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    filesystem.fillAttributes(inode, &entry.attr);
    fuse_reply_entry(request, &entry);
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* directory = filesystem.node(parent);
    if (directory == nullptr || !directory->directory || !filesystem.visible(*directory)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    for (uint64_t child : directory->children) {
        const Filesystem::Node* entry = filesystem.node(child);
        if (entry->name == name && filesystem.visible(*entry)) {
            replyEntry(request, filesystem, child);
            return;
        }
    }
    fuse_reply_err(request, ENOENT);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info*) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* node = filesystem.node(inode);
    if (node == nullptr || !filesystem.visible(*node)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct stat attributes = {};
    filesystem.fillAttributes(inode, &attributes);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

// Truncation (fopen "w+") and time stamps are accepted and change nothing; ownership and mode
// are fixed.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat*, int changes, struct fuse_file_info*) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* node = filesystem.node(inode);
    if (node == nullptr || !filesystem.visible(*node)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if ((changes & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        fuse_reply_err(request, EPERM);
        return;
    }
    struct stat attributes = {};
    filesystem.fillAttributes(inode, &attributes);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info* info) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* node = filesystem.node(inode);
    if (node == nullptr || !filesystem.visible(*node)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if (node->directory) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    const pid_t process = requestProcess(request);
    int failure = 0;
    {
        Device& device = filesystem.device();
        std::lock_guard<std::mutex> guard(device.lock);
        const auto found = device.state.failures.find(node->devicePath);
        if (found != device.state.failures.end()) failure = found->second;
    }
    if (failure != 0) {
        journalRefusedOpen(filesystem, node->devicePath, failure, process);
        fuse_reply_err(request, failure);
        return;
    }
    Handle* handle = new Handle;
    handle->node = node;
    handle->process = process;
    handle->thread = fuse_req_ctx(request)->pid;
    filesystem.keepHandle(handle);
    info->fh = reinterpret_cast<uintptr_t>(handle);
    // Every write() reaches the driver as it is, and every read asks it afresh.
    info->direct_io = 1;
    info->keep_cache = 0;
    if (fuse_reply_open(request, info) != 0) {  // the opener was interrupted
        filesystem.dropHandle(handle);
        delete handle;
    }
}

void refuseCreation(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* directory = filesystem.node(parent);
    if (directory != nullptr) journalRefusedOpen(filesystem, pathIn(*directory, name), EACCES, requestProcess(request));
    fuse_reply_err(request, EACCES);
}

// Only the driver creates attributes: a new file is refused as sysfs refuses it.
void onCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, struct fuse_file_info*) {
    refuseCreation(request, parent, name);
}

void onMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, dev_t) {
    refuseCreation(request, parent, name);
}

void onMkdir(fuse_req_t request, fuse_ino_t, const char*, mode_t) { fuse_reply_err(request, EPERM); }
void onUnlink(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void onRmdir(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void onRename(fuse_req_t request, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
    fuse_reply_err(request, EPERM);
}

void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* info) {
    Filesystem& filesystem = filesystemOf(request);
    Handle& handle = *handleOf(info);
    const Filesystem::Node& node = *handle.node;
    if (node.attribute == nullptr) {
        fuse_reply_err(request, EINVAL);  // a bus node serves I2C_RDWR only
        return;
    }
    if (!filesystem.visible(node)) {
        fuse_reply_err(request, ENODEV);
        return;
    }
    std::lock_guard<std::mutex> guard(handle.lock);
    // As in sysfs, the show text is taken afresh by a read at offset 0, and later reads go on
    // through that same text.
    if (offset == 0 || !handle.hasShown) {
        Device& device = filesystem.device();
        std::lock_guard<std::mutex> deviceGuard(device.lock);
        handle.shown = node.attribute->show(device.state, node.chip);
        handle.hasShown = true;
    }
    std::string part;
    if (offset >= 0 && static_cast<size_t>(offset) < handle.shown.size()) {
        part = handle.shown.substr(static_cast<size_t>(offset), size);
    }
    // A read at the end returns nothing and is not listed.
    if (!part.empty()) {
        handle.pendingBytes += part.size();
        handle.reads.push_back(part);
    }
    journalIfFull(filesystem, handle);
    fuse_reply_buf(request, part.data(), part.size());
}

// A store sees at most one page, as in sysfs: a longer write is refused with E2BIG before it
// reaches the driver. Of a refused write only its first bytes are kept (with its length), so no
// writer can make devsim hold or journal more than a page per write.
void onWrite(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t, struct fuse_file_info* info) {
    Filesystem& filesystem = filesystemOf(request);
    Handle& handle = *handleOf(info);
    const Filesystem::Node& node = *handle.node;
    if (node.attribute == nullptr) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    const std::string_view seen(data, size);
    int result;
    // Under the handle's lock: the journal lists a handle's writes in the order they were stored.
    std::lock_guard<std::mutex> guard(handle.lock);
    if (!filesystem.visible(node)) {
        result = -ENODEV;
    } else if (size > kMaxStore) {
        result = -E2BIG;
    } else {
        Device& device = filesystem.device();
        std::lock_guard<std::mutex> deviceGuard(device.lock);
        const Millis now = device.state.clock();
        const Millis nextFrame = nextFrameTime(device.state, now);
        result = node.attribute->store(device.state, node.chip, seen);
        if (result == 0) {
            device.changes.bump();
            if (nextFrameTime(device.state, now) != nextFrame) device.schedule.bump();
        }
    }
    const std::string_view kept = result == 0 ? seen : seen.substr(0, kRefusedBytesKept);
    handle.writes.emplace_back(kept);
    handle.results.push_back(result == 0 ? "ok" : errnoName(-result));
    handle.lengths.push_back(static_cast<long long>(size));
    handle.shortened = handle.shortened || kept.size() < size;
    handle.pendingBytes += kept.size();
    journalIfFull(filesystem, handle);
    if (result != 0) {
        fuse_reply_err(request, -result);
        return;
    }
    fuse_reply_write(request, size);
}

// Sent at every close() of a descriptor, before close() returns; the handle's journal line is
// written here so that it is in the journal when the writer's close() has returned.
void onFlush(fuse_req_t request, fuse_ino_t, struct fuse_file_info* info) {
    Handle* handle = handleOf(info);
    if (handle != nullptr && handle->node->attribute != nullptr) {
        journalHandle(filesystemOf(request), *handle, Moment::descriptorClosed);
    }
    fuse_reply_err(request, 0);
}

void onRelease(fuse_req_t request, fuse_ino_t, struct fuse_file_info* info) {
    Handle* handle = handleOf(info);
    if (handle != nullptr && handle->node->attribute != nullptr) {
        journalHandle(filesystemOf(request), *handle, Moment::released);
    }
    if (handle != nullptr) filesystemOf(request).dropHandle(handle);
    delete handle;
    fuse_reply_err(request, 0);
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node* directory = filesystem.node(inode);
    if (directory == nullptr || !directory->directory || !filesystem.visible(*directory)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    std::vector<std::pair<std::string, uint64_t>> entries = {{".", inode}, {"..", directory->parent}};
    for (uint64_t child : directory->children) {
        const Filesystem::Node* entry = filesystem.node(child);
        if (filesystem.visible(*entry)) entries.emplace_back(entry->name, child);
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = offset < 0 ? 0 : static_cast<size_t>(offset); i < entries.size(); ++i) {
        struct stat attributes = {};
        filesystem.fillAttributes(entries[i].second, &attributes);
        const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                entries[i].first.c_str(), &attributes,
                                                static_cast<off_t>(i + 1));
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void onIoctl(fuse_req_t request, fuse_ino_t, unsigned int command, void* argument,
             struct fuse_file_info* info, unsigned flags, const void*, size_t, size_t) {
    Filesystem& filesystem = filesystemOf(request);
    const Filesystem::Node& node = *handleOf(info)->node;
    if (node.bus == 0 || command != I2C_RDWR || (flags & FUSE_IOCTL_COMPAT) != 0) {
        fuse_reply_err(request, ENOTTY);
        return;
    }
    // The adapter of an open bus node that was taken away is gone.
    if (!filesystem.visible(node)) {
        fuse_reply_err(request, ENODEV);
        return;
    }
    const pid_t thread = fuse_req_ctx(request)->pid;
    const int result = runI2cRdwr(filesystem.device(), node.bus, thread, processOfThread(thread),
                                  reinterpret_cast<uintptr_t>(argument));
    if (result < 0) {
        fuse_reply_err(request, -result);
        return;
    }
    fuse_reply_ioctl(request, result, nullptr, 0);
}

struct fuse_lowlevel_ops makeOperations() {
    struct fuse_lowlevel_ops operations = {};
    operations.init = onInit;
    operations.lookup = onLookup;
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.open = onOpen;
    operations.create = onCreate;
    operations.mknod = onMknod;
    operations.mkdir = onMkdir;
    operations.unlink = onUnlink;
    operations.rmdir = onRmdir;
    operations.rename = onRename;
    operations.read = onRead;
    operations.write = onWrite;
    operations.flush = onFlush;
    operations.release = onRelease;
    operations.readdir = onReaddir;
    operations.ioctl = onIoctl;
    return operations;
}

const struct fuse_lowlevel_ops kOperations = makeOperations();

}  // namespace

void detachMount(const std::string& mountPoint) {
    if (geteuid() == 0) {
        if (umount2(mountPoint.c_str(), MNT_DETACH) != 0) perror(("devsim: unmount " + mountPoint).c_str());
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "--", mountPoint.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
}

Filesystem::Filesystem(Device& device, Kind kind, NodeOwner owner) : mDevice(device), mKind(kind), mOwner(owner) {
    clock_gettime(CLOCK_REALTIME, &mStartTime);
    Node root;
    root.directory = true;
    root.mode = kDirectoryMode;
    root.parent = 1;
    root.devicePath = kind == Kind::sysfs ? "/sys" : "/dev";
    mNodes.push_back(root);
    if (kind == Kind::sysfs) {
        buildSysfs();
    } else {
        buildDev();
    }
}

Filesystem::~Filesystem() { unmount(); }

uint64_t Filesystem::addNode(uint64_t parent, const std::string& name, bool directory) {
    Node node;
    node.name = name;
    node.parent = parent;
    node.directory = directory;
    node.mode = directory ? kDirectoryMode : 0;
    node.devicePath = mNodes[parent - 1].devicePath + "/" + name;
    mNodes.push_back(node);
    const uint64_t inode = mNodes.size();
    mNodes[parent - 1].children.push_back(inode);
    return inode;
}

// The directory at the path (below the root), made where missing; the last component gets the
// presence flag.
uint64_t Filesystem::directoryAt(const std::string& path, const std::atomic<bool>* present) {
    uint64_t current = 1;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        uint64_t found = 0;
        for (uint64_t child : mNodes[current - 1].children) {
            if (mNodes[child - 1].name == name) found = child;
        }
        if (found == 0) found = addNode(current, name, true);
        current = found;
        start = end + 1;
    }
    if (present != nullptr) mNodes[current - 1].present = present;
    return current;
}

void Filesystem::buildSysfs() {
    for (size_t d = 0; d < kSysfsDeviceCount; ++d) {
        const SysfsDevice& device = kSysfsDevices[d];
        const std::atomic<bool>* present = device.removable ? &mDevice.rgbledPresent : nullptr;
        const uint64_t directory = directoryAt(device.directory, present);
        for (size_t a = 0; a < device.attributeCount; ++a) {
            const uint64_t inode = addNode(directory, device.attributes[a].name, false);
            Node& node = mNodes[inode - 1];
            node.attribute = &device.attributes[a];
            node.mode = device.attributes[a].mode;
            node.chip = device.chip;
            node.present = present;
        }
    }
}

void Filesystem::buildDev() {
    for (size_t b = 0; b < kBusNodeCount; ++b) {
        const uint64_t inode = addNode(1, kBusNodes[b].name, false);
        Node& node = mNodes[inode - 1];
        node.mode = kBusNodeMode;
        node.bus = kBusNodes[b].bus;
        node.present = &mDevice.busPresent[kBusNodes[b].bus];
    }
}

const Filesystem::Node* Filesystem::node(uint64_t inode) const {
    if (inode == 0 || inode > mNodes.size()) return nullptr;
    return &mNodes[inode - 1];
}

bool Filesystem::visible(const Node& node) const { return node.present == nullptr || node.present->load(); }

void Filesystem::fillAttributes(uint64_t inode, struct stat* attributes) const {
    const Node& node = mNodes[inode - 1];
    attributes->st_ino = inode;
    attributes->st_mode = (node.directory ? S_IFDIR : S_IFREG) | node.mode;
    attributes->st_nlink = node.directory ? 2 : 1;
    attributes->st_uid = mOwner.uid;
    attributes->st_gid = mOwner.gid;
    attributes->st_size = node.attribute != nullptr ? kAttributeSize : 0;
    attributes->st_blksize = 4096;
    attributes->st_atim = mStartTime;
    attributes->st_mtim = mStartTime;
    attributes->st_ctim = mStartTime;
}

bool Filesystem::mount(const std::string& mountPoint) {
    // allow_other: services under test run as other users. default_permissions: the kernel
    // checks the modes above, as it does for sysfs.
    std::string options = "default_permissions,fsname=devsim,subtype=devsim";
    if (geteuid() == 0) {
        options += ",allow_other";
    } else {
        fprintf(stderr, "devsim: not root, so %s is mounted for this user only\n", mountPoint.c_str());
    }
    const char* arguments[] = {"devsim", "-o", options.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    mSession = fuse_session_new(&args, &kOperations, sizeof kOperations, this);
    fuse_opt_free_args(&args);
    if (mSession == nullptr) {
        fprintf(stderr, "devsim: cannot set up FUSE for %s\n", mountPoint.c_str());
        return false;
    }
    if (fuse_session_mount(mSession, mountPoint.c_str()) != 0) {
        fprintf(stderr, "devsim: cannot mount %s\n", mountPoint.c_str());
        fuse_session_destroy(mSession);
        mSession = nullptr;
        return false;
    }
    mMountPoint = mountPoint;
    mLoop = std::thread([this] { serve(); });
    return true;
}

void Filesystem::serve() {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_session_loop_mt(mSession, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard<std::mutex> guard(mLoopLock);
    mLoopDone = true;
    mLoopEnded.notify_all();
}

bool Filesystem::unmount() {
    if (mSession == nullptr) return true;
    // Detach first, while every serving thread still answers: the kernel may ask the file system
    // to finish (DESTROY) before it ends the connection, which ends the serving threads.
    detachMount(mMountPoint);
    fuse_session_exit(mSession);
    bool ended;
    {
        std::unique_lock<std::mutex> guard(mLoopLock);
        ended = mLoopEnded.wait_for(guard, kUnmountGrace, [this] { return mLoopDone; });
    }
    if (!ended) {
        // A file is still open somewhere; the connection ends with this process.
        fprintf(stderr, "devsim: %s is still in use; leaving it to the kernel\n", mMountPoint.c_str());
        mLoop.detach();
        mSession = nullptr;
        return false;
    }
    mLoop.join();
    // A file closed just before the stop may not have been released yet (the kernel sends the
    // release after close() has returned): its handle is released here, now that no serving
    // thread is left.
    {
        std::lock_guard<std::mutex> guard(mHandlesLock);
        for (Handle* handle : mHandles) {
            if (handle->node->attribute != nullptr) journalHandle(*this, *handle, Moment::released);
            delete handle;
        }
        mHandles.clear();
    }
    // Once the kernel has ended the connection (POLLERR), unmounting only closes the descriptor
    // and frees the session's copy of the mount point; before that it would try the (already
    // detached) mount point again.
    struct pollfd connection = {fuse_session_fd(mSession), 0, 0};
    if (poll(&connection, 1, 0) == 1 && (connection.revents & POLLERR) != 0) fuse_session_unmount(mSession);
    fuse_session_destroy(mSession);
    mSession = nullptr;
    return true;
}

void Filesystem::keepHandle(Handle* handle) {
    std::lock_guard<std::mutex> guard(mHandlesLock);
    mHandles.insert(handle);
}

void Filesystem::dropHandle(Handle* handle) {
    std::lock_guard<std::mutex> guard(mHandlesLock);
    mHandles.erase(handle);
}

bool Filesystem::containsFile(const std::string& devicePath) const {
    for (const Node& node : mNodes) {
        if (!node.directory && node.devicePath == devicePath) return true;
    }
    return false;
}

void Filesystem::forgetRemovableEntries() {
    if (mSession == nullptr) return;
    for (size_t i = 1; i < mNodes.size(); ++i) {
        const Node& node = mNodes[i];
        if (node.present == nullptr || mNodes[node.parent - 1].present == node.present) continue;
        // ENOENT (nothing cached) is fine.
        fuse_lowlevel_notify_inval_entry(mSession, node.parent, node.name.c_str(), node.name.size());
    }
}

}  // namespace devsim
