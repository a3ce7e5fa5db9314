// The LED service's transactions through the socket transport: the token check, argument reads,
// null arguments, the reply layout of every code and the codes that are not the service's own.
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "led_service_fixture.h"

using namespace android;
using kq::test::AttributeWrite;
using kq::test::LedServiceTest;
using kq::test::words;

namespace {

using Arguments = std::function<void(Parcel&)>;

// Each value becomes one 32-bit word, so a vector argument is spelled out as its count followed by
// its elements: {2, 5, 6, 255, 16} is the list 5, 6 and then the ints 255 and 16. The lambda holds
// its own copy of the values because the tables below run it long after the braced list is gone.
Arguments ints(std::vector<int32_t> values) {
    return [values](Parcel& data) {
        for (int32_t value : values) data.writeInt32(value);
    };
}

// The status header of EX_NULL_POINTER without a message: code, empty message, empty stack trace.
const std::vector<int32_t> kNullPointerHeader = {-4, 0, 0, 0};

// The status that the platform's own vector read gives for these request bytes.
constexpr status_t kPlatformVectorReadStatus = 1;

// One malformed request and its exact answer: `status` is what the transaction returns, `reply`
// every word of the reply parcel.
struct BadRequest {
    const char* name;
    uint32_t code;
    const char* token;
    Arguments arguments;
    status_t status;
    std::vector<int32_t> reply;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as a
// dump of the struct's raw bytes.
void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.name; }

const char* const kService = kq::test::kLedServiceName;

// Refusals take two forms: an error status with an empty reply, or status OK with an exception
// header in the reply. Null arguments take the second form: a vector count of -1 is null, and a
// string that cannot be read, such as one claiming 100 characters with one word of data behind it,
// is answered like a null one. Codes 0 and 9 lie just outside the service's range of 1 to 8.
const BadRequest kBadRequests[] = {
        {"WrongToken", 1, "com.kq.other.IOther", ints({26, 255}), BAD_TYPE, {}},
        {"NoToken", 1, nullptr, ints({}), BAD_TYPE, {}},
        {"WrongTokenOnLoad", 3, "com.kq.rgbleds.IRgbLeds",
         [](Parcel& data) { data.writeString16(String16("/vendor/etc/leds/wave_fast.xml")); }, BAD_TYPE, {}},
        {"SetColorOneArgument", 1, kService, ints({26}), NOT_ENOUGH_DATA, {}},
        {"SetColorNoArgument", 1, kService, ints({}), NOT_ENOUGH_DATA, {}},
        {"SetBrightnessOneArgument", 2, kService, ints({26}), NOT_ENOUGH_DATA, {}},
        {"GetBrightnessNoArgument", 5, kService, ints({}), NOT_ENOUGH_DATA, {}},
        {"GetColorNoArgument", 6, kService, ints({}), NOT_ENOUGH_DATA, {}},
        {"SetEffectFiveArguments", 7, kService, ints({26, 1, 255, 128, 3}), NOT_ENOUGH_DATA, {}},
        {"SetLedListNoBrightness", 8, kService, ints({1, 5, 255}), NOT_ENOUGH_DATA, {}},
        {"SetLedListNoColor", 8, kService, ints({1, 5}), NOT_ENOUGH_DATA, {}},
        {"SetLedListNoVector", 8, kService, ints({}), NOT_ENOUGH_DATA, {}},
        {"SetLedListVectorLongerThanData", 8, kService, ints({5, 1}), kPlatformVectorReadStatus, {}},
        {"LoadNullString", 3, kService,
         [](Parcel& data) { data.writeString16(std::unique_ptr<String16>()); }, OK, kNullPointerHeader},
        {"LoadNoString", 3, kService, ints({}), OK, kNullPointerHeader},
        {"LoadStringLongerThanData", 3, kService, ints({100, 0x00410041}), OK, kNullPointerHeader},
        {"SetLedListNullVector", 8, kService, ints({-1, 255, 16}), OK, kNullPointerHeader},
        {"ForeignCode0", 0, kService, ints({26, 255}), UNKNOWN_TRANSACTION, {}},
        {"ForeignCode9", 9, kService, ints({26, 255}), UNKNOWN_TRANSACTION, {}},
        {"ForeignCode9NoToken", 9, nullptr, ints({}), UNKNOWN_TRANSACTION, {}},
};

// Every row gets a fresh device and service from SetUp, so writes or log lines of one request
// cannot show up in another.
class BadRequestTest : public LedServiceTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, AnswersWithoutCallingAnyMethod) {
    const BadRequest& request = GetParam();
    status_t expected = request.status;
    // The table's 1 is only a marker; it cannot be mistaken for a real error because those are
    // negative. The expected status comes from reading the same bytes here, a count of 5 with a
    // single element, using the platform's own Parcel.
    if (expected == kPlatformVectorReadStatus) {
        Parcel local;
        request.arguments(local);
        // Writing leaves the position at the end; the read has to start at the vector's count.
        local.setDataPosition(0);
        std::vector<int32_t> ids;
        expected = local.readInt32Vector(&ids);
        ASSERT_NE(expected, OK);
    }
    // Taken after the boot effect's log lines, so that only output caused by this request counts.
    const size_t from = outputSize();
    Parcel reply;
    EXPECT_EQ(call(request.code, request.arguments, &reply, request.token), expected);
    EXPECT_EQ(words(reply), request.reply);
    EXPECT_EQ(writes(), std::vector<AttributeWrite>{});
    EXPECT_EQ(messagesSince(from), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::ValuesIn(kBadRequests),
                         [](const auto& info) { return std::string(info.param.name); });

struct GoodRequest {
    const char* name;
    uint32_t code;
    Arguments arguments;
    std::vector<int32_t> reply;  // empty: only the shape is checked (read-back values)
};

void PrintTo(const GoodRequest& c, std::ostream* out) { *out << c.name; }

// A second word of 0 is a false result, not a failed call: a file that cannot be loaded and an
// empty list still give status OK and an ok header.
const GoodRequest kGoodRequests[] = {
        {"SetRgbColor", 1, ints({26, 255}), {0, 1}},
        {"SetRgbBrightness", 2, ints({5, 16}), {0, 1}},
        {"LoadXmlFile", 3, [](Parcel& data) { data.writeString16(String16("/vendor/none.xml")); }, {0, 0}},
        {"StopLampEffect", 4, ints({}), {0, 1}},
        {"GetRgbBrightness", 5, ints({10}), {}},
        {"GetRgbColor", 6, ints({10}), {}},
        {"SetRgbEffect", 7, ints({26, 1, 255, 128, 3, 100}), {0, 1}},
        {"SetLedList", 8, ints({2, 5, 6, 255, 16}), {0, 1}},
        {"SetLedListEmpty", 8, ints({0, 255, 16}), {0, 0}},
        // Bytes after the last argument are not looked at.
        {"SetRgbColorExtraBytes", 1, ints({26, 255, 7, 7}), {0, 1}},
};

class GoodRequestTest : public LedServiceTest, public ::testing::WithParamInterface<GoodRequest> {};

TEST_P(GoodRequestTest, RepliesOkHeaderAndExactlyOneResult) {
    const GoodRequest& request = GetParam();
    Parcel reply;
    ASSERT_EQ(call(request.code, request.arguments, &reply), OK);
    const std::vector<int32_t> got = words(reply);
    // Eight bytes are the status header and one result word; asserting this first also keeps
    // got[0] in range.
    ASSERT_EQ(reply.dataSize(), 8u);
    EXPECT_EQ(got[0], 0);
    if (!request.reply.empty()) {
        EXPECT_EQ(got, request.reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, GoodRequestTest, ::testing::ValuesIn(kGoodRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedServiceTest, PlatformCodesGoToTheDefaultHandling) {
    Parcel reply;
    // Sent straight through the binder with an empty Parcel, so the answer cannot depend on an
    // interface token.
    ASSERT_EQ(binder->transact(IBinder::INTERFACE_TRANSACTION, Parcel(), &reply), OK);
    reply.setDataPosition(0);
    EXPECT_EQ(std::string(String8(reply.readString16()).c_str()), kq::test::kLedServiceName);

    Parcel ping;
    EXPECT_EQ(binder->transact(IBinder::PING_TRANSACTION, Parcel(), &ping), OK);
    EXPECT_EQ(words(ping), std::vector<int32_t>{0});
}

TEST_F(LedServiceTest, OneWayCallOfAnOwnCodeIsHandledAsUsual) {
    const size_t from = outputSize();
    Parcel reply;
    ASSERT_EQ(call(1, ints({26, 255}), &reply, kService, IBinder::FLAG_ONEWAY), OK);
    // A one-way transact may return before the method has run, so the log line is awaited before
    // the journal is read. The attribute receives hex: 26 becomes 1a and 255 becomes ff.
    ASSERT_TRUE(service->waitForOutput("setRgbColor:id=26,reg=255", std::chrono::seconds(10), from));
    EXPECT_EQ(writes(), (std::vector<AttributeWrite>{
                                {"/sys/bus/i2c/devices/i2c-3/3-0023/led_color", "1a ff"}}));
}

}  // namespace
