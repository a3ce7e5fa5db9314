/*
 * Runs a matrix of device simulations in parallel child processes and joins the reports of such
 * runs. The matrix file is loaded into axes of named values, expanded into numbered runs, cut down
 * to one shard, and each run is composed into a scenario that a forked child plays. A child hands
 * its outcome back through a JSON file in a work folder; the parent reaps it, keeps the result and
 * writes the reports. The number of children at once is held below what the machine's limits
 * allow. The table of child pids is shared with the stop handler, so entries are added with the
 * stop signals blocked. Merging reads those reports back and relies on run numbers and a
 * fingerprint of the whole matrix being the same in each shard.
 */
#include "fleet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "control.h"
#include "files.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "settings.h"

namespace devsim {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What one device costs while it runs, measured with bench/fleet/fleet_scale.py (the figures
// are in docs/fleet.md): the fleet's child for the run (2 threads, 9 descriptors), devsim (9 to
// 14 threads: FUSE sessions and their workers, control server, effect player; 10 descriptors)
// and the three services (3, 2 and 2 threads: binder; 9 to 11 descriptors), with room above
// each figure. A terminal per service, two mounts (sys and dev). The memory figure is above the PSS
// measured with many devices up, for the runner's heap and the device root's page cache.
constexpr long kThreadsPerDevice = 28;
// The upper figures add up to 9 + 10 + 3 * 11 = 52 descriptors, if each service takes 11; the
// threads to 2 + 14 + 3 + 2 + 2 = 23. Raise these constants when a device gains a process or a
// thread pool, or the capacity check admits too many devices.
constexpr long kDescriptorsPerDevice = 64;
constexpr long kTerminalsPerDevice = 3;
constexpr long kMountsPerDevice = 2;
// In KiB, the unit of MemAvailable in /proc/meminfo, so the two can be divided without conversion.
constexpr long kKibPerDevice = 8 * 1024;
// Descriptors one process of a device needs at most.
constexpr long kDescriptorsPerProcess = 64;

// SIGINT or SIGTERM: no further run starts, the running ones stop at their next step or wait
// and tear their devices down.
volatile sig_atomic_t gFleetStop = 0;
// The table has a fixed size because a signal handler walks it, where neither allocation nor a
// lock may be used. The number of jobs is capped to this size, so a started child finds a free
// slot.
constexpr int kMaxJobs = 4096;
// The pids of the running children; 0 marks a free slot. The main loop fills and frees slots, and
// the handler reads them at any moment.
volatile pid_t gRunning[kMaxJobs];

// Passes the same signal on to the children, so each stops its own scenario and tears down its own
// device. It does nothing beyond storing a flag and calling kill, both allowed in a signal
// handler; keep it so. The flag is what stops the main loop from starting further runs.
void onFleetStop(int signal) {
    gFleetStop = signal;
    for (int i = 0; i < kMaxJobs; ++i) {
        if (gRunning[i] > 0) kill(gRunning[i], signal);
    }
}

struct MatrixError {
    std::string file;
    int line = 0;
    std::string message;
    std::string text() const { return file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + message; }
};

// The two "not given" values differ: an index of 0 leaves the scenario's own index, while an
// overlay of 0 is a real value and -1 stands for none.
struct Variant {
    std::string name;
    std::string description;  // the hardware description file, absolute; empty: the sample's
    long long index = 0;      // 0: the scenario's own
    long long overlay = -1;
};

// The values stay the texts written in the matrix, so 007 is not turned into a number on its way
// to the scenario's set-up.
struct PropertySet {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};

// The commands become steps placed before the scenario's own; the line lets an error in such a
// step point into the matrix file.
struct FaultSet {
    std::string name;
    std::vector<std::pair<std::string, int>> commands;  // control command, line in the matrix
};

// The name identifies the scenario in labels and exclusions, the path in reports. Both come from
// the matrix, not from inside the scenario file.
struct ScenarioEntry {
    std::string name;  // the file's name without .yaml
    std::string path;  // as the matrix writes it
    Scenario scenario;
};

// After a successful load each of the four axes holds at least one value, so expand can nest its
// loops without treating an absent axis apart.
struct Matrix {
    std::string file;
    std::string name;
    std::vector<Variant> variants;
    std::vector<PropertySet> properties;
    std::vector<FaultSet> faults;
    std::vector<ScenarioEntry> scenarios;
    // Each exclusion maps an axis to the names it covers. A run is left out when all the axes of
    // one exclusion match, and an axis matches when the run's name is among its names.
    std::vector<std::map<std::string, std::set<std::string>>> exclusions;
};

// One device run: a value of each axis.
struct FleetRun {
    size_t number = 0;  // from 1, in the order of the whole matrix
    // The four axis fields are indexes into the vectors of the Matrix the run was expanded from,
    // and mean nothing without it.
    size_t variant = 0;
    size_t properties = 0;
    size_t faults = 0;
    size_t scenario = 0;
};

// Holds names rather than indexes, so that a result can be written to JSON and read back by a
// merge that has no matrix at hand. A failedStep of 0 goes with a run that passed or that failed
// outside the numbered steps.
struct RunResult {
    size_t number = 0;
    std::string variant;
    std::string properties;
    std::string faults;
    std::string scenario;  // the scenario's name
    std::string file;      // its file, as the matrix writes it
    bool passed = false;
    int failedStep = 0;
    std::string failure;
    std::string artefacts;  // the folder of a failed run's journal and logs, relative to the output
    double seconds = 0;
};

// ---- The matrix file -------------------------------------------------------------------------

bool checkKeys(const YAML::Node& node, std::initializer_list<const char*> keys, const std::string& where,
               const std::string& file, MatrixError* error) {
    // An empty document or item is a null node, not a map, and so ends here too.
    if (!node.IsMap()) {
        *error = {file, lineOf(node), where + " must be a map"};
        return false;
    }
    for (const auto& entry : node) {
        const std::string key = entry.first.Scalar();
        // Unknown keys are errors because a misspelt one would otherwise pass for an axis or
        // option left out, and the fleet would run something else than was asked for.
        if (std::find_if(keys.begin(), keys.end(), [&](const char* known) { return key == known; }) == keys.end()) {
            std::string known;
            for (const char* name : keys) known += (known.empty() ? "" : ", ") + std::string(name);
            *error = {file, lineOf(entry.first), "unknown key '" + key + "' in " + where + " (keys: " + known + ")"};
            return false;
        }
    }
    return true;
}

// Reads the name of an item and records it in the set of names seen on its axis. Names must be
// unique within an axis because exclusions, labels and the fingerprint tell values apart by name
// alone.
bool nameOf(const YAML::Node& item, const std::string& where, const std::string& file, std::set<std::string>* seen,
            std::string* name, MatrixError* error) {
    if (!item["name"] || !item["name"].IsScalar() || item["name"].Scalar().empty()) {
        *error = {file, lineOf(item), where + " needs a name"};
        return false;
    }
    *name = item["name"].Scalar();
    // insert reports false in second when the name was there before.
    if (!seen->insert(*name).second) {
        *error = {file, lineOf(item["name"]), where + " '" + *name + "' is named twice"};
        return false;
    }
    return true;
}

// An absolute path is kept; a relative one counts from the matrix's directory, not the working
// directory. With directory "ci/fleet", "../hw/a.xml" becomes "ci/hw/a.xml".
std::string resolved(const std::string& directory, const std::string& path) {
    return !path.empty() && path[0] == '/' ? path : (fs::path(directory) / path).lexically_normal().string();
}

// Stops at the first error, which then leaves the matrix partly filled and not to be used. The
// error must come in with an empty message, since the message is what tells a malformed list from
// one that is not there.
bool loadMatrix(const std::string& path, Matrix* matrix, MatrixError* error) {
    matrix->file = path;
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        *error = {path, 0, "cannot read it"};
        return false;
    } catch (const YAML::Exception& exception) {
        *error = {path, exception.mark.line + 1, exception.msg};
        return false;
    }
    // A bare file name such as "fleet.yaml" has an empty parent path; "." keeps the joined paths
    // relative to the working directory.
    const std::string directory = fs::path(path).parent_path().string().empty() ? "." : fs::path(path).parent_path().string();
    if (!checkKeys(root, {"name", "description", "variants", "properties", "faults", "scenarios", "exclude"}, "the matrix",
                   path, error)) {
        return false;
    }
    // Without a name of its own the matrix takes its file's: "ci/nightly.yaml" gives "nightly".
    // The name enters the fingerprint, so it has to agree between the shards that are merged.
    matrix->name = root["name"] ? root["name"].Scalar() : fs::path(path).stem().string();
    // Returns an undefined node both for a key that is not given and for one that is no list; in
    // the second case the error is filled in as well. Callers therefore test the error's message
    // in their else branch, to let the first pass and stop at the second.
    const auto listOf = [&](const char* key) -> YAML::Node {
        const YAML::Node node = root[key];
        if (node && !node.IsSequence()) {
            *error = {path, lineOf(node), std::string(key) + " must be a list"};
            return YAML::Node(YAML::NodeType::Undefined);
        }
        return node;
    };
    std::set<std::string> names;
    if (const YAML::Node variants = listOf("variants")) {
        for (const YAML::Node& item : variants) {
            Variant variant;
            if (!checkKeys(item, {"name", "description", "index", "overlay"}, "a variant", path, error) ||
                !nameOf(item, "a variant", path, &names, &variant.name, error)) {
                return false;
            }
            if (item["description"]) {
                // Made absolute because the path moves into the set-up of a scenario, whose file
                // may lie in another directory than the matrix.
                variant.description = fs::absolute(resolved(directory, item["description"].Scalar())).lexically_normal().string();
                if (access(variant.description.c_str(), R_OK) != 0) {
                    *error = {path, lineOf(item["description"]), "variant " + variant.name + ": cannot read " + variant.description};
                    return false;
                }
            }
            for (const char* key : {"index", "overlay"}) {
                if (!item[key]) continue;
                long long value = 0;
                // Negative numbers are refused along with texts, so that -1 can keep its meaning
                // of an overlay that was not given.
                if (!item[key].IsScalar() || !YAML::convert<long long>::decode(item[key], value) || value < 0) {
                    *error = {path, lineOf(item[key]), "variant " + variant.name + ": " + key + " must be a number"};
                    return false;
                }
                (std::string(key) == "index" ? variant.index : variant.overlay) = value;
            }
            matrix->variants.push_back(variant);
        }
    } else if (!error->message.empty()) {
        return false;
    }
    // Uniqueness holds within an axis: a property set may bear the same name as a variant.
    names.clear();
    if (const YAML::Node sets = listOf("properties")) {
        for (const YAML::Node& item : sets) {
            PropertySet set;
            if (!checkKeys(item, {"name", "set"}, "a property set", path, error) ||
                !nameOf(item, "a property set", path, &names, &set.name, error)) {
                return false;
            }
            // A set without the key "set" passes and stays empty, which gives a named value that
            // changes no property.
            if (item["set"] && !item["set"].IsMap()) {
                *error = {path, lineOf(item["set"]), "property set " + set.name + ": set must be a map of names to values"};
                return false;
            }
            for (const auto& entry : item["set"]) {
                if (!entry.second.IsScalar()) {
                    *error = {path, lineOf(entry.second), "property " + entry.first.Scalar() + ": the value must be a text"};
                    return false;
                }
                set.values.emplace_back(entry.first.Scalar(), entry.second.Scalar());
            }
            matrix->properties.push_back(set);
        }
    } else if (!error->message.empty()) {
        return false;
    }
    names.clear();
    if (const YAML::Node sets = listOf("faults")) {
        for (const YAML::Node& item : sets) {
            FaultSet set;
            if (!checkKeys(item, {"name", "ctl"}, "a fault set", path, error) ||
                !nameOf(item, "a fault set", path, &names, &set.name, error)) {
                return false;
            }
            const YAML::Node commands = item["ctl"];
            if (commands && !commands.IsSequence()) {
                *error = {path, lineOf(commands), "fault set " + set.name + ": ctl must be a list of control commands"};
                return false;
            }
            for (const YAML::Node& command : commands) {
                // The first word alone is looked up, since the rest of the text is the command's
                // arguments. An item that is not a scalar leaves the word empty and is refused by
                // the test below.
                std::string first;
                std::istringstream(command.IsScalar() ? command.Scalar() : "") >> first;
                if (!command.IsScalar() || !isControlCommand(first)) {
                    *error = {path, lineOf(command), "fault set " + set.name + ": unknown control command '" +
                                                         (command.IsScalar() ? command.Scalar() : "") + "'"};
                    return false;
                }
                set.commands.emplace_back(command.Scalar(), lineOf(command));
            }
            matrix->faults.push_back(set);
        }
    } else if (!error->message.empty()) {
        return false;
    }
    const YAML::Node scenarios = listOf("scenarios");
    if (!scenarios || scenarios.size() == 0) {
        // When scenarios was given but is no list, listOf has already said so with the line; that
        // message is kept.
        if (error->message.empty()) *error = {path, 0, "scenarios: a list of scenario files is required"};
        return false;
    }
    names.clear();
    for (const YAML::Node& item : scenarios) {
        ScenarioEntry entry;
        if (!item.IsScalar()) {
            *error = {path, lineOf(item), "scenarios: each item is a scenario file"};
            return false;
        }
        entry.path = item.Scalar();
        // The name is the file's stem, so "a/boot.yaml" and "b/boot.yaml" clash and are refused:
        // both would be labelled "boot".
        entry.name = fs::path(entry.path).stem().string();
        if (!names.insert(entry.name).second) {
            *error = {path, lineOf(item), "scenario " + entry.name + " is named twice"};
            return false;
        }
        ScenarioError scenarioError;
        if (!loadScenario(resolved(directory, entry.path), &entry.scenario, &scenarioError)) {
            *error = {scenarioError.file, scenarioError.line, scenarioError.message};
            return false;
        }
        // Reports name the file as the matrix does, so that every machine writes the same.
        entry.scenario.file = entry.path;
        matrix->scenarios.push_back(std::move(entry));
    }
    // An axis that is not given has one value that changes nothing.
    if (matrix->variants.empty()) matrix->variants.push_back({"-", "", 0, -1});
    if (matrix->properties.empty()) matrix->properties.push_back({"-", {}});
    if (matrix->faults.empty()) matrix->faults.push_back({"-", {}});
    // Read after the axes are complete, since the names are checked against them; this also lets
    // an exclusion name "-", the value that stands for an axis not given.
    if (const YAML::Node exclusions = listOf("exclude")) {
        // For each axis, a test of whether a name exists on it. Without the check a misspelt name
        // would match no run, and the runs meant to be left out would start. The keys must be the
        // same as those in checkKeys below and in expand.
        const std::map<std::string, std::function<bool(const std::string&)>> axes = {
            {"variant", [&](const std::string& name) { return std::any_of(matrix->variants.begin(), matrix->variants.end(), [&](const Variant& v) { return v.name == name; }); }},
            {"properties", [&](const std::string& name) { return std::any_of(matrix->properties.begin(), matrix->properties.end(), [&](const PropertySet& p) { return p.name == name; }); }},
            {"faults", [&](const std::string& name) { return std::any_of(matrix->faults.begin(), matrix->faults.end(), [&](const FaultSet& f) { return f.name == name; }); }},
            {"scenario", [&](const std::string& name) { return std::any_of(matrix->scenarios.begin(), matrix->scenarios.end(), [&](const ScenarioEntry& s) { return s.name == name; }); }},
        };
        for (const YAML::Node& item : exclusions) {
            if (!checkKeys(item, {"variant", "properties", "faults", "scenario"}, "an exclusion", path, error)) return false;
            std::map<std::string, std::set<std::string>> exclusion;
            for (const auto& entry : item) {
                const std::string axis = entry.first.Scalar();
                std::vector<YAML::Node> values;
                // An axis takes either one name or a list of names; both end up as a list here.
                if (entry.second.IsSequence()) {
                    for (const YAML::Node& value : entry.second) values.push_back(value);
                } else {
                    values.push_back(entry.second);
                }
                for (const YAML::Node& value : values) {
                    // checkKeys has let only known axes through, so at() finds its entry.
                    if (!value.IsScalar() || !axes.at(axis)(value.Scalar())) {
                        *error = {path, lineOf(value), "exclusion: no " + axis + " '" + (value.IsScalar() ? value.Scalar() : "") + "'"};
                        return false;
                    }
                    exclusion[axis].insert(value.Scalar());
                }
            }
            matrix->exclusions.push_back(exclusion);
        }
    } else if (!error->message.empty()) {
        return false;
    }
    return true;
}

// The runs in their one order: variants, then property sets, then fault sets, then scenarios,
// each in the matrix's order; excluded ones left out.
std::vector<FleetRun> expand(const Matrix& matrix) {
    // Scenarios vary fastest, variants slowest. With two variants and three scenarios, runs 1 to 3
    // are the first variant's and 4 to 6 the second's. Shards and merges depend on this order, so
    // a change to it gives the same numbers to other runs.
    std::vector<FleetRun> runs;
    for (size_t v = 0; v < matrix.variants.size(); ++v) {
        for (size_t p = 0; p < matrix.properties.size(); ++p) {
            for (size_t f = 0; f < matrix.faults.size(); ++f) {
                for (size_t s = 0; s < matrix.scenarios.size(); ++s) {
                    const std::map<std::string, std::string> values = {{"variant", matrix.variants[v].name},
                                                                       {"properties", matrix.properties[p].name},
                                                                       {"faults", matrix.faults[f].name},
                                                                       {"scenario", matrix.scenarios[s].name}};
                    // An exclusion of variants a and b with scenario boot leaves out a/boot and
                    // b/boot, for every property set and fault set. An axis it does not name puts
                    // no condition on the run, so an exclusion without any axis matches all runs.
                    const bool excluded = std::any_of(matrix.exclusions.begin(), matrix.exclusions.end(), [&](const auto& exclusion) {
                        return std::all_of(exclusion.begin(), exclusion.end(),
                                           [&](const auto& axis) { return axis.second.count(values.at(axis.first)) > 0; });
                    });
                    // Numbers are given after exclusion and have no gaps: if the second of six
                    // combinations is left out, the third becomes run 2 and the last run 5.
                    if (!excluded) runs.push_back({runs.size() + 1, v, p, f, s});
                }
            }
        }
    }
    return runs;
}

// The scenario of a run: the scenario with the variant, the properties and the hardware
// description in its set-up (over its own), and the fault set's commands before its steps.
Scenario composeRun(const Matrix& matrix, const FleetRun& run) {
    const ScenarioEntry& entry = matrix.scenarios[run.scenario];
    // Copying a Scenario does not copy its YAML: yaml-cpp nodes are handles to shared data. Hence
    // the Clone below, without which the values set here would be written into the matrix's
    // scenario and show up in later runs.
    Scenario scenario = entry.scenario;
    YAML::Node setup = scenario.setup.IsMap() ? YAML::Clone(scenario.setup) : YAML::Node(YAML::NodeType::Map);
    const Variant& variant = matrix.variants[run.variant];
    // Skipped when the variant gives neither number, so the scenario's own entry stays as it was
    // written.
    if (variant.index > 0 || variant.overlay >= 0) {
        YAML::Node value(YAML::NodeType::Map);
        const YAML::Node own = setup["variant"];
        // The scenario may write its variant as a plain index or as a map. Either is taken over
        // first and the matrix's numbers are laid on top: a scenario with 3 and a matrix variant
        // with overlay 1 give index 3 and overlay 1.
        if (own && own.IsScalar()) value["index"] = own.Scalar();
        if (own && own.IsMap()) value = YAML::Clone(own);
        if (variant.index > 0) value["index"] = variant.index;
        if (variant.overlay >= 0) value["overlay"] = variant.overlay;
        setup["variant"] = value;
    }
    if (!variant.description.empty()) {
        if (!setup["files"]) setup["files"] = YAML::Node(YAML::NodeType::Map);
        YAML::Node from(YAML::NodeType::Map);
        from["from"] = variant.description;
        // Replaces the scenario's own entry for this path, if it has one; its other files stay.
        setup["files"]["/vendor/etc/hardwareInfo.xml"] = from;
    }
    const PropertySet& properties = matrix.properties[run.properties];
    if (!properties.values.empty()) {
        if (!setup["properties"]) setup["properties"] = YAML::Node(YAML::NodeType::Map);
        // A property of the same name in the scenario is overwritten, the others are kept.
        for (const auto& property : properties.values) setup["properties"][property.first] = property.second;
    }
    scenario.setup = setup;
    // The fault commands go first so that the faults are in force before the scenario's first
    // step. The scenario's steps are appended unchanged and keep their numbers, so a failed step
    // is reported by the number it has when the scenario runs alone.
    std::vector<ScenarioStep> steps;
    for (const auto& command : matrix.faults[run.faults].commands) {
        ScenarioStep step;
        step.number = 0;
        // The line is one of the matrix file, not of the scenario; the title names the matrix so
        // that a reader can find it.
        step.line = command.second;
        step.kind = "ctl";
        step.title = "fault set " + matrix.faults[run.faults].name + " from " + matrix.file;
        step.body = YAML::Node(command.first);
        steps.push_back(step);
    }
    steps.insert(steps.end(), scenario.steps.begin(), scenario.steps.end());
    scenario.steps = std::move(steps);
    return scenario;
}

// Fills in what identifies the run. The outcome fields keep their defaults, which read as not
// passed, until the child's report is taken over.
RunResult describe(const Matrix& matrix, const FleetRun& run) {
    RunResult result;
    result.number = run.number;
    result.variant = matrix.variants[run.variant].name;
    result.properties = matrix.properties[run.properties].name;
    result.faults = matrix.faults[run.faults].name;
    result.scenario = matrix.scenarios[run.scenario].name;
    result.file = matrix.scenarios[run.scenario].path;
    return result;
}

// This text is hashed by fingerprint: changing its form makes reports written before the change
// impossible to merge with those written after it.
std::string runLabel(const RunResult& run) {
    return "variant=" + run.variant + " properties=" + run.properties + " faults=" + run.faults + " scenario=" + run.scenario;
}

// Names the run's result file and artefact folder as well as its report lines. Numbers are padded
// to four digits so that they sort as text, 7 becoming "0007"; longer ones are not cut, 12345
// staying "12345".
std::string runId(size_t number) {
    char text[16];
    snprintf(text, sizeof text, "%04zu", number);
    return text;
}

// A fingerprint of the expanded matrix (its name and runs), so that merge joins only shards of
// the same one, whichever machine ran them.
std::string fingerprint(const Matrix& matrix, const std::vector<FleetRun>& runs) {
    // Names are what enters here, not contents: a property set whose values change under the same
    // name leaves the fingerprint as it was. The runs passed in must be those of the whole matrix,
    // not of one shard, or no two shards would agree.
    std::string text = matrix.name;
    for (const FleetRun& run : runs) text += "\n" + runLabel(describe(matrix, run));
    // FNV-1a, the same on every machine and build (std::hash need not be).
    uint64_t hash = 14695981039346656037ull;
    // The cast matters because plain char is signed on some machines and unsigned on others; a
    // byte above 127 in a name would otherwise hash differently on them.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Sixteen hex digits of the 64-bit hash and the terminating zero.
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// ---- Shards ----------------------------------------------------------------------------------

bool parseShard(const std::string& text, long* k, long* n) {
    // Accepts "2/4" as K = 2 and N = 4. "2/" has no digits after the slash, "2/4x" has a rest, and
    // "0/4" and "5/4" are out of range; all of these are refused. K and N may have been
    // overwritten even when the result is false.
    char* end = nullptr;
    *k = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '/') return false;
    const char* rest = end + 1;
    *n = strtol(rest, &end, 10);
    return end != rest && *end == '\0' && *n >= 1 && *k >= 1 && *k <= *n;
}

// K and N from --shard, else from the environment (shardSetting).
bool shardOf(const std::string& option, long* k, long* n, std::string* why) {
    if (!option.empty()) {
        if (parseShard(option, k, n)) return true;
        *why = "--shard " + option + ": K/N with 1 <= K <= N";
        return false;
    }
    return shardSetting(k, n, why);
}

// ---- Reports ---------------------------------------------------------------------------------

std::string seconds(double value) {
    // Always two decimals: 3.14159 becomes "3.14".
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The suite's time is the sum of the runs' times, so with several devices at once it exceeds the
// time the fleet took.
std::string junitOf(const std::string& name, const std::vector<RunResult>& results) {
    size_t failures = 0;
    double total = 0;
    for (const RunResult& result : results) {
        failures += !result.passed;
        total += result.seconds;
    }
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"devsim fleet: "
        << xmlEscaped(name) << "\" tests=\"" << results.size() << "\" failures=\"" << failures
        << "\" errors=\"0\" time=\"" << seconds(total) << "\">\n";
    for (const RunResult& result : results) {
        xml << "    <testcase classname=\"" << xmlEscaped(result.file) << "\" name=\"" << runId(result.number) << " "
            << xmlEscaped(runLabel(result)) << "\" time=\"" << seconds(result.seconds) << "\">\n";
        if (!result.passed) {
            // The message attribute gets the first line and the element's text the whole failure.
            // Without a newline find gives npos, and substr then returns the complete text.
            const std::string firstLine = result.failure.substr(0, result.failure.find('\n'));
            xml << "      <failure message=\"" << xmlEscaped(firstLine) << "\">" << xmlEscaped(result.failure)
                << "\nartefacts: " << xmlEscaped(result.artefacts) << "</failure>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

// Writes the table of all results first, then a section with the failure text for each failed run.
// The count of runs not run is passed in, since it cannot be told from the results.
std::string markdownOf(const std::string& name, const std::vector<RunResult>& results, size_t notRun) {
    size_t passed = 0;
    for (const RunResult& result : results) passed += result.passed;
    std::ostringstream text;
    text << "## devsim fleet: " << name << "\n\n"
         << "| run | variant | properties | faults | scenario | result | failed step | time |\n"
         << "|---|---|---|---|---|---|---|---|\n";
    for (const RunResult& result : results) {
        // A failed run whose failedStep is 0 is shown as failed before the steps.
        text << "| " << runId(result.number) << " | " << result.variant << " | " << result.properties << " | "
             << result.faults << " | " << result.scenario << " | " << (result.passed ? "passed" : "**failed**") << " | "
             << (result.passed ? "" : result.failedStep > 0 ? "step " + std::to_string(result.failedStep)
                                                            : std::string("(before the steps)"))
             << " | " << seconds(result.seconds) << " s |\n";
    }
    for (const RunResult& result : results) {
        if (result.passed) continue;
        text << "\n### " << runId(result.number) << ": " << runLabel(result) << "\n\n```\n" << result.failure
             << "\n```\n\nJournal and logs: `" << result.artefacts << "`\n";
    }
    text << "\n" << passed << " passed, " << results.size() - passed << " failed";
    if (notRun > 0) text << ", " << notRun << " not run";
    text << "\n";
    return text.str();
}

// The keys here are the ones resultOf reads. A field added to one has to be added to the other, or
// a merge silently drops it.
json jsonOf(const RunResult& result) {
    return {{"run", result.number},       {"variant", result.variant},       {"properties", result.properties},
            {"faults", result.faults},    {"scenario", result.scenario},     {"file", result.file},
            {"passed", result.passed},    {"failedStep", result.failedStep}, {"failure", result.failure},
            {"artefacts", result.artefacts}, {"seconds", result.seconds}};
}

// The inverse of jsonOf. A key that is missing gets the field's neutral value; in particular a
// result without "passed" counts as failed.
RunResult resultOf(const json& item) {
    RunResult result;
    result.number = item.value("run", 0u);
    result.variant = item.value("variant", "");
    result.properties = item.value("properties", "");
    result.faults = item.value("faults", "");
    result.scenario = item.value("scenario", "");
    result.file = item.value("file", "");
    result.passed = item.value("passed", false);
    result.failedStep = item.value("failedStep", 0);
    result.failure = item.value("failure", "");
    result.artefacts = item.value("artefacts", "");
    result.seconds = item.value("seconds", 0.0);
    return result;
}

// fleet.json (what merge reads), junit.xml and summary.md in the output folder.
bool writeReports(const std::string& out, const json& head, const std::vector<RunResult>& results, size_t notRun,
                  std::string* markdown) {
    // The head carries the name, the fingerprint, the run count and the shard; the results are
    // added to a copy of it. The Markdown is stored before any file is written, so the caller can
    // print it even if writing fails. The first file that cannot be written ends the sequence.
    json report = head;
    report["results"] = json::array();
    for (const RunResult& result : results) report["results"].push_back(jsonOf(result));
    const std::string name = head.value("name", "");
    *markdown = markdownOf(name, results, notRun);
    return replaceFile(out + "/fleet.json", report.dump(2) + "\n") && replaceFile(out + "/junit.xml", junitOf(name, results)) &&
           replaceFile(out + "/summary.md", *markdown);
}

// ---- Capacity --------------------------------------------------------------------------------

long readNumber(const std::string& path, long fallback = -1) {
    std::ifstream in(path);
    long value = fallback;
    // The fallback is returned explicitly because a failed extraction can set the value to 0,
    // which would read as a real figure.
    if (!(in >> value)) return fallback;
    return value;
}

// Threads of the whole machine, and of this user, now.
void countThreads(long* all, long* mine) {
    *all = 0;
    *mine = 0;
    // Adds up the Threads line of every numeric directory in /proc. The kernel's limits on pids
    // and on a user's processes count threads, not processes, so counting directories would be too
    // low.
    const uid_t uid = getuid();
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process may end between the listing and this read; its status then yields no lines and
        // it counts as 0 threads.
        std::ifstream status(entry.path() / "status");
        long threads = 0;
        long owner = -1;
        for (std::string line; std::getline(status, line);) {
            // The Uid line starts with the real user id, the one that the process limit is counted
            // by.
            if (line.rfind("Uid:", 0) == 0) owner = strtol(line.c_str() + 4, nullptr, 10);
            if (line.rfind("Threads:", 0) == 0) threads = strtol(line.c_str() + 8, nullptr, 10);
        }
        *all += threads;
        if (owner == static_cast<long>(uid)) *mine += threads;
    }
}

// Returns -1 when the figure cannot be read, which makes the caller leave memory out of the limits
// rather than take it for exhausted.
long memoryAvailableKib() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("MemAvailable:", 0) == 0) return strtol(line.c_str() + 13, nullptr, 10);
    }
    return -1;
}

long mountsNow(bool fuseOnly) {
    std::ifstream in("/proc/self/mountinfo");
    long count = 0;
    for (std::string line; std::getline(in, line);) {
        // In mountinfo the file system's type follows a lone " - ", so this matches types that
        // begin with "fuse" and not paths that happen to contain the word.
        if (!fuseOnly || line.find(" - fuse") != std::string::npos) ++count;
    }
    return count;
}

// fusermount3's mount_max (/etc/fuse.conf; 1000 when it says nothing), which binds users but root.
long fuseMountMax() {
    std::ifstream in("/etc/fuse.conf");
    for (std::string line; std::getline(in, line);) {
        // Comments are cut off first, so that a commented-out mount_max is not taken for a
        // setting.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        long value = 0;
        if (sscanf(line.c_str(), " mount_max = %ld", &value) == 1) return value;
    }
    return 1000;
}

}  // namespace

// Asks of each limit how many more devices fit beside what runs now, and takes the smallest
// answer. A limit that cannot be read is left out. The result is a snapshot: nothing is reserved,
// and other programs can use up the room afterwards.
FleetCapacity fleetCapacity() {
    FleetCapacity capacity;
    capacity.devices = LONG_MAX;
    const auto consider = [&](const std::string& name, long free, long perDevice, const std::string& figures) {
        // Rounded down, since part of a device cannot run: 1000000 KiB free at 8192 KiB a device
        // gives 122. A limit already reached or exceeded gives 0, not a negative count.
        const long devices = free <= 0 ? 0 : free / perDevice;
        capacity.limits.push_back(name + ": " + std::to_string(devices) + " devices (" + figures + ")");
        // With equal counts the limit considered first stays the binding one.
        if (devices < capacity.devices) {
            capacity.devices = devices;
            capacity.binding = name + " (" + figures + ")";
        }
    };
    const long memory = memoryAvailableKib();
    if (memory >= 0) {
        consider("memory", memory, kKibPerDevice,
                 std::to_string(memory / 1024) + " MiB available, " + std::to_string(kKibPerDevice / 1024) + " MiB a device");
    }
    long threads = 0;
    long mine = 0;
    countThreads(&threads, &mine);
    const std::string perDevice = std::to_string(kThreadsPerDevice) + " a device";
    const long pidMax = readNumber("/proc/sys/kernel/pid_max");
    // Every thread takes a pid number, so pid_max bounds threads. With a pid_max of 32768 and 1200
    // threads running, 31568 / 28 gives 1127 devices.
    if (pidMax > 0) {
        consider("pid_max", pidMax - threads, kThreadsPerDevice,
                 "kernel.pid_max " + std::to_string(pidMax) + ", " + std::to_string(threads) + " threads running, " + perDevice);
    }
    const long threadsMax = readNumber("/proc/sys/kernel/threads-max");
    if (threadsMax > 0) {
        consider("threads-max", threadsMax - threads, kThreadsPerDevice,
                 "kernel.threads-max " + std::to_string(threadsMax) + ", " + std::to_string(threads) + " running, " + perDevice);
    }
    struct rlimit limit {};
    // Root is not held to its process limit.
    if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const long processes = static_cast<long>(limit.rlim_cur);
        consider("the user's process limit", processes - mine, kThreadsPerDevice,
                 "ulimit -u " + std::to_string(processes) + ", " + std::to_string(mine) + " threads of this user, " + perDevice);
    }
    // This limit holds for each process by itself and is not shared between devices, so nothing is
    // divided: either a process has enough descriptors, or no device can run at all and the limit
    // counts as 0 devices.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(limit.rlim_cur) < kDescriptorsPerProcess) {
        consider("the descriptor limit", 0, 1,
                 "ulimit -n " + std::to_string(limit.rlim_cur) + ", a device's process needs " +
                     std::to_string(kDescriptorsPerProcess));
    }
    std::ifstream fileNumbers("/proc/sys/fs/file-nr");
    long open = 0;
    long unused = 0;
    long fileMax = 0;
    // The file holds three numbers: allocated handles, unused ones and the maximum. The middle one
    // is read just to reach the third.
    if (fileNumbers >> open >> unused >> fileMax && fileMax > 0) {
        consider("fs.file-max", fileMax - open, kDescriptorsPerDevice,
                 std::to_string(fileMax) + ", " + std::to_string(open) + " open, " + std::to_string(kDescriptorsPerDevice) + " a device");
    }
    const long ptyMax = readNumber("/proc/sys/kernel/pty/max");
    // If the number in use cannot be read it is taken as 0, and the whole maximum counts as free.
    const long ptyNow = readNumber("/proc/sys/kernel/pty/nr", 0);
    if (ptyMax > 0) {
        consider("terminals", ptyMax - ptyNow, kTerminalsPerDevice,
                 "kernel.pty.max " + std::to_string(ptyMax) + ", " + std::to_string(ptyNow) + " in use, " +
                     std::to_string(kTerminalsPerDevice) + " a device");
    }
    const long mountMax = readNumber("/proc/sys/fs/mount-max");
    if (mountMax > 0) {
        // The kernel applies this limit per mount namespace, and /proc/self/mountinfo lists the
        // mounts of this process's namespace.
        const long now = mountsNow(false);
        consider("fs.mount-max", mountMax - now, kMountsPerDevice,
                 std::to_string(mountMax) + ", " + std::to_string(now) + " mounted, " + std::to_string(kMountsPerDevice) + " a device");
    }
    if (geteuid() != 0) {
        const long fuseMax = fuseMountMax();
        const long now = mountsNow(true);
        consider("fusermount3's mount_max", fuseMax - now, kMountsPerDevice,
                 "/etc/fuse.conf mount_max " + std::to_string(fuseMax) + ", " + std::to_string(now) + " FUSE mounts");
    }
    return capacity;
}

// Returns 2 when the fleet cannot be set up or its reports cannot be written, 128 plus the signal
// when it was stopped, 1 when a run failed and 0 otherwise. The checks come in order of cost, and
// nothing in the output folder is touched until all of them have passed.
int runFleet(const FleetOptions& options) {
    Matrix matrix;
    MatrixError error;
    if (!loadMatrix(options.matrix, &matrix, &error)) {
        fprintf(stderr, "devsim fleet: %s\n", error.text().c_str());
        return 2;
    }
    // Loaded once here; the children inherit the interfaces through fork and need not read the
    // files again.
    std::map<std::string, AidlInterface> interfaces;
    std::string why;
    if (!loadAidlDirectory(options.aidl, &interfaces, &why)) {
        fprintf(stderr, "devsim fleet: the AIDL files: %s\n", why.c_str());
        return 2;
    }
    const std::vector<FleetRun> all = expand(matrix);
    // Every run's scenario is checked before any device starts (the fault sets' commands too).
    for (const FleetRun& run : all) {
        ScenarioError scenarioError;
        // The check covers the whole matrix and comes before the shard is cut, so a mistake in any
        // run stops every shard alike instead of the one that happens to hold it.
        if (!checkAgainstInterfaces(composeRun(matrix, run), interfaces, &scenarioError)) {
            fprintf(stderr, "devsim fleet: %s\n", scenarioError.text().c_str());
            return 2;
        }
    }
    // One shard of one, the whole matrix, is the starting value.
    long k = 1;
    long n = 1;
    if (!shardOf(options.shard, &k, &n, &why)) {
        fprintf(stderr, "devsim fleet: %s\n", why.c_str());
        return 2;
    }
    // Shard K of N takes every N-th run from the K-th: equal parts (within one run), each a
    // spread of the axes, the same on every machine.
    std::vector<FleetRun> runs;
    for (size_t i = 0; i < all.size(); ++i) {
        // With 7 runs, shard 2/3 takes indexes 1 and 4, which are runs 0002 and 0005. Runs keep
        // their numbers from the whole matrix, which is how a merge puts them back in order.
        if (static_cast<long>(i % static_cast<size_t>(n)) == k - 1) runs.push_back(all[i]);
    }
    // Listing ends before the output folder, the programs and the capacity are looked at, so it
    // needs none of them.
    if (options.list) {
        for (const FleetRun& run : runs) printf("%s %s\n", runId(run.number).c_str(), runLabel(describe(matrix, run)).c_str());
        return 0;
    }
    if (options.out.empty()) {
        fprintf(stderr, "devsim fleet: --out DIR is required (the reports and failed runs' artefacts go there)\n");
        return 2;
    }
    // Looked for up front, so that a wrong directory gives one message instead of a failure in
    // each run.
    for (const char* program : {"devsim", "rgb_leds_service", "hardware_info_service", "shell_service"}) {
        const std::string path = options.bin + "/" + program;
        if (access(path.c_str(), X_OK) != 0) {
            fprintf(stderr, "devsim fleet: no program %s (give the directory of the programs with --bin)\n", path.c_str());
            return 2;
        }
    }
    const FleetCapacity capacity = fleetCapacity();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it does not know the number of CPUs.
    if (cpus < 1) cpus = 1;
    // Without --jobs, a device per CPU but no more than the machine holds (at least one, which
    // a machine that holds none refuses below).
    long jobs = options.jobs > 0 ? options.jobs : std::min(cpus, std::max(capacity.devices, 1L));
    // Capped to the runs of this shard and to the size of the pid table, and at least 1 even for
    // an empty shard. The cap comes before the capacity check: --jobs 500 with 10 runs asks for 10
    // devices, not 500.
    jobs = std::min<long>({jobs, static_cast<long>(std::max<size_t>(runs.size(), 1)), kMaxJobs});
    if (jobs > capacity.devices) {
        fprintf(stderr,
                "devsim fleet: %ld devices at once are more than this machine holds: %ld, bound by %s; nothing was run "
                "(give fewer --jobs)\n",
                jobs, capacity.devices, capacity.binding.c_str());
        for (const std::string& limit : capacity.limits) fprintf(stderr, "  %s\n", limit.c_str());
        return 2;
    }
    fprintf(stderr, "devsim fleet: %s: shard %ld/%ld, %zu of %zu runs, %ld devices at once (this machine holds %ld, bound by %s)\n",
            matrix.name.c_str(), k, n, runs.size(), all.size(), jobs, capacity.devices, capacity.binding.c_str());

    std::error_code fsError;
    fs::create_directories(options.out, fsError);
    const std::string work = options.out + "/.work";
    // Result files of an earlier fleet must go, or a child that dies without writing one would be
    // given the old outcome of the same number.
    fs::remove_all(work, fsError);
    fs::create_directories(work, fsError);
    // Tests the last call's error, which also covers an output folder that could not be made, as
    // the work folder lies inside it.
    if (fsError) {
        fprintf(stderr, "devsim fleet: %s: %s\n", work.c_str(), fsError.message().c_str());
        return 2;
    }
    // Runs of an earlier fleet in this folder are not this one's.
    fs::remove_all(options.out + "/runs", fsError);
    // If this fleet ends before its reports are written, a merge finds no report here instead of
    // an old one.
    fs::remove(options.out + "/fleet.json", fsError);

    // A reader that closes our output then causes a write error instead of ending the fleet while
    // devices are up.
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < kMaxJobs; ++i) gRunning[i] = 0;
    struct sigaction action = {};
    // No SA_RESTART among the flags: a stop signal has to interrupt waitpid below with EINTR, so
    // that the loop sees the stop flag.
    action.sa_handler = onFleetStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);

    // Taken before any fork, so that a child can tell whether its parent is still this process.
    const pid_t fleetPid = getpid();
    std::vector<RunResult> results;
    std::map<pid_t, std::pair<size_t, Clock::time_point>> running;  // pid: index in runs, start
    size_t next = 0;
    // After a stop no run is started, but the loop goes on until the children already running have
    // been reaped and their results kept.
    while ((next < runs.size() && gFleetStop == 0) || !running.empty()) {
        while (gFleetStop == 0 && next < runs.size() && static_cast<long>(running.size()) < jobs) {
            const FleetRun& run = runs[next];
            const Scenario scenario = composeRun(matrix, run);
            const std::string id = runId(run.number);
            // Text still in the stdio buffers would be copied into the child by fork and could be
            // printed a second time from there.
            fflush(stdout);
            fflush(stderr);
            // The stop signals stay blocked until the child is in the table and has its own
            // handling. Otherwise a signal just after fork could miss the child, or run the
            // fleet's handler inside it, which would signal the sibling pids in its inherited
            // table.
            sigprocmask(SIG_BLOCK, &stops, nullptr);
            const pid_t child = fork();
            if (child == 0) {
                // Its own stop handling: the scenario stops at its next step or wait.
                for (int i = 0; i < kMaxJobs; ++i) gRunning[i] = 0;
                catchScenarioStopSignals();
                // A fleet that is killed outright still has its devices torn down.
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                // Closes two gaps. A stop that arrived before the fork is seen in the inherited
                // flag, and a parent that died before prctl took effect shows as a different
                // parent pid. The raised signal stays pending while blocked and is delivered by
                // the unblocking in the next line.
                if (gFleetStop != 0 || getppid() != fleetPid) raise(gFleetStop != 0 ? gFleetStop : SIGTERM);
                sigprocmask(SIG_UNBLOCK, &stops, nullptr);
                // Relative to the output folder, so that the reports stay right when the folder is
                // moved or merged into another.
                const std::string artefacts = "runs/" + id;
                RunOptions runOptions;
                runOptions.bin = options.bin;
                runOptions.aidl = options.aidl;
                const ScenarioOutcome outcome = runScenarioHere(scenario, runOptions, interfaces,
                    [&](const std::string& root, const ScenarioOutcome& seen) {
                        // Files are kept for failed runs alone; a passed run leaves no folder.
                        if (seen.passed) return;
                        std::error_code copyError;
                        const std::string folder = options.out + "/" + artefacts;
                        fs::create_directories(folder, copyError);
                        // Each copy's error is left aside: a log that was not written does not
                        // keep the others from being saved.
                        for (const char* file : {"run/devsim/journal.jsonl", "run/device.log", "run/devsim.log"}) {
                            fs::copy_file(root + "/" + file, folder + "/" + fs::path(file).filename().string(),
                                          fs::copy_options::overwrite_existing, copyError);
                        }
                    });
                // The path is reported only if the folder is really there, as a merge copies
                // whatever path it finds in a result.
                const bool kept = !outcome.passed && fs::is_directory(options.out + "/" + artefacts);
                const json report = {{"passed", outcome.passed}, {"failedStep", outcome.failedStep},
                                     {"failure", outcome.failure}, {"artefacts", kept ? artefacts : ""}};
                // _exit leaves out the exit handlers and static destructors that the child
                // inherited from the fleet. The exit status tells whether the result file was
                // written, not whether the run passed; the outcome itself is in the file.
                _exit(replaceFile(work + "/" + id + ".json", report.dump()) ? 0 : 1);
            }
            // The run stays next in line. If other children are running, the loop waits for one to
            // end and then tries again; if none is, it ends below.
            if (child < 0) {
                sigprocmask(SIG_UNBLOCK, &stops, nullptr);
                fprintf(stderr, "devsim fleet: fork: %s\n", strerror(errno));
                break;
            }
            // Takes the first free slot; there is one, since the jobs are capped to the table's
            // size.
            for (int i = 0; i < kMaxJobs; ++i) {
                if (gRunning[i] == 0) {
                    gRunning[i] = child;
                    break;
                }
            }
            // A stop between the loop's test and the blocking ran the handler before this child
            // was in the table, so the signal is passed on here.
            if (gFleetStop != 0) kill(child, gFleetStop);
            sigprocmask(SIG_UNBLOCK, &stops, nullptr);
            // The index, not the run number, is stored: with a shard the two are unrelated, and
            // the result is looked up in runs by it.
            running[child] = {next, Clock::now()};
            ++next;
        }
        if (running.empty()) break;
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0) {
            // Interrupted by a stop signal: back to the loop's head, where no new run is started
            // and the waiting goes on.
            if (errno == EINTR) continue;
            break;
        }
        const auto found = running.find(ended);
        if (found == running.end()) continue;
        // The slot is freed because the pid can be given to another process once it has been
        // reaped, and the handler must not signal that one.
        for (int i = 0; i < kMaxJobs; ++i) {
            if (gRunning[i] == ended) gRunning[i] = 0;
        }
        const FleetRun& run = runs[found->second.first];
        RunResult result = describe(matrix, run);
        // Wall time from fork to reaping, so it includes bringing the device up and tearing it
        // down.
        result.seconds = std::chrono::duration<double>(Clock::now() - found->second.second).count();
        running.erase(found);
        // Parsed without exceptions: text that is not JSON gives a discarded value, which is not
        // an object and leads to the else branch.
        const json report = json::parse(readFile(work + "/" + runId(run.number) + ".json"), nullptr, false);
        if (report.is_object()) {
            result.passed = report.value("passed", false);
            result.failedStep = report.value("failedStep", 0);
            result.failure = report.value("failure", "");
            result.artefacts = report.value("artefacts", "");
        } else {
            // The result keeps its default of not passed, so a child that crashed counts as a
            // failed run. One ended by SIGKILL reads "... without a result (Killed)".
            result.failure = "the run's process ended without a result (" +
                             std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status))) + ")";
        }
        fprintf(stderr, "devsim fleet: %s %s: %s (%.2f s)\n", runId(run.number).c_str(), runLabel(result).c_str(),
                result.passed ? "passed" : "FAILED", result.seconds);
        results.push_back(std::move(result));
    }
    fs::remove_all(work, fsError);
    // Children end in any order; sorting by number makes the order in the reports independent of
    // it.
    std::sort(results.begin(), results.end(), [](const RunResult& a, const RunResult& b) { return a.number < b.number; });
    // The fingerprint and the run count are those of the whole matrix, not of the shard, so that a
    // merge can match the shards and tell which runs are missing.
    const json head = {{"name", matrix.name}, {"matrix", fingerprint(matrix, all)}, {"runs", all.size()},
                       {"shard", std::to_string(k) + "/" + std::to_string(n)}};
    std::string markdown;
    // Runs without a result, after a stop for instance, are counted against this shard and not the
    // whole matrix.
    const bool written = writeReports(options.out, head, results, runs.size() - results.size(), &markdown);
    fputs(markdown.c_str(), stdout);
    if (!written) {
        fprintf(stderr, "devsim fleet: cannot write the reports in %s\n", options.out.c_str());
        return 2;
    }
    // A stop takes precedence over failed runs, since the stopped runs may have failed because of
    // it. SIGINT, number 2, gives 130.
    if (gFleetStop != 0) return 128 + gFleetStop;
    for (const RunResult& result : results) {
        if (!result.passed) return 1;
    }
    return 0;
}

// Joins the reports of several output folders into one. Returns 2 when they cannot be joined, 1
// when a run failed or is missing, and 0 when all runs of the matrix are there and passed. The
// results are keyed by run number, so the order of the folders does not show in the joined report.
int mergeFleetReports(const std::vector<std::string>& folders, const std::string& out) {
    json head;
    std::map<size_t, RunResult> results;
    std::map<size_t, std::string> from;
    for (const std::string& folder : folders) {
        const json report = json::parse(readFile(folder + "/fleet.json"), nullptr, false);
        if (!report.is_object() || !report.contains("results")) {
            fprintf(stderr, "devsim fleet merge: %s/fleet.json: no fleet report\n", folder.c_str());
            return 2;
        }
        // The first report sets what the others are compared with: the fingerprint and the number
        // of runs have to be equal.
        if (head.is_null()) {
            head = {{"name", report.value("name", "")}, {"matrix", report.value("matrix", "")}, {"runs", report.value("runs", 0u)},
                    {"shard", "merged"}};
        } else if (report.value("matrix", "") != head["matrix"] || report.value("runs", 0u) != head["runs"]) {
            fprintf(stderr, "devsim fleet merge: %s is a report of another matrix than %s\n", folder.c_str(), folders[0].c_str());
            return 2;
        }
        for (const json& item : report["results"]) {
            RunResult result = resultOf(item);
            // A run found twice, as when the same shard is given in two folders, is refused,
            // because there is no rule for which of the two results should count.
            if (results.count(result.number) > 0) {
                fprintf(stderr, "devsim fleet merge: run %s is in %s and in %s\n", runId(result.number).c_str(),
                        from[result.number].c_str(), folder.c_str());
                return 2;
            }
            from[result.number] = folder;
            results[result.number] = std::move(result);
        }
    }
    if (head.is_null()) {
        fprintf(stderr, "devsim fleet merge: no reports given\n");
        return 2;
    }
    std::error_code error;
    fs::create_directories(out, error);
    std::vector<RunResult> joined;
    for (auto& entry : results) {
        RunResult& result = entry.second;
        // Artefacts that already lie in the target folder are left alone; the removal below would
        // delete them before they could be copied.
        if (!result.artefacts.empty() && fs::absolute(from[entry.first]) != fs::absolute(out)) {
            const std::string target = out + "/" + result.artefacts;
            // Cleared first, so that files of an earlier merge do not mix with this run's.
            fs::remove_all(target, error);
            fs::create_directories(target, error);
            fs::copy(from[entry.first] + "/" + result.artefacts, target, fs::copy_options::recursive, error);
            // Each call sets the error anew, so this is the outcome of the copy, which also fails
            // when the target could not be made.
            if (error) {
                fprintf(stderr, "devsim fleet merge: cannot copy %s: %s\n", result.artefacts.c_str(), error.message().c_str());
                return 2;
            }
        }
        joined.push_back(result);
    }
    const size_t total = head.value("runs", 0u);
    // The counts are unsigned; the comparison keeps a report with more results than its run count
    // from wrapping around to a huge number.
    const size_t missing = total > joined.size() ? total - joined.size() : 0;
    std::string markdown;
    if (!writeReports(out, head, joined, missing, &markdown)) {
        fprintf(stderr, "devsim fleet merge: cannot write the reports in %s\n", out.c_str());
        return 2;
    }
    fputs(markdown.c_str(), stdout);
    // The joined reports are already written at this point, so an incomplete merge can still be
    // read; the return value marks it as not passed.
    if (missing > 0) {
        std::string which;
        // Run numbers go from 1 to the total without gaps, so each number not among the results is
        // a missing run.
        for (size_t number = 1; number <= total; ++number) {
            if (results.count(number) == 0) which += " " + runId(number);
        }
        fprintf(stderr, "devsim fleet merge: %zu runs of %zu are in no report:%s\n", missing, total, which.c_str());
        return 1;
    }
    for (const RunResult& result : joined) {
        if (!result.passed) return 1;
    }
    return 0;
}

}  // namespace devsim
