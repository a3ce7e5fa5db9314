// The fleet's job files cannot run here (no CI service, no cluster): they are parsed and held to
// docs/fleet.md and to devsim itself, so that a renamed option or variable shows up as a failure
// instead of a job that no longer shards. Each must run the documented command, take its shard
// from the documented variables and, for the pod, have what FUSE needs.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using kq::test::readFile;

const std::string kDocs = kq::test::sourceDir() + "/docs/fleet.md";
const std::string kFolder = kq::test::sourceDir() + "/docs/fleet/";
const char kMatrix[] = "examples/fleet/matrix.yaml";

// The shard variables as docs/fleet.md names them, and devsim fleet --help too.
TEST(FleetDocsTest, TheDocsAndTheHelpNameTheSameShardVariables) {
    const std::string docs = readFile(kDocs);
    ASSERT_FALSE(docs.empty()) << kDocs;
    std::unique_ptr<kq::test::Process> help = kq::test::Process::start({{kq::test::binaryPath("devsim"), "fleet", "--help"}, {}});
    ASSERT_NE(help, nullptr);
    ASSERT_EQ(help->stop(0, std::chrono::seconds(30)), 0);
    for (const char* variable : {"JOB_COMPLETION_INDEX", "FLEET_SHARDS", "CI_NODE_INDEX", "CI_NODE_TOTAL", "FLEET_SHARD"}) {
        EXPECT_NE(docs.find(std::string("`") + variable + "`"), std::string::npos) << variable;
        EXPECT_NE(help->output().find(variable), std::string::npos) << variable << help->output();
    }
    for (const char* file : {"Containerfile", "gitlab-ci.yml", "indexed-job.yaml"}) {
        EXPECT_NE(docs.find(std::string("docs/fleet/") + file), std::string::npos) << file;
    }
    // The example matrix they run is there and expands.
    std::unique_ptr<kq::test::Process> list = kq::test::Process::start(
        {{kq::test::binaryPath("devsim"), "fleet", kq::test::sourceDir() + "/" + kMatrix, "--list"}, {}});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->stop(0, std::chrono::seconds(30)), 0) << list->output();
    EXPECT_NE(list->output().find("0001 variant=evt"), std::string::npos) << list->output();
}

TEST(FleetDocsTest, TheCiJobMatrixRunsTheDocumentedCommandPerShardAndMergesThem) {
    const YAML::Node ci = YAML::LoadFile(kFolder + "gitlab-ci.yml");
    const std::string docs = readFile(kDocs);
    const YAML::Node fleet = ci["fleet"];
    ASSERT_TRUE(fleet.IsMap());
    const int shards = fleet["parallel"].as<int>();
    ASSERT_GE(shards, 2);
    const std::string command = fleet["script"][0].Scalar();
    const std::string documented = std::string("devsim fleet ") + kMatrix + " --out fleet-$CI_NODE_INDEX";
    EXPECT_EQ(command, documented);
    EXPECT_NE(docs.find("`" + documented + "`"), std::string::npos) << documented;
    EXPECT_EQ(fleet["artifacts"]["reports"]["junit"].Scalar(), "fleet-$CI_NODE_INDEX/junit.xml");
    // The merge job waits for the shards and names every one of their folders.
    const YAML::Node report = ci["fleet-report"];
    ASSERT_TRUE(report.IsMap());
    EXPECT_EQ(report["needs"][0].Scalar(), "fleet");
    std::string merge = "devsim fleet merge --out fleet";
    for (int i = 1; i <= shards; ++i) merge += " fleet-" + std::to_string(i);
    EXPECT_EQ(report["script"][0].Scalar(), merge);
    EXPECT_NE(docs.find("`" + merge + "`"), std::string::npos) << merge;
    EXPECT_NE(docs.find("`parallel: " + std::to_string(shards) + "`"), std::string::npos);
}

TEST(FleetDocsTest, TheIndexedJobShardsByItsCompletionIndexAndHasWhatFuseNeeds) {
    const YAML::Node job = YAML::LoadFile(kFolder + "indexed-job.yaml");
    const std::string docs = readFile(kDocs);
    EXPECT_EQ(job["kind"].Scalar(), "Job");
    EXPECT_EQ(job["spec"]["completionMode"].Scalar(), "Indexed");
    const int completions = job["spec"]["completions"].as<int>();
    const YAML::Node pod = job["spec"]["template"]["spec"];
    ASSERT_EQ(pod["containers"].size(), 1u);
    const YAML::Node container = pod["containers"][0];
    // The command, through a shell that expands the index the Job sets.
    const std::string documented = std::string("devsim fleet ") + kMatrix + " --out /reports/shard-$JOB_COMPLETION_INDEX";
    ASSERT_EQ(container["command"].size(), 3u);
    EXPECT_EQ(container["command"][0].Scalar(), "sh");
    EXPECT_EQ(container["command"][2].Scalar(), "exec " + documented);
    EXPECT_NE(docs.find("`" + documented + "`"), std::string::npos) << documented;
    // FLEET_SHARDS is the number of completions.
    std::string shards;
    for (const YAML::Node& variable : container["env"]) {
        if (variable["name"].Scalar() == "FLEET_SHARDS") shards = variable["value"].Scalar();
    }
    EXPECT_EQ(shards, std::to_string(completions));
    EXPECT_NE(docs.find("`FLEET_SHARDS=" + shards + "`"), std::string::npos);
    // FUSE: the capability, and the device node from the host mounted at /dev/fuse.
    bool capability = false;
    for (const YAML::Node& added : container["securityContext"]["capabilities"]["add"]) {
        capability = capability || added.Scalar() == "SYS_ADMIN";
    }
    EXPECT_TRUE(capability);
    std::string fuseVolume;
    for (const YAML::Node& volume : pod["volumes"]) {
        if (volume["hostPath"] && volume["hostPath"]["path"].Scalar() == "/dev/fuse") {
            EXPECT_EQ(volume["hostPath"]["type"].Scalar(), "CharDevice");
            fuseVolume = volume["name"].Scalar();
        }
    }
    ASSERT_FALSE(fuseVolume.empty());
    bool mounted = false;
    for (const YAML::Node& mount : container["volumeMounts"]) {
        mounted = mounted || (mount["name"].Scalar() == fuseVolume && mount["mountPath"].Scalar() == "/dev/fuse");
    }
    EXPECT_TRUE(mounted);
}

TEST(FleetDocsTest, TheContainerFileBuildsFromDebianAndRunsTheFleet) {
    const std::string file = readFile(kFolder + "Containerfile");
    const std::string docs = readFile(kDocs);
    std::smatch from;
    ASSERT_TRUE(std::regex_search(file, from, std::regex("\nFROM (debian:[a-z0-9.-]+)\n")));
    EXPECT_NE(docs.find("`" + from[1].str() + "`"), std::string::npos) << from[1];
    // Debian's packages through the one list of them, and the programs the fleet runs.
    EXPECT_NE(file.find("RUN scripts/setup.sh run"), std::string::npos);
    for (const char* program : {"devsim", "rgb_leds_service", "hardware_info_service", "shell_service"}) {
        EXPECT_NE(file.find(std::string(" ") + program), std::string::npos) << program;
    }
    EXPECT_NE(file.find("ENTRYPOINT [\"devsim\", \"fleet\"]"), std::string::npos);
    EXPECT_NE(file.find(std::string("CMD [\"") + kMatrix + "\""), std::string::npos);
    EXPECT_NE(file.find("WORKDIR /src"), std::string::npos);
}

}  // namespace
