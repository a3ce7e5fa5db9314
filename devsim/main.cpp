// devsim: the simulated device.
//   devsim <root> [--web[=PORT]]       mount it on a device root, until SIGINT/SIGTERM
//   devsim ctl <root> <command words>  control a running devsim
//   devsim view <root> [--top]         draw its LEDs in a truecolor terminal
//   devsim run SCENARIO...             run scenario files on fresh devices (or --root)
//   devsim diff A.jsonl B.jsonl        compare two journals as golden files
//   devsim fleet MATRIX.yaml           run a matrix of variants x faults x scenarios (docs/fleet.md)
//   devsim render EFFECT.xml -o OUT.gif  an effect file as an animated GIF
//   devsim record <root> -o OUT.gif    what a running devsim shows, as an animated GIF
//   devsim trace <root> -o FILE        one timeline of the device as a Chrome trace event file
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "build_tree.h"
#include "control.h"
#include "daemon.h"
#include "fleet.h"
#include "journal_diff.h"
#include "render.h"
#include "scenario_runner.h"
#include "trace.h"
#include "view.h"

namespace {

// The first lines of each command's help, in the form the rest of the project quotes them.
const std::map<std::string, std::string> kUsages = {
    {"devsim",
     "usage: devsim <root> [--web[=PORT]]\n"
     "       devsim ctl <root> <command words...>\n"
     "       devsim view <root> [--top]\n"
     "       devsim run [options] SCENARIO...\n"
     "       devsim diff A.jsonl B.jsonl [--kind KIND]...\n"
     "       devsim fleet MATRIX.yaml --out DIR [--jobs N] [--shard K/N] [--list]\n"
     "       devsim fleet merge --out DIR SHARD_DIR...\n"
     "       devsim render EFFECT.xml -o OUT.gif [--size PX] [--passes N]\n"
     "       devsim record <root> -o OUT.gif [--seconds N] [--size PX]\n"
     "       devsim trace <root> -o FILE [--seconds N]\n"},
    {"ctl", "usage: devsim ctl <root> <command words...>\n"},
    {"view", "usage: devsim view <root> [--top]\n"},
    {"run", "usage: devsim run [--root DIR] [--junit FILE] [--bin DIR] [--aidl DIR] [--journal-dir DIR] SCENARIO...\n"},
    {"diff", "usage: devsim diff A.jsonl B.jsonl [--kind KIND]...\n"},
    {"fleet", "usage: devsim fleet MATRIX.yaml --out DIR [--jobs N] [--shard K/N] [--list] [--bin DIR] [--aidl DIR]\n"
              "       devsim fleet merge --out DIR SHARD_DIR...\n"},
    {"merge", "usage: devsim fleet merge --out DIR SHARD_DIR...\n"},
    {"render", "usage: devsim render EFFECT.xml -o OUT.gif [--size PX] [--passes N]\n"},
    {"record", "usage: devsim record <root> -o OUT.gif [--seconds N] [--size PX]\n"},
    {"trace", "usage: devsim trace <root> -o FILE [--seconds N] [--aidl DIR]\n"},
};

// Shown as the footer of "devsim ctl --help". runMain hands the command words to runControlClient
// as typed, so a change here changes the help and not what is accepted.
const char kControlCommands[] =
    "commands:\n"
    "  chip <bus>-<addr4> off|on\n"
    "  bus <n> absent|present\n"
    "  fail <device path> <ERRNO>\n"
    "  unfail <device path>\n"
    "  rgbled absent|present\n"
    "  journal clear\n"
    "  clock pause|resume|show|step <duration>\n"
    "  show | state | pixels\n";

// Replaces the usage line that CLI11 would generate with the text from kUsages, so that help and
// usage errors quote the same words. The rest of the help still comes from CLI11's own Formatter.
class UsageFormatter : public CLI::Formatter {
public:
    // The top app has no parent and is looked up as "devsim"; a subcommand is looked up by its
    // bare name, so the nested "fleet merge" is found under "merge". A subcommand without an entry
    // gets an empty usage.
    std::string make_usage(const CLI::App* app, std::string) const override {
        const auto found = kUsages.find(app->get_parent() == nullptr ? "devsim" : app->get_name());
        return found == kUsages.end() ? "" : found->second;
    }
};

// at() throws for a command without an entry, where make_usage returns an empty text, so a new
// subcommand needs its entry in kUsages before it can report an error.
std::string usageOf(const std::string& command) { return kUsages.at(command); }

// Writes to standard error and returns 2, so that a caller can end with "return usageError(...)".
// Without a message just the usage and the hint are printed.
int usageError(const std::string& command, const std::string& message = "") {
    if (!message.empty()) fprintf(stderr, "devsim: %s\n", message.c_str());
    fputs(usageOf(command).c_str(), stderr);
    // "merge" is a key of its own but is typed after "fleet", so its hint reads "See devsim fleet
    // merge --help."; for the top app it is "See devsim --help."
    const std::string words = command == "devsim" ? "" : command == "merge" ? "fleet merge " : command + " ";
    fputs(("See devsim " + words + "--help.\n").c_str(), stderr);
    return 2;
}

// stat() follows symbolic links, so a link to a directory passes. A path that cannot be looked up
// counts as no directory.
bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A device root that devsim has run on: it has run/devsim/.
bool checkRoot(const char* tool, const std::string& root, int* status) {
    // A leading dash is taken for a misplaced option, so a folder with such a name has to be given
    // as ./-name. The tool's name is both part of the message and the key into kUsages, and
    // *status is written just when the result is false.
    if (root.empty() || root[0] == '-') {
        *status = usageError(tool, std::string(tool) + " needs a device root first");
        return false;
    }
    if (!isDirectory(root + "/run/devsim")) {
        *status = usageError(tool, root + " is no device root (devsim has not run there: no run/devsim)");
        return false;
    }
    return true;
}

// Works in three stages: it declares the options of the top app and its subcommands, parses the
// command line, then calls the function of the command that was named. What that function returns
// becomes the exit status.
int runMain(int argc, char** argv) {
    CLI::App app{"The simulated device: mounts the device on a device root and runs until Ctrl-C or SIGTERM.", "devsim"};
    // Has to come before the first add_subcommand: CLI11 copies the parent's formatter into a
    // subcommand when it is created, so one set later would not reach them.
    app.formatter(std::make_shared<UsageFormatter>());
    // No subcommand at all is the form "devsim <root>". With one at most, the top-level branches
    // after the parse exclude each other.
    app.require_subcommand(0, 1);
    app.footer(
        "devsim ctl <root>   sends one control command to the devsim running on <root>.\n"
        "devsim view <root>  draws the LEDs in a truecolor terminal.\n"
        "devsim run          runs scenario files on fresh devices (devsim run --help: the schema).\n"
        "devsim diff         compares two journals, leaving out seq, pid, tid and time.\n"
        "devsim fleet        runs a matrix of variants x faults x scenarios on many devices (docs/fleet.md).\n"
        "devsim render       writes an effect file as an animated GIF, played on a driver of its own.\n"
        "devsim record       writes what the devsim running on <root> shows as an animated GIF.\n"
        "devsim trace <root> writes one timeline of the device (a Chrome trace event file).\n"
        "Exit status: 0 done, 1 failed (the reason on standard error), 2 wrong arguments.");
    // CLI11 binds these variables by reference and fills them in parse(), so they have to live in
    // this scope until then. An option that is not given leaves its variable as it was, which is
    // how the defaults below work.
    std::string root;
    std::string web;
    app.add_option("root", root, "the device root to mount the device on");
    // The value is optional, so both "--web" and "--web=8080" parse. The option's pointer is kept
    // because web is empty both for a bare "--web" and for none; count() tells the two apart.
    CLI::Option* webOption =
        app.add_option("--web", web, "also serve the web view on 127.0.0.1 (a free port, or PORT); its address "
                                     "with the access token is written to <root>/run/devsim/web-url")
            ->expected(0, 1)
            ->type_name("PORT");

    CLI::App* ctl = app.add_subcommand("ctl", "Sends one control command to the devsim running on <root>.");
    ctl->footer(kControlCommands);
    std::string ctlRoot;
    std::vector<std::string> words;
    // Not marked as required, so a missing root gets through the parser and is answered by the
    // checks after it, in devsim's own words.
    ctl->add_option("root", ctlRoot, "the device root");
    ctl->add_option("words", words, "the command words");

    CLI::App* view = app.add_subcommand("view", "Draws the LEDs of the devsim running on <root> in a truecolor terminal until Ctrl-C.");
    std::string viewRoot;
    bool top = false;
    view->add_option("root", viewRoot, "the device root");
    view->add_flag("--top", top, "keep the picture in the top rows and let the rows below scroll");

    CLI::App* run = app.add_subcommand("run", "Runs scenario files: each on a fresh device (devsim and the three "
                                              "services on a temporary root), or all on the device at --root.");
    run->footer(devsim::kScenarioSchemaText);
    devsim::RunOptions options;
    // Set before the options are added, because capture_default_str() takes the value held at that
    // moment into the help.
    options.bin = buildtree::binDirectory();
    options.aidl = buildtree::shareDirectory("aidl");
    std::vector<std::string> scenarios;
    run->add_option("scenarios", scenarios, "the scenario files (YAML)")->required();
    run->add_option("--root", options.root, "run against the device that already runs on this root");
    run->add_option("--junit", options.junit, "write a JUnit XML report to this file");
    run->add_option("--bin", options.bin, "the directory of devsim and the services (default: devsim's own)");
    run->add_option("--aidl", options.aidl, "the directory of the interfaces' AIDL files")->capture_default_str();
    run->add_option("--journal-dir", options.journal, "copy each scenario's journal into this directory");

    CLI::App* diff = app.add_subcommand("diff", "Compares two journals entry by entry, leaving out seq, pid, tid and time. "
                                                "Exit status: 0 the same, 1 different (the first difference is "
                                                "printed), 2 a file cannot be read.");
    std::vector<std::string> journals;
    std::vector<std::string> kinds;
    // Exactly two are demanded, so journals[0] and journals[1] exist once parse() has returned.
    diff->add_option("journals", journals, "the two journal files")->expected(2)->required();
    diff->add_option("--kind", kinds, "compare only entries of this kind (attr, dev, i2c, ctl); may be repeated");

    CLI::App* fleet = app.add_subcommand("fleet", "Runs a matrix of hardware variants x property sets x fault sets x "
                                                  "scenarios, each run on a fresh device, many at once, with one "
                                                  "report (docs/fleet.md is the matrix format).");
    devsim::FleetOptions fleetOptions;
    fleetOptions.bin = buildtree::binDirectory();
    fleetOptions.aidl = buildtree::shareDirectory("aidl");
    // Not required, because "devsim fleet merge" has no matrix; the fleet branch after the parse
    // checks for it.
    fleet->add_option("matrix", fleetOptions.matrix, "the matrix file (YAML)");
    fleet->add_option("--out", fleetOptions.out, "the output folder: junit.xml, summary.md, fleet.json, runs/ of failed runs");
    // A typed 0 is refused, so jobs stays 0 only when the option was not given, and 0 keeps its
    // meaning of one device per CPU.
    fleet->add_option("--jobs", fleetOptions.jobs, "devices at once (default: one per CPU, within this machine's capacity)")
        ->check(CLI::PositiveNumber);
    fleet->add_option("--shard", fleetOptions.shard,
                      "run the K-th of N parts (default: from JOB_COMPLETION_INDEX and FLEET_SHARDS, CI_NODE_INDEX and "
                      "CI_NODE_TOTAL, or FLEET_SHARD and FLEET_SHARDS)")
        ->type_name("K/N");
    fleet->add_flag("--list", fleetOptions.list, "print the runs (of the shard) and run nothing");
    fleet->add_option("--bin", fleetOptions.bin, "the directory of devsim and the services (default: devsim's own)");
    fleet->add_option("--aidl", fleetOptions.aidl, "the directory of the interfaces' AIDL files")->capture_default_str();
    fleet->footer("Exit status: 0 every run passed, 1 a run failed, 2 a usage or matrix error or a matrix this machine "
                  "cannot hold (nothing ran), 128 + the signal after SIGINT or SIGTERM.");
    // Nested in fleet, so "devsim fleet merge" marks both fleet and merge as parsed. The lists and
    // branches after the parse depend on this.
    CLI::App* merge = fleet->add_subcommand("merge", "Joins the reports of the shards' output folders into one, as a "
                                                     "whole run writes it. Exit status: 0 all runs there and passed, 1 a "
                                                     "run failed or is missing, 2 the reports do not fit.");
    std::string mergeOut;
    std::vector<std::string> shardFolders;
    merge->add_option("--out", mergeOut, "the output folder of the joined report")->required();
    merge->add_option("folders", shardFolders, "the shards' output folders")->required();

    CLI::App* render = app.add_subcommand("render", "Plays an effect file as rgb_leds_service would send it, on a "
                                                    "driver and clock of its own, and writes the LEDs as an animated GIF.");
    std::string effect;
    std::string renderOutput;
    int renderSize = 40;
    int passes = 1;
    render->add_option("effect", effect, "the effect file (XML)")->required();
    render->add_option("-o,--output", renderOutput, "the GIF file to write")->required();
    // Checked while parsing: a size of 7 or 201 ends as a usage error, before runRender is called.
    render->add_option("--size", renderSize, "the diameter of an LED in pixels")->check(CLI::Range(8, 200))->capture_default_str();
    render->add_option("--passes", passes, "passes to draw of an effect that plays for ever (the GIF loops)")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();

    CLI::App* record = app.add_subcommand("record", "Writes what the devsim running on <root> shows as an animated "
                                                    "GIF, for --seconds or until Ctrl-C.");
    std::string recordRoot;
    std::string recordOutput;
    int recordSize = 40;
    // Stays 0 when --seconds is not given, which the help describes as recording until Ctrl-C or
    // SIGTERM. The range also admits a typed 0; its upper end, 86400 seconds, is one day.
    double seconds = 0;
    record->add_option("root", recordRoot, "the device root");
    record->add_option("-o,--output", recordOutput, "the GIF file to write")->required();
    record->add_option("--seconds", seconds, "how long to record (default: until Ctrl-C or SIGTERM)")->check(CLI::Range(0.0, 86400.0));
    record->add_option("--size", recordSize, "the diameter of an LED in pixels")->check(CLI::Range(8, 200))->capture_default_str();

    CLI::App* trace = app.add_subcommand("trace", "Writes one timeline of the device running on <root> as a Chrome "
                                                  "trace event file: the binder transactions of its services (traced "
                                                  "while debug.kq.binder.trace is on), the journal's attribute "
                                                  "handles, I2C messages and control commands, and the effect frames.");
    devsim::TraceOptions traceOptions;
    traceOptions.aidl = buildtree::shareDirectory("aidl");
    trace->add_option("root", traceOptions.root, "the device root");
    trace->add_option("-o,--out", traceOptions.out, "the trace file to write (JSON)")->required();
    // Unlike in record, a typed 0 is refused here.
    trace->add_option("--seconds", traceOptions.seconds, "trace this long (default: until Ctrl-C or SIGTERM)")
        ->check(CLI::PositiveNumber);
    trace->add_option("--aidl", traceOptions.aidl, "the directory of the interfaces' AIDL files, for method names")
        ->capture_default_str();

    // The order of the handlers matters: CallForHelp derives from ParseError, so the other way
    // round a request for help would end as a usage error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* asked = &app;
        // The last parsed entry wins, so a nested subcommand has to stand after its parent: for
        // "devsim fleet merge --help" both are parsed and the help of merge is printed.
        for (CLI::App* sub : {ctl, view, run, diff, fleet, merge, render, record, trace}) {
            if (sub->parsed()) asked = sub;
        }
        fputs(asked->help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        // Stays "devsim" when parsing failed before it reached a subcommand. Otherwise the order
        // of the list again picks the innermost one.
        std::string command = "devsim";
        for (CLI::App* sub : {ctl, view, run, diff, fleet, merge, render, record, trace}) {
            if (sub->parsed()) command = sub->get_name();
        }
        // Gives status 2 for a parse error in place of CLI11's own exit codes, which would not
        // match the documented ones.
        return usageError(command, error.what());
    }

    if (ctl->parsed()) {
        int status = 0;
        // A bare "devsim ctl" gets the usage alone; checkRoot would put a message before it.
        if (ctlRoot.empty()) return usageError("ctl");
        if (!checkRoot("ctl", ctlRoot, &status)) return status;
        return devsim::runControlClient(ctlRoot, words);
    }
    if (view->parsed()) {
        int status = 0;
        if (!checkRoot("view", viewRoot, &status)) return status;
        return devsim::runView(viewRoot, top);
    }
    if (run->parsed()) return devsim::runScenarios(scenarios, options);
    if (trace->parsed()) {
        int status = 0;
        if (!checkRoot("trace", traceOptions.root, &status)) return status;
        return devsim::runTrace(traceOptions);
    }
    if (diff->parsed()) return devsim::runJournalDiff(journals[0], journals[1], kinds);
    // Has to be tested before fleet, which counts as parsed here too and would stop for want of a
    // matrix file.
    if (merge->parsed()) return devsim::mergeFleetReports(shardFolders, mergeOut);
    if (fleet->parsed()) {
        if (fleetOptions.matrix.empty()) return usageError("fleet", "devsim fleet needs a matrix file");
        return devsim::runFleet(fleetOptions);
    }
    if (render->parsed()) return devsim::runRender(effect, renderOutput, renderSize, passes);
    if (record->parsed()) {
        int status = 0;
        if (!checkRoot("record", recordRoot, &status)) return status;
        return devsim::runRecord(recordRoot, recordOutput, recordSize, seconds);
    }

    // Reached when no subcommand was named. The root is checked here by hand, so "devsim" and
    // "devsim --web" without one both end in the usage.
    if (root.empty()) return usageError("devsim");
    devsim::DevsimOptions daemonOptions;
    if (webOption->count() > 0) {
        // 0 asks for a free port, as the help of --web puts it. Without --web, webPort keeps the
        // default of DevsimOptions.
        daemonOptions.webPort = 0;
        if (!web.empty()) {
            char* end = nullptr;
            const long port = strtol(web.c_str(), &end, 10);
            // strtol leaves end at the first character it did not take, so "80x" stops at the x
            // and "abc" at the a, and both are refused. A typed 0 is refused too, so it cannot
            // pass for the free port. A number too large for a long comes back as LONG_MAX and
            // fails the range check, after which the cast to int keeps the value.
            if (*end != '\0' || port < 1 || port > 65535) return usageError("devsim", "--web=PORT needs a port from 1 to 65535");
            daemonOptions.webPort = static_cast<int>(port);
        }
    }
    return devsim::runDevsim(root, daemonOptions);
}

}  // namespace

int main(int argc, char** argv) { return runMain(argc, argv); }
