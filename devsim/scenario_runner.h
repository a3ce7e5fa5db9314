// `devsim run SCENARIO...`: boots a fresh device for each scenario (devsim and the three services,
// headless, on a temporary device root), runs its steps, stops the device and removes the root;
// or, with --root, runs them against a device that is already running. Reports as a Markdown
// summary on standard output and, when asked, as JUnit XML.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aidl_client.h"
#include "scenario.h"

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

// One scenario on a fresh device, run in the calling process (which should be a child of its
// own: the device root goes into its DEVICE_ROOT). `beforeTeardown` sees the device root and
// the outcome while the device's journal and log are still there. devsim fleet runs its
// devices so.
struct ScenarioOutcome {
    bool passed = false;
    int failedStep = 0;  // from 1; 0 when the device did not start or nothing failed
    std::string failure;
    double upMillis = 0;
    double stepsMillis = 0;
};
ScenarioOutcome runScenarioHere(const Scenario& scenario, const RunOptions& options,
                                const std::map<std::string, AidlInterface>& interfaces,
                                const std::function<void(const std::string& root, const ScenarioOutcome&)>& beforeTeardown);
// The checks devsim run makes before anything runs: control commands, methods and their values.
bool checkAgainstInterfaces(const Scenario& scenario, const std::map<std::string, AidlInterface>& interfaces,
                            ScenarioError* error);
// SIGINT and SIGTERM make the scenario that runs in this process stop at its next step or wait.
void catchScenarioStopSignals();
// Text as XML character data or an attribute value of the JUnit reports.
std::string xmlEscaped(const std::string& text);

// The schema as `devsim run --help` shows it (docs/scenarios.md, compiled in).
extern const char* const kScenarioSchemaText;

}  // namespace devsim
