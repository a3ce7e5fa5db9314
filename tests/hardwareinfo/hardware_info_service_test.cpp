// hardware_info_service on a device root: the real binary, called through the transport, with
// assertions on the reply bytes and the log lines that explain each answer.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <com/kq/hardwareInfo/IHardwareInfoService.h>

#include "device_fixture.h"
#include "service_interfaces.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::binder::Status;
using com::kq::hardwareInfo::IHardwareInfoService;
using kq::test::Device;
using kq::test::Process;

// Service name, log tag, transaction codes and property names are taken from
// kq::test::hardwareinfo instead of being written out here. kName is used for the lookups in the
// service manager, and kTag both builds the search text in waitForMessage and filters the process
// output down to this service's lines.
constexpr const char* kServiceName = kq::test::hardwareinfo::kName;
constexpr const char* kTag = kq::test::hardwareinfo::kTag;
// Limit for each wait in waitForMessage. It has to cover a start that first reads a description of
// 200000 elements, so it is far longer than an ordinary case takes.
constexpr auto kTimeout = std::chrono::seconds(20);
constexpr uint32_t kGetHardwareInfo = kq::test::hardwareinfo::kGetHardwareInfo;
constexpr uint32_t kIsMatchHardwareInfo = kq::test::hardwareinfo::kIsMatchHardwareInfo;

constexpr const char* kIndexProperty = kq::test::hardwareinfo::kIndexProperty;
constexpr const char* kReportProperty = kq::test::hardwareinfo::kOverlayReportProperty;
constexpr const char* kSkipProperty = kq::test::hardwareinfo::kSkipProperty;
constexpr const char* kSkipNoHwidProperty = kq::test::hardwareinfo::kSkipNoHwidProperty;

// These texts are compared whole with what the service logs, so spelling, spacing and punctuation
// count, here and in the case tables below. The path is the one seen inside the device root, not
// the host path that start() works on.
constexpr char kFileMissing[] =
        "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:No such file or directory";
// Expected when the file could be opened but its content gave no usable document. No system call
// failed then, so the error text is the one for errno 0, "Success".
constexpr char kFileUnusable[] = "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Success";
// Expected when the index comes out as -1, both for an absent property and for a text that reads
// as -1, such as "4294967295".
constexpr char kNoIndex[] = "not find index by ro.vendor.hardwareinfo_index,let index -1";
// Comes after the line with the reported overlay id, because the report is parsed first and its
// overlay id is then replaced by -1.
constexpr char kIndexMinusOne[] = "index is -1, let overlay_id as -1,maybe no support hardware fw";

// Table order. The dump, the getHardwareInfo reply and the check for left out rows follow it. "tp"
// has to stay last as long as loggedBy and SampleDeviceListInTableOrder take the "tp:" line as the
// end of a logged list.
const std::vector<std::string> kRowNames = {"wifi", "codec", "internal_camera", "usb_camera", "bt",
                                            "lcd",  "switch", "emmc", "led_ic", "keyboard_ic", "tp"};

struct Property {
    std::string name;
    std::string value;
};

// The description file of a case: none, the sample of vendor-sample/, or the given text.
struct Description {
    // Selects what start() puts at the path of the description file. The text is used for kText
    // alone; the other kinds leave it empty.
    enum Kind { kNone, kSample, kText, kDirectory, kFifo, kDeviceNode, kTooLarge } kind = kNone;
    std::string text;
};
Description noFile() { return {Description::kNone, ""}; }
Description sampleFile() { return {Description::kSample, ""}; }
// Takes the text by value and moves it on, so that a generated document of several megabytes is
// not copied once more.
Description file(std::string text) { return {Description::kText, std::move(text)}; }
Description directory() { return {Description::kDirectory, ""}; }
Description fifo() { return {Description::kFifo, ""}; }
Description deviceNode() { return {Description::kDeviceNode, ""}; }
Description tooLarge() { return {Description::kTooLarge, ""}; }

// A document with the given root attributes and content.
std::string document(const std::string& content, const std::string& rootAttributes = R"(product="kq-test")") {
    // The attributes go into the root tag as given. Passing an empty string leaves a root without
    // a product, which the AbsentAttributes case expects to be shown as "null".
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<device " + rootAttributes + ">\n" + content +
           "</device>\n";
}

// Builds the well-formed report: report(0, 5) gives "storageId-0_FindIdOK_overlayId-5-OK". Cases
// that need a malformed report write the string out themselves.
std::string report(int storage, int overlay) {
    return "storageId-" + std::to_string(storage) + "_FindIdOK_overlayId-" + std::to_string(overlay) + "-OK";
}

// What the dump shows.
struct Identity {
    std::map<std::string, std::string> values;  // rows not named are "null"
    // -1 stands for no overlay. The cases fill this struct by position (values, overlay,
    // xmlOverlay, hwVersion, index, product) and stop early where the defaults fit, so a field
    // added in the middle would shift the values of the existing cases.
    int overlay = -1;
    std::string xmlOverlay = "null";
    std::string hwVersion = "null";
    int index = -1;
    std::string product = "null";
};

// Looks the row up with find, since the identity is const and an absent row must read as "null"
// instead of being added.
std::string valueOf(const Identity& identity, const std::string& row) {
    const auto found = identity.values.find(row);
    return found == identity.values.end() ? "null" : found->second;
}

// The length does not depend on the identity: one begin line, eleven rows, five single values and
// one end line make 18. Other tests use dumpLines({}).size() to cut the dump out of a log or to
// count lines.
std::vector<std::string> dumpLines(const Identity& identity) {
    std::vector<std::string> lines = {">>>hardware info Dump Begin"};
    for (const std::string& row : kRowNames) lines.push_back(row + ":" + valueOf(identity, row));
    lines.push_back("hw overLayId:" + std::to_string(identity.overlay));
    lines.push_back("read xml overLayId:" + identity.xmlOverlay);
    lines.push_back("read xml hwVersion:" + identity.hwVersion);
    lines.push_back("index:" + std::to_string(identity.index));
    lines.push_back("product:" + identity.product);
    lines.push_back("<<<hardware info Dump End");
    return lines;
}

// The first list is taken by value and extended, so shared constants such as kIndexOneOverlayFive
// stay unchanged.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The second list ends up behind the first, and start() sets properties in list order, so a name
// present in both would end with the value from the second.
std::vector<Property> concatProperties(std::vector<Property> first, const std::vector<Property>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Converts UTF-16 to UTF-8 through String8. Expected log lines for given items go through here
// too, so an unpaired surrogate vanishes from the expectation just as it does from the service's
// log.
std::string narrow(const String16& text) {
    const String8 utf8(text);
    return std::string(utf8.c_str(), utf8.size());
}

// Passes the length along with the characters, so an unpaired surrogate reaches the String16
// unchanged and is not repaired or dropped before the service sees it.
std::vector<String16> wide(const std::vector<std::u16string>& items) {
    std::vector<String16> result;
    for (const std::u16string& item : items) result.emplace_back(item.data(), item.size());
    return result;
}

// Copies the whole parcel from its start, whatever the read position is. Comparing these bytes
// also catches surplus data at the end of a reply, which reading value by value would miss.
std::vector<uint8_t> bytes(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// One service process on its own device root.
class HardwareInfoServiceTest : public ::testing::Test {
protected:
    // Writes the properties and the description file, starts the service and waits until it is
    // registered and its start-up dump is complete.
    void start(const std::vector<Property>& properties, const Description& description) {
        // Properties and files must be in place before startService below, because the service
        // builds its identity once, at start. A change of the index or the file afterwards would
        // not show up in the table.
        for (const Property& property : properties) mDevice.setProperty(property.name, property.value);
        if (description.kind == Description::kSample) mDevice.installVendorSamples();
        if (description.kind == Description::kText) {
            mDevice.writeFile("/vendor/etc/hardwareInfo.xml", description.text);
        }
        // Writing a file below hardwareInfo.xml makes that path itself a directory, so that
        // opening it as a file has to fail.
        if (description.kind == Description::kDirectory) {
            mDevice.writeFile("/vendor/etc/hardwareInfo.xml/inside", "");
        }
        // mkfifo, symlink and truncate below act on the host's file system and so need the host
        // path, unlike writeFile, which takes the path inside the device.
        const std::string hostPath = mDevice.path("/vendor/etc/hardwareInfo.xml");
        // mkfifo and symlink create no parent directories and would fail with ENOENT if
        // /vendor/etc did not exist yet.
        if (description.kind == Description::kFifo || description.kind == Description::kDeviceNode) {
            mDevice.writeFile("/vendor/etc/placeholder", "");  // makes the directory
        }
        if (description.kind == Description::kFifo) {
            // Nobody ever opens it for writing: an open that waited would never return.
            ASSERT_EQ(mkfifo(hostPath.c_str(), 0644), 0) << strerror(errno);
        }
        // A symbolic link reaches a character device without the privilege that mknod would need.
        // Reading /dev/zero never comes to an end, so the service has to refuse it by its file
        // type, which the case expects as "Invalid argument".
        if (description.kind == Description::kDeviceNode) {
            ASSERT_EQ(symlink("/dev/zero", hostPath.c_str()), 0) << strerror(errno);
        }
        if (description.kind == Description::kTooLarge) {
            // One byte beyond the bound, sparse: a valid start, then zeros.
            mDevice.writeFile("/vendor/etc/hardwareInfo.xml", document(""));
            // truncate extends the short document to 67108865 bytes without writing them. The
            // shift is done in off_t, so the size is computed in the type that truncate takes.
            ASSERT_EQ(truncate(hostPath.c_str(), (off_t{64} << 20) + 1), 0) << strerror(errno);
        }
        mService = mDevice.startService("hardware_info_service");
        ASSERT_NE(mService, nullptr);
        // checkService on the next line looks once and does not wait, so the service must already
        // be registered when it is called.
        ASSERT_TRUE(mDevice.waitForService(kServiceName)) << mService->output();
        mBinder = android::defaultServiceManager()->checkService(String16(kServiceName));
        ASSERT_NE(mBinder, nullptr);
        mInfo = android::interface_cast<IHardwareInfoService>(mBinder);
        size_t end = 0;
        // Registration alone does not prove that the start-up dump is in the captured output yet.
        // Waiting for its last line gives a fixed end for mStartLog and leaves nothing of the
        // start to be mistaken for the log of the first call.
        ASSERT_TRUE(waitForMessage("<<<hardware info Dump End", 0, nullptr, &end)) << mService->output();
        mStartLog = kq::test::logMessages(mService->output().substr(0, end), kTag);
    }

    // Waits until a complete log line of the service whose message begins with the prefix
    // appears at or after byte `from`; gives the offsets of its start and its end.
    bool waitForMessage(const std::string& prefix, size_t from, size_t* lineStart, size_t* lineEnd) const {
        // The tag is part of the search text, so the prefix must be the beginning of the message.
        // The same words in the middle of a message do not count.
        const std::string needle = std::string(kTag) + ": " + prefix;
        return kq::test::waitUntil([&] {
            const std::string output = mService->output();
            // The output is fetched anew at each attempt because the process keeps writing. A line
            // without its newline yet gives npos for the end and is tried again, so callers never
            // see half a line.
            const size_t found = output.find(needle, from);
            const size_t end = found == std::string::npos ? found : output.find('\n', found);
            if (end == std::string::npos) return false;
            // On the very first line rfind finds no newline and returns npos; adding 1 wraps to 0,
            // the start of the output.
            if (lineStart != nullptr) *lineStart = output.rfind('\n', found) + 1;
            if (lineEnd != nullptr) *lineEnd = end + 1;
            return true;
        }, std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout));
    }

    // Sends raw codes and parcels. The tests use it for requests that the typed proxy cannot
    // produce, such as a foreign token or a truncated vector.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply) const {
        return mBinder->transact(code, data, reply);
    }

    // Leaves the reply unread, so that a caller can compare its bytes. The request consists of the
    // interface token alone, as the method has no input.
    status_t getHardwareInfo(Parcel* reply) const {
        Parcel data;
        data.writeInterfaceToken(IHardwareInfoService::descriptor);
        return transact(kGetHardwareInfo, data, reply);
    }

    // The items of getHardwareInfo through the client proxy, after checking its status and result.
    std::vector<std::string> peripheralList() const {
        // Starts as false, so the check below passes only if the call really delivered true.
        bool result = false;
        std::vector<String16> items;
        const Status status = mInfo->getHardwareInfo(&items, &result);
        EXPECT_TRUE(status.isOk()) << status.toString8().string();
        EXPECT_TRUE(result);
        std::vector<std::string> text;
        for (const String16& item : items) text.push_back(narrow(item));
        return text;
    }

    // Runs the call and returns the service's log messages it caused. A getHardwareInfo call
    // afterwards marks the end: everything logged before its first line belongs to the call.
    template <typename Call>
    std::vector<std::string> loggedBy(Call call) {
        // Marks where the output of this call begins. That holds only if the log of the previous
        // call has arrived completely, which is why this method waits for the end of its own
        // marker list before it returns.
        const size_t from = mService->output().size();
        call();
        Parcel reply;
        EXPECT_EQ(getHardwareInfo(&reply), OK);
        // The first such line after `from` is taken as the marker, so the call passed in must not
        // make a getHardwareInfo call itself; its own lines would then be cut off. The checks are
        // EXPECT and not ASSERT because the method returns a value.
        size_t markStart = 0;
        size_t markEnd = 0;
        EXPECT_TRUE(waitForMessage("service get peripherals(", from, &markStart, &markEnd));
        // The search starts behind the marker line because a match logs its table too, with a
        // "tp:" row of its own. Without this wait the rest of the marker list could arrive after
        // the next call has taken its `from`.
        EXPECT_TRUE(waitForMessage("tp:", markEnd, nullptr, nullptr));
        return kq::test::logMessages(mService->output().substr(from, markStart - from), kTag);
    }

    // The match answer for the items through the client proxy, with the log lines it wrote.
    bool matchLogged(const std::vector<String16>& items, std::vector<std::string>* lines) {
        // The answer is written inside the lambda while loggedBy collects the output, so result
        // and lines belong to the same call. Earlier content of *lines is replaced, and callers
        // can reuse one vector.
        bool result = false;
        *lines = loggedBy([&] {
            const Status status = mInfo->isMatchHardwareInfo(items, &result);
            EXPECT_TRUE(status.isOk()) << status.toString8().string();
        });
        return result;
    }

    // Declared first and therefore destroyed last: the binder and the proxy below are released
    // before the device root goes away.
    Device mDevice;
    // Set by start() and not deleted by this fixture. It is null until then, so the helpers above
    // may be used only after start() has succeeded.
    Process* mService = nullptr;
    sp<IBinder> mBinder;
    sp<IHardwareInfoService> mInfo;
    // Messages from the first output up to and including the end line of the start-up dump. The
    // last 18 entries are the dump itself.
    std::vector<std::string> mStartLog;
};

// ---------------------------------------------------------------------------------------------
// The identity built at start: properties and description file → start-up log and list.

struct InitCase {
    // Becomes part of the test name. GoogleTest requires such names to be unique within the suite
    // and to consist of letters, digits and underscores.
    const char* name;
    std::vector<Property> properties;
    Description description;
    std::vector<std::string> initLines;  // the log lines before the dump
    Identity identity;                    // what the dump and the list show
};

// A count of 0 gives an empty string.
std::string repeated(const std::string& text, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) result += text;
    return result;
}

// The nested elements sit inside the root and one description, so the real depth is two more than
// the argument. The document is well formed; depth is the sole reason for it to be refused.
std::string deepDocument(int depth) {
    return document("<hardwre_info index=\"1\">" + repeated("<a>", depth) + repeated("</a>", depth) +
                    "</hardwre_info>\n");
}

// A file of many "hw" elements for the same row: the last one wins.
std::string largeDocument(int elements) {
    // Values are numbered from 0, so 200000 elements leave "wlan-199999" in the table. A parser
    // that stopped early would show a smaller number.
    std::string content = "<hardwre_info index=\"1\" overlay_id=\"5\" hw_version=\"big\">\n";
    for (int i = 0; i < elements; ++i) {
        content += "<hw Peripheral=\"wifi\">wlan-" + std::to_string(i) + "</hw>\n";
    }
    return document(content + "</hardwre_info>\n");
}

// Each of these four is longer than the field it ends up in: 40 bytes are cut to 31 for the
// product, 81 to 63 for the overlay list, 200 to 127 for a peripheral value and 70 to 63 for the
// version.
const std::string kLongProduct = repeated("p", 40);
// The 5 stands at the 81st character, behind the cut at 63. LongTextsAreCutToTheirFields still
// expects "isMatchoverlayId:1", so the search for the overlay id must run on the full attribute
// and not on the stored copy.
const std::string kLongOverlayList = repeated("9,", 40) + "5";
const std::string kLongValue = repeated("v", 200);
const std::string kLongVersion = repeated("h", 70);

// What the service logs first for index "1" and report(0, 5). The cases with those two properties
// append their own lines to it.
const std::vector<std::string> kIndexOneOverlayFive = {"parse index prop,index:1",
                                                       "parse dtbo st prop,get storage_id:0,overlay_id:5"};

// Two worked cases: "9999999999" keeps its low 32 bits, 9999999999 - 2 * 4294967296 = 1410065407,
// and so finds the description with the same text, while the 26-digit index saturates, reads as -1
// and is passed over. With no index property, report(2, 5) is logged as overlay 5, then forced to
// -1, and the description with index="-1" is the one used.
std::vector<InitCase> initCases() {
    // An overlay id missing from the description's list produces an error line, yet the
    // description is still taken. The UTF-8 case shows the cut: 126 letters and a three-byte
    // character make 129 bytes, and since 127 would split the character it is dropped whole,
    // leaving 126. The product of 30 letters and a two-byte character likewise ends at 30 and not
    // 31.
    return {
        {"NoPropertiesNoFile", {}, noFile(),
         {"parse index prop,index:-1", kNoIndex, "parse dtbo st prop,get storage_id:-1,overlay_id:-1",
          kIndexMinusOne, kFileMissing},
         {}},
        {"NoIndexForcesOverlayOffAndSelectsMinusOne",
         {{kReportProperty, report(2, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="5" hw_version="one"><hw Peripheral="wifi">w1</hw></hardwre_info>
<hardwre_info index="-1" overlay_id="3" hw_version="none"><hw Peripheral="bt">b0</hw></hardwre_info>
)")),
         {"parse index prop,index:-1", kNoIndex, "parse dtbo st prop,get storage_id:2,overlay_id:5",
          kIndexMinusOne,
          "index(-1) element is found,overlay_id=-1,read xml overlay id=3,read xml hw_version=none"},
         {{{"bt", "b0"}}, -1, "3", "none", -1, "kq-test"}},
        {"OverlayZeroMeansNoOverlay",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 0)}}, noFile(),
         {"parse index prop,index:1", "overlay_id==0,mean no overlay,change as -1",
          "parse dtbo st prop,get storage_id:0,overlay_id:-1", kFileMissing},
         {{}, -1, "null", "null", 1}},
        {"ReportOfAnotherFormKeepsOverlayUnset",
         {{kIndexProperty, "1"}, {kReportProperty, "storageId-3_FindIdKO_overlayId-5-OK"}}, noFile(),
         {"parse index prop,index:1", "parse dtbo st prop,get storage_id:3,overlay_id:-1", kFileMissing},
         {{}, -1, "null", "null", 1}},
        {"ReportWithoutDigits",
         {{kIndexProperty, "1"}, {kReportProperty, "storageId-x_FindIdOK_overlayId-5-OK"}}, noFile(),
         {"parse index prop,index:1", "parse dtbo st prop,get storage_id:-1,overlay_id:-1", kFileMissing},
         {{}, -1, "null", "null", 1}},
        {"NegativeOverlayWithTrailingJunk",
         {{kIndexProperty, "1"}, {kReportProperty, "storageId--4_FindIdOK_overlayId--6-OKjunk"}},
         file(document(R"(<hardwre_info index="1" overlay_id="2,-6" hw_version="n"/>
)")),
         {"parse index prop,index:1", "parse dtbo st prop,get storage_id:-4,overlay_id:-6",
          "isMatchoverlayId:1",
          "index(1) element is found,overlay_id=-6,read xml overlay id=2,-6,read xml hw_version=n"},
         {{}, -6, "2,-6", "n", 1, "kq-test"}},
        {"NonNumericIndexReadsAsZero",
         {{kIndexProperty, "abc"}},
         file(document(R"(<hardwre_info index="0" overlay_id="1" hw_version="zero"><hw Peripheral="lcd">panel</hw></hardwre_info>
)")),
         {"parse index prop,index:0", "parse dtbo st prop,get storage_id:-1,overlay_id:-1",
          "index(0) element is found,overlay_id=-1,read xml overlay id=1,read xml hw_version=zero"},
         {{{"lcd", "panel"}}, -1, "1", "zero", 0, "kq-test"}},
        {"IndexBeyondInt32KeepsItsLow32Bits",
         {{kIndexProperty, "9999999999"}, {kReportProperty, report(0, 99)}},
         file(document(R"(<hardwre_info index="99999999999999999999999999" overlay_id="99" hw_version="top"/>
<hardwre_info index="9999999999" overlay_id="+99x" hw_version="max"/>
<hardwre_info index=" +7junk" overlay_id="99" hw_version="seven"/>
)")),
         {"parse index prop,index:1410065407", "parse dtbo st prop,get storage_id:0,overlay_id:99",
          "isMatchoverlayId:1",
          "index(1410065407) element is found,overlay_id=99,read xml overlay id=+99x,read xml hw_version=max"},
         {{}, 99, "+99x", "max", 1410065407, "kq-test"}},
        {"IndexWithSignAndJunk",
         {{kIndexProperty, "+7junk"}, {kReportProperty, report(0, 99)}},
         file(document(R"(<hardwre_info index=" +7junk" overlay_id="99" hw_version="seven"/>
)")),
         {"parse index prop,index:7", "parse dtbo st prop,get storage_id:0,overlay_id:99",
          "isMatchoverlayId:1",
          "index(7) element is found,overlay_id=99,read xml overlay id=99,read xml hw_version=seven"},
         {{}, 99, "99", "seven", 7, "kq-test"}},
        {"OverlayFoundAmongSeparators",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="3, 5*7" hw_version="v1"><hw Peripheral="wifi">chipa</hw></hardwre_info>
)")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=3, 5*7,read xml hw_version=v1"}),
         {{{"wifi", "chipa"}}, 5, "3, 5*7", "v1", 1, "kq-test"}},
        {"OverlayMissingFromListOnlyLogs",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="3,4" hw_version="v1"><hw Peripheral="wifi">chipa</hw></hardwre_info>
)")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:0",
                 "ERR:index=1 is found,but  overlay id is not include, 5 in board,read 3,4",
                 "index(1) element is found,overlay_id=5,read xml overlay id=3,4,read xml hw_version=v1"}),
         {{{"wifi", "chipa"}}, 5, "3,4", "v1", 1, "kq-test"}},
        {"LaterElementsOverwrite",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="5" hw_version="first">
  <hw Peripheral="wifi">w-first</hw><hw Peripheral="codec">c-first</hw>
</hardwre_info>
<hardwre_info index="2" overlay_id="5" hw_version="other"><hw Peripheral="wifi">w-other</hw></hardwre_info>
<hardwre_info index="1" overlay_id="5,6" hw_version="second">
  <hw Peripheral="wifi">w-second</hw><hw Peripheral="bt">b-early</hw><hw Peripheral="bt">b-late</hw>
</hardwre_info>
)")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,read xml hw_version=first",
                 "isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,6,read xml hw_version=second"}),
         {{{"wifi", "w-second"}, {"codec", "c-first"}, {"bt", "b-late"}}, 5, "5,6", "second", 1, "kq-test"}},
        {"BadHwElementsAreLoggedAndIgnored",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="5" hw_version="v">
  <hw Peripheral="nfc">chip-n</hw><hw Peripheral="wifi"/><hw>orphan</hw><hw Peripheral="WIFI">upper</hw>
  <hw Peripheral="tp">touch</hw>
</hardwre_info>
)")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,read xml hw_version=v",
                 "ERR:(nfc:chip-n)init err", "ERR:(wifi:(null))init err", "ERR:((null):orphan)init err",
                 "ERR:(WIFI:upper)init err"}),
         {{{"tp", "touch"}}, 5, "5", "v", 1, "kq-test"}},
        {"TextTakenAsWrittenWithEntities",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info index="1" overlay_id="5" hw_version="a&amp;b"><hw Peripheral="emmc"> mmc &lt;64g&gt; </hw></hardwre_info>
)")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,read xml hw_version=a&b"}),
         {{{"emmc", " mmc <64g> "}}, 5, "5", "a&b", 1, "kq-test"}},
        {"NoDescriptionsSetsOnlyProduct",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document("<other index=\"1\"/>\n", R"(product="only-product")")), kIndexOneOverlayFive,
         {{}, 5, "null", "null", 1, "only-product"}},
        {"AbsentAttributes",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document(R"(<hardwre_info overlay_id="5" hw_version="no-index"><hw Peripheral="wifi">skipped</hw></hardwre_info>
<hardwre_info index="1"><hw Peripheral="bt">bare</hw></hardwre_info>
)", "")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:0",
                 "ERR:index=1 is found,but  overlay id is not include, 5 in board,read (null)",
                 "index(1) element is found,overlay_id=5,read xml overlay id=(null),read xml hw_version=(null)"}),
         {{{"bt", "bare"}}, 5, "null", "null", 1, "null"}},
        {"LongTextsAreCutToTheirFields",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document("<hardwre_info index=\"1\" overlay_id=\"" + kLongOverlayList + "\" hw_version=\"" +
                               kLongVersion + "\"><hw Peripheral=\"wifi\">" + kLongValue + "</hw></hardwre_info>\n",
                       "product=\"" + kLongProduct + "\"")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1", "index(1) element is found,overlay_id=5,read xml overlay id=" +
                                               kLongOverlayList + ",read xml hw_version=" + kLongVersion}),
         {{{"wifi", kLongValue.substr(0, 127)}}, 5, kLongOverlayList.substr(0, 63), kLongVersion.substr(0, 63), 1,
          kLongProduct.substr(0, 31)}},
        {"CutsKeepWholeUtf8Characters",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}},
         file(document("<hardwre_info index=\"1\" overlay_id=\"5\" hw_version=\"v\"><hw Peripheral=\"wifi\">" +
                               repeated("w", 126) + "\xE2\x82\xAC" + "</hw></hardwre_info>\n",
                       "product=\"" + repeated("p", 30) + "\xC3\xA9" + "\"")),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,read xml hw_version=v"}),
         {{{"wifi", repeated("w", 126)}}, 5, "5", "v", 1, repeated("p", 30)}},
        {"VeryLargeFile",
         {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}}, file(largeDocument(200000)),
         concat(kIndexOneOverlayFive,
                {"isMatchoverlayId:1",
                 "index(1) element is found,overlay_id=5,read xml overlay id=5,read xml hw_version=big"}),
         {{{"wifi", "wlan-199999"}}, 5, "5", "big", 1, "kq-test"}},
    };
}

// Numbers as the device's C library reads them: the low 32 bits of the 64-bit strtol result,
// which saturates at the 64-bit limits. The same text is the index property, both numbers of
// the overlay report, and the index and overlay list of the one description.
struct NumberCase {
    const char* name;
    std::string text;
    // The value after both steps, saturation to 64 bits and then the cut to 32. It is the expected
    // index, storage id and, unless it is 0 or -1, overlay id.
    int32_t number;
};

// GoogleTest finds this function by argument type and prints the name for a parameter; otherwise
// it would fall back to dumping the bytes of the struct.
void PrintTo(const NumberCase& item, std::ostream* out) { *out << item.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one of the fixture.
class HardwareInfoNumberTest : public HardwareInfoServiceTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(HardwareInfoNumberTest, PropertyReportAndFileReadAlike) {
    const NumberCase& item = GetParam();
    // A failed ASSERT inside start() leaves only start() itself. The wrapper ends the test as
    // well, which would otherwise go on with a null service or binder.
    ASSERT_NO_FATAL_FAILURE(start({{kIndexProperty, item.text},
                                   {kReportProperty, "storageId-" + item.text + "_FindIdOK_overlayId-" + item.text + "-OK"}},
                                  file(document("<hardwre_info index=\"" + item.text + "\" overlay_id=\"" + item.text +
                                                "\" hw_version=\"v\"><hw Peripheral=\"wifi\">w</hw></hardwre_info>\n"))));
    // The next values follow the order in which the service applies its rules. For the text of 25
    // digits with a minus sign, strtol gives the 64-bit minimum, whose low 32 bits are 0: n is 0,
    // the reported overlay becomes -1, and no overlay check is logged.
    const int32_t n = item.number;
    const int32_t reported = n == 0 ? -1 : n;   // overlay id 0 means none
    const int32_t overlay = n == -1 ? -1 : reported;  // without an index there is no overlay
    std::vector<std::string> lines = {"parse index prop,index:" + std::to_string(n)};
    // Each condition adds its line at the point where the service writes it, since the comparison
    // below is of the whole sequence. For -1 this gives both lines about the missing index, one
    // before and one after the report line.
    if (n == -1) lines.push_back(kNoIndex);
    if (n == 0) lines.push_back("overlay_id==0,mean no overlay,change as -1");
    lines.push_back("parse dtbo st prop,get storage_id:" + std::to_string(n) + ",overlay_id:" + std::to_string(reported));
    if (n == -1) lines.push_back(kIndexMinusOne);
    // Without an overlay id there is nothing to look up in the description's list, so the service
    // logs no result for that check.
    if (overlay != -1) lines.push_back("isMatchoverlayId:1");
    lines.push_back("index(" + std::to_string(n) + ") element is found,overlay_id=" + std::to_string(overlay) +
                    ",read xml overlay id=" + item.text + ",read xml hw_version=v");
    // The overlay attribute is shown as it was written, here item.text with any leading blanks and
    // sign, while overlay and index appear as the numbers read from it.
    EXPECT_EQ(mStartLog, concat(lines, dumpLines({{{"wifi", "w"}}, overlay, item.text, "v", n, "kq-test"})));

    // A given overlay id list is read the same way.
    if (overlay == -1) return;
    // Cases without an overlay have returned above, because with the default properties a match
    // then answers true without looking at the items and would prove nothing about the number.
    std::vector<std::string> matchLines;
    // The texts are plain ASCII, so widening them character by character gives correct UTF-16.
    EXPECT_TRUE(matchLogged(wide({u"wifi:w", u"overlay_id:" + std::u16string(item.text.begin(), item.text.end())}),
                            &matchLines));
}

// Some sums behind the values: 4294967301 is 2^32 + 5 and leaves 5; -2147483649 leaves the bits
// 0x7fffffff, which is 2147483647. 18446744073709551617 is 2^64 + 1: wrapping would give 1, but
// strtol saturates at 2^63 - 1, whose low 32 bits are all ones, hence -1. The 32-bit minimum is
// written as a difference because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
        Numbers, HardwareInfoNumberTest,
        ::testing::Values(NumberCase{"AllOnes32", "4294967295", -1},
                          NumberCase{"TenDigits", "9999999999", 1410065407},
                          NumberCase{"Below32BitMinimum", "-2147483649", 2147483647},
                          NumberCase{"Above32BitMaximum", "2147483648", -2147483647 - 1},
                          NumberCase{"Wraps32BitsToFive", "4294967301", 5},
                          NumberCase{"Largest64", "9223372036854775807", -1},
                          NumberCase{"Beyond64SaturatesRatherThanWraps", "18446744073709551617", -1},
                          NumberCase{"TwentyFiveDigits", "1234567890123456789012345", -1},
                          NumberCase{"TwentyFiveDigitsNegative", "-1234567890123456789012345", 0},
                          NumberCase{"LeadingBlanksAndPlus", "   +42", 42},
                          NumberCase{"LeadingBlanksAndMinus", "  -7", -7}),
        [](const auto& info) { return std::string(info.param.name); });

// Files that cannot be used: each leaves the identity at its defaults after the error line.
struct UnusableCase {
    const char* name;
    Description description;
    // The one line expected between the property lines and the dump. No line about a found
    // description may follow it.
    const char* errorLine;
};

// Two groups: a path that cannot be used as a regular file of allowed size names its own error,
// and a file with bad content ends in "Success". The binary text is given with its length of 14
// because it begins with a zero byte, at which a plain C string would end.
std::vector<UnusableCase> unusableCases() {
    return {
        {"Missing", noFile(), kFileMissing},
        {"Directory", directory(), "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Is a directory"},
        {"Empty", file(""), kFileUnusable},
        {"NotWellFormed", file("<device product=\"x\"><hardwre_info index=\"1\">"), kFileUnusable},
        {"Binary", file(std::string("\x00\x01\xfe\xff<\x80\x81>\x00 junk", 14)), kFileUnusable},
        {"NoRootElement", file("<?xml version=\"1.0\"?>\n<!-- no element here -->\n"), kFileUnusable},
        {"DeeperThanTheParserAllows", file(deepDocument(2000)), kFileUnusable},
        {"Fifo", fifo(), "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Invalid argument"},
        {"DeviceNode", deviceNode(), "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Invalid argument"},
        {"TooLarge", tooLarge(), "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:File too large"},
    };
}

void PrintTo(const InitCase& item, std::ostream* out) { *out << item.name; }
void PrintTo(const UnusableCase& item, std::ostream* out) { *out << item.name; }

class HardwareInfoInitTest : public HardwareInfoServiceTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(HardwareInfoInitTest, StartLogAndPeripheralList) {
    const InitCase& item = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(item.properties, item.description));
    // Comparing the complete start log also proves that nothing else was logged, for example no
    // second description line for an index that should have been passed over.
    EXPECT_EQ(mStartLog, concat(item.initLines, dumpLines(item.identity)));
    std::vector<std::string> expected;
    // The reply names every row, including those without a value: a device with just a wifi chip
    // answers "wifi:..." and ten rows ending in ":null".
    for (const std::string& row : kRowNames) expected.push_back(row + ":" + valueOf(item.identity, row));
    EXPECT_EQ(peripheralList(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HardwareInfoInitTest, ::testing::ValuesIn(initCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class HardwareInfoUnusableFileTest : public HardwareInfoServiceTest,
                         public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(HardwareInfoUnusableFileTest, LeavesDefaultsAndServes) {
    const UnusableCase& item = GetParam();
    // Index and overlay id come from the properties and not from the file, so the dump below still
    // shows 1 and 5 while the values from the file stay at "null".
    ASSERT_NO_FATAL_FAILURE(start({{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}}, item.description));
    EXPECT_EQ(mStartLog, concat(concat(kIndexOneOverlayFive, {item.errorLine}),
                                dumpLines({{}, 5, "null", "null", 1, "null"})));
    EXPECT_EQ(peripheralList().size(), kRowNames.size());
    std::vector<std::string> lines;
    // No row has a value, so an empty list leaves nothing unmatched, and the overlay id 5 keeps
    // the match from being skipped. The answer is therefore true.
    EXPECT_TRUE(matchLogged({}, &lines));
}

INSTANTIATE_TEST_SUITE_P(Files, HardwareInfoUnusableFileTest, ::testing::ValuesIn(unusableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Matching: device, properties and the given list → result and the lines that explain it.

// A device with overlay id 5 whose only peripheral is wifi "chipa".
const std::vector<Property> kOverlayFive = {{kIndexProperty, "1"}, {kReportProperty, report(0, 5)}};
// The report property is absent, so the overlay id stays -1. Matching is then skipped unless
// kSkipNoHwidProperty is "false".
const std::vector<Property> kNoOverlay = {{kIndexProperty, "1"}};
const std::string kWifiChipa = document(R"(<hardwre_info index="1" overlay_id="5" hw_version="v"><hw Peripheral="wifi">chipa</hw></hardwre_info>
)");
// The description is found and logged, but it has no hw elements, so all rows stay "null".
const std::string kAllNull = document(R"(<hardwre_info index="1" overlay_id="5" hw_version="v"/>
)");
// One value that holds two names, separated by a blank. Each of them must occur in the given
// value, in either order: "touch-b/touch-a" fits, "touch-a" alone does not.
const std::string kTwoNames = document(R"(<hardwre_info index="1" overlay_id="5" hw_version="v"><hw Peripheral="tp">touch-a touch-b</hw></hardwre_info>
)");

// What the sample file describes for index 1, with all eleven rows in table order. It serves both
// as a list to match and as the expected getHardwareInfo reply, so it has to change together with
// the sample.
const std::vector<std::u16string> kSampleVariantOne = {
        u"wifi:kq-wlan-a1",   u"codec:kq-codec-c2", u"internal_camera:kq-cam-8m", u"usb_camera:null",
        u"bt:kq-bt-a1",       u"lcd:kq-panel-480",  u"switch:kq-switch-s1",       u"emmc:kq-emmc-32g",
        u"led_ic:is31fl3743a", u"keyboard_ic:kq-keys-k1", u"tp:kq-touch-t1 kq-touch-fw3"};
// Differs from the first variant in several rows, wifi being the first. The expected log names
// wifi alone, as the match stops at its first mismatch.
const std::vector<std::u16string> kSampleVariantTwo = {
        u"wifi:kq-wlan-a2",   u"codec:kq-codec-c2", u"internal_camera:kq-cam-8m", u"usb_camera:kq-uvc-2m",
        u"bt:kq-bt-a2",       u"lcd:kq-panel-480,kq-panel-720", u"switch:kq-switch-s1", u"emmc:kq-emmc-64g",
        u"led_ic:is31fl3743a", u"keyboard_ic:kq-keys-k2", u"tp:kq-touch-t2"};

struct MatchCase {
    const char* name;
    std::vector<Property> properties;
    Description description;
    std::vector<std::u16string> items;
    bool result;
    bool skipped;                     // matching switched off: `lines` is everything logged
    std::vector<std::string> lines;  // otherwise the lines after the dump
};

// A mismatch is logged twice, by the comparison of names and by the check of the row. With an
// empty given value the first line ends right after the colon and the second reads "chipa inited,
// given".
std::vector<std::string> wifiMismatch(const std::string& given) {
    return {"isPeripheraloneByOneMatch:peripheralNameInited:chipa not match peripheralNameOta:" + given,
            "isPeripheralMatch,typeName:wifi,chipa inited," + given + " given"};
}

// Direction matters: the name on the device must occur in the given value, so "chipa" fits
// "chipa2,chipb". Items are split at the first colon, unknown types are passed over, and a given
// value for a row without a chip is accepted with a log line, or silently if it is "null".
std::vector<MatchCase> matchCases() {
    // Items of one row overwrite each other, so "wifi:chipa" followed by "wifi:chipb" fails. An
    // overlay_id item is checked where it stands in the list: with "overlay_id:6" first, the wifi
    // mismatch is not logged. After the items, the first row in table order that has a value but
    // was not given decides; for a list of wifi alone on the sample device that is codec.
    return {
        {"ValueContainingTheNameFits", kOverlayFive, file(kWifiChipa), {u"wifi:chipa2,chipb"}, true, false, {}},
        {"ValueWithoutTheName", kOverlayFive, file(kWifiChipa), {u"wifi:chipb"}, false, false, wifiMismatch("chipb")},
        {"NameMatchIsCaseSensitive", kOverlayFive, file(kWifiChipa), {u"wifi:CHIPA"}, false, false,
         wifiMismatch("CHIPA")},
        {"EmptyListLeavesOutWifi", kOverlayFive, file(kWifiChipa), {}, false, false, {"wifi flag is unmatch"}},
        {"LeftOutRowIsNamed", kOverlayFive, file(kTwoNames), {u"wifi:x"}, false, false,
         {"isPeripheralMatch,typeName:wifi,x given,null inited,add abiltiy...", "tp flag is unmatch"}},
        {"ItemsForAbsentPeripheralsAccepted", kOverlayFive, file(kWifiChipa),
         {u"bt:null", u"lcd:panel", u"wifi:chipa"}, true, false,
         {"isPeripheralMatch,typeName:lcd,panel given,null inited,add abiltiy..."}},
        {"UnknownTypesIgnored", kOverlayFive, file(kWifiChipa), {u"nfc:abc", u"Wifi:chipb", u"wifi:chipa"}, true,
         false, {}},
        {"SplitAtFirstColon", kOverlayFive, file(kWifiChipa), {u"wifi:chip:a"}, false, false, wifiMismatch("chip:a")},
        {"ItemWithoutColonIsTypeWithEmptyValue", kOverlayFive, file(kWifiChipa), {u"wifi"}, false, false,
         wifiMismatch("")},
        {"LaterItemForTheSameRowDecides", kOverlayFive, file(kWifiChipa), {u"wifi:chipa", u"wifi:chipb"}, false,
         false, wifiMismatch("chipb")},
        {"BothNamesPresent", kOverlayFive, file(kTwoNames), {u"tp:touch-b/touch-a"}, true, false, {}},
        {"OneOfTwoNamesMissing", kOverlayFive, file(kTwoNames), {u"tp:touch-a"}, false, false,
         {"isPeripheraloneByOneMatch:peripheralNameInited:touch-a touch-b not match peripheralNameOta:touch-a",
          "isPeripheralMatch,typeName:tp,touch-a touch-b inited,touch-a given"}},
        {"OverlayListed", kOverlayFive, file(kWifiChipa), {u"overlay_id:3, 5*7", u"wifi:chipa"}, true, false,
         {"isMatchoverlayId:1"}},
        {"OverlayNotListedFailsWhenReached", kOverlayFive, file(kWifiChipa), {u"wifi:chipa", u"overlay_id:3,6"},
         false, false, {"isMatchoverlayId:0", "overlay ids(3,6) not include the one(5) on boards"}},
        {"OverlayCheckedInListOrder", kOverlayFive, file(kWifiChipa), {u"overlay_id:6", u"wifi:chipb"}, false,
         false, {"isMatchoverlayId:0", "overlay ids(6) not include the one(5) on boards"}},
        {"OverlayListWithoutNumbers", kOverlayFive, file(kWifiChipa), {u"overlay_id:, *x"}, false, false,
         {"isMatchoverlayId:0", "overlay ids(, *x) not include the one(5) on boards"}},
        {"AllNullAcceptsEmptyList", kOverlayFive, file(kAllNull), {}, true, false, {}},
        {"AllNullStillChecksOverlay", kOverlayFive, file(kAllNull), {u"overlay_id:4"}, false, false,
         {"isMatchoverlayId:0", "overlay ids(4) not include the one(5) on boards"}},
        // The narrow form drops an unpaired surrogate, as a device's String8 does.
        {"UnpairedSurrogateInValueIsDropped", kOverlayFive, file(kWifiChipa), {u"wifi:chip\xD800" u"a"}, true,
         false, {}},
        {"UnpairedSurrogateInTypeIsDropped", kOverlayFive, file(kWifiChipa), {u"wi\xDC00" u"fi:chipa"}, true, false,
         {}},
        {"UnpairedSurrogateInValueOnlyLeavesTheRest", kOverlayFive, file(kWifiChipa), {u"wifi:chip\xD800" u"b"},
         false, false, wifiMismatch("chipb")},
        {"SkipPropertyTrue", concatProperties(kOverlayFive, {{kSkipProperty, "true"}}), file(kWifiChipa),
         {u"wifi:chipb", u"overlay_id:6"}, true, true, {"skip  hw match,beacause ro.vendor.ota_skip_hw_info=true"}},
        {"SkipPropertyOtherThanTrue", concatProperties(kOverlayFive, {{kSkipProperty, "TRUE"}}), file(kWifiChipa),
         {u"wifi:chipb"}, false, false, wifiMismatch("chipb")},
        {"NoOverlaySkipsByDefault", kNoOverlay, file(kWifiChipa), {u"wifi:chipb"}, true, true,
         {"skip  hw match,beacause not find overlay id(hw id)"}},
        {"NoOverlayWithSkipNoHwidFalseMatches",
         concatProperties(kNoOverlay, {{kSkipNoHwidProperty, "false"}}), file(kWifiChipa),
         {u"overlay_id:9", u"wifi:chipa"}, true, false, {}},
        {"NoOverlayWithSkipNoHwidFalseMismatch",
         concatProperties(kNoOverlay, {{kSkipNoHwidProperty, "false"}}), file(kWifiChipa), {u"wifi:chipb"},
         false, false, wifiMismatch("chipb")},
        {"SampleVariantOneFitsItsOwnList", kOverlayFive, sampleFile(), kSampleVariantOne, true, false, {}},
        {"SampleVariantOneRejectsVariantTwo", kOverlayFive, sampleFile(), kSampleVariantTwo, false, false,
         {"isPeripheraloneByOneMatch:peripheralNameInited:kq-wlan-a1 not match peripheralNameOta:kq-wlan-a2",
          "isPeripheralMatch,typeName:wifi,kq-wlan-a1 inited,kq-wlan-a2 given"}},
        {"FinalCheckStopsAtFirstLeftOutRow", kOverlayFive, sampleFile(), {u"wifi:kq-wlan-a1"}, false, false,
         {"codec flag is unmatch"}},
    };
}

void PrintTo(const MatchCase& item, std::ostream* out) { *out << item.name; }

class HardwareInfoMatchTest : public HardwareInfoServiceTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(HardwareInfoMatchTest, ResultAndExplanation) {
    const MatchCase& item = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(item.properties, item.description));
    const std::vector<String16> items = wide(item.items);
    std::vector<std::string> lines;
    EXPECT_EQ(matchLogged(items, &lines), item.result);
    // A skipped match returns before it logs the items and the table, so its reason is the only
    // line.
    if (item.skipped) {
        EXPECT_EQ(lines, item.lines);
        return;
    }
    // The given items, the table as it was built, then what the match found.
    std::vector<std::string> expected = {"service get match peripherals,peripherals given:"};
    // The items are logged as given, including unknown types and those without a colon, and in the
    // order of the list.
    for (const String16& given : items) expected.push_back(narrow(given));
    expected.push_back("service  hardwareInfo inited:");
    // Taken from the end of the real start log, so a case needs no Identity of its own. It also
    // shows that serving calls has not changed the table since start.
    const std::vector<std::string> startDump(mStartLog.end() - dumpLines({}).size(), mStartLog.end());
    expected = concat(concat(expected, startDump), item.lines);
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HardwareInfoMatchTest, ::testing::ValuesIn(matchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures are logged at priority 6 (E), everything else at 4 (I): a device, the lists matched on
// it, and the messages that must appear as errors.
struct PriorityCase {
    const char* name;
    std::vector<Property> properties;
    Description description;
    // Lists matched one after another on the same service, so that one device can produce several
    // kinds of error.
    std::vector<std::vector<std::u16string>> lists;
    // A set, because neither the order nor the number of appearances matters.
    std::set<std::string> errors;
};

// Failures that are not errors are left out of the sets on purpose: "isMatchoverlayId:0" and "wifi
// flag is unmatch" must appear at I. The list with lcd alone brings up the second of them, as wifi
// is left out there.
std::vector<PriorityCase> priorityCases() {
    const std::vector<std::string> mismatch = wifiMismatch("chipb");
    return {
        {"NoIndexNoFile", {}, noFile(), {{u"wifi:chipb"}}, {kNoIndex, kFileMissing}},
        {"MismatchesOnDevice", kOverlayFive,
         file(document(R"(<hardwre_info index="1" overlay_id="3,4" hw_version="v"><hw Peripheral="nfc">x</hw><hw Peripheral="wifi">chipa</hw></hardwre_info>
)")),
         {{u"overlay_id:6"}, {u"wifi:chipb"}, {u"lcd:panel"}, {u"wifi:chipa", u"overlay_id:5"}},
         {"ERR:index=1 is found,but  overlay id is not include, 5 in board,read 3,4", "ERR:(nfc:x)init err",
          "overlay ids(6) not include the one(5) on boards", mismatch[0], mismatch[1]}},
    };
}

void PrintTo(const PriorityCase& item, std::ostream* out) { *out << item.name; }

class HardwareInfoPriorityTest : public HardwareInfoServiceTest,
                                 public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(HardwareInfoPriorityTest, ErrorsAtSixEverythingElseAtFour) {
    const PriorityCase& item = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(item.properties, item.description));
    for (const std::vector<std::u16string>& list : item.lists) {
        std::vector<std::string> lines;
        // Neither the answer nor the lines are examined here. loggedBy makes sure that the output
        // of this match has arrived before the next step.
        matchLogged(wide(list), &lines);
    }
    std::set<std::string> errorsSeen;
    // Goes through the whole output since the process started, so the start-up lines and the
    // marker calls are checked for their priority as well.
    for (const kq::test::LogLine& line : kq::test::logLines(mService->output(), kTag)) {
        const bool error = item.errors.count(line.message) != 0;
        EXPECT_EQ(line.priority, error ? 'E' : 'I') << line.message;
        if (error) errorsSeen.insert(line.message);
    }
    // The loop alone would pass if an expected error were never logged. This comparison requires
    // each listed message to have been seen.
    EXPECT_EQ(errorsSeen, item.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, HardwareInfoPriorityTest, ::testing::ValuesIn(priorityCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The wire: reply bytes, the reply convention on bad requests, and service after each of them.

TEST_F(HardwareInfoServiceTest, SampleDeviceListInTableOrder) {
    ASSERT_NO_FATAL_FAILURE(start(kOverlayFive, sampleFile()));
    const size_t from = mService->output().size();
    Parcel reply;
    ASSERT_EQ(getHardwareInfo(&reply), OK);

    Parcel expected;
    // The reply in wire order: the exception code, 0 for none, then the return value, then the
    // output list.
    expected.writeInt32(0);
    expected.writeBool(true);
    expected.writeString16Vector(wide(kSampleVariantOne));
    EXPECT_EQ(bytes(reply), bytes(expected));

    // The two waits mark the start and end of one logged list. The second search begins after the
    // header line, so the "tp:" row of the start-up dump cannot be taken for the end.
    size_t headerEnd = 0;
    size_t lastEnd = 0;
    ASSERT_TRUE(waitForMessage("service get peripherals(", from, nullptr, &headerEnd));
    ASSERT_TRUE(waitForMessage("tp:", headerEnd, nullptr, &lastEnd));
    std::vector<std::string> lines = {
            "service get peripherals(index=1,overlay id=5,xml hwVersions=EVT1,product:kq-lumen-81):"};
    for (const String16& item : wide(kSampleVariantOne)) lines.push_back(narrow(item));
    EXPECT_EQ(kq::test::logMessages(mService->output().substr(from, lastEnd - from), kTag), lines);
}

struct RequestCase {
    const char* name;
    uint32_t code;
    // Fills an empty parcel. Whatever it does not write, the service finds missing.
    std::function<void(Parcel*)> request;
    // The status of the transaction itself. A malformed vector is still OK here, and the refusal
    // stands in the reply as an exception.
    status_t status;
    std::function<void(Parcel*)> reply;  // the reply expected, or nothing for an empty one
};

// Has to be the first thing written, because the service checks the token before it reads any
// argument.
void token(Parcel* data) { data->writeInterfaceToken(IHardwareInfoService::descriptor); }
void nothing(Parcel*) {}
// Writes the complete exception header and not just the code, so that the comparison covers each
// byte a client would read.
void nullPointerHeader(Parcel* reply) {
    Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
}

// Three kinds of refusal: a wrong or absent token gives BAD_TYPE with an empty reply, an absent
// vector gives NOT_ENOUGH_DATA with an empty reply, and a vector that is null or cannot be read
// completely gives OK with a null pointer exception.
std::vector<RequestCase> requestCases() {
    // The known codes are 1 above and below the unknown ones tried here, 0 and 3, which must be
    // refused even with a good token. The interface query is answered by the binder layer and
    // needs no token.
    return {
        {"GetWithForeignToken", kGetHardwareInfo,
         [](Parcel* data) { data->writeInterfaceToken(String16(kq::test::led::kName)); },
         android::BAD_TYPE, nothing},
        {"MatchWithForeignToken", kIsMatchHardwareInfo,
         [](Parcel* data) {
             data->writeInterfaceToken(String16(kq::test::shell::kName));
             // The vector is well formed, so the token is the only reason for the refusal.
             data->writeString16Vector(std::vector<String16>{String16("wifi:chipa")});
         },
         android::BAD_TYPE, nothing},
        {"MatchWithoutToken", kIsMatchHardwareInfo, nothing, android::BAD_TYPE, nothing},
        {"MatchWithoutVector", kIsMatchHardwareInfo, token, android::NOT_ENOUGH_DATA, nothing},
        {"MatchWithNullVector", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             // A vector is written as its count followed by the strings, and a count of -1 marks a
             // null vector. Other negative counts are expected to be treated alike.
             data->writeInt32(-1);
         },
         OK, nullPointerHeader},
        {"MatchWithNegativeCount", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             data->writeInt32(-7);
         },
         OK, nullPointerHeader},
        {"MatchWithTruncatedVector", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             // Announces two strings where one follows, so the read of the second runs out of
             // data.
             data->writeInt32(2);
             data->writeString16(String16("a"));
         },
         OK, nullPointerHeader},
        {"MatchWithNullElement", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             data->writeInt32(2);
             data->writeString16(String16("wifi:chipa"));
             // A string is written as its length followed by its characters. Length -1 marks a
             // null string, here in the place of the second element.
             data->writeInt32(-1);
         },
         OK, nullPointerHeader},
        // More elements counted than the data holds: the first missing string is a null.
        {"MatchWithCountFiveAndOneString", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             data->writeInt32(5);
             data->writeString16(String16("a"));
         },
         OK, nullPointerHeader},
        {"MatchWithHugeCount", kIsMatchHardwareInfo,
         [](Parcel* data) {
             token(data);
             data->writeInt32(0x7fffffff);
         },
         OK, nullPointerHeader},
        {"CodeZero", 0, token, android::UNKNOWN_TRANSACTION, nothing},
        {"CodeThree", 3, token, android::UNKNOWN_TRANSACTION, nothing},
        {"InterfaceQuery", IBinder::INTERFACE_TRANSACTION, nothing, OK,
         [](Parcel* reply) { reply->writeString16(IHardwareInfoService::descriptor); }},
    };
}

void PrintTo(const RequestCase& item, std::ostream* out) { *out << item.name; }

class HardwareInfoRequestTest : public HardwareInfoServiceTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HardwareInfoRequestTest, ReplyConventionAndNextCallServed) {
    const RequestCase& item = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(kOverlayFive, file(kWifiChipa)));
    Parcel reply;
    status_t status = OK;
    // Collects what the service logged between the request and the marker call. The marker also
    // shows that the service still answers getHardwareInfo after the bad request.
    const std::vector<std::string> lines = loggedBy([&] {
        Parcel data;
        item.request(&data);
        status = transact(item.code, data, &reply);
    });
    EXPECT_EQ(status, item.status);
    Parcel expected;
    // Writes nothing for the cases with an empty reply, so the comparison then requires a reply of
    // zero bytes.
    item.reply(&expected);
    EXPECT_EQ(bytes(reply), bytes(expected));
    EXPECT_EQ(lines, std::vector<std::string>{}) << "the match method must not run";

    std::vector<std::string> matchLines;
    // A correct match after the bad request must get its usual answer, which shows that no state
    // of the refused one was kept.
    EXPECT_TRUE(matchLogged({String16("wifi:chipa")}, &matchLines));
}

INSTANTIATE_TEST_SUITE_P(Requests, HardwareInfoRequestTest, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardwareInfoServiceTest, HundredThousandItems) {
    ASSERT_NO_FATAL_FAILURE(start(kOverlayFive, file(kWifiChipa)));
    for (const char* last : {"wifi:chipa", "wifi:chipb"}) {
        SCOPED_TRACE(last);
        // "x" has no colon, so it counts as an unknown type and is passed over. The result depends
        // on the very last item, and a list cut short anywhere would give a false answer for
        // "wifi:chipa".
        std::vector<String16> items(99999, String16("x"));
        items.push_back(String16(last));
        std::vector<std::string> lines;
        const bool fits = matchLogged(items, &lines);
        const std::vector<std::string> mismatch = wifiMismatch("chipb");
        const size_t explained = fits ? 0 : mismatch.size();
        // One heading, 100000 items, one heading for the table, 18 lines of dump and the
        // explanation: 100020 lines if the list fits, 100022 if not. This is an ASSERT because the
        // checks below index into the vector.
        ASSERT_EQ(lines.size(), 1 + items.size() + 1 + dumpLines({}).size() + explained);
        EXPECT_EQ(lines[items.size()], last);
        EXPECT_EQ(fits, std::string(last) == "wifi:chipa");
        if (!fits) {
            EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), mismatch);
        }
    }
}

TEST_F(HardwareInfoServiceTest, SkipPropertyIsReadAtEveryCall) {
    ASSERT_NO_FATAL_FAILURE(start(kOverlayFive, file(kWifiChipa)));
    const std::vector<String16> items = {String16("wifi:chipb")};
    std::vector<std::string> lines;
    EXPECT_FALSE(matchLogged(items, &lines));
    // Set while the service is running. A value remembered from the start or from the first call
    // would make the next match fail.
    mDevice.setProperty(kSkipProperty, "true");
    EXPECT_TRUE(matchLogged(items, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{"skip  hw match,beacause ro.vendor.ota_skip_hw_info=true"});
    mDevice.clearProperty(kSkipProperty);
    // After the property is removed the same list must be refused again, so the skip was not kept
    // either.
    EXPECT_FALSE(matchLogged(items, &lines));
}

TEST_F(HardwareInfoServiceTest, NoHwidSkipPropertyIsReadAtEveryCall) {
    ASSERT_NO_FATAL_FAILURE(start(kNoOverlay, file(kWifiChipa)));
    const std::vector<String16> items = {String16("wifi:chipb")};
    std::vector<std::string> lines;
    EXPECT_TRUE(matchLogged(items, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{"skip  hw match,beacause not find overlay id(hw id)"});
    // With the property absent a device without overlay id accepts anything; "false" turns real
    // matching on, and chipb is then refused.
    mDevice.setProperty(kSkipNoHwidProperty, "false");
    EXPECT_FALSE(matchLogged(items, &lines));
    mDevice.clearProperty(kSkipNoHwidProperty);
    EXPECT_TRUE(matchLogged(items, &lines));
}

TEST_F(HardwareInfoServiceTest, ConcurrentMatchesAnswerAsLoneCalls) {
    ASSERT_NO_FATAL_FAILURE(start(kOverlayFive, sampleFile()));
    std::vector<std::u16string> withoutTp = kSampleVariantOne;
    // Removes tp, the last item. The sample device has a tp value, so the list no longer fits.
    withoutTp.pop_back();
    std::vector<std::u16string> withOverlay = kSampleVariantOne;
    withOverlay.push_back(u"overlay_id:4,5");
    std::vector<std::u16string> withOtherOverlay = kSampleVariantOne;
    withOtherOverlay.push_back(u"overlay_id:6");
    const std::vector<std::vector<String16>> lists = {
            wide(kSampleVariantOne), wide(kSampleVariantTwo), wide(withoutTp),
            wide(withOverlay),       wide(withOtherOverlay),  {}};
    // Expected answers in the order of `lists`. "overlay_id:4,5" contains the device's id 5 and
    // fits, "overlay_id:6" does not, and the empty list leaves out wifi.
    const std::vector<bool> alone = {true, false, false, true, false, false};

    constexpr int kClients = 16;
    constexpr int kCallsPerClient = 30;
    // Atomic counters, since all clients add to them. They are checked once after the join, which
    // keeps a broken service from producing hundreds of separate failures.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        // The client number is captured by value because the loop goes on while the thread starts.
        // The other variables are captured by reference and outlive the threads, which are joined
        // below.
        clients.emplace_back([&, client] {
            const sp<IBinder> binder = android::defaultServiceManager()->checkService(String16(kServiceName));
            if (binder == nullptr) {
                ++failed;
                return;
            }
            for (int call = 0; call < kCallsPerClient; ++call) {
                // Neighbouring clients start with different lists, so different matches are under
                // way at the same time. In 30 calls each client sends each of the six lists five
                // times, which makes 80 calls per list over 16 clients.
                const size_t which = static_cast<size_t>(client + call) % lists.size();
                Parcel data;
                Parcel reply;
                token(&data);
                data.writeString16Vector(lists[which]);
                // Starts at a value other than 0, so a reply whose exception code was not read
                // cannot pass as a success.
                int32_t exception = -1;
                bool result = false;
                // The order of the conditions is the order of the reply: the result can be read
                // only after the exception code, and neither is touched if the transaction failed.
                if (binder->transact(kIsMatchHardwareInfo, data, &reply) != OK ||
                    reply.readInt32(&exception) != OK || exception != 0 || reply.readBool(&result) != OK) {
                    ++failed;
                } else if (result != alone[which]) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
