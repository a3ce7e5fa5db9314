// devsim run as a user's CI runs it, on a scratch device root: the files a test writes there,
// devsim as a process whose temporary device roots go under the scratch root's /tmp, and what it
// left there. The scenario runner's tests and the fleet's share it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "service_fixture.h"

namespace kq::test {

struct DevsimOutcome {
    int status = -1;  // the exit status, -1 when devsim did not exit
    std::string output;
};

class DevsimScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!fuseUsable(&why)) {
            if (inCi()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(mkdir(scratch.path("/tmp").c_str(), 0755), 0);
    }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = scratch.path("/" + name);
        std::ofstream(path) << text;
        return path;
    }

    // devsim with the arguments and the environment's additions, waited for up to `limit`.
    DevsimOutcome devsim(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {},
                         std::chrono::seconds limit = std::chrono::seconds(240)) {
        std::vector<std::string> argv = {binaryPath("devsim")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = {"TMPDIR=" + scratch.path("/tmp")};
        environment.insert(environment.end(), env.begin(), env.end());
        std::unique_ptr<Process> process = Process::start({argv, environment});
        EXPECT_NE(process, nullptr);
        if (process == nullptr) return {};
        const int status = process->stop(0, limit);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, process->output()};
    }

    // What devsim left in the scratch /tmp (its device roots are made there).
    std::vector<std::string> leftInTmp() {
        std::vector<std::string> names;
        DIR* directory = opendir(scratch.path("/tmp").c_str());
        while (const struct dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        if (directory != nullptr) closedir(directory);
        return names;
    }

    Device scratch;
};

}  // namespace kq::test
