// rgb_leds_service with several clients at once, on the simulated device: the driver exchanges of
// more than one write (a read-back, an effect load) reach the driver whole, and a stop during a
// load cuts it short and comes last.
#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "led_service_fixture.h"

using namespace android;
using namespace kq::test::led;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::words;

namespace {

struct Effect {
    std::string loop;
    std::string interval;
    std::string duration;
    std::vector<std::string> data;  // "<led id> <text> <s>"
};

// `lines` data lines, ten per led, each naming its effect by `name`.
Effect effect(const std::string& name, const std::string& parameter, int lines) {
    Effect made{parameter, parameter + "0", parameter + "00", {}};
    for (int line = 0; line < lines; ++line) {
        made.data.push_back(std::to_string(line / 10 % 81 + 1) + " " + name + std::to_string(line) + " " +
                            std::to_string(line % 7));
    }
    return made;
}

std::string effectFile(const Effect& effect) {
    std::string text = "<effect loop=\"" + effect.loop + "\" interval=\"" + effect.interval + "\" duration=\"" +
                       effect.duration + "\">\n";
    for (const std::string& line : effect.data) {
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        text += "  <led id=\"" + line.substr(0, first) + "\"><eff s=\"" + line.substr(last + 1) + "\">" +
                line.substr(first + 1, last - first - 1) + "</eff></led>\n";
    }
    return text + "</effect>\n";
}

// "1", the three parameter lines, the data lines, "0".
std::vector<AttributeWrite> framed(const Effect& effect) {
    std::vector<AttributeWrite> writes = {{kTransState, "1"},
                                          {kTransVals, "loop " + effect.loop},
                                          {kTransVals, "interval " + effect.interval},
                                          {kTransVals, "duration " + effect.duration}};
    for (const std::string& line : effect.data) writes.push_back({kTransData, line});
    writes.push_back({kTransState, "0"});
    return writes;
}

std::vector<AttributeWrite> concatenated(std::vector<AttributeWrite> first, const std::vector<AttributeWrite>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A client of its own: a connection of its own to the service.
sp<IBinder> connect() { return defaultServiceManager()->checkService(String16(kName)); }

// The reply words of a call on that connection, or the failed status alone.
std::vector<int32_t> callOn(const sp<IBinder>& binder, uint32_t code, const std::function<void(Parcel&)>& arguments) {
    if (binder == nullptr) return {NAME_NOT_FOUND};
    Parcel data;
    data.writeInterfaceToken(String16(kName));
    arguments(data);
    Parcel reply;
    const status_t status = binder->transact(code, data, &reply);
    if (status != OK) return {status};
    return words(reply);
}

std::vector<int32_t> load(const sp<IBinder>& binder, const std::string& path) {
    return callOn(binder, kLoadXmlFile, [&](Parcel& data) { data.writeString16(String16(path.c_str())); });
}

std::string readHostFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LedConcurrencyTest : public LedServiceTest {
protected:
    // Waits until the service has written `text` to `path`.
    bool waitForWrite(const std::string& path, const std::string& text) {
        const AttributeWrite wanted{path, text};
        return kq::test::waitUntil([&] {
            const std::vector<AttributeWrite> sent = writes();
            return std::find(sent.begin(), sent.end(), wanted) != sent.end();
        });
    }
};

// Clients that read back different LEDs at the same time each get their own LED's value: the
// driver answers the last query, so no other query may come between a query and its answer.
TEST_F(LedConcurrencyTest, ParallelReadBacksOfDifferentLedsEachGetTheirOwnValue) {
    // On all three chips; colour and brightness of every LED differ from all the others'.
    const int32_t leds[] = {1, 10, 23, 24, 33, 34, 80, 81};
    constexpr int kCalls = 40;
    auto colourOf = [](int32_t id) { return 0x10000 * id + 0x0c0c; };
    auto brightnessOf = [](int32_t id) { return 0x100 * id + 0x5a; };
    for (const int32_t id : leds) {
        ASSERT_EQ(led.callInts(kSetRgbColor, {id, colourOf(id)}), (std::vector<int32_t>{0, 1}));
        ASSERT_EQ(led.callInts(kSetRgbBrightness, {id, brightnessOf(id)}), (std::vector<int32_t>{0, 1}));
    }

    std::vector<std::string> wrong[std::size(leds)];
    std::vector<std::thread> clients;
    for (size_t client = 0; client < std::size(leds); ++client) {
        clients.emplace_back([&, client] {
            const int32_t id = leds[client];
            const sp<IBinder> own = connect();
            for (int call = 0; call < kCalls; ++call) {
                const bool colour = (call + static_cast<int>(client)) % 2 == 0;
                const std::vector<int32_t> reply = callOn(own, colour ? kGetRgbColor : kGetRgbBrightness,
                                                          [&](Parcel& data) { data.writeInt32(id); });
                const int32_t expected = colour ? colourOf(id) : brightnessOf(id);
                if (reply != std::vector<int32_t>{0, expected}) {
                    wrong[client].push_back(std::string(colour ? "colour" : "brightness") + " of " +
                                            std::to_string(id) + ": " + ::testing::PrintToString(reply));
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (const std::vector<std::string>& answers : wrong) {
        EXPECT_TRUE(answers.empty()) << answers.size() << " of " << kCalls << " answers wrong, the first "
                                     << answers.front();
    }
}

// Two loads asked at the same time reach the driver as two whole sequences, one after the other,
// each with its own parameters and data lines.
TEST_F(LedConcurrencyTest, TwoLoadsAtOnceSendTwoWholeSequencesOneAfterTheOther) {
    const Effect first = effect("a", "1", 1500);
    const Effect second = effect("b", "2", 1500);
    device.writeFile("/vendor/etc/leds/first.xml", effectFile(first));
    device.writeFile("/vendor/etc/leds/second.xml", effectFile(second));

    std::vector<int32_t> replies[2];
    std::thread other([&] { replies[1] = load(connect(), "/vendor/etc/leds/second.xml"); });
    replies[0] = load(connect(), "/vendor/etc/leds/first.xml");
    other.join();
    EXPECT_EQ(replies[0], (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(replies[1], (std::vector<int32_t>{0, 0}));

    const std::vector<AttributeWrite> sent = writes();
    const std::vector<AttributeWrite> firstThenSecond = concatenated(framed(first), framed(second));
    const std::vector<AttributeWrite> secondThenFirst = concatenated(framed(second), framed(first));
    ASSERT_EQ(sent.size(), firstThenSecond.size());
    EXPECT_TRUE(sent == firstThenSecond || sent == secondThenFirst)
            << "the sequences mixed: the writes from 1501 on begin with "
            << ::testing::PrintToString(std::vector<AttributeWrite>(sent.begin() + 1500, sent.begin() + 1510));
}

// A stop asked while a load is being sent ends the load at its next data line: the rest of the
// file is not sent, the load's "0" never comes, and the "2" is the driver's last word.
TEST_F(LedConcurrencyTest, StopDuringALoadCutsItShortAndComesLast) {
    const Effect longEffect = effect("c", "3", 20000);
    device.writeFile("/vendor/etc/leds/long.xml", effectFile(longEffect));

    std::vector<int32_t> loadReply;
    std::thread loader([&] { loadReply = load(connect(), "/vendor/etc/leds/long.xml"); });
    const bool started = waitForWrite(kTransData, longEffect.data[49]);
    const std::vector<int32_t> stopReply = callOn(connect(), kStopLampEffect, [](Parcel&) {});
    loader.join();
    ASSERT_TRUE(started) << "the load did not begin";
    EXPECT_EQ(loadReply, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(stopReply, (std::vector<int32_t>{0, 1}));

    const std::vector<AttributeWrite> sent = writes();
    ASSERT_GE(sent.size(), 4u + 50u + 1u);
    const std::vector<AttributeWrite> whole = framed(longEffect);
    const size_t loadWrites = sent.size() - 1;
    EXPECT_EQ(sent.back(), (AttributeWrite{kTransState, "2"}));
    // What came before the "2" is the load's own sequence up to one of its data lines, short of
    // its last.
    ASSERT_LT(loadWrites, whole.size() - 1) << "the load was sent whole";
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(loadWrites), whole.begin()))
            << "the writes before the stop are not the load's sequence";
    EXPECT_EQ(sent[loadWrites - 1].path, kTransData);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), AttributeWrite{kTransState, "0"}), 0);
    EXPECT_EQ(readHostFile(device.path(kTransState)), "2\n");
}

}  // namespace
