// One FUSE mount of the simulated device: the sysfs tree (mounted at <root>/sys) or the i2c-dev
// bus nodes (mounted at <root>/dev). The tree is fixed at start; nodes of the rgbled device and
// the bus nodes can be taken away and brought back by control commands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "device_model.h"

struct fuse_session;

namespace devsim {

// Who the attributes and bus nodes belong to: on a device the init scripts hand them to the LED
// service's user; here the user who started devsim, or the one configured.
struct NodeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class Filesystem {
public:
    enum class Kind { sysfs, dev };

    struct Node {
        std::string name;
        uint64_t parent = 0;
        std::vector<uint64_t> children;
        bool directory = false;
        mode_t mode = 0;
        std::string devicePath;  // "/sys/class/rgbled/led_vals"
        const Attribute* attribute = nullptr;
        int chip = -1;
        int bus = 0;  // for an i2c-dev node
        const std::atomic<bool>* present = nullptr;  // null: always there
    };

    Filesystem(Device& device, Kind kind, NodeOwner owner);
    ~Filesystem();
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    // Mounts at the directory and serves it on a pool of threads; false (after a message on
    // standard error) when the mount fails.
    bool mount(const std::string& mountPoint);
    // Unmounts and stops serving; waits a short, bounded time for files still open elsewhere.
    // Returns false when serving threads had to be left running: then this object must outlive
    // them, so the caller ends the process without destroying it.
    bool unmount();
    // Whether the device path names a file of this tree ("/sys/class/rgbled/led_vals").
    bool containsFile(const std::string& devicePath) const;
    // Drops the kernel's cached entries of the nodes that can disappear, after a presence change.
    void forgetRemovableEntries();

    // The FUSE operations reach the tree and the device through these.
    const Node* node(uint64_t inode) const;
    bool visible(const Node& node) const;
    void fillAttributes(uint64_t inode, struct stat* attributes) const;
    Device& device() { return mDevice; }
    Kind kind() const { return mKind; }
    // The handles of open files, kept from open to release; unmount() releases those the kernel
    // had not released when the serving threads ended.
    struct Handle;
    void keepHandle(Handle* handle);
    void dropHandle(Handle* handle);

private:
    uint64_t addNode(uint64_t parent, const std::string& name, bool directory);
    uint64_t directoryAt(const std::string& path, const std::atomic<bool>* present);
    void buildSysfs();
    void buildDev();
    void serve();

    Device& mDevice;
    Kind mKind;
    std::vector<Node> mNodes;  // inode n is mNodes[n - 1]; inode 1 is the root
    NodeOwner mOwner;
    struct timespec mStartTime;

    std::string mMountPoint;
    struct fuse_session* mSession = nullptr;
    std::thread mLoop;
    std::mutex mLoopLock;
    std::condition_variable mLoopEnded;
    bool mLoopDone = false;
    std::mutex mHandlesLock;
    std::unordered_set<Handle*> mHandles;
};

// Detaches the mount at the path now (umount2 as root, fusermount3 -u -z otherwise); the kernel
// ends the connection once nothing uses it any more.
void detachMount(const std::string& mountPoint);

}  // namespace devsim
