// Scenario files are checked whole before anything runs: every fault names the file, the line
// and the key or step it is about.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"

namespace devsim {
namespace {

struct BadScenario {
    const char* what;
    const char* text;
    int line;
    const char* says;
};

const BadScenario kBadScenarios[] = {
    {"unknown step", "steps:\n  - ctl: show\n  - frobnicate: 1\n", 3, "unknown step 'frobnicate' in step 2"},
    {"unknown key in a call", "steps:\n  - call:\n      service: IRgbLedsService\n      method: stopLampEffect\n      expext: {result: 1}\n",
     5, "unknown key 'expext' in step 1 (call)"},
    {"unknown top-level key", "name: x\nstep:\n  - ctl: show\n", 2, "unknown key 'step' in the scenario"},
    {"no steps", "name: x\n", 1, "needs 'steps'"},
    {"two steps in one", "steps:\n  - ctl: show\n    wait: 1s\n", 3, "has two steps: ctl and wait"},
    {"bad duration", "steps:\n  - wait: soon\n", 2, "must be a duration"},
    {"bad deadline", "steps:\n  - until: {log: {message: x}, within: 5 parsecs}\n", 2, "within must be a duration"},
    {"unknown journal key", "steps:\n  - expect:\n      journal:\n        entries: [{pth: /x}]\n", 4,
     "unknown key 'pth' in step 1 (expect) journal entry"},
    {"expect without a condition", "steps:\n  - expect: {within: 1s}\n", 2, "needs journal, pixels, state or log"},
    {"call with method and code", "steps:\n  - call: {service: s, method: m, code: 1}\n", 2, "needs method or code"},
    {"state key that is no pointer", "steps:\n  - expect: {state: {rgbled: 1}}\n", 2, "is no JSON pointer"},
    {"setup file outside the root", "setup:\n  files:\n    ../etc/passwd: x\nsteps: []\n", 3, "no absolute device path"},
    {"unknown service", "setup:\n  services: [rgb_leds_service, telnetd]\nsteps: []\n", 2, "'telnetd' is none of"},
    {"not YAML", "steps: [\n", 2, "not a scenario"},
    {"a list of steps that is a map", "steps: {ctl: show}\n", 1, "steps must be a list"},
};

TEST(ScenarioParseTest, FaultsNameTheFileTheLineAndTheKey) {
    for (const BadScenario& bad : kBadScenarios) {
        Scenario scenario;
        ScenarioError error;
        EXPECT_FALSE(parseScenario(bad.text, "dir/bad.yaml", &scenario, &error)) << bad.what;
        EXPECT_EQ(error.line, bad.line) << bad.what << ": " << error.text();
        EXPECT_NE(error.text().find("dir/bad.yaml:" + std::to_string(bad.line) + ": "), std::string::npos)
            << bad.what << ": " << error.text();
        EXPECT_NE(error.message.find(bad.says), std::string::npos) << bad.what << ": " << error.text();
    }
}

TEST(ScenarioParseTest, EveryStepKindIsReadWithItsLineAndName) {
    const char* text =
        "name: all steps\n"
        "setup:\n"
        "  variant: {index: 2, overlay: 7}\n"
        "  properties: {persist.x: 1}\n"
        "  files: {/vendor/etc/a.xml: {text: '<a/>'}, /vendor/etc/b.xml: {from: b.xml}}\n"
        "steps:\n"
        "  - ctl: chip 1-0020 off\n"
        "  - name: a call\n"
        "    call: {service: IRgbLedsService, method: setRgbColor, args: [1, 0xff], expect: {result: true}}\n"
        "  - call: {service: IRgbLedsService, code: 1, args: i32 1 i32 255, expect: {words: [0, 1]}}\n"
        "  - setprop: {persist.y: 2}\n"
        "  - shell: {command: echo, uid: 1000, expect: {result: 0, output-matches: '.*'}}\n"
        "  - wait: 1.5s\n"
        "  - mark: here\n"
        "  - until: {log: {since: here, message: x, tag: t, priority: I, count: {min: 1}}, within: 2s}\n"
        "  - expect: {journal: {after: {cmd: x}, entries: [{chip: 1-0020, data: [1, 2], ack: true}], "
        "match: {kind: i2c}, count: 3, golden: g.jsonl, kinds: [attr]}, pixels: {'1-23': {lit: ffffff}, "
        "'5': ff0000}, state: {/rgbled/state: 0}}\n";
    Scenario scenario;
    ScenarioError error;
    ASSERT_TRUE(parseScenario(text, "dir/all.yaml", &scenario, &error)) << error.text();
    EXPECT_EQ(scenario.name, "all steps");
    EXPECT_EQ(scenario.directory, "dir");
    const char* const kinds[] = {"ctl", "call", "call", "setprop", "shell", "wait", "mark", "until", "expect"};
    const int lines[] = {7, 8, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(scenario.steps.size(), std::size(kinds));
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(scenario.steps[i].kind, kinds[i]);
        EXPECT_EQ(scenario.steps[i].line, lines[i]) << kinds[i];
        EXPECT_EQ(scenario.steps[i].number, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(scenario.steps[1].title, "a call");
    EXPECT_EQ(scenario.steps[7].within.Scalar(), "2s");
}

}  // namespace
}  // namespace devsim
