// Transaction events: the property turns them on and off, and each traced transaction is one
// line on the serving side and one on the calling side, with what the call was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <ctime>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binder_test_service.h"
#include "device_fixture.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using kq::test::ForkedService;
using nlohmann::json;

// The test process and the forked service each look at this property for themselves, so a change
// takes hold in each at its own time. After setting it, the test repeats a call until the trace
// files show the new state.
constexpr char kProperty[] = "debug.kq.binder.trace";

// Every event line of every process under <root>/run/trace, in file order.
std::vector<json> traceEvents(const kq::test::Device& device) {
    std::vector<json> events;
    const std::string directory = device.path("/run/trace");
    DIR* listing = opendir(directory.c_str());
    // A missing directory counts as no events, so the check made with the property unset holds
    // whether or not the directory exists yet.
    if (listing == nullptr) return events;
    while (const struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // The length is tested first because size() - 6 would wrap around for a shorter name. It
        // also drops the "." and ".." entries.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
        std::ifstream file(directory + "/" + name);
        std::string line;
        while (std::getline(file, line)) events.push_back(json::parse(line));
    }
    closedir(listing);
    return events;
}

std::vector<json> eventsWithCode(const kq::test::Device& device, uint32_t code) {
    std::vector<json> found;
    for (const json& event : traceEvents(device)) {
        if (event["code"] == code) found.push_back(event);
    }
    return found;
}

// Wall clock in microseconds, to compare with an event's "ts": 3 s and 250000 ns give 3000250. The
// cast comes before the multiplication, so a narrow time_t cannot overflow.
int64_t wallMicros() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

android::status_t call(const sp<IBinder>& proxy, uint32_t code, uint32_t flags = 0) {
    Parcel data;
    data.writeInt32(7);
    Parcel reply;
    return proxy->transact(code, data, &reply, flags);
}

TEST(TransactionTrace, EachCallIsOneServerAndOneClientEvent) {
    kq::test::Device device;
    ForkedService service("trace.echo");
    ASSERT_TRUE(service.waitReady());
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(call(proxy, kq::test::ECHO), android::NO_ERROR);
    EXPECT_TRUE(traceEvents(device).empty()) << "traced with the property unset";

    device.setProperty(kProperty, "1");
    // Both processes look at the property again within a moment: calls until one is traced.
    ASSERT_TRUE(kq::test::waitUntil([&] {
        // ECHO serves only to warm up. The two processes may start tracing at different calls, and
        // an uneven number of ECHO lines does not touch the codes counted below.
        call(proxy, kq::test::ECHO);
        return eventsWithCode(device, kq::test::ECHO).size() >= 2;
    }));
    // The test has called neither IDENTITY nor RECORD so far, so this one count is the baseline
    // for both codes.
    const size_t before = eventsWithCode(device, kq::test::IDENTITY).size();
    const int64_t start = wallMicros();
    EXPECT_EQ(call(proxy, kq::test::IDENTITY), android::NO_ERROR);
    EXPECT_EQ(call(proxy, kq::test::RECORD, IBinder::FLAG_ONEWAY), android::NO_ERROR);
    // A one-way call returns without waiting for the handler, so the server's line can appear
    // after transact has returned.
    ASSERT_TRUE(kq::test::waitUntil([&] { return eventsWithCode(device, kq::test::RECORD).size() >= 2; }));

    struct Expected {
        uint32_t code;
        bool oneway;
    };
    for (const Expected& expected : {Expected{kq::test::IDENTITY, false}, Expected{kq::test::RECORD, true}}) {
        SCOPED_TRACE(expected.code);
        std::vector<json> events = eventsWithCode(device, expected.code);
        // Exactly two more, so a call traced twice on one side fails here as well as a call not
        // traced.
        ASSERT_EQ(events.size(), before + 2);
        json server, client;
        // Each event lands in the slot of its side. Two events of the same side would leave the
        // other slot null, which the next two checks catch.
        for (const json& event : events) (event["side"] == "server" ? server : client) = event;
        ASSERT_FALSE(server.is_null());
        ASSERT_FALSE(client.is_null());
        EXPECT_EQ(server["pid"], service.pid());
        EXPECT_EQ(server["interface"], "com.kq.test.ITransportTest");
        EXPECT_EQ(server["uid"], geteuid());
        EXPECT_EQ(server["callerPid"], getpid());
        EXPECT_EQ(client["pid"], getpid());
        EXPECT_EQ(client["service"], "trace.echo");
        for (const json& event : {server, client}) {
            EXPECT_EQ(event["oneway"], expected.oneway);
            EXPECT_EQ(event["status"], 0);
            EXPECT_GE(event["ts"].get<int64_t>(), start);
            EXPECT_GE(event["dur"].get<int64_t>(), 0);
            EXPECT_GT(event["tid"].get<int>(), 0);
        }
        // The server's slice lies within the client's (the same clock on one machine).
        if (!expected.oneway) {
            // With a client slice from 100 lasting 50 and a server slice from 110 lasting 30, 110
            // >= 100 and 140 <= 150 hold. One-way calls are left out because the client's slice
            // does not wait for the handler's.
            EXPECT_GE(server["ts"].get<int64_t>(), client["ts"].get<int64_t>());
            EXPECT_LE(server["ts"].get<int64_t>() + server["dur"].get<int64_t>(),
                      client["ts"].get<int64_t>() + client["dur"].get<int64_t>());
        }
    }

    // A failing call carries its status.
    EXPECT_EQ(call(proxy, kq::test::FAIL_AFTER_WRITE), android::BAD_TYPE);
    ASSERT_TRUE(kq::test::waitUntil([&] { return eventsWithCode(device, kq::test::FAIL_AFTER_WRITE).size() >= 2; }));
    for (const json& event : eventsWithCode(device, kq::test::FAIL_AFTER_WRITE)) EXPECT_EQ(event["status"], android::BAD_TYPE);

    // Off again: within a moment a call leaves no line.
    device.setProperty(kProperty, "0");
    // While either process still traces, the call adds a line, the two counts differ and the wait
    // tries again.
    ASSERT_TRUE(kq::test::waitUntil([&] {
        const size_t lines = traceEvents(device).size();
        call(proxy, kq::test::ECHO);
        return traceEvents(device).size() == lines;
    }));
}

}  // namespace
