// `devsim run SCENARIO...`: boots a fresh device for each scenario (devsim and the three services,
// headless, on a temporary device root), runs its steps, stops the device and removes the root;
// or, with --root, runs them against a device that is already running. Reports as a Markdown
// summary on standard output and, when asked, as JUnit XML.
#pragma once

#include <string>
#include <vector>

namespace devsim {

struct RunOptions {
    std::string root;     // attach to the device running there; empty: a fresh one per scenario
    std::string bin;      // where devsim and the services are
    std::string aidl;     // the AIDL files of the interfaces
    std::string junit;    // the JUnit XML report, when not empty
    std::string journal;  // with a fresh device: copy each scenario's journal into this directory
};

// Exit status: 0 all passed, 1 a step failed, 2 a usage or scenario error (nothing was run).
int runScenarios(const std::vector<std::string>& files, const RunOptions& options);

// The schema as `devsim run --help` shows it (docs/scenarios.md, compiled in).
extern const char* const kScenarioSchemaText;

}  // namespace devsim
