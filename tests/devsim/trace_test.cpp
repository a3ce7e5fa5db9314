// `devsim trace`: the file is a well-formed Chrome trace, and a call of the LED service is one
// slice on each side, linked to the attribute write its serving thread made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_fixture.h"
#include "process.h"
#include "service_fixture.h"
#include "service_interfaces.h"
#include "trace.h"

namespace {

using nlohmann::json;
using kq::test::kEventTimeout;

// A file that is missing, empty or not JSON does not throw here: with exceptions turned off,
// parse() gives a discarded value. That value is no object, so the first check of expectWellFormed
// reports it.
json readJson(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str(), nullptr, false);
}

// Every event has the fields its phase needs; B/E pair up per thread, in order; every flow id
// has one start and one finish, not before it.
void expectWellFormed(const json& trace) {
    // An ASSERT leaves only this function, not the test that called it. Each caller therefore asks
    // HasFatalFailure() before it looks into the events, as later lookups by key count on the
    // fields checked here.
    ASSERT_TRUE(trace.is_object());
    ASSERT_TRUE(trace.contains("traceEvents"));
    ASSERT_TRUE(trace["traceEvents"].is_array());
    // How many begun slices are still open, for each pid and tid. The pairing follows the order of
    // events in the file, not their timestamps.
    std::map<std::pair<int, int>, int> open;
    std::map<int64_t, std::vector<json>> flows;
    for (const json& event : trace["traceEvents"]) {
        // Adds the event's text to a failure reported in this pass of the loop.
        SCOPED_TRACE(event.dump());
        ASSERT_TRUE(event.contains("ph") && event["ph"].is_string());
        ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_integer());
        ASSERT_TRUE(event.contains("name") && event["name"].is_string());
        const std::string ph = event["ph"];
        // Metadata carries a name in its args and belongs to no moment, so it is done before the
        // tid and ts checks that it need not meet.
        if (ph == "M") {
            EXPECT_TRUE(event["args"]["name"].is_string());
            continue;
        }
        ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_integer());
        ASSERT_TRUE(event.contains("ts") && event["ts"].is_number());
        EXPECT_GE(event["ts"].get<double>(), 0);
        const auto thread = std::make_pair(event["pid"].get<int>(), event["tid"].get<int>());
        if (ph == "X") {
            ASSERT_TRUE(event.contains("dur") && event["dur"].is_number());
            EXPECT_GE(event["dur"].get<double>(), 0);
        } else if (ph == "B") {
            ++open[thread];
        } else if (ph == "E") {
            // The count is tested before it is lowered. An end with nothing open fails here at 0
            // and leaves -1, which the check after the loop reports too unless a later begin evens
            // it out.
            EXPECT_GT(open[thread]--, 0) << "an end without a begin";
        } else if (ph == "s" || ph == "f") {
            ASSERT_TRUE(event.contains("id"));
            // Only collected here, since a finish may stand before its start in the file. The
            // pairs are judged once all events have been seen.
            flows[event["id"].get<int64_t>()].push_back(event);
        } else {
            ADD_FAILURE() << "unexpected phase " << ph;
        }
    }
    for (const auto& thread : open) EXPECT_EQ(thread.second, 0) << "a begin without an end";
    for (const auto& flow : flows) {
        ASSERT_EQ(flow.second.size(), 2u) << "flow " << flow.first;
        // Either order in the file is accepted. Two events of the same phase still fail: with two
        // "s", the second is taken as the finish and its phase check fails; with two "f", the
        // start's does.
        const json& start = flow.second[0]["ph"] == "s" ? flow.second[0] : flow.second[1];
        const json& finish = flow.second[0]["ph"] == "s" ? flow.second[1] : flow.second[0];
        EXPECT_EQ(start["ph"], "s");
        EXPECT_EQ(finish["ph"], "f");
        EXPECT_LE(start["ts"].get<double>(), finish["ts"].get<double>());
    }
}

// Gives copies in file order, so an index such as [0] or [1] in the tests below also states which
// event the trace lists first.
std::vector<json> eventsWhere(const json& trace, const std::function<bool(const json&)>& match) {
    std::vector<json> found;
    for (const json& event : trace["traceEvents"]) {
        if (match(event)) found.push_back(event);
    }
    return found;
}

// Looks only at where inner starts, with both ends of the slice included; inner's own duration is
// not considered. The slice must have a dur, so it has to be an "X" event.
bool within(const json& inner, const json& slice) {
    const double ts = inner["ts"].get<double>();
    return ts >= slice["ts"].get<double>() && ts <= slice["ts"].get<double>() + slice["dur"].get<double>();
}

TEST(DevsimTrace, ASetRgbColorCallIsOneSliceLinkedToItsLedColorWrite) {
    kq::test::Device device;
    KQ_START_DEVSIM(device);
    kq::test::LedService led(device);
    KQ_START_SERVICE(led);
    const std::string out = device.root() + "/trace.json";
    kq::test::Process::Options options;
    options.argv = {kq::test::binaryPath("devsim"), "trace", device.root(), "-o", out};
    auto trace = kq::test::Process::start(options);
    ASSERT_NE(trace, nullptr);
    // The call must not be made before devsim says that it is tracing, or it could be missing from
    // the file.
    ASSERT_TRUE(trace->waitForOutput("devsim trace: tracing", kEventTimeout)) << trace->output();

    EXPECT_EQ(led.callInts(kq::test::led::kSetRgbColor, {26, 0x123456}), std::vector<int32_t>({0, 1}));
    // The interrupt is how a trace is ended normally, so exit status 0 is expected. The file is
    // read only after the process has gone.
    const int status = trace->stop(SIGINT, kEventTimeout);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << trace->output();

    const json file = readJson(out);
    expectWellFormed(file);
    if (HasFatalFailure()) return;
    // Makes a matcher for one side of the call. The phase is compared first, so args is looked up
    // only on slices, and value() stands in for a cat that an event may lack.
    const auto isCall = [](const char* category) {
        return [category](const json& event) {
            return event["ph"] == "X" && event.value("cat", "") == category && event["args"]["method"] == "setRgbColor";
        };
    };
    const std::vector<json> served = eventsWhere(file, isCall("binder,server"));
    ASSERT_EQ(served.size(), 1u) << file.dump();
    const json& slice = served[0];
    EXPECT_EQ(slice["pid"], led.pid());
    EXPECT_EQ(slice["name"], "IRgbLedsService.setRgbColor");
    EXPECT_EQ(slice["args"]["interface"], kq::test::led::kName);
    EXPECT_EQ(slice["args"]["code"], kq::test::led::kSetRgbColor);
    EXPECT_EQ(slice["args"]["uid"], geteuid());
    // The test process itself is the client, so its own pid is expected as the caller here and as
    // the owner of the client slice below.
    EXPECT_EQ(slice["args"]["callerPid"], getpid());
    EXPECT_EQ(slice["args"]["oneway"], false);
    EXPECT_EQ(slice["args"]["status"], 0);
    const std::vector<json> sent = eventsWhere(file, isCall("binder,client"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["pid"], getpid());

    // The arguments 26 and 0x123456 of the call arrive as the hex text "1a 123456". The array is
    // compared whole, so the event must hold this one write and no other.
    const std::vector<json> writes = eventsWhere(file, [](const json& event) {
        return event["ph"] == "X" && event["name"] == "led_color" &&
               event["args"]["path"] == kq::test::led::kChip23 + "led_color" &&
               event["args"]["writes"] == json::array({"1a 123456"});
    });
    ASSERT_EQ(writes.size(), 1u) << file.dump();
    const json& write = writes[0];
    // One arrow from the slice to the write: its start on the serving thread inside the slice,
    // its finish on the write.
    const std::vector<json> starts = eventsWhere(file, [&](const json& event) {
        // The tid matters as well as the pid: an arrow from another thread of the service would
        // not show that this call made the write.
        return event["ph"] == "s" && event["pid"] == slice["pid"] && event["tid"] == slice["tid"] && within(event, slice) &&
               event["name"] == "attr";
    });
    ASSERT_EQ(starts.size(), 1u);
    const std::vector<json> finishes = eventsWhere(file, [&](const json& event) {
        // The shared id is what joins the two ends of an arrow. The checks below then place the
        // finish at the write's exact thread and timestamp.
        return event["ph"] == "f" && event["id"] == starts[0]["id"];
    });
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0]["pid"], write["pid"]);
    EXPECT_EQ(finishes[0]["tid"], write["tid"]);
    EXPECT_EQ(finishes[0]["ts"], write["ts"]);
    // The client's slice holds the server's, with an arrow between them.
    EXPECT_TRUE(within(slice, sent[0]));
}

// The timeline from given events: method names from the AIDL text, a client slice that takes the
// server's interface and points to it, a journal event of the serving thread drawn inside its
// slice with an arrow, one of another thread without, and the frames of a stored effect.
TEST(ChromeTrace, LinksAndNamesWhatTheEventsSay) {
    devsim::TraceInput input;
    std::string why;
    // Codes count from 1 in the order of declaration, so foo is 1 and bar is 2, the code both
    // transactions below carry.
    ASSERT_TRUE(devsim::parseAidl("package a.b;\ninterface IFoo {\n  void foo(int x);\n  int bar();\n}\n",
                                  &input.interfaces["a.b.IFoo"], &why))
            << why;
    input.devsimPid = 5;
    // Device start and trace begin are equal, so a transaction at 1001000 is drawn at 1000, and a
    // journal time of 1 ms is also 1000 microseconds into the trace.
    input.deviceStartMicros = 1000000;
    input.beginMicros = 1000000;
    // The client event knows only its service, "foo", and has to get the interface from the server
    // event. That one has the same code and callerPid, and its 1001100 to 1001400 lies within the
    // client's 1001000 to 1001500.
    input.transactions = {
        {{"ts", 1001000}, {"dur", 500}, {"side", "client"}, {"pid", 10}, {"tid", 11}, {"service", "foo"}, {"code", 2},
         {"oneway", false}, {"uid", 0}, {"callerPid", 10}, {"status", 0}},
        {{"ts", 1001100}, {"dur", 300}, {"side", "server"}, {"pid", 20}, {"tid", 21}, {"interface", "a.b.IFoo"},
         {"code", 2}, {"oneway", false}, {"uid", 0}, {"callerPid", 10}, {"status", -1}},
    };
    // Of these, only the first has the pid and tid of the server slice. The second names thread 99
    // and the others name no thread, so none of them may get an arrow.
    input.journal = {
        {{"seq", 1}, {"time", 1}, {"kind", "attr"}, {"path", "/sys/x/led_color"}, {"writes", {"1 ff"}}, {"pid", 20},
         {"tid", 21}},
        {{"seq", 2}, {"time", 1}, {"kind", "attr"}, {"path", "/sys/x/led_brightness"}, {"writes", {"1 1"}}, {"pid", 20},
         {"tid", 99}},
        {{"seq", 3}, {"time", 2}, {"kind", "attr"}, {"path", "/sys/class/rgbled/led_trans_vals"},
         {"writes", {"loop 2", "interval 20", "duration 60"}}, {"pid", 20}},
        {{"seq", 4}, {"time", 3}, {"kind", "attr"}, {"path", "/sys/class/rgbled/led_trans_state"}, {"writes", {"0"}},
         {"pid", 20}},
        {{"seq", 5}, {"time", 500}, {"kind", "ctl"}, {"cmd", "chip 1-0020 off"}},
    };
    const json trace = devsim::buildChromeTrace(input);
    expectWellFormed(trace);
    if (HasFatalFailure()) return;
    const std::vector<json> bars = eventsWhere(trace, [](const json& e) { return e["name"] == "IFoo.bar"; });
    ASSERT_EQ(bars.size(), 2u) << trace.dump();
    // Holds for the client's slice too, though its event had no interface of its own.
    for (const json& bar : bars) EXPECT_EQ(bar["args"]["interface"], "a.b.IFoo");
    EXPECT_EQ(bars[1]["args"]["status"], -1);
    const std::vector<json> starts = eventsWhere(trace, [](const json& e) { return e["ph"] == "s"; });
    ASSERT_EQ(starts.size(), 2u) << "client to server, server to its own thread's write";
    EXPECT_EQ(starts[0]["pid"], 10);
    EXPECT_EQ(starts[1]["pid"], 20);
    const std::vector<json> color = eventsWhere(trace, [](const json& e) { return e["name"] == "led_color"; });
    ASSERT_EQ(color.size(), 1u);
    // The journal's 1 ms would put the write at 1000, before the server slice begins at 1100, so
    // it is moved to the start of the slice. The arrow starts at the same point.
    EXPECT_EQ(color[0]["ts"], 1100) << "drawn inside the slice it belongs to";
    EXPECT_EQ(starts[1]["ts"], 1100);
    const std::vector<json> frames = eventsWhere(trace, [](const json& e) { return e.value("cat", "") == "effect"; });
    // A duration of 60 at an interval of 20 makes 3 frames, and loop 2 plays them twice.
    ASSERT_EQ(frames.size(), 6u) << "two passes of three frames";
    for (size_t i = 0; i < frames.size(); ++i) {
        // The effect starts with the led_trans_state write at 3 ms, not with the stored values at
        // 2 ms. Frames then follow 20 ms apart: 3000, 23000 and so on to 103000, with the frame
        // number starting again at 0 on the fourth.
        EXPECT_EQ(frames[i]["ts"], 3000 + 20000 * static_cast<int>(i));
        EXPECT_EQ(frames[i]["name"], "frame " + std::to_string(i % 3));
    }
    EXPECT_EQ(eventsWhere(trace, [](const json& e) { return e["name"] == "chip 1-0020 off"; }).size(), 1u);

    EXPECT_EQ(devsim::methodName(input.interfaces, "a.b.IFoo", 1), "foo");
    // A code past the last declared method falls back to its number. The ping code below has its
    // name even for an interface that was never parsed.
    EXPECT_EQ(devsim::methodName(input.interfaces, "a.b.IFoo", 3), "code 3");
    EXPECT_EQ(devsim::methodName(input.interfaces, "x.IOther", 0x5f504e47), "ping");
}

}  // namespace
