// The three services under many clients at once: every LED command reaches its attribute exactly
// once as one write, every match answer is the one a lone call gets, shell commands run one at a
// time with outputs that never mix, and no service keeps memory or descriptors from the calls it
// served.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <utils/String16.h>
#include <utils/String8.h>

#include "device_fixture.h"
#include "sanitizers.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

using kq::test::kSanitized;
using kq::test::kScaleDown;

// Growth of VmRSS allowed after the warm-up. Every pool thread exists by then and its parcels
// have their largest size; what still moves is the allocator's per-thread arenas, by up to half
// of this for shell_service, whose threads take turns with each command's buffers (the LED and
// match services stay flat). A leak of 8 bytes per call over the LED round's 72,000 calls after
// its warm-up would exceed it.
constexpr long kResidentSlackKiB = 512;

using kq::test::AttributeWrite;
using kq::test::describeDescriptors;
using kq::test::descriptorsSettledAtMost;
using kq::test::hex;
using kq::test::openDescriptors;
using kq::test::words;
using namespace kq::test::led;
namespace hardwareinfo = kq::test::hardwareinfo;
namespace shell = kq::test::shell;

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

long residentKiB(pid_t pid) { return kq::test::statusKiB(pid, "VmRSS"); }

// What went wrong in one client's calls; the first few are kept for the failure message.
struct ClientFaults {
    int count = 0;
    std::vector<std::string> first;
    void add(const std::string& fault) {
        if (++count <= 5) first.push_back(fault);
    }
};

void expectNoClientFaults(const std::vector<ClientFaults>& faults) {
    for (size_t client = 0; client < faults.size(); ++client) {
        std::string text;
        for (const std::string& fault : faults[client].first) text += "\n  " + fault;
        EXPECT_EQ(faults[client].count, 0) << "client " << client << text;
    }
}

// Runs body(client) on `clients` threads at once and waits for all of them.
template <typename Body>
void runClients(int clients, const Body& body) {
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) threads.emplace_back([&body, client] { body(client); });
    for (std::thread& thread : threads) thread.join();
}

sp<IBinder> serviceBinder(const char* name) {
    return android::defaultServiceManager()->checkService(String16(name));
}

// ---- rgb_leds_service ------------------------------------------------------------------------

constexpr int kLedClients = 16;
constexpr int kLedCallsPerClient = 5000 / kScaleDown;
// Calls of the first round, after which the service has met every kind of call on every pool
// thread it will have.
constexpr int kLedWarmUpCalls = kLedCallsPerClient / 10;

// Colours are read back only from LEDs whose colour no call of the load changes, so that every
// answer, whichever query it belongs to, is one of the values set before the load.
constexpr int32_t kFirstReadLed = 61;
constexpr int32_t kLastReadLed = 80;
constexpr int32_t kLastWrittenColourLed = 60;

int32_t readLedColour(int32_t id) { return 0x0c0ffe00 | id; }

// A value that names the kind of command, the client and the call: no two commands of the load
// carry the same text.
int32_t tag(int kind, int client, int call) { return (kind << 24) | (client << 16) | call; }

std::string chipDirectory(int32_t id) { return chipOf(id); }

// One call of the load: its transaction, and what it must leave in the journal and the log.
struct Call {
    uint32_t code = 0;
    std::vector<int32_t> arguments;  // int32 arguments after the ids of a list
    std::vector<int32_t> ids;        // setLedList only
    std::vector<AttributeWrite> writes;
    std::vector<std::string> log;    // getRgbColor's line depends on the answer, added later
    int32_t readId = 0;
};

Call planCall(int client, int call) {
    Call planned;
    const int kind = (client + call) % 6;
    const int32_t anyLed = (client * 5 + call) % 81 + 1;
    const int32_t colourLed = (client * 7 + call) % kLastWrittenColourLed + 1;
    switch (kind) {
    case 0: {
        const int32_t colour = tag(1, client, call);
        planned.code = kSetRgbColor;
        planned.arguments = {colourLed, colour};
        planned.writes = {{chipDirectory(colourLed) + "led_color", hex(colourLed) + " " + hex(colour)}};
        planned.log = {"setRgbColor:id=" + std::to_string(colourLed) + ",reg=" + std::to_string(colour)};
        break;
    }
    case 1: {
        const int32_t brightness = tag(2, client, call);
        planned.code = kSetRgbBrightness;
        planned.arguments = {anyLed, brightness};
        planned.writes = {{chipDirectory(anyLed) + "led_brightness", hex(anyLed) + " " + hex(brightness)}};
        planned.log = {"setRgbBrightness:id=" + std::to_string(anyLed) + ",reg=" + std::to_string(brightness)};
        break;
    }
    case 2: {
        const int32_t colour = tag(3, client, call);
        const int32_t brightness = tag(4, client, call);
        planned.code = kSetLedList;
        planned.ids = {colourLed, colourLed % kLastWrittenColourLed + 1,
                       (colourLed + 29) % kLastWrittenColourLed + 1};
        planned.arguments = {colour, brightness};
        for (int32_t id : planned.ids) {
            planned.writes.push_back({chipDirectory(id) + "led_color", hex(id) + " " + hex(colour)});
            planned.writes.push_back({chipDirectory(id) + "led_brightness", hex(id) + " " + hex(brightness)});
            planned.log.push_back("setLedList:id=" + std::to_string(id) + ", color=" + std::to_string(colour) +
                                  ", brightness=" + std::to_string(brightness));
        }
        break;
    }
    case 3: {
        const int32_t type = client;
        const int32_t colour = tag(5, client, call);
        const int32_t brightness = call;
        const int32_t cont = -(client * 100000 + call);
        const int32_t val = tag(6, client, call);
        planned.code = kSetRgbEffect;
        planned.arguments = {anyLed, type, colour, brightness, cont, val};
        planned.writes = {{kEffectForOne, hex(anyLed) + " " + hex(type) + " " + hex(colour) + " " +
                                                  hex(brightness) + " " + std::to_string(cont) + " " + hex(val)}};
        planned.log = {"setRgbEffect:id=" + std::to_string(anyLed) + ",type=" + std::to_string(type) +
                       ",color=" + std::to_string(colour) + ",brightness=" + std::to_string(brightness) +
                       ",cont=" + std::to_string(cont) + ",val=" + std::to_string(val)};
        break;
    }
    case 4:
        planned.code = kGetRgbColor;
        planned.readId = kFirstReadLed + (client + call) % (kLastReadLed - kFirstReadLed + 1);
        planned.arguments = {planned.readId};
        planned.writes = {{kLedVals, hex(planned.readId) + " color"}};
        break;
    default:
        planned.code = kStopLampEffect;
        planned.writes = {{kTransState, "2"}};
        planned.log = {"stopLampEffect"};
        break;
    }
    return planned;
}

bool isReadAnswer(int32_t value) {
    for (int32_t id = kFirstReadLed; id <= kLastReadLed; ++id) {
        if (value == readLedColour(id)) return true;
    }
    return false;
}

// Makes the call and checks its reply: an ok header and true or 1 for every set, one of the
// read LEDs' colours for a read-back. Gives the answer of a read-back.
bool callAndCheck(const sp<IBinder>& binder, const Call& call, int32_t* answer, std::string* fault) {
    Parcel data;
    data.writeInterfaceToken(String16(kName));
    if (call.code == kSetLedList) data.writeInt32Vector(call.ids);
    for (int32_t argument : call.arguments) data.writeInt32(argument);
    Parcel reply;
    const status_t status = binder->transact(call.code, data, &reply);
    const std::vector<int32_t> answerWords = words(reply);
    if (status != OK || reply.dataSize() != 8 || answerWords[0] != 0) {
        *fault = "code " + std::to_string(call.code) + ": status " + std::to_string(status) + ", " +
                 std::to_string(reply.dataSize()) + " reply bytes";
        return false;
    }
    *answer = answerWords[1];
    const bool right = call.code == kGetRgbColor ? isReadAnswer(*answer) : *answer == 1;
    if (!right) *fault = "code " + std::to_string(call.code) + ": result " + std::to_string(*answer);
    return right;
}

// Items of `actual` that `expected` does not hold, and the other way round (both sorted).
std::string multisetDifference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
    std::ostringstream out;
    out << missing.size() << " missing, " << unexpected.size() << " unexpected";
    for (size_t i = 0; i < missing.size() && i < 5; ++i) out << "\n  missing: " << missing[i];
    for (size_t i = 0; i < unexpected.size() && i < 5; ++i) out << "\n  unexpected: " << unexpected[i];
    return out.str();
}

class LedLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQ_START_DEVSIM(mDevice);
        KQ_START_SERVICE(mLed);
        mService = mLed.process();
        mBinder = mLed.binder();
    }

    // Every client makes calls [first, last) of its plan, each on its own connection.
    void runRound(int first, int last) {
        runClients(kLedClients, [&](int client) {
            const sp<IBinder> binder = serviceBinder(kName);
            if (binder == nullptr) return mFaults[client].add("service not found");
            for (int call = first; call < last; ++call) {
                std::string fault;
                int32_t answer = 0;
                if (!callAndCheck(binder, mPlans[client][call], &answer, &fault)) {
                    mFaults[client].add("call " + std::to_string(call) + ": " + fault);
                }
                mAnswers[client][call] = answer;
            }
        });
    }

    kq::test::Device mDevice;
    kq::test::LedService mLed{mDevice};
    kq::test::Process* mService = nullptr;
    sp<IBinder> mBinder;
    std::vector<std::vector<Call>> mPlans;
    std::vector<std::vector<int32_t>> mAnswers;
    std::vector<ClientFaults> mFaults{kLedClients};
};

TEST_F(LedLoadTest, SixteenClientsOfMixedCallsEachCommandOnceAsOneWrite) {
    for (int32_t id = kFirstReadLed; id <= kLastReadLed; ++id) {
        Parcel data;
        data.writeInterfaceToken(String16(kName));
        data.writeInt32(id);
        data.writeInt32(readLedColour(id));
        Parcel reply;
        ASSERT_EQ(mBinder->transact(kSetRgbColor, data, &reply), OK);
        ASSERT_EQ(words(reply), (std::vector<int32_t>{0, 1}));
    }
    mPlans.resize(kLedClients);
    mAnswers.assign(kLedClients, std::vector<int32_t>(kLedCallsPerClient));
    for (int client = 0; client < kLedClients; ++client) {
        for (int call = 0; call < kLedCallsPerClient; ++call) mPlans[client].push_back(planCall(client, call));
    }
    mDevice.clearJournal();
    // After the lines of the calls above, which may still be on their way.
    const size_t logStart = mLed.outputSize();
    ASSERT_TRUE(mLed.waitForBusDescriptors()) << describeDescriptors(mService->pid());
    const int idleDescriptors = openDescriptors(mService->pid());

    const auto started = std::chrono::steady_clock::now();
    runRound(0, kLedWarmUpCalls);
    const long warmKiB = residentKiB(mService->pid());
    runRound(kLedWarmUpCalls, kLedCallsPerClient);
    const long afterKiB = residentKiB(mService->pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("%d clients x %d calls in %.1f s; VmRSS %ld KiB after warm-up, %ld KiB after the load\n", kLedClients,
           kLedCallsPerClient, seconds, warmKiB, afterKiB);
    expectNoClientFaults(mFaults);
    EXPECT_TRUE(mService->running()) << mService->output();
    // Every client's connections are closed again, and no attribute was left open.
    EXPECT_LE(descriptorsSettledAtMost(mService->pid(), idleDescriptors), idleDescriptors)
            << describeDescriptors(mService->pid());

    // The journal: one event per handle of the service. Every handle carries exactly one write
    // that the driver accepted, or, for an answer of led_vals, exactly one read.
    std::vector<std::string> expectedWrites;
    std::vector<std::string> expectedMessages;
    std::vector<std::string> repliedAnswers;
    for (int client = 0; client < kLedClients; ++client) {
        for (int call = 0; call < kLedCallsPerClient; ++call) {
            const Call& planned = mPlans[client][call];
            for (const AttributeWrite& write : planned.writes) expectedWrites.push_back(write.path + " <- " + write.text);
            expectedMessages.insert(expectedMessages.end(), planned.log.begin(), planned.log.end());
            if (planned.code == kGetRgbColor) {
                const int32_t answer = mAnswers[client][call];
                repliedAnswers.push_back(hex(answer));
                expectedMessages.push_back("getRgbColor:id=" + std::to_string(planned.readId) + ",reg=0x" + hex(answer));
            }
        }
    }
    std::vector<std::string> journalWrites;
    std::vector<std::string> journalAnswers;
    int malformed = 0;
    std::string firstMalformed;
    for (const nlohmann::json& event : mDevice.journal("attr")) {
        if (event.value("pid", 0) != mService->pid()) continue;
        const nlohmann::json writes = event.value("writes", nlohmann::json::array());
        const nlohmann::json reads = event.value("reads", nlohmann::json::array());
        const bool oneWrite = writes.size() == 1 && reads.empty() &&
                              event.value("results", nlohmann::json::array()) == nlohmann::json::array({"ok"});
        const bool oneAnswer = writes.empty() && reads.size() == 1 && event["path"] == kLedVals;
        if (oneWrite) {
            journalWrites.push_back(event["path"].get<std::string>() + " <- " + writes[0].get<std::string>());
        } else if (oneAnswer) {
            std::string answer = reads[0].get<std::string>();
            if (!answer.empty() && answer.back() == '\n') answer.pop_back();
            journalAnswers.push_back(answer);
        } else if (malformed++ == 0) {
            firstMalformed = event.dump();
        }
    }
    EXPECT_EQ(malformed, 0) << "first: " << firstMalformed;
    std::sort(expectedWrites.begin(), expectedWrites.end());
    std::sort(journalWrites.begin(), journalWrites.end());
    EXPECT_TRUE(journalWrites == expectedWrites) << multisetDifference(expectedWrites, journalWrites);
    // Each reply carries the answer of one read handle: the driver's answers and the replies are
    // the same multiset, whichever query each answer belonged to.
    std::sort(repliedAnswers.begin(), repliedAnswers.end());
    std::sort(journalAnswers.begin(), journalAnswers.end());
    EXPECT_TRUE(journalAnswers == repliedAnswers) << multisetDifference(repliedAnswers, journalAnswers);

    // Every call logged its own lines, whole.
    std::vector<std::string> messages = mLed.messagesSince(logStart);
    std::sort(expectedMessages.begin(), expectedMessages.end());
    std::sort(messages.begin(), messages.end());
    EXPECT_TRUE(messages == expectedMessages) << multisetDifference(expectedMessages, messages);

    if (kSanitized) return;  // the sanitizers' own bookkeeping grows with every call
    ASSERT_GT(warmKiB, 0);
    EXPECT_LE(afterKiB, warmKiB + kResidentSlackKiB) << "VmRSS grew from " << warmKiB << " KiB to " << afterKiB << " KiB";
}

// ---- hardware_info_service -------------------------------------------------------------------

constexpr int kMatchClients = 16;
constexpr int kMatchCallsPerClient = 1000 / kScaleDown;
constexpr int kMatchWarmUpCalls = kMatchCallsPerClient / 10;
// Every this many calls a client reads the peripheral list instead of matching.
constexpr int kListEvery = 5;

std::string narrow(const String16& text) {
    const String8 utf8(text);
    return std::string(utf8.c_str(), utf8.size());
}

std::vector<String16> wide(const std::vector<std::string>& items) {
    std::vector<String16> result;
    for (const std::string& item : items) result.emplace_back(item.c_str(), item.size());
    return result;
}

// The match result, or -1 when the reply is not an ok header and a bool.
int match(const sp<IBinder>& binder, const std::vector<String16>& items) {
    Parcel data;
    data.writeInterfaceToken(String16(hardwareinfo::kName));
    data.writeString16Vector(items);
    Parcel reply;
    int32_t exception = -1;
    bool result = false;
    if (binder->transact(hardwareinfo::kIsMatchHardwareInfo, data, &reply) != OK || reply.readInt32(&exception) != OK ||
        exception != 0 || reply.readBool(&result) != OK || reply.dataPosition() != reply.dataSize()) {
        return -1;
    }
    return result ? 1 : 0;
}

std::vector<uint8_t> listReply(const sp<IBinder>& binder, status_t* status) {
    Parcel data;
    data.writeInterfaceToken(String16(hardwareinfo::kName));
    Parcel reply;
    *status = binder->transact(hardwareinfo::kGetHardwareInfo, data, &reply);
    return bytesOf(reply);
}

// A list of its own for each client, made from the device's own list: some fit (extra items of
// unknown types, a value for a peripheral the device lacks, the device's overlay id), some do
// not (a wrong value, a peripheral left out, overlay ids without the device's).
std::vector<std::string> clientList(const std::vector<std::string>& own, int client) {
    std::vector<std::string> list = own;
    const size_t row = static_cast<size_t>(client) % own.size();
    const std::string tag = std::to_string(client);
    switch (client % 5) {
    case 0:
        list.push_back("nfc:reader-" + tag);
        break;
    case 1:
        list[row] = list[row].substr(0, list[row].find(':')) + ":other-" + tag;
        break;
    case 2:
        list.erase(list.begin() + static_cast<long>(row));
        break;
    case 3:
        list.push_back("overlay_id:" + tag + ",5*" + std::to_string(client + 100));
        break;
    default:
        list.push_back("overlay_id:" + std::to_string(client + 100));
        break;
    }
    std::reverse(list.begin(), list.end());
    return list;
}

class HardwareInfoLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDevice.installSampleVariant();
        KQ_START_SERVICE(mHardwareInfo);
        mService = mHardwareInfo.process();
        mBinder = mHardwareInfo.binder();
    }

    kq::test::Device mDevice;
    kq::test::HardwareInfoService mHardwareInfo{mDevice};
    kq::test::Process* mService = nullptr;
    sp<IBinder> mBinder;
};

TEST_F(HardwareInfoLoadTest, SixteenMatchersEachGetTheLoneAnswer) {
    status_t status = OK;
    const std::vector<uint8_t> lone = listReply(mBinder, &status);
    ASSERT_EQ(status, OK);
    Parcel listParcel;
    listParcel.setData(lone.data(), lone.size());
    ASSERT_EQ(listParcel.readInt32(), 0);
    ASSERT_TRUE(listParcel.readBool());
    std::vector<String16> ownItems;
    ASSERT_EQ(listParcel.readString16Vector(&ownItems), OK);
    std::vector<std::string> own;
    for (const String16& item : ownItems) own.push_back(narrow(item));
    ASSERT_EQ(own.size(), 11u);

    std::vector<std::vector<String16>> lists;
    std::vector<int> loneAnswers;
    int fitting = 0;
    for (int client = 0; client < kMatchClients; ++client) {
        lists.push_back(wide(clientList(own, client)));
        loneAnswers.push_back(match(mBinder, lists.back()));
        ASSERT_NE(loneAnswers.back(), -1) << "client " << client;
        fitting += loneAnswers.back();
    }
    // Both answers are among the lists, so a shared set of match marks would show.
    ASSERT_GT(fitting, 0);
    ASSERT_LT(fitting, kMatchClients);

    std::vector<ClientFaults> faults(kMatchClients);
    const auto round = [&](int first, int last) {
        runClients(kMatchClients, [&](int client) {
            const sp<IBinder> binder = serviceBinder(hardwareinfo::kName);
            if (binder == nullptr) return faults[client].add("service not found");
            for (int call = first; call < last; ++call) {
                if ((call + client) % kListEvery == 0) {
                    status_t listStatus = OK;
                    if (listReply(binder, &listStatus) != lone || listStatus != OK) {
                        faults[client].add("call " + std::to_string(call) + ": another peripheral list");
                    }
                    continue;
                }
                const int answer = match(binder, lists[client]);
                if (answer != loneAnswers[client]) {
                    faults[client].add("call " + std::to_string(call) + ": answer " + std::to_string(answer));
                }
            }
        });
    };
    const int idleDescriptors = openDescriptors(mService->pid());
    const auto started = std::chrono::steady_clock::now();
    round(0, kMatchWarmUpCalls);
    const long warmKiB = residentKiB(mService->pid());
    round(kMatchWarmUpCalls, kMatchCallsPerClient);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long afterKiB = residentKiB(mService->pid());
    printf("%d clients x %d calls in %.1f s; VmRSS %ld KiB after warm-up, %ld KiB after the load\n", kMatchClients,
           kMatchCallsPerClient, seconds, warmKiB, afterKiB);
    expectNoClientFaults(faults);
    EXPECT_TRUE(mService->running()) << mService->output();
    // Every client's connections are closed again, and no command left a pipe behind.
    EXPECT_LE(descriptorsSettledAtMost(mService->pid(), idleDescriptors), idleDescriptors);
    if (kSanitized) return;  // the sanitizers' own bookkeeping grows with every call
    EXPECT_LE(afterKiB, warmKiB + kResidentSlackKiB) << "VmRSS grew from " << warmKiB << " to " << afterKiB << " KiB";
}

// ---- shell_service ---------------------------------------------------------------------------

constexpr int kShellClients = 8;
constexpr int kCommandsPerClient = 200 / kScaleDown;
// The service's resident size settles only after a hundred commands or so per caller (the
// allocator's per-thread arenas reach their working size), so half of the round warms it up.
constexpr int kShellWarmUpCommands = kCommandsPerClient / 2;
// More than the 1023 bytes a reply carries, so every reply is cut at the buffer's end.
constexpr int kCommandOutputBytes = 1500;
constexpr size_t kReplyTextBytes = shell::kOutputLimit;

std::string label(int client, int command) { return std::to_string(client) + "-" + std::to_string(command); }

// The first 1023 bytes of the label repeated on lines of its own.
std::string expectedOutput(const std::string& text) {
    std::string output;
    while (output.size() < kReplyTextBytes) output += text + "\n";
    return output.substr(0, kReplyTextBytes);
}

std::vector<uint8_t> successReply(const std::string& output) {
    Parcel reply;
    reply.writeInt32(0);
    reply.writeInt32(0);
    reply.writeString16Vector({String16(output.c_str(), output.size())});
    return bytesOf(reply);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ShellLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQ_START_SERVICE(mShell);
        mService = mShell.process();
    }

    kq::test::Device mDevice;
    kq::test::ShellService mShell{mDevice};
    kq::test::Process* mService = nullptr;
};

TEST_F(ShellLoadTest, EightCallersRunOneAtATimeAndGetOnlyTheirOwnOutput) {
    const std::string marks = mDevice.root() + "/marks";
    std::vector<ClientFaults> faults(kShellClients);
    const auto round = [&](int first, int last) {
        runClients(kShellClients, [&](int client) {
            const sp<IBinder> binder = serviceBinder(shell::kName);
            if (binder == nullptr) return faults[client].add("service not found");
            for (int command = first; command < last; ++command) {
                const std::string text = label(client, command);
                // The marks show whether another command ran between this one's start and end.
                const std::string line = "echo start " + text + " >> '" + marks + "'; yes " + text +
                                         " | head -c " + std::to_string(kCommandOutputBytes) + "; echo end " +
                                         text + " >> '" + marks + "'";
                Parcel data;
                data.writeInterfaceToken(String16(shell::kName));
                data.writeString16(String16(line.c_str()));
                Parcel reply;
                const status_t status = binder->transact(shell::kExecuteCommand, data, &reply);
                if (status != OK || bytesOf(reply) != successReply(expectedOutput(text))) {
                    faults[client].add("command " + text + ": status " + std::to_string(status) + ", " +
                                       std::to_string(reply.dataSize()) + " reply bytes");
                }
            }
        });
    };
    const int idleDescriptors = openDescriptors(mService->pid());
    const auto started = std::chrono::steady_clock::now();
    round(0, kShellWarmUpCommands);
    const long warmKiB = residentKiB(mService->pid());
    round(kShellWarmUpCommands, kCommandsPerClient);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long afterKiB = residentKiB(mService->pid());
    printf("%d clients x %d commands in %.1f s; VmRSS %ld KiB after warm-up, %ld KiB after the load\n",
           kShellClients, kCommandsPerClient, seconds, warmKiB, afterKiB);
    expectNoClientFaults(faults);
    EXPECT_TRUE(mService->running()) << mService->output();

    // Each command's start is followed by its own end; every command ran once.
    std::istringstream in(fileText(marks));
    std::vector<std::string> ran;
    std::string start;
    std::string end;
    int interleaved = 0;
    while (std::getline(in, start) && std::getline(in, end)) {
        if (start.rfind("start ", 0) != 0 || end != "end " + start.substr(6)) {
            if (interleaved++ == 0) ADD_FAILURE() << "'" << start << "' then '" << end << "'";
            continue;
        }
        ran.push_back(start.substr(6));
    }
    EXPECT_EQ(interleaved, 0);
    std::vector<std::string> all;
    for (int client = 0; client < kShellClients; ++client) {
        for (int command = 0; command < kCommandsPerClient; ++command) all.push_back(label(client, command));
    }
    std::sort(all.begin(), all.end());
    std::sort(ran.begin(), ran.end());
    EXPECT_TRUE(ran == all) << ran.size() << " commands ran of " << all.size();

    // Every client's connections are closed again, and no command left a pipe behind.
    EXPECT_LE(descriptorsSettledAtMost(mService->pid(), idleDescriptors), idleDescriptors);
    if (kSanitized) return;  // the sanitizers' own bookkeeping grows with every call
    EXPECT_LE(afterKiB, warmKiB + kResidentSlackKiB) << "VmRSS grew from " << warmKiB << " to " << afterKiB << " KiB";
}

// ---- One-way calls of clients that exit at once ----------------------------------------------

// Starts `clients` processes that each send one one-way call made by `request(client)` to the
// service and exit at once, and waits for them.
template <typename Request>
void oneWayThenExit(const char* name, uint32_t code, int clients, const Request& request) {
    std::vector<pid_t> children;
    for (int client = 0; client < clients; ++client) {
        const pid_t pid = fork();
        if (pid == 0) {
            const sp<IBinder> binder = serviceBinder(name);
            Parcel data;
            request(client, &data);
            _exit(binder != nullptr && binder->transact(code, data, nullptr, IBinder::FLAG_ONEWAY) == OK ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << child << " could not send";
    }
}

// Waits until `count` reaches `wanted`: the calls of gone clients are carried out, not dropped
// with their connection.
template <typename Count>
void waitForCount(size_t wanted, const Count& count) {
    kq::test::waitUntil([&] { return count() >= wanted; });
}

constexpr int kExitingClients = 20;

size_t writesMatching(const kq::test::Device& device, const std::function<bool(const AttributeWrite&)>& matches) {
    size_t count = 0;
    for (const AttributeWrite& write : kq::test::attributeWrites(device.journal("attr"))) count += matches(write);
    return count;
}

TEST_F(LedLoadTest, OneWaySetRgbColorOfClientsThatExitAtOnceIsCarriedOut) {
    mDevice.clearJournal();
    const auto request = [](int client, Parcel* data) {
        data->writeInterfaceToken(String16(kName));
        data->writeInt32(1 + client);
        data->writeInt32(0x100 + client);
    };
    oneWayThenExit(kName, kSetRgbColor, kExitingClients, request);
    std::set<std::string> wanted;
    for (int client = 0; client < kExitingClients; ++client) {
        wanted.insert(kq::test::hex(1 + client) + " " + kq::test::hex(0x100 + client));
    }
    const auto carried = [&] {
        return writesMatching(mDevice, [&](const AttributeWrite& write) { return wanted.count(write.text) > 0; });
    };
    waitForCount(kExitingClients, carried);
    EXPECT_EQ(carried(), static_cast<size_t>(kExitingClients)) << "every gone client's colour was set";
}

TEST_F(LedLoadTest, OneWayStopLampEffectOfClientsThatExitAtOnceIsCarriedOut) {
    mDevice.clearJournal();
    const auto request = [](int, Parcel* data) { data->writeInterfaceToken(String16(kName)); };
    oneWayThenExit(kName, kStopLampEffect, kExitingClients, request);
    const auto carried = [&] {
        return writesMatching(mDevice, [](const AttributeWrite& write) {
            return write.path == "/sys/class/rgbled/led_trans_state" && write.text == "2";
        });
    };
    waitForCount(kExitingClients, carried);
    EXPECT_EQ(carried(), static_cast<size_t>(kExitingClients)) << "every gone client's stop reached the driver";
}

TEST_F(ShellLoadTest, OneWayCommandsOfClientsThatExitAtOnceRun) {
    const std::string marks = mDevice.root() + "/oneway-marks";
    const auto request = [&](int client, Parcel* data) {
        data->writeInterfaceToken(String16(shell::kName));
        data->writeString16(String16(("echo " + std::to_string(client) + " >> '" + marks + "'").c_str()));
    };
    oneWayThenExit(shell::kName, shell::kExecuteCommand, kExitingClients, request);
    const auto lines = [&] {
        std::ifstream in(marks);
        std::set<std::string> seen;
        for (std::string line; std::getline(in, line);) seen.insert(line);
        return seen.size();
    };
    waitForCount(kExitingClients, lines);
    EXPECT_EQ(lines(), static_cast<size_t>(kExitingClients)) << "every gone client's command ran";
}

}  // namespace
