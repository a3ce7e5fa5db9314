// Effect files handed to the rgbled driver through loadXmlFile: the framed command sequence, what
// the loader reads and ignores, and files that cannot be used, on the simulated device.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <utils/String16.h>

#include "led_proxy.h"
#include "led_service_fixture.h"

using namespace android;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::ledProxy;

namespace {

// The three constants are references, so this file shares the strings of the fixture's header and
// keeps no copies that could drift from them.
const std::string& kState = kq::test::led::kTransState;
const std::string& kVals = kq::test::led::kTransVals;
const std::string& kData = kq::test::led::kTransData;
// A path as the service is given it. `device.path()` turns it into the file on the host, which is
// what direct calls such as `truncate` and `mkfifo` need.
const std::string kEffectPath = "/vendor/etc/leds/test.xml";


// S, V and D each build one expected write, to the state, parameter and data attribute. The text
// is compared exactly, blanks included.
AttributeWrite S(const std::string& text) { return {kState, text}; }
AttributeWrite V(const std::string& text) { return {kVals, text}; }
AttributeWrite D(const std::string& text) { return {kData, text}; }

// "1", the three parameter lines, the data lines, "0".
std::vector<AttributeWrite> framed(const std::string& loop, const std::string& interval,
                                   const std::string& duration, const std::vector<std::string>& data) {
    // An empty parameter still gets its line with the blank after the keyword: an empty `loop` is
    // expected as "loop " and is not left out.
    std::vector<AttributeWrite> writes = {S("1"), V("loop " + loop), V("interval " + interval),
                                          V("duration " + duration)};
    for (const std::string& line : data) writes.push_back(D(line));
    writes.push_back(S("0"));
    return writes;
}

// The tests compare two records: `writes()`, what reached the driver, and `entriesSince()`, what
// the service logged after a position taken with `outputSize()`.
class EffectFileTest : public LedServiceTest {
protected:
    // Loads the device path through the service; the call must succeed with the result 0.
    void load(const std::string& path) {
        // Starting at -1 makes a reply that never sets the result fail the comparison with 0.
        // Files that cannot be used go through here too, so a refused file must also give an OK
        // status and 0; only the log and the writes tell the two apart. A failed ASSERT leaves
        // this helper alone, and the calling test runs on.
        int32_t result = -1;
        ASSERT_TRUE(ledProxy(binder)->loadXmlFile(String16(path.c_str()), &result).isOk());
        EXPECT_EQ(result, 0);
    }

    // The service still answers at once after the load.
    void expectServiceAnswers() {
        ASSERT_TRUE(service->running());
        // This drops the writes recorded so far, so a test must compare `writes()` before it calls
        // this helper.
        device.clearJournal();
        bool written = false;
        ASSERT_TRUE(ledProxy(binder)->setRgbColor(26, 255, &written).isOk());
        EXPECT_TRUE(written);
    }
};

// One well-formed file with all that its load must cause. `content` is a full string because some
// cases are put together from pieces when the table is built.
struct FileCase {
    const char* name;
    std::string content;
    std::vector<AttributeWrite> writes;
    std::vector<std::string> log;  // between the start of the call and its loadXmlFile line
};

// GoogleTest finds this overload through the type's namespace and prints the case by name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Must stay above `kFileCases`, which copies it while being initialised: objects at this level are
// initialised in the order they stand in the file.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A data line is the led's id, the text and the `s` value, joined by single blanks. Led 12 with
// text "10 20 30" and s "1" gives "12 10 20 30 1". A missing part leaves its blank behind: no id
// gives " a 1", no `s` gives "2 b ". Blanks in the text are kept, so " 5 " in led 2 with s "7"
// gives "2  5  7". An `eff` with no text, or with blanks alone, sends no data line and logs its id
// instead.
const FileCase kFileCases[] = {
        {"Example",
         R"(<effect loop="3" interval="40" duration="500"><led id="12"><eff s="1">10 20 30</eff><eff s="2">40</eff></led></effect>)",
         framed("3", "40", "500", {"12 10 20 30 1", "12 40 2"}),
         {}},
        {"NoLed", R"(<effect loop="1" interval="2" duration="3"/>)", framed("1", "2", "3", {}), {}},
        {"AnyRootName", kDeclaration + R"(<!-- a lamp --><Lamp loop="a" interval="b" duration="c"></Lamp>)",
         framed("a", "b", "c", {}), {}},
        {"EmptyAttribute", R"(<e loop="" interval="2" duration="3"/>)", framed("", "2", "3", {}), {}},
        {"MissingParametersAreEmpty", R"(<e><led id="1"><eff s="1">5</eff></led></e>)",
         framed("", "", "", {"1 5 1"}), {}},
        {"BlanksAndLineBreaksKept", "<e loop=\"1\" interval=\"2\" duration=\"3\"><led id=\"2\"><eff s=\"7\"> 5 </eff>"
                                    "<eff s=\"8\">1\n2</eff></led></e>",
         framed("1", "2", "3", {"2  5  7", "2 1\n2 8"}), {}},
        {"EntitiesDecoded",
         R"(<e loop="&lt;3" interval="&#x34;0" duration="5&amp;"><led id="&#49;2"><eff s="&quot;">a&amp;b&#65;&gt;&apos;</eff></led></e>)",
         framed("<3", "40", "5&", {"12 a&bA>' \""}), {}},
        {"UnknownEntitiesKeptAsWritten",
         R"(<e loop="&lol;" interval="2" duration="3"><led id="1"><eff s="1">&lol9;</eff></led></e>)",
         framed("&lol;", "2", "3", {"1 &lol9; 1"}), {}},
        {"DocumentTypeEntitiesNotExpanded",
         kDeclaration + "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
                        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;\">]>"
                        "<e loop=\"1\" interval=\"2\" duration=\"3\"><led id=\"1\"><eff s=\"1\">&lol3;</eff></led></e>",
         framed("1", "2", "3", {"1 &lol3; 1"}), {}},
        {"CharacterData", R"(<e loop="1" interval="2" duration="3"><led id="1"><eff s="1"><![CDATA[<&>]]></eff></led></e>)",
         framed("1", "2", "3", {"1 <&> 1"}), {}},
        {"TwoLedsInDocumentOrder",
         R"(<e loop="1" interval="2" duration="3"><led id="9"><eff s="1">a</eff><eff s="2">b</eff></led>)"
         R"(<led id="3"><eff s="3">c</eff><eff s="4">d</eff></led></e>)",
         framed("1", "2", "3", {"9 a 1", "9 b 2", "3 c 3", "3 d 4"}), {}},
        {"EffWithoutTextLogsItsId",
         R"(<e loop="1" interval="2" duration="3"><led id="1"><eff id="4" s="1"/><eff s="2">b</eff></led></e>)",
         framed("1", "2", "3", {"1 b 2"}), {"I eff id =4 "}},
        {"EffWithoutTextOrId",
         R"(<e loop="1" interval="2" duration="3"><led id="1"><eff s="1"></eff><eff s="2">b</eff></led></e>)",
         framed("1", "2", "3", {"1 b 2"}), {"I eff id =(null) "}},
        {"EffWithOnlyBlanksHasNoText",
         R"(<e loop="1" interval="2" duration="3"><led id="1"><eff id="5" s="1">  </eff></led></e>)",
         framed("1", "2", "3", {}), {"I eff id =5 "}},
        {"LedWithoutIdAndEffWithoutS",
         R"(<e loop="1" interval="2" duration="3"><led><eff s="1">a</eff></led><led id="2"><eff>b</eff></led></e>)",
         framed("1", "2", "3", {" a 1", "2 b "}), {}},
        {"OtherNamesAndDepthsIgnored",
         R"(<e loop="1" interval="2" duration="3"><LED id="1"><eff s="1">x</eff></LED>)"
         R"(<group><led id="2"><eff s="1">y</eff></led></group>)"
         R"(<led id="3"><note/><group><eff s="1">z</eff></group><Eff s="1">v</Eff><eff s="2">w</eff><!-- c --></led>)"
         R"(<eff s="9">top</eff><led id="4"/></e>)",
         framed("1", "2", "3", {"3 w 2"}), {}},
        // Only a tag's own attributes count against the parser's limit of attributes per tag:
        // text, comments and values hold any number of '='.
        {"EqualsInTextCommentsAndValues",
         "<e loop=\"1\" interval=\"2\" duration=\"3\"><!-- " + std::string(1100, '=') + " -->" +
                 "<led id=\"1\"><eff s=\"" + std::string(1100, '=') + "\">" + std::string(1100, '=') +
                 "</eff><eff s=\"2\"><![CDATA[" + std::string(1100, '=') + "]]></eff></led></e>",
         framed("1", "2", "3", {"1 " + std::string(1100, '=') + " " + std::string(1100, '='),
                                "1 " + std::string(1100, '=') + " 2"}),
         {}},
        {"OnlyTheFirstRootIsRead",
         R"(<a loop="1" interval="2" duration="3"/><b loop="4" interval="5" duration="6"><led id="1"><eff s="1">q</eff></led></b>)",
         framed("1", "2", "3", {}), {}},
};

// `WithParamInterface` adds the parameter to a fixture that already derives from GoogleTest's
// `Test`; `TestWithParam` would bring in a second `Test` base.
class FileTest : public EffectFileTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileTest, SendsTheFramedSequence) {
    const FileCase& c = GetParam();
    device.writeFile(kEffectPath, c.content);
    // Taken right before the call, so that log lines from the set-up do not count as the load's.
    const size_t from = outputSize();
    load(kEffectPath);
    // Compares the whole sequence, so an extra, missing or reordered write fails as well as a
    // wrong text.
    EXPECT_EQ(writes(), c.writes);
    std::vector<std::string> log = c.log;
    // The path line closes the call's log, after any `eff` lines, and is the same for every case;
    // the table therefore leaves it out.
    log.push_back("I loadXmlFile:path=" + kEffectPath);
    EXPECT_EQ(entriesSince(from), log);
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, FileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files the loader cannot use: one ERROR line, nothing written, and the service goes on.
struct BadFileCase {
    const char* name;
    // A function rather than a string, so that large contents such as the 50 MB one are built only
    // when their test runs, not at program start.
    std::string (*content)();  // null: no file at all
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

// The `a` elements are closed again before the led, which stays a direct child of the root:
// `nested(2)` has `<a><a></a></a>` and then the led. The file is well-formed at any depth, so
// depth alone can be the reason to refuse it, and an accepted one gives the data line "1 5 1".
std::string nested(int depth) {
    std::string text = R"(<e loop="1" interval="2" duration="3">)";
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text + R"(<led id="1"><eff s="1">5</eff></led></e>)";
}

std::string garbage() {
    std::string bytes;
    uint32_t state = 12345;
    for (int i = 0; i < 65536; ++i) {
        // Unsigned arithmetic wraps at 32 bits, so each run produces the same bytes, the first
        // being 0xd3. The top byte is used because the low bits of such a generator repeat after
        // short periods.
        state = state * 1103515245 + 12345;
        bytes.push_back(static_cast<char>(state >> 24));
    }
    return bytes;
}

// Several cases, such as Unclosed and MismatchedTags, begin like a usable file and go wrong only
// later.
const BadFileCase kBadFiles[] = {
        {"Missing", nullptr},
        {"Empty", [] { return std::string(); }},
        {"PlainText", [] { return std::string("loop 1 interval 2 duration 3\n"); }},
        {"BinaryGarbage", garbage},
        {"Unclosed", [] { return std::string(R"(<e loop="1" interval="2" duration="3"><led id="1">)"); }},
        {"MismatchedTags", [] { return std::string(R"(<e loop="1"><led id="1"></eff></e>)"); }},
        {"NoElement", [] { return kDeclaration + "<!-- nothing here -->\n"; }},
        {"FarTooDeep", [] { return nested(100000); }},
        {"HugeNotXml", [] { return std::string(50u << 20, 'x'); }},
};

class BadFileTest : public EffectFileTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, LogsOneErrorAndWritesNothing) {
    const BadFileCase& c = GetParam();
    // With a null `content` the path stays without a file, which is the Missing case.
    if (c.content != nullptr) device.writeFile(kEffectPath, c.content());
    const size_t from = outputSize();
    load(kEffectPath);
    // Not even the opening "1" may appear, although Unclosed has a readable root with all three
    // parameters. The loader therefore has to finish parsing before its first write.
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E Error opening xml file .",
                                                            "I loadXmlFile:path=" + kEffectPath}));
    expectServiceAnswers();
}

// The prefix Files can serve twice because the full test name also holds the fixture's name.
INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EffectFileTest, DirectoryIsNoEffectFile) {
    const size_t from = outputSize();
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // does not prove that there is a file to load.
    load("/vendor");
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E Error opening xml file .",
                                                            "I loadXmlFile:path=/vendor"}));
}

TEST_F(EffectFileTest, NestingWellWithinTheParserLimitIsRead) {
    // Together with the FarTooDeep case this brackets the depth limit: 50 nested elements must
    // pass, 100000 must not.
    device.writeFile(kEffectPath, nested(50));
    load(kEffectPath);
    EXPECT_EQ(writes(), framed("1", "2", "3", {"1 5 1"}));
}

TEST_F(EffectFileTest, FiftyMegabyteFileIsReadWhole) {
    // Most of the file is one comment; the one data line is at its end.
    std::string content = R"(<e loop="1" interval="2" duration="3"><!--)";
    // Strict XML forbids "--" inside a comment; the frame expected below requires the loader to
    // accept it. A reader that stopped early would miss the led that follows.
    content.append(50u << 20, '-').append("x-->");
    content += R"(<led id="81"><eff s="1">ffffff</eff></led></e>)";
    device.writeFile(kEffectPath, content);
    load(kEffectPath);
    EXPECT_EQ(writes(), framed("1", "2", "3", {"81 ffffff 1"}));
    expectServiceAnswers();
}

// A file far larger than the memory of any device (sparse, so it costs the test no disk): the
// service refuses it like an unreadable file instead of trying to hold it in memory.
TEST_F(EffectFileTest, FileLargerThanMemoryIsRefused) {
    device.writeFile(kEffectPath, R"(<e loop="1" interval="2" duration="3"/>)");
    // `truncate` lengthens the existing file to 1 TiB, and the added part reads as zero bytes. The
    // shift is done in `off_t` because 1 << 40 does not fit an `int`.
    ASSERT_EQ(truncate(device.path(kEffectPath).c_str(), off_t{1} << 40), 0) << strerror(errno);
    const size_t from = outputSize();
    load(kEffectPath);
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E Error opening xml file .",
                                                            "I loadXmlFile:path=" + kEffectPath}));
    expectServiceAnswers();
}

// A path that names no regular file is refused at once: a FIFO nobody writes to (or a device node)
// would otherwise hold the binder thread for good.
TEST_F(EffectFileTest, PathThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string fifo = "/vendor/etc/leds/fifo.xml";
    // `mkfifo` creates no parent directories, so a file is written there first to bring the
    // directory into being.
    device.writeFile("/vendor/etc/leds/placeholder", "");
    ASSERT_EQ(mkfifo(device.path(fifo).c_str(), 0666), 0) << strerror(errno);
    for (const std::string& path : {fifo, std::string("/vendor/etc/leds")}) {
        // Taken anew for each path, so each pass sees its own two log lines. `writes()` is not
        // reset and has to stay empty over both.
        const size_t from = outputSize();
        load(path);
        EXPECT_EQ(writes(), std::vector<AttributeWrite>{}) << path;
        EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E Error opening xml file .",
                                                                "I loadXmlFile:path=" + path}));
    }
    expectServiceAnswers();
}

TEST_F(EffectFileTest, TextFullOfEntitiesArrivesDecodedInOneWrite) {
    std::string text;
    std::string decoded;
    // 15 kB of entities decode to a line that still fits the one page a store takes.
    for (int i = 0; i < 1000; ++i) {
        // Each round adds 15 characters that decode to 3, so the text shrinks from 15000 to 3000
        // characters and the line, with "1 " and " 1", has 3004.
        text += "&amp;&lt;&#x41;";
        decoded += "&<A";
    }
    device.writeFile(kEffectPath, R"(<e loop="1" interval="2" duration="3"><led id="1"><eff s="1">)" +
                                          text + "</eff></led></e>");
    load(kEffectPath);
    EXPECT_EQ(writes(), framed("1", "2", "3", {"1 " + decoded + " 1"}));
}

TEST_F(EffectFileTest, StateAttributeMissingStillSendsParametersAndData) {
    // The load tries the state attribute twice, for the opening "1" and the closing "0", hence two
    // refused opens and two log lines. The first failure must not end the load: parameters and
    // data still go out.
    failAttribute(kState);
    device.writeFile(kEffectPath, R"(<e loop="3" interval="40" duration="500"><led id="12"><eff s="1">7</eff></led></e>)");
    const size_t from = outputSize();
    load(kEffectPath);
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{V("loop 3"), V("interval 40"), V("duration 500"),
                                                     D("12 7 1")}));
    EXPECT_EQ(refusedOpens(), (std::vector<std::string>{kState, kState}));
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{"E open file " + kState + " failed!",
                                                            "E open file " + kState + " failed!",
                                                            "I loadXmlFile:path=" + kEffectPath}));
}

TEST_F(EffectFileTest, WithoutTheRgbledDeviceEveryWriteLogsItsOwnLine) {
    bool ok = false;
    device.ctl("rgbled absent", &ok);
    // Without this check a refused command would leave the device present, and the test would fail
    // later for a misleading reason.
    ASSERT_TRUE(ok);
    device.writeFile(kEffectPath, R"(<e loop="3" interval="40" duration="500"><led id="12"><eff s="1">7</eff></led></e>)");
    const size_t from = outputSize();
    load(kEffectPath);
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    // One line per write of the frame, in its order: the "1", three parameters, one data line, the
    // "0". No failure cuts the sequence short.
    EXPECT_EQ(entriesSince(from), (std::vector<std::string>{
                                          "E open file " + kState + " failed!",
                                          "E open file " + kVals + " failed!",
                                          "E open file " + kVals + " failed!",
                                          "E open file " + kVals + " failed!",
                                          "E open file " + kData + " failed!",
                                          "E open file " + kState + " failed!",
                                          "I loadXmlFile:path=" + kEffectPath}));
}

TEST_F(EffectFileTest, StopBetweenTwoLoadsLandsBetweenTheirFrames) {
    device.writeFile(kEffectPath, R"(<e loop="1" interval="2" duration="3"/>)");
    load(kEffectPath);
    int32_t stopped = -1;
    ASSERT_TRUE(ledProxy(binder)->stopLampEffect(&stopped).isOk());
    load(kEffectPath);
    // A frame without data lines has five writes, so eleven are expected: five, the stop's "2",
    // and five again. The calls run one after the other, so the order is fixed.
    std::vector<AttributeWrite> expected = framed("1", "2", "3", {});
    expected.push_back(S("2"));
    for (const AttributeWrite& write : framed("1", "2", "3", {})) expected.push_back(write);
    EXPECT_EQ(writes(), expected);
}

}  // namespace
