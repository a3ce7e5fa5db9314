// Effect files built to hurt the service, on the simulated device: lines the driver refuses, a
// file that changes size while it is read, files dense with nodes or attributes, many clients
// loading the densest of them at once, and the largest effects the loader takes, with the
// service's resident memory read from /proc.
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
#include "sanitizers.h"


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
    const char* unit;     // then this text, over and over
    size_t units;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

// A text and a document type: the most nodes for the bytes.
constexpr const char* kDensestUnit = "x<!>";
constexpr size_t kDensestAccepted = 1040000;

const AcceptedCase kAcceptedCases[] = {
        {"DensestInNodes", 0, kDensestUnit, kDensestAccepted},
        {"TextsAndElements", 0, "x<a/>", 950000},
        {"LargestFileWithNodes", size_t{63} << 20, kDensestUnit, 250000},
};

std::string denseFile(size_t commentBytes, const std::string& unit, size_t units) {
    std::string content = kRoot;
    content.reserve(commentBytes + units * unit.size() + 100);
    if (commentBytes > 0) content.append("<!--").append(commentBytes, '-').append("x-->");
    for (size_t i = 0; i < units; ++i) content += unit;
    return content + R"(<led id="81"><eff s="1">ffffff</eff></led></e>)";
}

// The service's peak resident memory so far, in KiB; 256 MiB is the bound (none under a
// sanitizer, whose shadow memory is no measure of it).
void expectPeakUnderBound(pid_t pid, const std::string& what) {
    const long peak = kq::test::statusKiB(pid, "VmHWM");
    ASSERT_GT(peak, 0);
    ::testing::Test::RecordProperty("service_peak_rss_kib_" + what, std::to_string(peak));
    if (!kq::test::kSanitized) {
        EXPECT_LT(peak, 256 * 1024) << "KiB, " << what;
    }
}

class AcceptedFileTest : public HostileEffectFileTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedFileTest, IsSentWholeWithinTheMemoryBound) {
    const AcceptedCase& c = GetParam();
    device.writeFile(kEffectPath, denseFile(c.commentBytes, c.unit, c.units));
    load();
    EXPECT_EQ(writes(), framed({"81 ffffff 1"}));
    expectPeakUnderBound(service->pid(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Files, AcceptedFileTest, ::testing::ValuesIn(kAcceptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files whose parse would take more than the budget, or a tag with so many attributes that the
// parser would check them for minutes, are refused before anything is parsed.
TEST_F(HostileEffectFileTest, FilesBeyondTheParserBoundsAreRefused) {
    expectRefused(denseFile(0, kDensestUnit, 1070000));
    expectRefused(denseFile(0, "x<a/>", 1000000));
    std::string attributes = R"(<e loop="1" interval="2" duration="3")";
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    expectRefused(attributes + "/>");
}

// Clients that load the densest accepted file at once: the loads run one after the other, the
// service stays under 256 MiB while they run, and afterwards is back close to where it was.
class ConcurrentLoadsTest : public HostileEffectFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentLoadsTest, MemoryStaysBoundedAndIsReturned) {
    const int clients = GetParam();
    device.writeFile(kEffectPath, denseFile(0, kDensestUnit, kDensestAccepted));
    const long idle = kq::test::statusKiB(service->pid(), "VmRSS");
    ASSERT_GT(idle, 0);
    std::vector<std::vector<int32_t>> replies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] { replies[static_cast<size_t>(client)] = led.load(kEffectPath); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<int32_t>& reply : replies) EXPECT_EQ(reply, (std::vector<int32_t>{0, 0}));

    std::vector<AttributeWrite> expected;
    for (int client = 0; client < clients; ++client) {
        for (const AttributeWrite& write : framed({"81 ffffff 1"})) expected.push_back(write);
    }
    EXPECT_EQ(writes(), expected);
    expectPeakUnderBound(service->pid(), std::to_string(clients) + "_clients");
    // Every load has handed its memory back before its reply.
    const long after = kq::test::statusKiB(service->pid(), "VmRSS");
    RecordProperty("service_rss_kib_idle", std::to_string(idle));
    RecordProperty("service_rss_kib_after", std::to_string(after));
    if (!kq::test::kSanitized) {
        EXPECT_LT(after, idle + 16 * 1024) << "KiB after the loads, " << idle << " KiB before";
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ConcurrentLoadsTest, ::testing::Values(1, 2, 15),
                         [](const auto& info) { return std::to_string(info.param) + "Clients"; });

// Large effects of many data lines are sent whole. In this process on a device root of plain
// files, with led_trans_data a FIFO that the test drains, so that every data line is seen.
struct LongEffectCase {
    const char* name;
    int lines;         // data lines
    int linesPerLed;   // data lines in one led element
    const char* indent;  // of a led; its eff elements have twice as much
};

void PrintTo(const LongEffectCase& c, std::ostream* out) { *out << c.name; }

const LongEffectCase kLongEffects[] = {
        // The most spread-out form: every data line in a led of its own, on a line of its own.
        {"HundredThousandLedsOfOneLine", 100000, 1, "    "},
        // The sample effects' layout, eight frames a led: 320,000 lines and 9 MB of file, a
        // parse of some 100 MiB.
        {"QuarterMillionLinesInTheSamplesLayout", 256000, 8, "  "},
};

class LongEffectTest : public ::testing::TestWithParam<LongEffectCase> {};

TEST_P(LongEffectTest, IsSentWhole) {
    const LongEffectCase& c = GetParam();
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

    const std::string indent = c.indent;
    std::string content = kRoot + "\n";
    std::string expected;
    for (int line = 0; line < c.lines; ++line) {
        const std::string id = std::to_string(line / c.linesPerLed % 81 + 1);
        const std::string s = std::to_string(line) + ";";
        if (line % c.linesPerLed == 0) content += indent + "<led id=\"" + id + "\">\n";
        content += indent + indent + "<eff s=\"" + s + "\">ff00ff</eff>\n";
        if (line % c.linesPerLed == c.linesPerLed - 1) content += indent + "</led>\n";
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

INSTANTIATE_TEST_SUITE_P(Effects, LongEffectTest, ::testing::ValuesIn(kLongEffects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
