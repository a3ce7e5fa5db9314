#include "i2c_request.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

namespace devsim {

namespace {

// i2c-dev refuses longer messages.
constexpr size_t kMaxMessageLength = 8192;

// 0, or -EFAULT when the range is not (wholly) readable, or another negative errno when the
// caller's memory cannot be reached at all (no permission, caller gone).
int readCaller(pid_t caller, uint64_t address, void* out, size_t length) {
    if (length == 0) return 0;
    struct iovec local = {out, length};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
    const ssize_t copied = process_vm_readv(caller, &local, 1, &remote, 1, 0);
    if (copied == static_cast<ssize_t>(length)) return 0;
    if (copied >= 0 || errno == EFAULT) return -EFAULT;
    return -errno;
}

int writeCaller(pid_t caller, uint64_t address, const void* data, size_t length) {
    if (length == 0) return 0;
    struct iovec local = {const_cast<void*>(data), length};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
    const ssize_t copied = process_vm_writev(caller, &local, 1, &remote, 1, 0);
    if (copied == static_cast<ssize_t>(length)) return 0;
    if (copied >= 0 || errno == EFAULT) return -EFAULT;
    return -errno;
}

uint64_t addressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

int runI2cRdwr(Device& device, int bus, pid_t caller, pid_t process, uint64_t argument) {
    struct i2c_rdwr_ioctl_data request = {};
    int result = readCaller(caller, argument, &request, sizeof request);
    if (result < 0) return result;
    if (request.msgs == nullptr || request.nmsgs == 0) return -EINVAL;
    if (request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;

    std::vector<struct i2c_msg> raw(request.nmsgs);
    result = readCaller(caller, addressOf(request.msgs), raw.data(), raw.size() * sizeof raw[0]);
    if (result < 0) return result;

    // Everything is copied in before the bus sees anything, as i2c-dev does: a bad message
    // anywhere in the array means no message is sent.
    std::vector<I2cMessage> messages(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].len > kMaxMessageLength) return -EINVAL;
        if ((raw[i].flags & I2C_M_RECV_LEN) != 0) return -EOPNOTSUPP;
        messages[i].address = raw[i].addr;
        messages[i].flags = raw[i].flags;
        messages[i].data.resize(raw[i].len);
        result = readCaller(caller, addressOf(raw[i].buf), messages[i].data.data(), raw[i].len);
        if (result < 0) return result;
    }

    const int transferred = i2cTransfer(device, bus, messages, process, caller);
    if (transferred < 0) return transferred;
    for (size_t i = 0; i < raw.size(); ++i) {
        if ((raw[i].flags & I2C_M_RD) == 0) continue;
        result = writeCaller(caller, addressOf(raw[i].buf), messages[i].data.data(), raw[i].len);
        if (result < 0) return result;
    }
    return transferred;
}

}  // namespace devsim
