// The least a FUSE file system can do for an attribute write: one writable file, "value", at the
// root, served by the same low-level API, mount options, caching and thread loop as devsim, and
// keeping only the last bytes written. The floor under devsim's own cost per attribute write.
//
//   one_file_fs <mount point>
// prints "ready" once mounted; SIGTERM or SIGINT unmounts and ends it.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr fuse_ino_t kFileInode = 2;
constexpr char kFileName[] = "value";
constexpr double kCacheSeconds = 86400.0;
constexpr size_t kLargestValue = 4096;

std::mutex gLock;
std::string gValue;
struct timespec gStartTime;

void fill(fuse_ino_t inode, struct stat* attributes) {
    memset(attributes, 0, sizeof *attributes);
    attributes->st_ino = inode;
    attributes->st_mode = inode == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    attributes->st_nlink = inode == FUSE_ROOT_ID ? 2 : 1;
    attributes->st_uid = getuid();
    attributes->st_gid = getgid();
    attributes->st_size = inode == kFileInode ? kLargestValue : 0;
    attributes->st_blksize = 4096;
    attributes->st_atim = attributes->st_mtim = attributes->st_ctim = gStartTime;
}

// O_TRUNC arrives with the open, as devsim asks for, instead of as a separate SETATTR.
void onInit(void*, struct fuse_conn_info* connection) {
    if ((connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || strcmp(name, kFileName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct fuse_entry_param entry = {};
    entry.ino = kFileInode;
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fill(kFileInode, &entry.attr);
    fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info*) {
    if (inode != FUSE_ROOT_ID && inode != kFileInode) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct stat attributes;
    fill(inode, &attributes);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

// Truncation (an open with O_TRUNC) changes nothing: the size stays that of the largest value.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat*, int, struct fuse_file_info*) {
    struct stat attributes;
    fill(inode, &attributes);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info* info) {
    if (inode != kFileInode) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    info->direct_io = 1;
    info->keep_cache = 0;
    fuse_reply_open(request, info);
}

void onWrite(fuse_req_t request, fuse_ino_t, const char* buffer, size_t size, off_t offset,
             struct fuse_file_info*) {
    if (offset != 0 || size > kLargestValue) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(gLock);
        gValue.assign(buffer, size);
    }
    fuse_reply_write(request, size);
}

void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info*) {
    std::lock_guard<std::mutex> guard(gLock);
    const size_t start = std::min(static_cast<size_t>(offset), gValue.size());
    fuse_reply_buf(request, gValue.data() + start, std::min(size, gValue.size() - start));
}

void onFlush(fuse_req_t request, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(request, 0); }

void onRelease(fuse_req_t request, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(request, 0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <mount point>\n", argv[0]);
        return 2;
    }
    clock_gettime(CLOCK_REALTIME, &gStartTime);
    struct fuse_lowlevel_ops operations = {};
    operations.init = onInit;
    operations.lookup = onLookup;
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.open = onOpen;
    operations.read = onRead;
    operations.write = onWrite;
    operations.flush = onFlush;
    operations.release = onRelease;
    std::string options = "default_permissions,fsname=onefile,subtype=onefile";
    if (geteuid() == 0) options += ",allow_other";  // as devsim mounts when root
    const char* arguments[] = {argv[0], "-o", options.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    struct fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
        fprintf(stderr, "%s: cannot mount %s\n", argv[0], argv[1]);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    const int result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return result == 0 ? 0 : 1;
}
