// The services' own stubs against the stubs that aidl-cpp generates from the AIDL files: for
// every request of the table, both must give the same transaction status, the same reply bytes
// and the same calls of the implementation behind them. The table covers good requests of every
// method, every status a method can return, short and null arguments, wrong tokens, codes that
// are not the interface's own, and one-way calls.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "stubs.h"

namespace kq::test {
namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

// Turns each row of kRows into one parameterised test. The row's items run in order to fill a
// request Parcel, which transact() sends to a newly made stub; status, reply bytes and recorded
// calls come back as an Outcome. The test does this once for the own stub and once for the
// generated one, each with its own log, and compares the two. It also holds the own stub against
// the status and call count that the row states, so a mistake shared by both stubs still shows.
constexpr char kLeds[] = "com.kq.rgbleds.IRgbLedsService";
constexpr char kHardwareInfo[] = "com.kq.hardwareInfo.IHardwareInfoService";
constexpr char kShell[] = "com.kq.shell.IShellService";

// One piece of a request, written in order.
using Item = std::function<void(Parcel&)>;

// Must come first in a good request, since the stub checks it before it reads an argument. The
// pointer is captured, not the text, so the descriptor has to outlive the row; the constants and
// literals used here do.
Item token(const char* descriptor) {
    return [descriptor](Parcel& data) { data.writeInterfaceToken(String16(descriptor)); };
}
Item i32(int32_t value) {
    return [value](Parcel& data) { data.writeInt32(value); };
}
// Converts the UTF-8 text to UTF-16 when the request is written, which the ShellNonAsciiCommand
// row depends on.
Item str(const char* text) {
    return [text](Parcel& data) { data.writeString16(String16(text)); };
}
// Writes the count and then the elements. That is why i32(5), i32(1), i32(2) can stand for a list
// that claims five ids but has data for two.
Item ints(std::vector<int32_t> values) {
    return [values](Parcel& data) { data.writeInt32Vector(values); };
}
Item strs(std::vector<const char*> texts) {
    return [texts](Parcel& data) {
        std::vector<String16> values;
        for (const char* text : texts) values.emplace_back(text);
        data.writeString16Vector(values);
    };
}
// A string whose length claims 10 units but whose body holds 2.
Item cutString() {
    // Ten units and a terminator would take 22 bytes, but only 4 follow, so the read finds no
    // string. This works only as the last item: later ones would supply the missing bytes.
    return [](Parcel& data) {
        data.writeInt32(10);
        data.writeInt32(0x00620061);  // "ab"
    };
}
// Written with i32() in the place of a str(), strs() or ints() item, or as one element of a
// hand-built list.
constexpr int32_t kNull = -1;  // the length or count of a null string or vector

// One request and what is expected of it. The expected status is that of the transaction, not of
// the call inside it: an exception travels in the reply, so LedException expects OK while
// LedFailedTransaction expects -1.
struct Row {
    const char* name;
    Interface interface;
    uint32_t code;
    // Serialised from left to right; an empty list sends a request without a token.
    std::vector<Item> request;
    status_t status;  // what both stubs must return
    // Does not follow from the status: LedLoadNullPath expects OK with false, because the stub
    // answers a null argument with an exception in the reply and does not make the call.
    bool called;      // whether the implementation is reached
    uint32_t flags = 0;
};

constexpr auto L = Interface::Leds;
constexpr auto H = Interface::HardwareInfo;
constexpr auto S = Interface::Shell;
// The stub is called directly in this process, so the flag reaches it as an argument and the reply
// Parcel is still passed and compared.
constexpr uint32_t kOneWay = IBinder::FLAG_ONEWAY;
// Given for a missing integer or list count. A missing string reads as null instead, so
// LedLoadNoPath expects OK and no call.
constexpr status_t kShort = android::NOT_ENOUGH_DATA;
constexpr status_t kWrongToken = android::BAD_TYPE;
// The interfaces' own codes start at 1 and run to 8 for the LEDs, 2 for the hardware info and 1
// for the shell. A method added to an interface makes the next code, as in LedCodeNine, a known
// one, and that row must change.
constexpr status_t kUnknown = android::UNKNOWN_TRANSACTION;

// A row's name becomes part of its test's name, so it must be unique and made of letters, digits
// and underscores. LedSetListCountBeyondData shows how an integer list is checked as a whole: five
// ids need 20 bytes, only 8 are left, and the answer is kShort.
const Row kRows[] = {
        // Good requests of every LED method; trailing bytes are ignored.
        {"LedSetColor", L, 1, {token(kLeds), i32(26), i32(255)}, OK, true},
        {"LedSetColorBadId", L, 1, {token(kLeds), i32(-1), i32(0)}, OK, true},
        {"LedSetBrightness", L, 2, {token(kLeds), i32(5), i32(10)}, OK, true},
        {"LedLoadFile", L, 3, {token(kLeds), str("/vendor/etc/leds/wave_fast.xml")}, OK, true},
        {"LedLoadEmptyPath", L, 3, {token(kLeds), str("")}, OK, true},
        {"LedStop", L, 4, {token(kLeds)}, OK, true},
        {"LedGetBrightness", L, 5, {token(kLeds), i32(7)}, OK, true},
        {"LedGetColor", L, 6, {token(kLeds), i32(81)}, OK, true},
        {"LedSetEffect", L, 7, {token(kLeds), i32(1), i32(2), i32(3), i32(4), i32(5), i32(6)}, OK, true},
        {"LedSetList", L, 8, {token(kLeds), ints({1, 2, 81}), i32(0xff), i32(100)}, OK, true},
        {"LedSetEmptyList", L, 8, {token(kLeds), ints({}), i32(1), i32(2)}, OK, true},
        {"LedTrailingBytes", L, 1, {token(kLeds), i32(26), i32(255), i32(99)}, OK, true},
        // Each status a method can return.
        {"LedException", L, 3, {token(kLeds), str("status:1")}, OK, true},
        {"LedServiceSpecificError", L, 3, {token(kLeds), str("status:2")}, OK, true},
        {"LedFailedTransaction", L, 3, {token(kLeds), str("status:3")}, -1, true},
        {"LedFailedWithUnexpectedNull", L, 3, {token(kLeds), str("status:4")}, OK, true},
        // Short arguments.
        {"LedSetColorOneArgument", L, 1, {token(kLeds), i32(26)}, kShort, false},
        {"LedSetEffectFiveArguments", L, 7, {token(kLeds), i32(1), i32(2), i32(3), i32(4), i32(5)}, kShort, false},
        {"LedGetColorNoArgument", L, 6, {token(kLeds)}, kShort, false},
        {"LedLoadNoPath", L, 3, {token(kLeds)}, OK, false},
        {"LedLoadCutPath", L, 3, {token(kLeds), cutString()}, OK, false},
        {"LedSetListCountBeyondData", L, 8, {token(kLeds), i32(5), i32(1), i32(2)}, kShort, false},
        {"LedSetListNoBrightness", L, 8, {token(kLeds), ints({1}), i32(0xff)}, kShort, false},
        // Null arguments.
        {"LedLoadNullPath", L, 3, {token(kLeds), i32(kNull)}, OK, false},
        {"LedSetListNullIds", L, 8, {token(kLeds), i32(kNull), i32(1), i32(2)}, OK, false},
        {"LedSetListNegativeCount", L, 8, {token(kLeds), i32(-2), i32(1), i32(2)}, OK, false},
        // Wrong tokens.
        {"LedOtherDescriptor", L, 1, {token(kShell), i32(26), i32(255)}, kWrongToken, false},
        {"LedDescriptorPrefix", L, 4, {token("com.kq.rgbleds.IRgbLeds")}, kWrongToken, false},
        {"LedNoToken", L, 4, {}, kWrongToken, false},
        {"LedPolicyWithoutDescriptor", L, 4, {i32(0x00400000)}, kWrongToken, false},
        // Codes that are not the interface's own.
        {"LedCodeZero", L, 0, {token(kLeds)}, kUnknown, false},
        {"LedCodeNine", L, 9, {token(kLeds), i32(26), i32(255)}, kUnknown, false},
        {"LedLastCallCode", L, IBinder::LAST_CALL_TRANSACTION, {token(kLeds)}, kUnknown, false},
        {"LedInterfaceQuery", L, IBinder::INTERFACE_TRANSACTION, {}, OK, false},
        {"LedPing", L, IBinder::PING_TRANSACTION, {}, OK, false},
        {"LedDump", L, IBinder::DUMP_TRANSACTION, {}, OK, false},
        // One-way calls.
        {"LedOneWaySetColor", L, 1, {token(kLeds), i32(26), i32(255)}, OK, true, kOneWay},
        {"LedOneWayNullPath", L, 3, {token(kLeds), i32(kNull)}, OK, false, kOneWay},
        {"LedOneWayWrongToken", L, 4, {token(kShell)}, kWrongToken, false, kOneWay},
        {"LedOneWayCodeNine", L, 9, {token(kLeds)}, kUnknown, false, kOneWay},

        {"InfoGet", H, 1, {token(kHardwareInfo)}, OK, true},
        {"InfoGetTrailingBytes", H, 1, {token(kHardwareInfo), i32(7)}, OK, true},
        {"InfoMatch", H, 2, {token(kHardwareInfo), strs({"wifi:chipa2", "overlay_id:3,5"})}, OK, true},
        {"InfoMatchEmptyList", H, 2, {token(kHardwareInfo), strs({})}, OK, true},
        {"InfoMatchException", H, 2, {token(kHardwareInfo), strs({"status:1"})}, OK, true},
        {"InfoMatchServiceSpecificError", H, 2, {token(kHardwareInfo), strs({"status:2"})}, OK, true},
        {"InfoMatchFailedTransaction", H, 2, {token(kHardwareInfo), strs({"status:3"})}, -1, true},
        {"InfoMatchFailedWithUnexpectedNull", H, 2, {token(kHardwareInfo), strs({"status:4"})}, OK, true},
        {"InfoMatchNoList", H, 2, {token(kHardwareInfo)}, kShort, false},
        // Elements are read one by one: the first missing string is a null, so the null-pointer header.
        {"InfoMatchCountBeyondData", H, 2, {token(kHardwareInfo), i32(100), str("wifi:a")}, OK, false},
        {"InfoMatchItemsMissing", H, 2, {token(kHardwareInfo), i32(3), str("wifi:a")}, OK, false},
        {"InfoMatchCutItem", H, 2, {token(kHardwareInfo), i32(1), cutString()}, OK, false},
        {"InfoMatchNullList", H, 2, {token(kHardwareInfo), i32(kNull)}, OK, false},
        {"InfoMatchNullItem", H, 2, {token(kHardwareInfo), i32(2), str("wifi:a"), i32(kNull)}, OK, false},
        {"InfoOtherDescriptor", H, 2, {token(kLeds), strs({"wifi:a"})}, kWrongToken, false},
        {"InfoNoToken", H, 1, {}, kWrongToken, false},
        {"InfoCodeZero", H, 0, {token(kHardwareInfo)}, kUnknown, false},
        {"InfoCodeThree", H, 3, {token(kHardwareInfo)}, kUnknown, false},
        {"InfoInterfaceQuery", H, IBinder::INTERFACE_TRANSACTION, {}, OK, false},
        {"InfoOneWayGet", H, 1, {token(kHardwareInfo)}, OK, true, kOneWay},
        {"InfoOneWayNullList", H, 2, {token(kHardwareInfo), i32(kNull)}, OK, false, kOneWay},

        {"ShellCommand", S, 1, {token(kShell), str("echo hello")}, OK, true},
        {"ShellEmptyCommand", S, 1, {token(kShell), str("")}, OK, true},
        {"ShellNonAsciiCommand", S, 1, {token(kShell), str("echo gr\xc3\xbc\xc3\x9f" "e")}, OK, true},
        {"ShellException", S, 1, {token(kShell), str("status:1")}, OK, true},
        {"ShellServiceSpecificError", S, 1, {token(kShell), str("status:2")}, OK, true},
        {"ShellFailedTransaction", S, 1, {token(kShell), str("status:3")}, -1, true},
        {"ShellFailedWithUnexpectedNull", S, 1, {token(kShell), str("status:4")}, OK, true},
        {"ShellNoCommand", S, 1, {token(kShell)}, OK, false},
        {"ShellCutCommand", S, 1, {token(kShell), cutString()}, OK, false},
        {"ShellNullCommand", S, 1, {token(kShell), i32(kNull)}, OK, false},
        {"ShellOtherDescriptor", S, 1, {token(kHardwareInfo), str("id")}, kWrongToken, false},
        {"ShellNoToken", S, 1, {}, kWrongToken, false},
        {"ShellCodeZero", S, 0, {token(kShell)}, kUnknown, false},
        {"ShellCodeTwo", S, 2, {token(kShell), str("id")}, kUnknown, false},
        {"ShellInterfaceQuery", S, IBinder::INTERFACE_TRANSACTION, {}, OK, false},
        {"ShellOneWayCommand", S, 1, {token(kShell), str("echo hello")}, OK, true, kOneWay},
        {"ShellOneWayFailedTransaction", S, 1, {token(kShell), str("status:3")}, -1, true, kOneWay},
};

// gtest finds this through Row's namespace; without it a failure would print the row's raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

struct Outcome {
    status_t status = OK;
    std::vector<uint8_t> reply;
    CallLog calls;
};

// The log has to be the one the stub was made with, or the outcome would miss the stub's calls.
Outcome transact(const sp<IBinder>& stub, const Row& row, CallLog* log) {
    Parcel data;
    for (const Item& item : row.request) item(data);
    Parcel reply;
    Outcome outcome;
    outcome.status = stub->transact(row.code, data, &reply, row.flags);
    // Takes the whole reply whatever the status was, so failed transactions are compared to the
    // byte too. The copy is needed because the Parcel ends with this function.
    outcome.reply.assign(reply.data(), reply.data() + reply.dataSize());
    outcome.calls = *log;
    return outcome;
}

class StubComparison : public ::testing::TestWithParam<Row> {};

TEST_P(StubComparison, BothStubsAnswerAlike) {
    const Row& row = GetParam();
    CallLog ownLog;
    CallLog generatedLog;
    const Outcome own = transact(ownStub(row.interface, &ownLog), row, &ownLog);
    const Outcome generated = transact(generatedStub(row.interface, &generatedLog), row, &generatedLog);

    EXPECT_EQ(own.status, generated.status);
    EXPECT_EQ(own.reply, generated.reply);
    EXPECT_EQ(own.calls, generated.calls);
    // The row exercises what its name says.
    EXPECT_EQ(own.status, row.status);
    // Exactly one call: a stub that reached the implementation twice fails as well.
    EXPECT_EQ(own.calls.size(), row.called ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, StubComparison, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq::test
