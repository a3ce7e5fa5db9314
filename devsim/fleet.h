// `devsim fleet MATRIX.yaml`: a matrix of hardware variants x property sets x fault sets x
// scenarios, expanded into device runs and run on many fresh devices at once, with one JUnit file
// and one Markdown summary; `--shard K/N` runs a stable part of it, and `devsim fleet merge`
// joins the parts' reports into the one that a whole run writes. docs/fleet.md is the format.
#pragma once

#include <string>
#include <vector>

namespace devsim {

struct FleetOptions {
    std::string matrix;   // the matrix file
    std::string out;      // the output folder
    std::string bin;      // where devsim and the services are
    std::string aidl;     // the AIDL files of the interfaces
    int jobs = 0;         // devices at once; 0: one per CPU, within the machine's capacity
    std::string shard;    // "K/N"; empty: from the environment, else the whole matrix
    bool list = false;    // print the runs (of the shard) and run nothing
};

// Exit status: 0 every run passed, 1 a run failed, 2 a usage or matrix error or a matrix that
// this machine cannot hold (nothing was run); 128 + the signal after SIGINT or SIGTERM.
int runFleet(const FleetOptions& options);

// Joins the reports of the shards' output folders into one in `out`. Exit status: 0 every run
// of the matrix is there and passed, 1 a run failed or is missing, 2 the reports do not fit.
int mergeFleetReports(const std::vector<std::string>& folders, const std::string& out);

// What this machine holds: devices at once, and the limit that binds first.
struct FleetCapacity {
    long devices = 0;
    std::string binding;  // the binding limit and its figures, for people
    std::vector<std::string> limits;  // every limit looked at, one line each
};
FleetCapacity fleetCapacity();

}  // namespace devsim
