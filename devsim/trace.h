// `devsim trace`: one timeline of a device in the Chrome trace event format. It turns the
// runtime's transaction events on (the property debug.kq.binder.trace), collects them from
// <root>/run/trace/ and the journal's events from <root>/run/devsim/journal.jsonl, and links each
// transaction to the attribute handles and I2C messages its thread made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aidl_client.h"

namespace devsim {

struct TraceOptions {
    std::string root;
    std::string out;
    std::string aidl;      // the directory of the interfaces' AIDL files, for the method names
    double seconds = 0;    // 0: until SIGINT or SIGTERM
};

// What one timeline is made of.
struct TraceInput {
    std::vector<nlohmann::json> transactions;  // the runtime's event lines
    std::vector<nlohmann::json> journal;       // the journal's lines of the traced time
    int64_t deviceStartMicros = 0;             // wall time of device time 0
    int64_t beginMicros = 0;                   // wall time the trace began: its ts 0
    int devsimPid = 0;
    std::map<int, std::string> processNames;   // by pid
    std::map<std::string, AidlInterface> interfaces;
};

// The name of a transaction code of an interface: its AIDL method, a reserved code's name, or
// "code N".
std::string methodName(const std::map<std::string, AidlInterface>& interfaces, const std::string& descriptor,
                       uint32_t code);
// The Chrome trace object ({"traceEvents":[...],"displayTimeUnit":"ms"}).
nlohmann::json buildChromeTrace(const TraceInput& input);
// `devsim trace ROOT -o FILE [--seconds N]`: 0 written, 1 failed (the reason on stderr).
int runTrace(const TraceOptions& options);

}  // namespace devsim
