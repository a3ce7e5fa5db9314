// effectcheck against the running service: for each file, the checker's verdict and the writes it
// says the driver receives are those the service makes of the same file on the simulated device
// (its log line for a refused file, the journal's writes and INFO lines for a loaded one).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "led_service_fixture.h"

// Each case puts one file into a simulated device root and asks two parties about it. The checker
// runs first, as a child process given the file's host path, and its JSON verdict is read back
// from a scratch file. The service then loads the same file by its device path, and its log lines
// and journal are compared with that verdict. The log position is taken just before the load, so
// only that load's lines are compared. The last test looks at exit codes alone.
extern char** environ;

using kq::test::AttributeWrite;
using kq::test::LedServiceTest;

namespace {

// The path as the service sees it; device.path() turns it into the host path that the checker and
// the file calls need.
const std::string kEffectPath = "/vendor/etc/leds/checked.xml";

// Starts as a failed run: status stays -1 and verdict stays null when the program could not be
// started.
struct Checked {
    int status = -1;
    nlohmann::json verdict;
};

// Runs effectcheck with the arguments, its output through a file; with --json it prints one
// JSON line.
Checked runTool(std::vector<std::string> arguments, const std::string& scratch) {
    const std::string program = kq::test::binaryPath("effectcheck");
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings of arguments, so the program name has to be inserted before
    // this loop; a later insertion could leave the pointers dangling.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters because tests reuse one scratch path: without it a shorter output would keep
    // the tail of the run before.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Checked checked;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return checked;
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal also gives -1, which no test accepts as an exit code.
    checked.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(scratch);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, output that is not JSON gives a discarded value, for which is_object()
    // is false. The usage tests can therefore run through here and look only at the status.
    checked.verdict = nlohmann::json::parse(text.str(), nullptr, false);
    return checked;
}

Checked runChecker(const std::string& hostFile, const std::string& scratch) {
    return runTool({"--json", hostFile}, scratch);
}

struct CheckCase {
    const char* name;
    // Puts the file at kEffectPath (or leaves it missing); the device root is at hand.
    std::function<void(kq::test::Device&)> prepare;
    const char* refusal;  // "none" when the service loads it
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// The content is captured by value because the table is built at start-up and the function runs
// later, inside a test.
std::function<void(kq::test::Device&)> file(std::string content) {
    return [content](kq::test::Device& device) { device.writeFile(kEffectPath, content); };
}

// Gives one tag 1100 differently named attributes, a0 to a1099, besides its id, so the text is
// well formed and no repeated name can be the reason for refusal.
std::string crowdedTag() {
    std::string text = "<e loop=\"1\" interval=\"2\" duration=\"3\">\n<led id=\"1\"";
    for (int i = 0; i < 1100; ++i) text += " a" + std::to_string(i) + "=\"\"";
    return text + "/>\n</e>";
}

// Repeats a text and an empty element a million times. That is only about 5 MB, so the file stays
// far below the size of the too-large case and is refused for its two million nodes.
std::string overBudget() {
    std::string text = R"(<e loop="1" interval="2" duration="3">)";
    for (int i = 0; i < 1000000; ++i) text += "x<a/>";
    return text + "</e>";
}

// The names become parts of test names, so they must be unique and made of letters and digits.
const CheckCase kCases[] = {
        {"Example",
         file(R"(<effect loop="3" interval="40" duration="500"><led id="12"><eff s="1">10 20 30</eff><eff s="2">40</eff></led></effect>)"),
         "none"},
        {"EffsWithoutTextAndOtherNames",
         file("<e loop=\"1\" interval=\"2\" duration=\"3\">\n<led id=\"1\">\n<eff id=\"4\" s=\"1\"/>\n<eff s=\"2\"> b </eff>\n"
              "<eff/>\n</led>\n<LED id=\"2\"><eff s=\"1\">x</eff></LED>\n<led id=\"3\"><eff s=\"0\">ff0000</eff></led>\n</e>"),
         "none"},
        {"EntitiesAndMissingAttributes", file(R"(<e interval="&#x34;0"><led><eff s="&amp;">a&lt;b</eff></led><led id="2"><eff>c</eff></led></e>)"),
         "none"},
        {"Missing", [](kq::test::Device&) {}, "cannot-open"},
        {"Directory",
         [](kq::test::Device& device) { ASSERT_EQ(mkdir(device.path(kEffectPath).c_str(), 0755), 0) << strerror(errno); },
         "not-regular-file"},
        {"LargerThanTheLoaderReads",
         [](kq::test::Device& device) {
             device.writeFile(kEffectPath, R"(<e loop="1" interval="2" duration="3"/>)");
             // Extends a small valid effect to 65 MiB, 68,157,440 bytes, with zeros that are not
             // written out one by one.
             ASSERT_EQ(truncate(device.path(kEffectPath).c_str(), off_t{65} << 20), 0) << strerror(errno);
         },
         "too-large"},
        {"TagWithTooManyAttributes", file(crowdedTag()), "crowded-tag"},
        {"ParseOverTheMemoryBudget", file(overBudget()), "over-budget"},
        {"MismatchedTags", file("<e loop=\"1\">\n<led id=\"1\">\n</eff></e>"), "not-xml"},
        {"Empty", file(""), "not-xml"},
        {"NoElement", file("<?xml version=\"1.0\"?>\n<!-- nothing here -->\n"), "no-element"},
};

class EffectCheckTest : public LedServiceTest, public ::testing::WithParamInterface<CheckCase> {
protected:
    // Creates the directory, so that the mkdir of one case has a parent and in another only the
    // file itself is missing.
    void prepareDevice() override { device.writeFile("/vendor/etc/leds/.keep", ""); }
};

TEST_P(EffectCheckTest, VerdictIsTheService) {
    const CheckCase& c = GetParam();
    c.prepare(device);
    // A fatal assertion inside prepare leaves only that function, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    const Checked checked = runChecker(device.path(kEffectPath), device.path("/checked.json"));
    ASSERT_TRUE(checked.verdict.is_object()) << checked.status;

    const size_t from = outputSize();
    // The reply is the same for refused and loaded files; the outcome shows only in the log and
    // the journal.
    EXPECT_EQ(led.load(kEffectPath), (std::vector<int32_t>{0, 0}));
    const std::vector<std::string> entries = entriesSince(from);
    const std::vector<AttributeWrite> sent = writes();

    if (std::string(c.refusal) != "none") {
        EXPECT_EQ(checked.status, 1);
        EXPECT_EQ(checked.verdict["loads"], false);
        EXPECT_EQ(checked.verdict["refusal"], c.refusal) << checked.verdict["reason"];
        EXPECT_EQ(entries, (std::vector<std::string>{"E Error opening xml file .", "I loadXmlFile:path=" + kEffectPath}));
        EXPECT_EQ(sent, std::vector<AttributeWrite>{});
        return;
    }
    EXPECT_EQ(checked.status, 0);
    ASSERT_EQ(checked.verdict["loads"], true);
    std::vector<AttributeWrite> said;
    // Each write is an array of two values that fill an AttributeWrite in turn; comparing the
    // vectors checks order as well as content.
    for (const auto& write : checked.verdict["writes"]) said.push_back({write[0], write[1]});
    EXPECT_EQ(said, sent);
    // The service's INFO line for each eff without text, in order.
    std::vector<std::string> expected;
    for (const auto& eff : checked.verdict["emptyEffs"]) {
        expected.push_back("I eff id =" + (eff["id"].is_null() ? std::string("(null)") : eff["id"].get<std::string>()) + " ");
    }
    // The path line is expected last, after the lines for the effs.
    expected.push_back("I loadXmlFile:path=" + kEffectPath);
    EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, EffectCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sample effects load, and the checker's account of them matches what the service sends.
class SampleCheckTest : public LedServiceTest {
protected:
    void prepareDevice() override { device.installVendorSamples(); }
};

TEST_F(SampleCheckTest, SamplesLoadAsTheCheckerSays) {
    for (const char* name : {"wave_fast", "breathe_green", "chips_blink_red", "status_flash"}) {
        const std::string path = std::string("/vendor/etc/leds/") + name + ".xml";
        const Checked checked = runChecker(device.path(path), device.path("/checked.json"));
        ASSERT_EQ(checked.status, 0) << name;
        // The samples share one device and service, so the journal is emptied to leave only this
        // sample's writes.
        device.clearJournal();
        EXPECT_EQ(led.load(path), (std::vector<int32_t>{0, 0}));
        std::vector<AttributeWrite> said;
        for (const auto& write : checked.verdict["writes"]) said.push_back({write[0], write[1]});
        EXPECT_EQ(said, writes()) << name;
        EXPECT_EQ(checked.verdict["plays"], true) << name;
    }
}

// Neither XML file is created, yet the status is 2 and not the 1 that a missing file gets, so it
// is the arguments that are turned down.
TEST(EffectCheckUsageTest, WrongArgumentsExitTwo) {
    kq::test::Device device;
    const std::string scratch = device.path("/out.txt");
    EXPECT_EQ(runTool({}, scratch).status, 2);
    EXPECT_EQ(runTool({"--colour", device.path("/a.xml")}, scratch).status, 2);
    EXPECT_EQ(runTool({device.path("/a.xml"), device.path("/b.xml")}, scratch).status, 2);
    EXPECT_EQ(runTool({"--help"}, scratch).status, 0);
}

}  // namespace
