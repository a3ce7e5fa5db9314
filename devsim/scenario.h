// A scenario file: what a device must do, written down as YAML (docs/scenarios.md is its schema).
// Loading checks every key of every step against the schema before anything runs, so that a
// misspelt key is an error that names its file and line, not an expectation that never checks.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace devsim {

struct ScenarioError {
    std::string file;
    int line = 0;  // from 1; 0 when the error is about the whole file
    std::string message;
    std::string text() const;
};

struct ScenarioStep {
    int number = 0;  // from 1
    int line = 0;
    std::string kind;  // the step's key: ctl, call, setprop, shell, wait, until, expect, mark
    std::string title; // its optional "name"
    YAML::Node body;   // the value of the step's key
    YAML::Node within; // the deadline of until and expect, when given
};

struct Scenario {
    std::string file;       // as named on the command line
    std::string directory;  // where paths in it are relative to
    std::string name;
    YAML::Node setup;       // may be undefined
    std::vector<ScenarioStep> steps;
};

// The step kinds and the keys of each, for the help text; the schema itself is docs/scenarios.md.
extern const char* const kScenarioStepKinds[];

bool parseScenario(const std::string& text, const std::string& file, Scenario* scenario, ScenarioError* error);
bool loadScenario(const std::string& path, Scenario* scenario, ScenarioError* error);

// The line (from 1) of a node.
int lineOf(const YAML::Node& node);

}  // namespace devsim
