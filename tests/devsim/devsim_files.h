// Plain system calls on a running devsim, as a driver's user makes them, for the devsim tests.
#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_fixture.h"

namespace devsim::test {

// One store as the LED service makes it: open "w+" (read/write, create, truncate), one write(),
// close(). Returns 0 or the errno of the open or the write.
inline int store(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    const ssize_t written = write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : 0;
    close(fd);
    return error;
}

// Opens, reads once at offset 0 and closes; *error gets the errno or 0.
inline std::string show(const std::string& path, int* error = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (error != nullptr) *error = fd < 0 ? errno : 0;
    if (fd < 0) return "";
    char buffer[8192];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (error != nullptr && length < 0) *error = errno;
    close(fd);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
}

struct Message {
    uint16_t address;
    std::vector<uint8_t> data;
    uint16_t flags = 0;
};

// One I2C_RDWR with the messages; read messages get their data filled in. The ioctl's result,
// or -errno.
inline int transfer(int fd, std::vector<Message>& messages) {
    std::vector<struct i2c_msg> raw;
    for (Message& message : messages) {
        raw.push_back({message.address, message.flags, static_cast<uint16_t>(message.data.size()),
                       message.data.data()});
    }
    struct i2c_rdwr_ioctl_data request = {raw.data(), static_cast<uint32_t>(raw.size())};
    const int result = ioctl(fd, I2C_RDWR, &request);
    return result < 0 ? -errno : result;
}

// The device's state as the `state` command gives it.
inline nlohmann::json state(kq::test::Device& device) {
    bool ok = false;
    const std::string text = device.ctl("state", &ok);
    EXPECT_TRUE(ok) << text;
    return nlohmann::json::parse(text, nullptr, false);
}

// A test with devsim mounted on a fresh device root.
class DevsimTest : public ::testing::Test {
protected:
    void SetUp() override { KQ_START_DEVSIM(device); }

    std::string sysfs(const std::string& devicePath) const { return device.path("/sys" + devicePath); }

    kq::test::Device device;
};

}  // namespace devsim::test
