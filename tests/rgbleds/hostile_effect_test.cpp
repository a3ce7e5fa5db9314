// Effect files built to hurt the service, on the simulated device: lines the driver refuses, a
// file that changes size while it is read, files dense with elements or attributes, and the
// largest effects the loader takes, with the service's peak resident memory read from /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RgbLedsService.h"
#include "led_service_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KQ_SANITIZED 1
#endif
#endif

using namespace kq::test::led;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;

namespace {

const std::string kEffectPath = "/vendor/etc/leds/hostile.xml";
const std::string kRoot = R"(<e loop="1" interval="2" duration="3">)";

// "1", the three parameter lines of kRoot, the data lines, "0".
std::vector<AttributeWrite> framed(const std::vector<std::string>& data) {
    std::vector<AttributeWrite> writes = {{kTransState, "1"}, {kTransVals, "loop 1"}, {kTransVals, "interval 2"},
                                          {kTransVals, "duration 3"}};
    for (const std::string& line : data) writes.push_back({kTransData, line});
    writes.push_back({kTransState, "0"});
    return writes;
}

class HostileEffectFileTest : public LedServiceTest {
protected:
    // Loads the effect file through the service; the reply must be the ok header and 0.
    void load() { EXPECT_EQ(led.load(kEffectPath), (std::vector<int32_t>{0, 0})); }

    // The file is refused as unusable: one ERROR line, nothing sent, and the service goes on.
    void expectRefused(const std::string& content) {
        device.writeFile(kEffectPath, content);
        device.clearJournal();
        const size_t from = outputSize();
        load();
        EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
        EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E Error opening xml file .",
                                                                "I loadXmlFile:path=" + kEffectPath}));
        ASSERT_TRUE(service->running());
    }
};

// A data line the driver refuses (more than a page) is reported with its path and errno; the load
// goes on and the lines after it still reach the driver.
TEST_F(HostileEffectFileTest, DataLineTheDriverRefusesIsLoggedAndTheRestIsSent) {
    const std::string longText(5000, '7');
    device.writeFile(kEffectPath, kRoot + R"(<led id="1"><eff s="1">a</eff><eff s="2">)" + longText +
                                          R"(</eff><eff s="3">b</eff></led></e>)");
    const size_t from = outputSize();
    load();
    // The journal keeps the first 64 bytes of a refused write.
    EXPECT_EQ(writes(), framed({"1 a 1", ("1 " + longText + " 2").substr(0, 64), "1 b 3"}));
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E write file " + kTransData + " failed: Argument list too long",
                                          "I loadXmlFile:path=" + kEffectPath}));
}

// The file flips between a small effect and a sparse terabyte while it is loaded again and again:
// each load sends the small effect whole, or refuses the file with its one ERROR line. The size
// seen before the read is the size read, never a size measured again later.
TEST_F(HostileEffectFileTest, FileChangingSizeWhileReadIsSentAsItWasOrRefused) {
    const std::string small = kRoot + R"(<led id="5"><eff s="1">9</eff></led></e>)";
    device.writeFile(kEffectPath, small);
    const std::string hostPath = device.path(kEffectPath);
    std::atomic<bool> done{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        while (!done) {
            const off_t size = flips++ % 2 == 0 ? off_t{1} << 40 : static_cast<off_t>(small.size());
            if (truncate(hostPath.c_str(), size) != 0) ADD_FAILURE() << strerror(errno);
        }
    });
    constexpr int kLoads = 30;
    const size_t from = outputSize();
    for (int i = 0; i < kLoads && !HasFailure(); ++i) load();
    done = true;
    flipper.join();
    ASSERT_TRUE(service->running()) << service->output();

    int refused = 0;
    for (const std::string& entry : entriesSince(from)) {
        if (entry == "E Error opening xml file .") {
            ++refused;
        } else {
            EXPECT_EQ(entry, "I loadXmlFile:path=" + kEffectPath);
        }
    }
    std::vector<AttributeWrite> expected;
    for (int i = 0; i < kLoads - refused; ++i) {
        for (const AttributeWrite& write : framed({"5 9 1"})) expected.push_back(write);
    }
    EXPECT_EQ(writes(), expected) << refused << " of " << kLoads << " loads refused, " << flips << " flips";
}

// The files that cost the parser the most memory for what they hold, each just within what the
// loader accepts, are sent whole, and the service's peak resident memory stays under 256 MiB.
struct AcceptedCase {
    const char* name;
    size_t commentBytes;  // one comment of this size first
    size_t elements;      // then this many text-and-element pairs, the densest content in nodes
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

const AcceptedCase kAcceptedCases[] = {
        {"DensestInNodes", 0, 600000},
        {"LargestFileWithNodes", size_t{63} << 20, 120000},
};

std::string denseFile(size_t commentBytes, size_t elements) {
    std::string content = kRoot;
    content.reserve(commentBytes + elements * 5 + 100);
    if (commentBytes > 0) content.append("<!--").append(commentBytes, '-').append("x-->");
    for (size_t i = 0; i < elements; ++i) content += "x<a/>";
    return content + R"(<led id="81"><eff s="1">ffffff</eff></led></e>)";
}

class AcceptedFileTest : public HostileEffectFileTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedFileTest, IsSentWholeWithinTheMemoryBound) {
    const AcceptedCase& c = GetParam();
    device.writeFile(kEffectPath, denseFile(c.commentBytes, c.elements));
    load();
    EXPECT_EQ(writes(), framed({"81 ffffff 1"}));
    const long peak = kq::test::statusKiB(service->pid(), "VmHWM");  // the peak resident memory
    ASSERT_GT(peak, 0);
    RecordProperty("service_peak_rss_kib", std::to_string(peak));
#ifdef KQ_SANITIZED
    GTEST_SKIP() << "peak resident memory " << peak << " KiB; a sanitizer's shadow memory is no measure of it";
#else
    EXPECT_LT(peak, 256 * 1024) << "KiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, AcceptedFileTest, ::testing::ValuesIn(kAcceptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files whose parse would take more than the budget, or a tag with so many attributes that the
// parser would check them for minutes, are refused before anything is parsed.
TEST_F(HostileEffectFileTest, FilesBeyondTheParserBoundsAreRefused) {
    expectRefused(denseFile(0, 700000));
    expectRefused(denseFile(size_t{63} << 20, 200000));
    std::string attributes = R"(<e loop="1" interval="2" duration="3")";
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    expectRefused(attributes + "/>");
}

// An effect of 100,000 data lines, each in a led of its own on a line of its own (the most
// spread-out form of it), is sent whole. In this process on a device root of plain files, with
// led_trans_data a FIFO that the test drains, so that every data line of the load is seen.
TEST(EffectFileLimits, HundredThousandLineEffectIsSentWhole) {
    kq::test::Device device;
    device.writeFile("/sys/class/rgbled/.keep", "");
    const std::string fifo = device.path(kTransData);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << strerror(errno);
    const int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Each data line ends in ';' (the end of its s), so the stream splits into its lines.
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<size_t>(count));
            if (received.back() == '#') break;
        }
    });

    constexpr int kLines = 100000;
    std::string content = kRoot + "\n";
    std::string expected;
    for (int line = 0; line < kLines; ++line) {
        const std::string id = std::to_string(line % 81 + 1);
        const std::string s = std::to_string(line) + ";";
        content += "    <led id=\"" + id + "\">\n        <eff s=\"" + s + "\">ff00ff</eff>\n    </led>\n";
        expected += id + " ff00ff " + s;
    }
    device.writeFile(kEffectPath, content + "</e>\n");
    com::kq::rgbleds::parseXmlFile(kEffectPath.c_str());
    ASSERT_EQ(write(fd, "#", 1), 1);
    reader.join();
    close(fd);
    received.pop_back();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the data lines differ";
    std::ifstream state(device.path(kTransState));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}), "0");
}

}  // namespace
