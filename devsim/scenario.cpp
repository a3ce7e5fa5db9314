/*
 * Turns YAML text into a Scenario and checks the shape of its setup and steps on the way, without
 * running anything. parseScenario loads the text and hands the root node to parseChecked, which
 * calls checkSetup and then checkStep for the steps in file order, all with one shared Checker. A
 * failed check writes the caller's ScenarioError and returns false, and its callers return at
 * once, so parsing ends at the first fault. Errors thrown by the YAML library become the same
 * error type. Code that runs the steps builds on the shapes checked here.
 */
#include "scenario.h"

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "device_clock.h"
#include "files.h"

namespace devsim {

// The null pointer at the end stops the loops over this list. checkStep accepts only keys found
// here, but it also branches on the kinds and spells them out in its message, so a new kind needs
// changes there as well.
const char* const kScenarioStepKinds[] = {"ctl", "call", "setprop", "shell", "wait", "until", "expect", "mark", nullptr};

std::string ScenarioError::text() const {
    // Gives "boot.yaml:12: message", or "boot.yaml: message" when the line is 0.
    return file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + message;
}

// yaml-cpp counts lines from 0 and uses -1 for a node without a position. That -1 becomes 0 here,
// which ScenarioError takes as the whole file.
int lineOf(const YAML::Node& node) { return node.Mark().line >= 0 ? node.Mark().line + 1 : 0; }

namespace {

using Keys = std::initializer_list<const char*>;

// Checks the shape of the nodes; the first fault is kept.
class Checker {
public:
    // The file name is kept by reference and the error by pointer, so both must outlive the
    // checker.
    Checker(const std::string& file, ScenarioError* error) : mFile(file), mError(error) {}

    // Returning false in each case lets a check be written as "test || fail(...)". When checks are
    // nested, the inner message wins: a list given as a duration fails in scalar first, and the
    // later message about the duration's form is dropped.
    bool fail(const YAML::Node& at, const std::string& message) {
        if (mOk) *mError = ScenarioError{mFile, lineOf(at), message};
        mOk = false;
        return false;
    }
    bool ok() const { return mOk; }

    bool map(const YAML::Node& node, const std::string& where) {
        return node.IsMap() || fail(node, where + " must be a map of keys");
    }
    bool sequence(const YAML::Node& node, const std::string& where) {
        return node.IsSequence() || fail(node, where + " must be a list");
    }
    bool scalar(const YAML::Node& node, const std::string& where) {
        // An empty value is a null node in yaml-cpp and no scalar, so a bare "wait:" is refused
        // here as well as a list or a map.
        return node.IsScalar() || fail(node, where + " must be a single value");
    }
    bool integer(const YAML::Node& node, const std::string& where) {
        if (!scalar(node, where)) return false;
        long long value = 0;
        // decode must use up the whole text, so 3x and 1.5 are refused. A number with the prefix
        // 0x is read as hex, which suits addresses.
        return YAML::convert<long long>::decode(node, value) || fail(node, where + " must be a whole number");
    }
    bool duration(const YAML::Node& node, const std::string& where) {
        Millis value = 0;
        return (scalar(node, where) && parseDuration(node.Scalar(), &value)) ||
               fail(node, where + " must be a duration such as 20ms, 1.5s or 1min");
    }
    // Every key of the map is one of the allowed ones; `required` ones are there.
    bool keys(const YAML::Node& node, const std::string& where, Keys allowed, Keys required = {}) {
        if (!map(node, where)) return false;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            bool known = false;
            for (const char* name : allowed) known = known || key == name;
            if (!known) {
                std::string list;
                // The message lists the allowed keys, so that a misspelling can be put right from
                // the error alone.
                for (const char* name : allowed) list += (list.empty() ? "" : ", ") + std::string(name);
                return fail(entry.first, "unknown key '" + key + "' in " + where + " (known: " + list + ")");
            }
        }
        for (const char* name : required) {
            // A key with an empty value counts as present, because its node is defined. The type
            // check that callers make afterwards catches it: "steps:" alone passes here and then
            // fails as no list. Looking up a missing key in a const node adds nothing to the map.
            if (!node[name]) return fail(node, where + " needs '" + name + "'");
        }
        return true;
    }

private:
    const std::string& mFile;
    ScenarioError* mError;
    bool mOk = true;
};

// What selects journal entries.
bool checkMatcher(Checker& check, const YAML::Node& node, const std::string& where) {
    // All keys are optional, so {} is a valid matcher; it puts no demand on an entry and is met by
    // any. Only the keys that must be lists or whole numbers are looked at further below, the
    // others are compared as they stand when the scenario runs.
    if (!check.keys(node, where, {"kind", "path", "writes", "write", "reads", "results", "error", "bus", "addr",
                                  "chip", "data", "ack", "read", "ignored", "cmd"})) {
        return false;
    }
    for (const char* list : {"writes", "reads", "results", "data"}) {
        if (node[list] && !check.sequence(node[list], where + " " + list)) return false;
    }
    for (const char* number : {"bus", "addr"}) {
        if (node[number] && !check.integer(node[number], where + " " + number)) return false;
    }
    return true;
}

bool checkCount(Checker& check, const YAML::Node& node, const std::string& where) {
    // A single number has to be met exactly, while the map form gives bounds.
    if (node.IsScalar()) return check.integer(node, where);
    if (!check.keys(node, where, {"min", "max"})) return false;
    for (const char* bound : {"min", "max"}) {
        if (node[bound] && !check.integer(node[bound], where + " " + bound)) return false;
    }
    return true;
}

bool checkCondition(Checker& check, const YAML::Node& node, const std::string& where) {
    if (!check.keys(node, where, {"journal", "pixels", "state", "log", "within"})) return false;
    // "within" sets the deadline and is no condition. A map with it alone has size 1 and one
    // without any key has size 0, and both are refused because nothing would be checked.
    if (node.size() == (node["within"] ? 1u : 0u)) return check.fail(node, where + " needs journal, pixels, state or log");
    if (node["within"] && !check.duration(node["within"], where + " within")) return false;
    if (const YAML::Node journal = node["journal"]) {
        const std::string at = where + " journal";
        if (!check.keys(journal, at, {"since", "after", "entries", "match", "count", "golden", "kinds"})) return false;
        if (journal["after"] && !checkMatcher(check, journal["after"], at + " after")) return false;
        if (journal["match"] && !checkMatcher(check, journal["match"], at + " match")) return false;
        if (journal["count"] && !checkCount(check, journal["count"], at + " count")) return false;
        if (journal["since"] && !check.scalar(journal["since"], at + " since")) return false;
        if (journal["golden"] && !check.scalar(journal["golden"], at + " golden")) return false;
        if (journal["kinds"] && !check.sequence(journal["kinds"], at + " kinds")) return false;
        if (const YAML::Node entries = journal["entries"]) {
            if (!check.sequence(entries, at + " entries")) return false;
            for (const YAML::Node& entry : entries) {
                if (!checkMatcher(check, entry, at + " entry")) return false;
            }
        }
        // The other keys choose which entries are looked at, or how they are compared. At least
        // one of these three has to say what is expected of them.
        if (!journal["entries"] && !journal["count"] && !journal["golden"]) {
            return check.fail(journal, at + " needs entries, count or golden");
        }
    }
    if (const YAML::Node pixels = node["pixels"]) {
        if (!check.map(pixels, where + " pixels")) return false;
        for (const auto& entry : pixels) {
            const std::string at = where + " pixels " + entry.first.Scalar();
            // A plain value is the short form of "shown". The key that selects the LEDs is not
            // examined here but when the colours are compared.
            if (entry.second.IsScalar()) continue;
            if (!check.keys(entry.second, at, {"shown", "lit"})) return false;
        }
    }
    if (const YAML::Node state = node["state"]) {
        if (!check.map(state, where + " state")) return false;
        for (const auto& entry : state) {
            // The test for an empty key comes first, so that [0] reads a character that is there.
            // A pointer without the leading slash would make nlohmann's json_pointer throw later,
            // in the middle of a run.
            if (entry.first.Scalar().empty() || entry.first.Scalar()[0] != '/') {
                return check.fail(entry.first, where + " state: '" + entry.first.Scalar() +
                                                   "' is no JSON pointer (such as /rgbled/state)");
            }
        }
    }
    if (const YAML::Node log = node["log"]) {
        const std::string at = where + " log";
        if (!check.keys(log, at, {"message", "matches", "tag", "priority", "count", "since"})) return false;
        // With both keys given, logHolds compares "message" and leaves "matches" aside.
        if (!log["message"] && !log["matches"]) return check.fail(log, at + " needs message or matches");
        if (log["count"] && !checkCount(check, log["count"], at + " count")) return false;
    }
    return check.ok();
}

bool checkExpectedReply(Checker& check, const YAML::Node& node, const std::string& where, Keys allowed) {
    return check.keys(node, where, allowed);
}

// Fills parsed while it checks: the title from "name", and kind and body from the one key that is
// a step kind. The keys may stand in either order, so the check of the body waits until the loop
// has seen them all.
bool checkStep(Checker& check, const YAML::Node& step, int number, ScenarioStep* parsed) {
    const std::string where = "step " + std::to_string(number);
    if (!check.map(step, where)) return false;
    parsed->number = number;
    parsed->line = lineOf(step);
    for (const auto& entry : step) {
        const std::string key = entry.first.Scalar();
        if (key == "name") {
            if (!check.scalar(entry.second, where + " name")) return false;
            parsed->title = entry.second.Scalar();
            continue;
        }
        bool known = false;
        for (const char* const* kind = kScenarioStepKinds; *kind != nullptr; ++kind) known = known || key == *kind;
        if (!known) {
            return check.fail(entry.first, "unknown step '" + key +
                                               "' in " + where + " (steps: ctl, call, setprop, shell, wait, until, expect, mark)");
        }
        // The kind is empty until a step key was seen, so a second one is found here whatever its
        // place in the map.
        if (!parsed->kind.empty()) return check.fail(entry.first, where + " has two steps: " + parsed->kind + " and " + key);
        parsed->kind = key;
        parsed->body = entry.second;
    }
    if (parsed->kind.empty()) return check.fail(step, where + " names no step");
    const YAML::Node& body = parsed->body;
    const std::string at = where + " (" + parsed->kind + ")";
    if (parsed->kind == "ctl" || parsed->kind == "mark") return check.scalar(body, at);
    if (parsed->kind == "wait") return check.duration(body, at);
    if (parsed->kind == "setprop") {
        if (!check.map(body, at)) return false;
        for (const auto& entry : body) {
            if (!check.scalar(entry.second, at + " " + entry.first.Scalar())) return false;
        }
        return true;
    }
    if (parsed->kind == "until" || parsed->kind == "expect") {
        if (!checkCondition(check, body, at)) return false;
        // The deadline is copied to the step, where the runner looks for it. It also stays in the
        // body, which is why the condition check has to know the key.
        if (body["within"]) parsed->within = body["within"];
        return true;
    }
    if (parsed->kind == "shell") {
        if (!check.keys(body, at, {"command", "uid", "expect"}, {"command"})) return false;
        if (!check.scalar(body["command"], at + " command")) return false;
        if (body["uid"] && !check.integer(body["uid"], at + " uid")) return false;
        return !body["expect"] ||
               checkExpectedReply(check, body["expect"], at + " expect",
                                  {"result", "output", "output-matches", "status", "exception"});
    }
    // call
    if (!check.keys(body, at, {"service", "method", "code", "args", "uid", "expect"}, {"service"})) return false;
    if (!check.scalar(body["service"], at + " service")) return false;
    // Equal answers mean that both keys are there or neither is. Exactly one is needed, as it
    // decides between a typed call and a raw one.
    if (body["method"].IsDefined() == body["code"].IsDefined()) return check.fail(body, at + " needs method or code (one of them)");
    if (body["code"] && !check.integer(body["code"], at + " code")) return false;
    if (body["uid"] && !check.integer(body["uid"], at + " uid")) return false;
    // A call by method takes a list of values, which are later compared with the parameters of the
    // AIDL method. A call by code may also give its arguments as one string of tokens.
    if (body["method"] && body["args"] && !check.sequence(body["args"], at + " args")) return false;
    if (body["code"] && body["args"] && !body["args"].IsScalar() && !check.sequence(body["args"], at + " args")) return false;
    return !body["expect"] || checkExpectedReply(check, body["expect"], at + " expect",
                                                 {"result", "out", "status", "exception", "words"});
}

bool checkSetup(Checker& check, const YAML::Node& setup) {
    if (!check.keys(setup, "setup", {"properties", "files", "variant", "boot-effect", "services"})) return false;
    if (const YAML::Node properties = setup["properties"]) {
        if (!check.map(properties, "setup properties")) return false;
        for (const auto& entry : properties) {
            if (!check.scalar(entry.second, "setup property " + entry.first.Scalar())) return false;
        }
    }
    if (const YAML::Node files = setup["files"]) {
        if (!check.map(files, "setup files")) return false;
        for (const auto& entry : files) {
            const std::string path = entry.first.Scalar();
            // The runner puts the device's root in front of this path by plain joining, so the
            // leading slash is needed and ".." must not lead out of the root. It is a search for
            // the two dots anywhere, so a name such as /data/a..b is refused too.
            if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
                return check.fail(entry.first, "setup files: '" + path + "' is no absolute device path without ..");
            }
            if (entry.second.IsScalar()) continue;
            if (!check.keys(entry.second, "setup file " + path, {"text", "from"})) return false;
            // Exactly one source of the content has to be given; with both or neither the two
            // answers are equal.
            if (entry.second["text"].IsDefined() == entry.second["from"].IsDefined()) {
                return check.fail(entry.second, "setup file " + path + " needs text or from (one of them)");
            }
        }
    }
    if (const YAML::Node variant = setup["variant"]) {
        // A plain number gives the index alone, while the map form can give the index, the overlay
        // or both.
        if (!variant.IsScalar() && !check.keys(variant, "setup variant", {"index", "overlay"})) return false;
        if (variant.IsScalar() && !check.integer(variant, "setup variant")) return false;
    }
    if (setup["boot-effect"] && !check.scalar(setup["boot-effect"], "setup boot-effect")) return false;
    if (const YAML::Node services = setup["services"]) {
        if (!check.sequence(services, "setup services")) return false;
        for (const YAML::Node& service : services) {
            // An item that is no single value gets an empty name, which is none of the three and
            // so leads to the same message.
            const std::string name = service.IsScalar() ? service.Scalar() : "";
            if (name != "rgb_leds_service" && name != "hardware_info_service" && name != "shell_service") {
                return check.fail(service, "setup services: '" + name +
                                               "' is none of rgb_leds_service, hardware_info_service, shell_service");
            }
        }
    }
    return true;
}

bool parseChecked(const YAML::Node& root, Checker& check, Scenario* scenario) {
    const std::string& file = scenario->file;
    const size_t slash = file.rfind('/');
    if (!check.keys(root, "the scenario", {"name", "description", "setup", "steps"}, {"steps"})) return false;
    // The name falls back to the file name without its directories: tests/boot.yaml gives
    // boot.yaml. Without a slash rfind gives npos and the whole text is taken.
    scenario->name = file.substr(slash == std::string::npos ? 0 : slash + 1);
    if (root["name"]) {
        if (!check.scalar(root["name"], "name")) return false;
        scenario->name = root["name"].Scalar();
    }
    if (root["description"] && !check.scalar(root["description"], "description")) return false;
    if (root["setup"]) {
        scenario->setup = root["setup"];
        if (!checkSetup(check, scenario->setup)) return false;
    }
    const YAML::Node steps = root["steps"];
    if (!check.sequence(steps, "steps")) return false;
    int number = 0;
    for (const YAML::Node& step : steps) {
        ScenarioStep parsed;
        // Numbers start at 1. After a fault the steps parsed before it remain in the scenario, so
        // its content counts only when the result is true.
        if (!checkStep(check, step, ++number, &parsed)) return false;
        // Copies of a YAML::Node refer to the same tree, so the steps keep the parsed document
        // alive after the root node here is gone.
        scenario->steps.push_back(parsed);
    }
    return true;
}

}  // namespace

bool parseScenario(const std::string& text, const std::string& file, Scenario* scenario, ScenarioError* error) {
    Checker check(file, error);
    scenario->file = file;
    const size_t slash = file.rfind('/');
    // The runner joins this directory and a relative path with a slash. A file without a slash
    // gets ".", and /boot.yaml gets an empty text, which joined with a slash is the root directory
    // again.
    scenario->directory = slash == std::string::npos ? "." : file.substr(0, slash);
    try {
        const YAML::Node root = YAML::Load(text);
        return parseChecked(root, check, scenario);
    } catch (const YAML::Exception& exception) {
        // Not YAML, or a node of another shape than the one looked for.
        *error = ScenarioError{file, exception.mark.line >= 0 ? exception.mark.line + 1 : 0,
                               "not a scenario: " + exception.msg};
        return false;
    }
}

bool loadScenario(const std::string& path, Scenario* scenario, ScenarioError* error) {
    std::string text;
    // The message below takes errno right after the failed read, so a call put between the two
    // could spoil the reason.
    if (!readFile(path, &text)) {
        *error = ScenarioError{path, 0, std::string("cannot read it: ") + strerror(errno)};
        return false;
    }
    return parseScenario(text, path, scenario, error);
}

}  // namespace devsim
