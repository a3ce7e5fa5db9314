// The LED service's functions in this process on a device root of plain files: the hex text, the
// id-to-chip routing of every id, the parsing of the read-back answer, and the stub's answer when
// the reply cannot be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "RgbLedsService.h"
#include "device_fixture.h"

using com::kq::rgbleds::hex;
using com::kq::rgbleds::IRgbLedsService;
using com::kq::rgbleds::rgbLedsService;
using com::kq::rgbleds::writeBrightnessToFile;
using com::kq::rgbleds::writeColorToFile;
using kq::test::Device;

namespace {

struct HexCase {
    int32_t value;
    const char* text;
};

TEST(Hex, IsTheLowercaseTwosComplementPatternWithoutLeadingZeros) {
    const HexCase cases[] = {{0, "0"},         {1, "1"},         {15, "f"},
                             {16, "10"},       {26, "1a"},       {255, "ff"},
                             {-1, "ffffffff"}, {INT_MIN, "80000000"}, {INT_MAX, "7fffffff"},
                             {0x0abcdef0, "abcdef0"}};
    for (const HexCase& c : cases) EXPECT_EQ(hex(c.value), c.text) << c.value;
}

const char* const kChipDirectories[] = {
        "/sys/bus/i2c/devices/i2c-1/1-0020",
        "/sys/bus/i2c/devices/i2c-3/3-0023",
        "/sys/bus/i2c/devices/i2c-1/1-002f",
};

// The chip directory that holds the LED, or null; written out from the board's wiring.
const char* chipOf(int64_t id) {
    if (id >= 1 && id <= 23) return kChipDirectories[0];
    if ((id >= 24 && id <= 33) || id == 81) return kChipDirectories[1];
    if (id >= 34 && id <= 80) return kChipDirectories[2];
    return nullptr;
}

using kq::test::readFile;

class ChipRouting : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* directory : kChipDirectories) device.writeFile(std::string(directory) + "/.keep", "");
    }

    // Every attribute file that exists after the call, with its content.
    std::vector<std::pair<std::string, std::string>> written() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* directory : kChipDirectories) {
            for (const char* name : {"led_color", "led_brightness"}) {
                const std::string path = std::string(directory) + "/" + name;
                if (access(device.path(path).c_str(), F_OK) == 0) files.push_back({path, readFile(device.path(path))});
            }
        }
        return files;
    }

    void removeAll() const {
        for (const char* directory : kChipDirectories) {
            for (const char* name : {"led_color", "led_brightness"}) {
                unlink(device.path(std::string(directory) + "/" + name).c_str());
            }
        }
    }

    Device device;
};

TEST_F(ChipRouting, EveryIdReachesOnlyItsOwnChip) {
    std::vector<int32_t> ids = {INT_MIN, -1, INT_MAX};
    for (int32_t id = 0; id <= 83; ++id) ids.push_back(id);
    for (const int32_t id : ids) {
        for (const char* attribute : {"led_color", "led_brightness"}) {
            removeAll();
            const bool color = std::string(attribute) == "led_color";
            const int result = color ? writeColorToFile(id, 0x1f) : writeBrightnessToFile(id, 0x1f);
            const char* chip = chipOf(id);
            std::vector<std::pair<std::string, std::string>> expected;
            if (chip != nullptr) expected.push_back({std::string(chip) + "/" + attribute, hex(id) + " 1f"});
            EXPECT_EQ(result, chip != nullptr ? 1 : 0) << id << " " << attribute;
            EXPECT_EQ(written(), expected) << id << " " << attribute;
        }
    }
}

// led_vals as a FIFO that the test keeps open: the service's second open reads what the test put
// in first, followed by the service's own query text. Each answer ends in whitespace so that the
// word ends before the query.
class ReadBackParsing : public ::testing::Test {
protected:
    void SetUp() override {
        device.writeFile("/sys/class/rgbled/.keep", "");
        const std::string fifo = device.path("/sys/class/rgbled/led_vals");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }

    Device device;
    int fd = -1;
};

struct AnswerCase {
    const char* answer;
    int32_t value;
};

TEST_F(ReadBackParsing, AnswerWordIsHexWithOptionalPrefixElseZero) {
    const AnswerCase cases[] = {
            {"ff\n", 255},
            {"0xff\n", 255},
            {"0XfF\n", 255},
            {"  \n\t7\n", 7},
            {"ffffffff\n", -1},
            {"00000000ffffffff\n", -1},
            {"80000000\n", INT_MIN},
            {"0\n", 0},
            {"100000000\n", 0},  // more than 32 bits
            {"zz\n", 0},
            {"12zz\n", 0},
            {"0x\n", 0},
            {"-1\n", 0},
            // The word is cut at 31 characters; the cut is no 32-bit number.
            {"0000000000000000000000000000000ff\n", 0},
            {"000000000000000000000000000001f\n", 31},
    };
    const android::sp<rgbLedsService> service = new rgbLedsService();
    for (const AnswerCase& c : cases) {
        char drain[4096];
        while (read(fd, drain, sizeof drain) > 0) {
        }
        ASSERT_EQ(write(fd, c.answer, strlen(c.answer)), static_cast<ssize_t>(strlen(c.answer)));
        int32_t result = 12345;
        ASSERT_TRUE(service->getRgbColor(10, &result).isOk());
        EXPECT_EQ(result, c.value) << c.answer;
    }
}

// A reply that cannot take the status header: the transaction ends with that write's status and
// nothing after it, also where a null argument makes the stub write the null-pointer header.
TEST(ReplyThatCannotBeWritten, EndsWithTheStatusOfTheFailingWrite) {
    Device device;  // the colour command of code 1 lands in its root
    struct Case {
        const char* name;
        uint32_t code;
        std::function<void(android::Parcel&)> arguments;
    };
    const Case cases[] = {
            {"SetRgbColor", 1, [](android::Parcel& data) { data.writeInt32(26); data.writeInt32(255); }},
            {"StopLampEffect", 4, [](android::Parcel&) {}},
            {"LoadNullString", 3,
             [](android::Parcel& data) { data.writeString16(std::unique_ptr<android::String16>()); }},
            {"SetLedListNullVector", 8, [](android::Parcel& data) { data.writeInt32(-1); }},
    };
    // What the platform answers for an int32 that does not fit after that position.
    const size_t fullPosition = static_cast<size_t>(INT32_MAX) - 2;
    android::Parcel full;
    full.setDataPosition(fullPosition);
    const android::status_t writeFailure = full.writeInt32(0);
    ASSERT_NE(writeFailure, android::OK);

    const android::sp<rgbLedsService> service = new rgbLedsService();
    for (const Case& c : cases) {
        android::Parcel data;
        data.writeInterfaceToken(IRgbLedsService::descriptor);
        c.arguments(data);
        data.setDataPosition(0);
        android::Parcel reply;
        reply.setDataPosition(fullPosition);
        EXPECT_EQ(service->onTransact(c.code, data, &reply), writeFailure) << c.name;
        EXPECT_EQ(reply.dataSize(), 0u) << c.name;
    }
}

}  // namespace
