// The scenario parser on hostile files: a scenario comes from a user's repository.
//
// Input: the bytes of a scenario file. Checked: the parser returns (no crash, no hang); a
// refused file names a line within the input (or none, for the whole file) and a message; an
// accepted one has steps numbered from 1 in order, each with a kind and a line within the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    devsim::Scenario scenario;
    devsim::ScenarioError error;
    if (!devsim::parseScenario(text, "fuzz.yaml", &scenario, &error)) {
        if (error.message.empty() || error.line < 0 || error.line > lines + 1) abort();
        return 0;
    }
    int number = 0;
    for (const devsim::ScenarioStep& step : scenario.steps) {
        if (step.number != ++number || step.kind.empty() || step.line < 1 || step.line > lines) abort();
    }
    return 0;
}
