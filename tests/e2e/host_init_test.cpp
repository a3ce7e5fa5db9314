// host_init, the host's stand-in for the device's init: services from init scripts started by
// class, restarted as init restarts them, their output as log lines, the log rotated, and nothing
// left when it or its parent ends. The services here are small shell scripts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using kq::test::Process;
using kq::test::waitUntil;

using kq::test::readFile;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Whether the process runs (a zombie does not).
bool alive(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

pid_t pidIn(const std::string& path) {
    const std::string text = readFile(path);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A scratch directory with init scripts and the programs they name.
class HostInitTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch.path("/" + name); }

    void program(const std::string& name, const std::string& body) {
        std::ofstream(path(name)) << "#!/bin/sh\n" << body;
        ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
    }
    void script(const std::string& text) { std::ofstream(path("test.rc")) << text; }

    // host_init on test.rc, logging to log; the programs are found in the scratch directory.
    std::unique_ptr<Process> start(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {kq::test::binaryPath("host_init"), "--bin", scratch.root(), "--log", log()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path("test.rc"));
        return Process::start({argv, {}});
    }
    std::string log() const { return path("log"); }
    bool waitForLog(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const std::regex wanted(pattern);
        return waitUntil([&] { return std::regex_search(readFile(log()), wanted); }, timeout);
    }

    kq::test::Device scratch;
};

TEST_F(HostInitTest, OutputBecomesOneLogLineEachTaggedWithTheProgramAndLogLinesStayAsTheyAre) {
    const std::string logLine = "01-03 01:02:03.456  1234  1234 E someTag : already a log line";
    program("chatty", "echo 'need init !!'\n"
                      "echo '" + logLine + "' >&2\n"
                      "printf 'bell\\007 del\\177 tab\\tend\\n'\n"
                      // A C1 control as UTF-8 and as a raw byte is escaped, as the platform log does.
                      "printf 'csi\\302\\233 raw\\233 e\\303\\251\\n'\n"
                      "printf 'no newline at the end'\n");
    script("service chatty /vendor/bin/chatty\n    class main\n    oneshot\n");
    auto init = start();
    ASSERT_NE(init, nullptr);
    ASSERT_TRUE(waitForLog("Service 'chatty' \\(pid [0-9]+\\) exited with status 0\n")) << readFile(log());
    EXPECT_EQ(kq::test::logMessages(readFile(log()), "chatty"),
              (std::vector<std::string>{"need init !!", "bell\\x07 del\\x7f tab\tend", "csi\\xc2\\x9b raw\\x9b e\xc3\xa9",
                                        "no newline at the end"}));

    // In the order printed, the log line verbatim, the program's pid on its lines.
    const std::vector<std::string> lines = splitLines(readFile(log()));
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("need init !!"), at(logLine));
    EXPECT_EQ(lines[static_cast<size_t>(at(logLine))], logLine);
    EXPECT_LT(at(logLine), at("bell"));
    EXPECT_LT(at("no newline"), at("exited with status 0"));
    std::smatch exited;
    const std::string exitLine = lines[static_cast<size_t>(at("exited with status 0"))];
    ASSERT_TRUE(std::regex_search(exitLine, exited, std::regex("pid ([0-9]+)")));
    for (const kq::test::LogLine& line : kq::test::logLines(readFile(log()), "chatty")) {
        EXPECT_EQ(line.pid, std::stoi(exited[1])) << line.message;
        EXPECT_EQ(line.priority, 'I');
    }
}

TEST_F(HostInitTest, StartsByClassRestartsWhatExitsAndKillsWhatItLeft) {
    program("again", "sleep 1000 & echo $! > '" + path("left") + "'\nexit 3\n");
    program("once", "kill -9 $$\n");
    program("never", "echo started\n");
    script("service again /vendor/bin/again\n    class main\n"
           "service once /vendor/bin/once\n    class hal\n    oneshot\n"
           "service never /vendor/bin/never\n    class main\n    disabled\n");
    auto init = start();
    ASSERT_NE(init, nullptr);
    ASSERT_TRUE(waitForLog("Service 'again' \\(pid [0-9]+\\) exited with status 3\n")) << readFile(log());
    ASSERT_TRUE(waitForLog("Service 'once' \\(pid [0-9]+\\) killed by signal 9\n")) << readFile(log());
    // The first start's background child goes with it, as init kills a service's process group.
    const pid_t left = pidIn(path("left"));
    ASSERT_GT(left, 0);
    EXPECT_TRUE(waitUntil([&] { return !alive(left); }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitForLog("Sending signal 9 to service 'again' \\(pid [0-9]+\\) process group")) << readFile(log());

    // Restarted (5 s after its start); the oneshot one and the disabled one are not started again.
    ASSERT_TRUE(waitForLog("starting service 'again'...\n(.*\n)*.*starting service 'again'...\n")) << readFile(log());
    std::vector<std::string> starts;
    for (const std::string& message : kq::test::logMessages(readFile(log()), "init")) {
        if (message.rfind("starting service", 0) == 0) starts.push_back(message);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"starting service 'once'...", "starting service 'again'...",
                                                "starting service 'again'..."}));
    const int status = init->stop(SIGTERM, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HostInitTest, TheLogRotatesAtItsLimitKeepingTheLatestLinesWhole) {
    constexpr int kLines = 3000;
    // Lines one at a time, then all at once in large writes: each way the file is rotated before
    // the line that would take it past the limit.
    program("counter", "i=1; while [ $i -le 1000 ]; do echo \"line $i\"; i=$((i + 1)); done\n"
                       "printf 'line %s\\n' $(seq 1001 " + std::to_string(kLines) + ")\n");
    script("service counter /vendor/bin/counter\n    oneshot\n");
    auto init = start({"--log-limit", "4k"});
    ASSERT_NE(init, nullptr);
    ASSERT_TRUE(waitForLog("Service 'counter' \\(pid [0-9]+\\) exited")) << readFile(log());

    const std::string previous = readFile(log() + ".1");
    const std::string current = readFile(log());
    EXPECT_LE(previous.size(), 4096u);
    EXPECT_LE(current.size(), 4096u);
    ASSERT_FALSE(previous.empty());
    // Every line whole, and the two files one run of the latest lines without a gap.
    const std::string both = previous + current;
    EXPECT_EQ(kq::test::logLines(both).size(), splitLines(both).size());
    std::vector<int> numbers;
    for (const std::string& message : kq::test::logMessages(both, "counter")) {
        numbers.push_back(std::stoi(message.substr(5)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kLines);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

// Whatever ends host_init's parent or host_init itself, the services do not outlive it.
TEST_F(HostInitTest, NothingOutlivesItsParentOrItself) {
    for (const bool killParent : {true, false}) {
        SCOPED_TRACE(killParent ? "parent killed" : "host_init killed");
        const std::string servicePid = path("service.pid");
        unlink(servicePid.c_str());
        unlink(log().c_str());
        program("sleeper", "echo $$ > '" + servicePid + "'\nexec sleep 1000\n");
        script("service sleeper /vendor/bin/sleeper\n");
        const std::string initPid = path("init.pid");
        auto parent = Process::start({{"/bin/sh", "-c",
                                       "'" + kq::test::binaryPath("host_init") + "' --bin '" + scratch.root() +
                                               "' --log '" + log() + "' '" + path("test.rc") + "' & echo $! > '" +
                                               initPid + "'; wait"},
                                      {}});
        ASSERT_NE(parent, nullptr);
        ASSERT_TRUE(waitUntil([&] { return pidIn(servicePid) > 0 && pidIn(initPid) > 0; }, std::chrono::seconds(30)));
        const pid_t init = pidIn(initPid);
        const pid_t service = pidIn(servicePid);
        ASSERT_TRUE(alive(service));
        kill(killParent ? parent->pid() : init, SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !alive(init) && !alive(service); }, std::chrono::seconds(30)));
    }
}

TEST_F(HostInitTest, WrongArgumentsAndScriptsAreUsageErrors) {
    script("service broken\n");
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{}, "no init script given"},
        {{"--log-limit", "lots", path("test.rc")}, "--log-limit needs a size"},
        {{"--bogus", path("test.rc")}, "unknown option --bogus"},
        {{path("test.rc")}, "test.rc:1: a service needs a name and a program"},
        {{path("missing.rc")}, "cannot read"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kq::test::binaryPath("host_init")};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto process = Process::start({argv, {}});
        ASSERT_NE(process, nullptr);
        const int status = process->stop(0, std::chrono::seconds(10));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.says << ": " << status;
        EXPECT_NE(process->output().find(c.says), std::string::npos) << process->output();
    }
}

}  // namespace
