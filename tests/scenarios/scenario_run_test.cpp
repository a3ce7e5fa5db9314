// devsim run as a user's CI calls it: a failing step exits 1 and says where, in the summary and
// in the JUnit report; a faulty scenario exits 2 before any device starts; two runs of the same
// scenario leave journals that devsim diff finds equal, and that a golden step accepts.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devsim_scratch.h"

namespace {

using kq::test::Process;

using Outcome = kq::test::DevsimOutcome;

class ScenarioRunTest : public kq::test::DevsimScratchTest {};

TEST_F(ScenarioRunTest, AFailingStepExitsOneAndNamesItsStepAndLineInTheSummaryAndTheJunitReport) {
    // Passes: the set-up's files (inline and from a file) are in the device root, and a property
    // set by a step is in the device's store, where a command run by the shell service (with the
    // device root as DEVICE_ROOT, like every service) finds them; a null path gets the
    // exception, an unknown code the status.
    write("from-a-file.txt", "from a file");
    const std::string passing = write("passing.yaml",
                                      "name: passes\n"
                                      "setup:\n"
                                      "  files:\n"
                                      "    /vendor/etc/inline.txt: written inline\n"
                                      "    /data/copied.txt: {from: from-a-file.txt}\n"
                                      "steps:\n"
                                      "  - shell:\n"
                                      "      command: cat \"$DEVICE_ROOT/vendor/etc/inline.txt\" \"$DEVICE_ROOT/data/copied.txt\"\n"
                                      "      expect: {output: written inlinefrom a file}\n"
                                      "  - setprop: {persist.kq.scenario: set-by-a-step}\n"
                                      "  - shell:\n"
                                      "      command: grep -c '^persist.kq.scenario=set-by-a-step$' \"$DEVICE_ROOT/run/properties\"\n"
                                      "      expect: {result: 0, output: \"1\\n\"}\n"
                                      // Replies other than the ok one: an exception, a status.
                                      "  - call: {service: IRgbLedsService, method: loadXmlFile, args: [~], "
                                      "expect: {exception: EX_NULL_POINTER}}\n"
                                      "  - call: {service: IRgbLedsService, code: 99, expect: {status: UNKNOWN_TRANSACTION}}\n");
    const std::string failing = write("failing.yaml",
                                      "name: fails on purpose\n"
                                      "steps:\n"
                                      "  - call: {service: IRgbLedsService, method: setRgbColor, args: [26, 255]}\n"
                                      "  - expect:\n"
                                      "      within: 100ms\n"
                                      "      journal:\n"
                                      "        entries:\n"
                                      "          - {path: /sys/bus/i2c/devices/i2c-3/3-0023/led_color, writes: [\"1a 256\"]}\n"
                                      "  - ctl: show\n");
    const std::string junit = scratch.path("/report.xml");
    const Outcome outcome = devsim({"run", "--junit", junit, passing, failing});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    const std::string where = failing + ":4: step 2 (expect) failed";
    EXPECT_NE(outcome.output.find(where), std::string::npos) << outcome.output;
    // What was expected, and the nearest entry seen: the write the service made.
    EXPECT_NE(outcome.output.find("1a 256"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(R"("writes":["1a ff"])"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("1 passed, 1 failed"), std::string::npos) << outcome.output;
    // A read-only property that the set-up has set cannot be set again.
    const std::string readOnly = write("read-only.yaml", "steps:\n  - setprop: {ro.vendor.hardwareinfo_index: 2}\n");
    const Outcome refused = devsim({"run", readOnly});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(readOnly + ":2: step 1 (setprop) failed: setprop ro.vendor.hardwareinfo_index 2 was refused"),
              std::string::npos) << refused.output;
    const std::string report = kq::test::readFile(junit);
    EXPECT_NE(report.find(R"(<testsuite name="devsim run" tests="2" failures="1")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(name="passes" time=")"), std::string::npos) << report;
    EXPECT_NE(report.find("<failure message=\"" + where), std::string::npos) << report;
    // Every device was stopped and its root removed.
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(ScenarioRunTest, AScenarioErrorExitsTwoBeforeAnyDeviceStarts) {
    const std::string good = write("good.yaml", "steps:\n  - ctl: show\n");
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"steps:\n  - ctl: show\n  - wiat: 1s\n", ":3: unknown step 'wiat'"},
        {"steps:\n  - call:\n      service: IRgbLedsService\n      method: stopLampEffect\n      expext: {result: 1}\n",
         ":5: unknown key 'expext' in step 1 (call)"},
        {"steps:\n  - call: {service: IRgbLedsService, method: setRgbColour, args: [1, 2]}\n",
         ":2: step 1 (call): com.kq.rgbleds.IRgbLedsService has no method setRgbColour"},
        {"steps:\n  - call: {service: IRgbLedsService, method: setRgbColor, args: [1]}\n", ":2: step 1 (call): setRgbColor needs a value for color"},
        {"steps:\n  - call: {service: IRgbLedsService, method: setRgbColor, args: [1, x]}\n", ":2: step 1 (call): setRgbColor color: a int cannot be \"x\""},
        {"steps:\n  - ctl: chips 1-0020 off\n", ":2: step 1 (ctl): unknown control command 'chips'"},
    };
    for (const auto& c : cases) {
        const std::string bad = write("bad.yaml", c.text);
        // The good file first: it is not run either.
        const Outcome outcome = devsim({"run", good, bad});
        EXPECT_EQ(outcome.status, 2) << c.text << outcome.output;
        EXPECT_NE(outcome.output.find(bad + c.says), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("## devsim run"), std::string::npos) << outcome.output;
        EXPECT_EQ(leftInTmp(), std::vector<std::string>{}) << c.text;
    }
}

TEST_F(ScenarioRunTest, TwoRunsLeaveJournalsThatDiffFindsEqualAndAGoldenStepAccepts) {
    const std::string example = kq::test::sourceDir() + "/examples/scenarios/effect_stepped_on_clock.yaml";
    const Outcome first = devsim({"run", "--journal-dir", scratch.path("/first"), example});
    ASSERT_EQ(first.status, 0) << first.output;
    const Outcome second = devsim({"run", "--journal-dir", scratch.path("/second"), example});
    ASSERT_EQ(second.status, 0) << second.output;
    const std::string a = scratch.path("/first/effect_stepped_on_clock.jsonl");
    const std::string b = scratch.path("/second/effect_stepped_on_clock.jsonl");
    // The chip watch's I2C messages follow its own real-time timer: only the other kinds repeat.
    const Outcome same = devsim({"diff", "--kind", "attr", "--kind", "ctl", a, b});
    EXPECT_EQ(same.status, 0) << same.output;

    // A change in one write is found, with the entries of both sides.
    std::string changed = kq::test::readFile(b);
    const size_t at = changed.find("5 ff0000 0");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 10, "5 ff0001 0");
    std::ofstream(b, std::ios::trunc) << changed;
    const Outcome different = devsim({"diff", "--kind", "attr", a, b});
    EXPECT_EQ(different.status, 1) << different.output;
    EXPECT_NE(different.output.find("differs"), std::string::npos) << different.output;
    EXPECT_NE(different.output.find("5 ff0001 0"), std::string::npos) << different.output;

    // The stored journal as the golden one of a scenario that does the same again.
    std::string scenario = kq::test::readFile(example);
    scenario += "  - expect: {journal: {golden: " + a + "}}\n";
    const std::string golden = write("golden.yaml", scenario);
    const Outcome again = devsim({"run", golden});
    EXPECT_EQ(again.status, 0) << again.output;
    // Against the changed journal it fails, and says how.
    const std::string wrong = write("wrong.yaml", scenario.replace(scenario.find(a), a.size(), b));
    const Outcome failed = devsim({"run", wrong});
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("journal does not match"), std::string::npos) << failed.output;
}

TEST_F(ScenarioRunTest, AStopSignalTearsTheDeviceDownAndLeavesNothing) {
    const std::string waiting = write("waiting.yaml",
                                      "steps:\n"
                                      "  - ctl: chip 3-0023 off\n"
                                      "  - until: {log: {message: never logged}, within: 10min}\n");
    const std::string later = write("later.yaml", "steps:\n  - ctl: state\n");
    std::unique_ptr<Process> run = Process::start(
        {{kq::test::binaryPath("devsim"), "run", waiting, later}, {"TMPDIR=" + scratch.path("/tmp")}});
    ASSERT_NE(run, nullptr);
    // The first scenario's device is up and at its second step.
    std::string journal;
    ASSERT_TRUE(kq::test::waitUntil([&] {
        const std::vector<std::string> roots = leftInTmp();
        if (roots.size() != 1) return false;
        journal = scratch.path("/tmp/" + roots[0] + "/run/devsim/journal.jsonl");
        return kq::test::readFile(journal).find("chip 3-0023 off") != std::string::npos;
    })) << run->output();
    const int status = run->stop(SIGTERM, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << status << run->output();
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << run->output();
    EXPECT_NE(run->output().find("stopped by"), std::string::npos) << run->output();
    // The second scenario did not start; the first one's device is gone, mounts and all.
    EXPECT_EQ(run->output().find("later.yaml"), std::string::npos) << run->output();
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
    EXPECT_EQ(kq::test::mountPointsUnder(scratch.path("/tmp")), std::vector<std::string>{});
}

TEST_F(ScenarioRunTest, DevsimTellsTheServiceManagerItIsReady) {
    // A datagram socket standing for the service manager's.
    const std::string socketPath = scratch.path("/notify.sock");
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    std::unique_ptr<Process> device = Process::start(
        {{kq::test::binaryPath("devsim"), scratch.path("/device")}, {"NOTIFY_SOCKET=" + socketPath}, -1, SIGTERM});
    ASSERT_NE(device, nullptr);
    struct timeval timeout = {40, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256] = {};
    const ssize_t length = recv(listener, buffer, sizeof buffer - 1, 0);
    ASSERT_GT(length, 0) << device->output();
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "READY=1\nMAINPID=" + std::to_string(device->pid()));
    // By then it is ready indeed.
    struct stat status;
    EXPECT_EQ(stat(scratch.path("/device/run/devsim/ready").c_str(), &status), 0);
    EXPECT_EQ(device->stop(SIGTERM, std::chrono::seconds(20)), 0);
    const ssize_t stopping = recv(listener, buffer, sizeof buffer - 1, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(stopping, 0))), "STOPPING=1");
    close(listener);
}

}  // namespace
