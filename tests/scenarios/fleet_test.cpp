// devsim fleet as a CI job calls it: a small matrix (2 variants x 2 fault sets x 2 scenarios,
// one combination excluded) run whole and in two shards that merge into the same report; the
// failed runs' journals and logs kept and named; shards from the CI's and the Indexed Job's
// variables; a faulty matrix or one above the machine's capacity refused before any device
// starts; SIGINT leaves no device root, mount or process.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devsim_scratch.h"

namespace {

using kq::test::Process;

using Outcome = kq::test::DevsimOutcome;

// Two scenarios: one that passes on every variant and fault set, one that fails (at its first
// step, with the same text every time) when chip 1-0020 is off.
const char kAnswers[] =
    "steps:\n"
    "  - call: {service: IHardwareInfoService, method: getHardwareInfo, expect: {result: true}}\n";
const char kChipOn[] =
    "steps:\n"
    "  - expect: {state: {/chips/0/on: true}, within: 200ms}\n";

// Puts the two scenarios and a board description into the scratch root, where matrix() later
// writes the matrix that names them by bare file name. Each test gets its own fixture object, so
// reports and device roots from one test are not seen by the next.
class FleetTest : public kq::test::DevsimScratchTest {
protected:
    void SetUp() override {
        DevsimScratchTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked again here before the files are written.
        if (IsSkipped() || HasFatalFailure()) return;
        write("answers.yaml", kAnswers);
        write("chip_on.yaml", kChipOn);
        write("board.xml", kq::test::readFile(kq::test::sourceDir() + "/vendor-sample/hardwareInfo.xml"));
    }

    std::string matrix(const std::string& extra = "") {
        return write("matrix.yaml",
                     "name: small\n"
                     "variants:\n"
                     "  - {name: a, description: board.xml, index: 1}\n"
                     "  - {name: b, description: board.xml, index: 2, overlay: 7}\n"
                     "faults:\n"
                     "  - {name: none}\n"
                     "  - {name: chip-off, ctl: [chip 1-0020 off]}\n"
                     "scenarios: [answers.yaml, chip_on.yaml]\n"
                     "exclude:\n"
                     "  - {variant: b, faults: chip-off, scenario: answers}\n" +
                         extra);
    }

    // Holds for files and folders alike, so it serves for kept artefacts and for an output folder
    // that must not have been made.
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // A report without its times, which differ from run to run.
    static std::string timeless(const std::string& report) {
        // The inner pass blanks the JUnit attribute, so time="1.25" becomes time="". The outer one
        // cuts the figure from the summary's table cells, so "1.25 s |" becomes "s |". Everything
        // else must match to the letter when two reports are compared.
        return std::regex_replace(std::regex_replace(report, std::regex("time=\"[0-9.]+\""), "time=\"\""),
                                  std::regex("[0-9]+\\.[0-9]+ s \\|"), "s |");
    }
};

// The whole run comes first because its summary and JUnit text are the reference for the merged
// report. The shard folders made next are then reused for the incomplete, foreign and duplicate
// merges, so the order of these blocks matters.
TEST_F(FleetTest, AWholeRunAndTwoMergedShardsGiveTheSameReportWithTheFailedRunsArtefacts) {
    const std::string file = matrix();
    const std::string whole = scratch.path("/whole");
    const Outcome run = devsim({"fleet", file, "--out", whole, "--jobs", "2"});
    // Status 1 means that the fleet ran and some runs failed; a refused matrix or merge gives 2.
    // Nothing below can be checked without this report, hence the assertion.
    ASSERT_EQ(run.status, 1) << run.output;

    // Seven runs in the matrix's order (b, chip-off, answers excluded); the two of chip_on with
    // the chip off failed at step 1, their journal and logs kept and named.
    const std::string summary = kq::test::readFile(whole + "/summary.md");
    // Each pair holds the start of a summary row and whether that run passed. Rows vary by
    // scenario first, then fault set, then variant, and the numbers are given after the exclusion:
    // b with chip-off has only chip_on, which becomes 0007.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"| 0001 | a | - | none | answers | passed |", true},
        {"| 0002 | a | - | none | chip_on | passed |", true},
        {"| 0003 | a | - | chip-off | answers | passed |", true},
        {"| 0004 | a | - | chip-off | chip_on | **failed** | step 1 |", false},
        {"| 0005 | b | - | none | answers | passed |", true},
        {"| 0006 | b | - | none | chip_on | passed |", true},
        {"| 0007 | b | - | chip-off | chip_on | **failed** | step 1 |", false},
    };
    for (const auto& row : rows) {
        EXPECT_NE(summary.find(row.first), std::string::npos) << row.first << "\n" << summary;
        // Skips the leading "| " and takes the four digits, so "| 0004 | a" gives 0004, which is
        // also the folder name under runs.
        const std::string id = row.first.substr(2, 4);
        for (const char* artefact : {"journal.jsonl", "device.log", "devsim.log"}) {
            // Checks both directions: a failed run must have each file, and a passed run must have
            // none of them.
            EXPECT_EQ(exists(whole + "/runs/" + id + "/" + artefact), !row.second) << id << " " << artefact;
        }
    }
    // Two variants, two fault sets and two scenarios make eight; an eighth row would mean that the
    // exclusion was not applied.
    EXPECT_EQ(summary.find("| 0008 |"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Journal and logs: `runs/0004`"), std::string::npos) << summary;
    EXPECT_NE(summary.find("chip_on.yaml:2: step 1 (expect) failed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("5 passed, 2 failed"), std::string::npos) << summary;
    // The journal also records the fault set's control command, so a kept journal shows what was
    // done to the device before the step failed.
    EXPECT_NE(kq::test::readFile(whole + "/runs/0007/journal.jsonl").find("chip 1-0020 off"), std::string::npos);
    const std::string junit = kq::test::readFile(whole + "/junit.xml");
    EXPECT_NE(junit.find("tests=\"7\" failures=\"2\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("artefacts: runs/0007"), std::string::npos) << junit;
    // Failed runs must clean up their device roots too; what is kept of them lives under the
    // output folder.
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});

    // The same matrix in two shards (one by option, one by an Indexed Job's variables), merged.
    const Outcome first = devsim({"fleet", file, "--out", scratch.path("/one"), "--jobs", "2", "--shard", "1/2"});
    // JOB_COMPLETION_INDEX counts from 0, so index 1 of 2 is shard 2/2.
    const Outcome second = devsim({"fleet", file, "--out", scratch.path("/two"), "--jobs", "2"},
                                  {"JOB_COMPLETION_INDEX=1", "FLEET_SHARDS=2"});
    EXPECT_EQ(first.status, 1) << first.output;
    EXPECT_EQ(second.status, 1) << second.output;
    // Runs are dealt out in turn: shard 1 gets 0001, 0003, 0005 and 0007, shard 2 gets 0002, 0004
    // and 0006. Each holds one failing run, which is why both exit with 1.
    EXPECT_NE(first.output.find("shard 1/2, 4 of 7 runs"), std::string::npos) << first.output;
    EXPECT_NE(second.output.find("shard 2/2, 3 of 7 runs"), std::string::npos) << second.output;
    const std::string merged = scratch.path("/merged");
    // The shards are given in reverse, so the merged report can match the whole one only if
    // merging puts the runs back in matrix order.
    const Outcome merge = devsim({"fleet", "merge", "--out", merged, scratch.path("/two"), scratch.path("/one")});
    EXPECT_EQ(merge.status, 1) << merge.output;
    EXPECT_EQ(timeless(kq::test::readFile(merged + "/summary.md")), timeless(summary));
    EXPECT_EQ(timeless(kq::test::readFile(merged + "/junit.xml")), timeless(junit));
    // The merged report names these folders, so the artefacts have to be brought along from the
    // shards: 0004 from the second, 0007 from the first.
    for (const char* id : {"0004", "0007"}) EXPECT_TRUE(exists(merged + "/runs/" + id + "/journal.jsonl")) << id;

    // A shard missing from the merge is a failure that names its runs.
    const Outcome half = devsim({"fleet", "merge", "--out", scratch.path("/half"), scratch.path("/one")});
    EXPECT_EQ(half.status, 1) << half.output;
    // Shard 1 contains the failed run 0007 and would give status 1 by itself, so it is this text
    // that shows the absent runs were noticed.
    EXPECT_NE(half.output.find("3 runs of 7 are in no report: 0002 0004 0006"), std::string::npos) << half.output;

    // Reports of another matrix, or the same shard twice, do not merge.
    ASSERT_EQ(mkdir(scratch.path("/other").c_str(), 0755), 0);
    // The name and the run count equal those of the real matrix, so the refusal has to come from
    // the "matrix" value. write() creates no folders, which is why /other is made first.
    write("other/fleet.json", R"({"name": "small", "matrix": "0123456789abcdef", "runs": 7, "results": []})");
    const Outcome other = devsim({"fleet", "merge", "--out", scratch.path("/m2"), scratch.path("/one"), scratch.path("/other")});
    EXPECT_EQ(other.status, 2) << other.output;
    EXPECT_NE(other.output.find("is a report of another matrix"), std::string::npos) << other.output;
    const Outcome twice = devsim({"fleet", "merge", "--out", scratch.path("/m3"), scratch.path("/one"), scratch.path("/one")});
    EXPECT_EQ(twice.status, 2) << twice.output;
    EXPECT_NE(twice.output.find("run 0001 is in"), std::string::npos) << twice.output;
}

// Uses --list throughout, so the split can be checked without starting a device.
TEST_F(FleetTest, ShardsComeFromTheOptionOrTheCiAndIndexedJobVariablesAndSplitTheMatrixWhole) {
    const std::string file = matrix();
    const Outcome all = devsim({"fleet", file, "--list"});
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(all.output.find("variant=b properties=- faults=chip-off scenario=answers"), std::string::npos) << all.output;

    // One way of choosing a shard, and the --shard value whose listing it must reproduce exactly.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string same;  // the --shard it equals
    };
    // The variables differ in where they start: JOB_COMPLETION_INDEX=0 of 3 is shard 1/3, while
    // CI_NODE_INDEX=2 and FLEET_SHARD=3 count from 1 and mean 2/3 and 3/3.
    const std::vector<Case> cases = {
        {{}, {"JOB_COMPLETION_INDEX=0", "FLEET_SHARDS=3"}, "1/3"},
        {{}, {"CI_NODE_INDEX=2", "CI_NODE_TOTAL=3"}, "2/3"},
        {{}, {"FLEET_SHARD=3", "FLEET_SHARDS=3"}, "3/3"},
        // The option wins over the variables.
        {{"--shard", "3/3"}, {"CI_NODE_INDEX=1", "CI_NODE_TOTAL=3"}, "3/3"},
    };
    std::string joined;
    for (const std::string shard : {"1/3", "2/3", "3/3"}) {
        const Outcome part = devsim({"fleet", file, "--list", "--shard", shard});
        ASSERT_EQ(part.status, 0) << part.output;
        joined += part.output;
        for (const Case& c : cases) {
            if (c.same != shard) continue;
            std::vector<std::string> arguments = {"fleet", file, "--list"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            // The first variable labels a failure, so each case needs at least one entry in env.
            EXPECT_EQ(devsim(arguments, c.env).output, part.output) << c.env[0];
        }
    }
    // Every run in one shard exactly: sorted, the three parts are the whole list.
    std::vector<std::string> whole;
    std::vector<std::string> parts;
    std::istringstream a(all.output);
    std::istringstream b(joined);
    for (std::string line; std::getline(a, line);) whole.push_back(line);
    for (std::string line; std::getline(b, line);) parts.push_back(line);
    // Only the parts are sorted. The full list is already in order because its lines start with
    // zero-padded run numbers. Comparing vectors, not sets, catches a run listed in two shards as
    // well as one listed in none.
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, whole);

    // An index above the total and a value that is no pair at all; the message must repeat what
    // was given.
    for (const auto& bad : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--shard", "3/2"}, "--shard 3/2"},
             {{"--shard", "x"}, "--shard x"},
         }) {
        std::vector<std::string> arguments = {"fleet", file, "--list"};
        arguments.insert(arguments.end(), bad.first.begin(), bad.first.end());
        const Outcome refused = devsim(arguments);
        EXPECT_EQ(refused.status, 2) << refused.output;
        EXPECT_NE(refused.output.find(bad.second), std::string::npos) << refused.output;
    }
    // An index without a total must be refused: running the whole matrix instead would make every
    // pod of a job repeat all the runs.
    const Outcome noTotal = devsim({"fleet", file, "--list"}, {"JOB_COMPLETION_INDEX=1"});
    EXPECT_EQ(noTotal.status, 2) << noTotal.output;
    EXPECT_NE(noTotal.output.find("FLEET_SHARDS"), std::string::npos) << noTotal.output;
}

TEST_F(FleetTest, AFaultyMatrixIsRefusedWithItsFileLineAndKeyBeforeAnyDeviceStarts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"timeout: 5\n", "matrix.yaml:11: unknown key 'timeout' in the matrix"},
        {"properties:\n  - {name: p, set: {a: 1}, sett: {}}\n", "matrix.yaml:12: unknown key 'sett' in a property set"},
        {"properties:\n  - {set: {a: 1}}\n", "matrix.yaml:12: a property set needs a name"},
    };
    for (const auto& c : cases) {
        const Outcome refused = devsim({"fleet", matrix(c.first), "--out", scratch.path("/out")});
        EXPECT_EQ(refused.status, 2) << c.first << refused.output;
        EXPECT_NE(refused.output.find(c.second), std::string::npos) << c.first << refused.output;
    }
    // Errors inside the axes, with the matrix written whole.
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"scenarios: [answers.yaml]\nvariants:\n  - {name: a, index: 1, dtbo: 3}\n", "matrix.yaml:3: unknown key 'dtbo' in a variant"},
        {"scenarios: [answers.yaml]\nfaults:\n  - {name: f, ctl: [chip 1-0020 of, chipp 1-0020 off]}\n",
         "matrix.yaml:3: fault set f: unknown control command 'chipp 1-0020 off'"},
        {"scenarios: [answers.yaml]\nexclude:\n  - {scenario: answer}\n", "matrix.yaml:3: exclusion: no scenario 'answer'"},
        {"scenarios: [missing.yaml]\n", "missing.yaml"},
        {"variants: []\n", "scenarios: a list of scenario files is required"},
    };
    // Here the text is the entire file, so the expected line numbers count from its own first
    // line.
    for (const auto& c : whole) {
        const Outcome refused = devsim({"fleet", write("matrix.yaml", c.first), "--out", scratch.path("/out")});
        EXPECT_EQ(refused.status, 2) << c.first << refused.output;
        EXPECT_NE(refused.output.find(c.second), std::string::npos) << c.first << refused.output;
    }
    // Checked once after all the cases, since they share this output path: had any one of them got
    // as far as creating it, the folder would still be there.
    EXPECT_FALSE(exists(scratch.path("/out")));
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(FleetTest, MoreDevicesAtOnceThanTheMachineHoldsAreRefusedWithTheBindingLimit) {
    // 40 x 40 x 2 runs, all at once: more than any machine that runs this suite holds.
    std::string file = "variants:\n";
    // Forty variants by forty fault sets by two scenarios give 3200 runs, as many as --jobs asks
    // for, so the request is not larger than the work available.
    for (int i = 0; i < 40; ++i) file += "  - {name: v" + std::to_string(i) + ", index: 1}\n";
    file += "faults:\n";
    for (int i = 0; i < 40; ++i) file += "  - {name: f" + std::to_string(i) + "}\n";
    file += "scenarios: [answers.yaml, chip_on.yaml]\n";
    const Outcome refused = devsim({"fleet", write("big.yaml", file), "--out", scratch.path("/out"), "--jobs", "3200"});
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("3200 devices at once are more than this machine holds"), std::string::npos) << refused.output;
    // Which limit binds depends on the machine, so only the phrase is checked and not the limit's
    // name.
    EXPECT_NE(refused.output.find(", bound by "), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("pid_max: "), std::string::npos) << refused.output;
    EXPECT_FALSE(exists(scratch.path("/out")));
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

// Interrupts the fleet while two devices are up and a third run is still queued, then looks for
// leftovers in four ways: folders, mounts, processes by environment and processes by pid.
TEST_F(FleetTest, SigintStopsTheFleetAndLeavesNoDeviceRootMountOrProcess) {
    // The message does not appear, so each run would wait ten minutes, well beyond the 60 seconds
    // allowed below; the signal therefore arrives while the step is still waiting.
    write("waits.yaml", "steps:\n  - until: {log: {message: never logged}, within: 10min}\n");
    // Three fault sets and one scenario make three runs. With two jobs, one run is left over when
    // the signal comes, which gives the "1 not run" checked below.
    const std::string file = write("matrix.yaml",
                                   "faults:\n  - {name: none}\n  - {name: chip-off, ctl: [chip 1-0020 off]}\n"
                                   "  - {name: bus-off, ctl: [bus 3 absent]}\n"
                                   "scenarios: [waits.yaml]\n");
    // Started directly because devsim() returns only after the process has ended, and this one
    // must be signalled while it runs. TMPDIR is set the same way, so leftInTmp() sees its device
    // roots.
    std::unique_ptr<Process> fleet = Process::start(
        {{kq::test::binaryPath("devsim"), "fleet", file, "--out", scratch.path("/out"), "--jobs", "2"},
         {"TMPDIR=" + scratch.path("/tmp")}});
    ASSERT_NE(fleet, nullptr);
    // What runs on the devices: every program whose environment names one of their roots.
    const auto onDevices = [&] {
        std::vector<std::string> found;
        DIR* proc = opendir("/proc");
        while (const struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
            // Process folders in /proc are named by pid, so other entries such as "self" or
            // "meminfo" are passed over.
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::string environ = kq::test::readFile(std::string("/proc/") + entry->d_name + "/environ");
            // The scratch path in the prefix limits the match to this test's devices, so others
            // running on the machine are not counted. The entries of environ are separated by NUL
            // bytes, which a std::string search goes straight through.
            if (environ.find("DEVICE_ROOT=" + scratch.path("/tmp/")) != std::string::npos) found.push_back(entry->d_name);
        }
        if (proc != nullptr) closedir(proc);
        return found;
    };
    // Two devices up (devsim and three services each), at their waiting step.
    std::vector<std::string> devsims;
    ASSERT_TRUE(kq::test::waitUntil(
        [&] {
            // The condition is polled repeatedly, so pids from the previous round must be dropped
            // or they would be counted twice. The last round's values stay in devsims for the
            // check at the end.
            devsims.clear();
            for (const std::string& root : leftInTmp()) {
                // The ready file holds the pid of the devsim serving that root; an empty read
                // counts as not ready yet.
                const std::string ready = kq::test::readFile(scratch.path("/tmp/" + root + "/run/devsim/ready"));
                if (!ready.empty()) devsims.push_back(ready);
            }
            // Two devices with four processes each make eight. Waiting for the services as well
            // means that the signal has a full set of processes to clear away.
            return devsims.size() == 2 && onDevices().size() >= 8;
        },
        std::chrono::seconds(60)))
        << fleet->output();

    const int status = fleet->stop(SIGINT, std::chrono::seconds(60));
    // The fleet must end by its own exit, not be killed by the signal, since only then could it
    // have cleaned up. The status is then 128 + 2 = 130, the shell's convention for SIGINT.
    ASSERT_TRUE(WIFEXITED(status)) << status << fleet->output();
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << fleet->output();
    EXPECT_NE(fleet->output().find("stopped by"), std::string::npos) << fleet->output();
    EXPECT_NE(fleet->output().find("1 not run"), std::string::npos) << fleet->output();
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
    EXPECT_EQ(kq::test::mountPointsUnder(scratch.path("/tmp")), std::vector<std::string>{});
    EXPECT_EQ(onDevices(), std::vector<std::string>{});
    for (const std::string& ready : devsims) {
        // Signal 0 delivers nothing and only tests whether the pid exists. It still finds a
        // process that has ended but was not reaped, which onDevices() misses because such a
        // process has an empty environ.
        EXPECT_NE(kill(static_cast<pid_t>(std::stol(ready)), 0), 0) << "devsim " << ready << " still runs";
    }
}

}  // namespace
