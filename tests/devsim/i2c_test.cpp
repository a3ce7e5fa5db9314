// The simulated i2c-dev buses: I2C_RDWR from this process, validated as i2c-dev validates it,
// applied to the chip models and journalled message by message.
#include <gtest/gtest.h>

#include "devsim_files.h"

namespace devsim::test {
namespace {

// Sends I2C_RDWR requests to the simulated buses and compares three views of the result: the
// return value of the ioctl, the journal and the state output. The fixture opens bus 1 and bus 3
// once devsim is running, and its helpers build on each other: writeRegister sends one message,
// selectPage unlocks and selects, lightChannels sets up a whole chip. Chips 0x20 and 0x2f sit on
// bus 1 and chip 0x23 on bus 3.
constexpr uint16_t kChip20 = 0x20;
constexpr uint16_t kChip2f = 0x2f;
constexpr uint16_t kChip23 = 0x23;

class DevsimI2cTest : public DevsimTest {
protected:
    void SetUp() override {
        DevsimTest::SetUp();
        // A skip or a failed ASSERT in the base SetUp() only returns from that function, so it has
        // to be checked here before the nodes are opened.
        if (IsSkipped() || HasFatalFailure()) return;
        bus1 = open(device.path("/dev/i2c-1").c_str(), O_RDWR | O_CLOEXEC);
        bus3 = open(device.path("/dev/i2c-3").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(bus1, 0) << strerror(errno);
        ASSERT_GE(bus3, 0) << strerror(errno);
    }
    // GoogleTest calls this even after SetUp() skipped or failed, when the descriptors may still
    // be -1.
    void TearDown() override {
        if (bus1 >= 0) close(bus1);
        if (bus3 >= 0) close(bus3);
    }

    // One two-byte register write, as the chip watch sends them.
    int writeRegister(int fd, uint16_t address, uint8_t reg, uint8_t value) {
        std::vector<Message> messages = {{address, {reg, value}}};
        return transfer(fd, messages);
    }
    // Every select needs its own unlock, because the chip locks again after one. A failed ASSERT
    // leaves only this helper, not the calling test.
    void selectPage(int fd, uint16_t address, uint8_t page) {
        ASSERT_EQ(writeRegister(fd, address, 0xFE, 0xC5), 1);
        ASSERT_EQ(writeRegister(fd, address, 0xFD, page), 1);
    }
    // Operating, full global current, and full PWM and scaling on three channels from `first`.
    void lightChannels(int fd, uint16_t address, std::vector<uint8_t> channels) {
        // Configuration and global current are registers 0x00 and 0x01 of page 2; without both the
        // channels stay dark whatever their PWM and scaling.
        selectPage(fd, address, 2);
        ASSERT_EQ(writeRegister(fd, address, 0x00, 0x09), 1);
        ASSERT_EQ(writeRegister(fd, address, 0x01, 0xFF), 1);
        // Page 0 holds the PWM values and page 1 the scaling, under the same channel number.
        for (uint8_t page : {0, 1}) {
            selectPage(fd, address, page);
            for (uint8_t channel : channels) ASSERT_EQ(writeRegister(fd, address, channel, 0xFF), 1);
        }
    }

    int bus1 = -1;
    int bus3 = -1;
};

TEST_F(DevsimI2cTest, AcknowledgedWriteIsJournalled) {
    EXPECT_EQ(writeRegister(bus1, kChip20, 0xFE, 0xC5), 1);
    const auto events = device.journal("i2c");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["bus"], 1);
    EXPECT_EQ(events[0]["addr"], 32);
    // The bytes appear in decimal: 0xFE is 254 and 0xC5 is 197.
    EXPECT_EQ(events[0]["data"], nlohmann::json::array({254, 197}));
    EXPECT_EQ(events[0]["ack"], true);
    EXPECT_EQ(events[0]["pid"], getpid());
}

TEST_F(DevsimI2cTest, AddressWithoutChipIsNotAcknowledged) {
    const struct {
        int* fd;
        int bus;
        uint16_t address;
    } cases[] = {
        {&bus1, 1, 0x21},
        {&bus1, 1, kChip23},  // that chip sits on bus 3
        {&bus3, 3, kChip20},
    };
    for (const auto& c : cases) {
        // Emptied for each case so that exactly one event is expected every time.
        device.clearJournal();
        EXPECT_EQ(writeRegister(*c.fd, c.address, 0xFE, 0xC5), -ENXIO) << c.address;
        const auto events = device.journal("i2c");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["bus"], c.bus);
        EXPECT_EQ(events[0]["addr"], c.address);
        EXPECT_EQ(events[0]["ack"], false);
    }
}

TEST_F(DevsimI2cTest, CombinedTransferStopsAtTheFirstNack) {
    // No chip answers at 0x22, so the third message is never sent. The call as a whole fails, yet
    // the first message has already reached its chip.
    std::vector<Message> messages = {{kChip20, {0x10, 0x01}}, {0x22, {0x10, 0x02}}, {kChip2f, {0x10, 0x03}}};
    EXPECT_EQ(transfer(bus1, messages), -ENXIO);
    const auto events = device.journal("i2c");
    // Two events for three messages: the journal ends with the one that was not acknowledged.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["ack"], true);
    EXPECT_EQ(events[1]["ack"], false);
    EXPECT_EQ(events[1]["addr"], 0x22);

    // One transfer may address different chips on the same bus; the result counts both messages.
    std::vector<Message> two = {{kChip20, {0xFE, 0xC5}}, {kChip2f, {0xFE, 0xC5}}};
    EXPECT_EQ(transfer(bus1, two), 2);
}

TEST_F(DevsimI2cTest, MalformedRequestsAreRefusedBeforeTheBus) {
    std::vector<uint8_t> data = {0xFE, 0xC5};
    // One more than the limit of 42 messages.
    std::vector<struct i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1, {kChip20, 0, 2, data.data()});
    struct i2c_msg good = {kChip20, 0, 2, data.data()};
    // One byte over the limit of 8192. The buffer holds just two bytes, so the length has to be
    // refused before anything is copied.
    struct i2c_msg tooLong = {kChip20, 0, 8193, data.data()};
    // Address 8 lies in the first page of memory, which is normally not mapped, so copying from it
    // gives EFAULT.
    struct i2c_msg unreadable = {kChip20, 0, 2, reinterpret_cast<uint8_t*>(8)};
    // The valid message comes first, to show that the whole request is checked before any of it
    // goes to the bus.
    struct i2c_msg pair[2] = {good, unreadable};
    struct i2c_rdwr_ioctl_data none = {&good, 0};
    struct i2c_rdwr_ioctl_data null = {nullptr, 1};
    struct i2c_rdwr_ioctl_data tooMany = {many.data(), static_cast<uint32_t>(many.size())};
    struct i2c_rdwr_ioctl_data longMessage = {&tooLong, 1};
    struct i2c_rdwr_ioctl_data badBuffer = {pair, 2};
    struct i2c_rdwr_ioctl_data badArray = {reinterpret_cast<struct i2c_msg*>(8), 1};
    const struct {
        const char* name;
        void* argument;
        int error;
    } cases[] = {
        {"no messages", &none, EINVAL},
        {"null array", &null, EINVAL},
        {"43 messages", &tooMany, EINVAL},
        {"8193 bytes", &longMessage, EINVAL},
        {"unreadable buffer", &badBuffer, EFAULT},
        {"unreadable array", &badArray, EFAULT},
        {"unreadable request", reinterpret_cast<void*>(8), EFAULT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ioctl(bus1, I2C_RDWR, c.argument), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_TRUE(device.journal("i2c").empty());  // not even the good message of the pair
    errno = 0;
    // Setting a slave address for plain read() and write() is not supported; requests carry the
    // address in each message.
    EXPECT_EQ(ioctl(bus1, I2C_SLAVE, 0x20), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(DevsimI2cTest, MaximumMessageCountIsAccepted) {
    std::vector<Message> messages(I2C_RDWR_IOCTL_MAX_MSGS, Message{kChip23, {0xFE, 0xC5}});
    EXPECT_EQ(transfer(bus3, messages), I2C_RDWR_IOCTL_MAX_MSGS);
    // Each message gets its own journal event, even within one transfer.
    EXPECT_EQ(device.journal("i2c").size(), size_t{I2C_RDWR_IOCTL_MAX_MSGS});
}

TEST_F(DevsimI2cTest, ChipRegistersLightTheWiredLeds) {
    // One LED takes three neighbouring channels here, one per colour.
    lightChannels(bus1, kChip20, {0x58, 0x59, 0x5A});  // LED 1
    lightChannels(bus3, kChip23, {0xBF});               // LED 81: all channels on one register
    const nlohmann::json now = state(device);
    // The array starts at 0, so LED 1 is entry 0 and LED 81 is entry 80.
    EXPECT_EQ(now["leds"][0]["lit"], "ffffff");
    EXPECT_EQ(now["leds"][0]["pwm"], nlohmann::json::array({255, 255, 255}));
    EXPECT_EQ(now["leds"][80]["lit"], "ffffff");
    // LED 2 is dark although its chip is operating, because its channels were never written.
    EXPECT_EQ(now["leds"][1]["lit"], "000000");
    EXPECT_EQ(now["chips"][0]["configuration"], 9);
    EXPECT_EQ(now["chips"][0]["globalCurrent"], 255);
    EXPECT_EQ(now["chips"][1]["globalCurrent"], 0);  // the other chip on the bus is untouched
}

TEST_F(DevsimI2cTest, PageSelectWithoutUnlockIsIgnoredAndNoted) {
    EXPECT_EQ(writeRegister(bus1, kChip2f, 0xFD, 0x01), 1);  // the chip still acknowledges
    // Had the refused select taken effect, this value would show up as scaling; it shows as PWM
    // below.
    EXPECT_EQ(writeRegister(bus1, kChip2f, 0x31, 0xFF), 1);  // lands in page 0
    const auto events = device.journal("i2c");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["ignored"], "locked");
    EXPECT_FALSE(events[1].contains("ignored"));
    const nlohmann::json now = state(device);
    EXPECT_EQ(now["chips"][1]["page"], 0);
    EXPECT_EQ(now["leds"][35]["pwm"], nlohmann::json::array({255, 0, 0}));  // LED 36 starts at 0x31
    EXPECT_EQ(now["leds"][35]["scaling"], nlohmann::json::array({0, 0, 0}));
}

TEST_F(DevsimI2cTest, ReadMessageAnswersFromTheRegisters) {
    ASSERT_EQ(writeRegister(bus1, kChip20, 0x40, 0x5A), 1);
    // The one-byte write sets the register pointer to 0x40, and the read returns two bytes from
    // there: the 0x5A just stored and the untouched 0x41.
    std::vector<Message> messages = {{kChip20, {0x40}}, {kChip20, {0, 0}, I2C_M_RD}};
    EXPECT_EQ(transfer(bus1, messages), 2);
    EXPECT_EQ(messages[1].data, (std::vector<uint8_t>{0x5A, 0x00}));
    const auto events = device.journal("i2c");
    // The setup write counts too, so the read is the third event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["read"], true);
    EXPECT_EQ(events[2]["data"], nlohmann::json::array({0x5A, 0}));
}

}  // namespace
}  // namespace devsim::test
