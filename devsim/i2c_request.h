// The I2C_RDWR request of i2c-dev, served for a caller of a simulated bus node. The FUSE kernel
// module forwards this ioctl with the caller's pointer only (its number encodes no size), so the
// request, its message array and every message buffer are read from the calling thread's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "device_model.h"

namespace devsim {

// Reads the struct i2c_rdwr_ioctl_data at `argument` in the memory of thread `caller`,
// validates it as i2c-dev does, runs the transfer on the bus and copies read data back.
// Returns the number of messages transferred or a negative errno. `process` is journalled.
int runI2cRdwr(Device& device, int bus, pid_t caller, pid_t process, uint64_t argument);

}  // namespace devsim
