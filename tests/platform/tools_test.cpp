/*
 * Runs the getprop, setprop and service programs as real child processes and compares their exit
 * codes, standard output and standard error. Each test owns a device root, which the programs find
 * through the inherited environment, so the Device must exist before anything is forked or
 * spawned. The property tests need only that root. The service tests also fork a server that
 * registers a few binders, wait until these can be reached, and then let the tool call them from a
 * third process. Expected replies are either spelled out as dumps or built in a Parcel here and
 * printed for comparison.
 */
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"

// Passed to posix_spawn so that the tool inherits DEVICE_ROOT. POSIX leaves the declaration to the
// program.
extern char** environ;

using namespace android;

namespace {

// An exitCode of -1 means that the tool was not started or did not exit normally, for example
// because a signal ended it. A real exit status lies between 0 and 255, so the two cannot be
// confused.
struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

using kq::test::readFile;

// Runs <build>/bin/<tool> with the arguments in the test's device root (DEVICE_ROOT is set by
// the Device fixture), standard output and error kept apart.
ToolResult runTool(const kq::test::Device& device, const std::vector<std::string>& arguments) {
    ToolResult result;
    // Output goes to files and not pipes, so a tool that writes a lot cannot block on a full pipe
    // while this function sits in waitpid. Both names are fixed and truncated on each run, so runs
    // on one device must follow one another.
    const std::string outPath = device.root() + "/tool.out";
    const std::string errPath = device.root() + "/tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads its input sees end of file at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The first argument serves twice, to find the binary and as the tool's argv[0]. An empty list
    // makes at() throw.
    const std::string program = kq::test::binaryPath(arguments.at(0));
    std::vector<char*> argv;
    // These pointers refer into arguments, which outlives the spawn. The const_cast is there
    // because posix_spawn takes an array of char*.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. Going on without a child would call
    // waitpid with pid -1, which waits for any child, and that could be the server forked by
    // ServiceTool.
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Compared as a whole against standard output, so a changed space or line in the tool's help must
// be changed here too. The intent argument, which call also accepts, is not listed in it.
const std::string kUsage =
        "Usage: service [-h|-?]\n"
        "       service list\n"
        "       service check SERVICE\n"
        "       service call SERVICE CODE [i32 N | i64 N | f N | d N | s16 STR ] ...\n"
        "Options:\n"
        "   i32: Write the 32-bit integer N into the send parcel.\n"
        "   i64: Write the 64-bit integer N into the send parcel.\n"
        "   f:   Write the 32-bit single-precision number N into the send parcel.\n"
        "   d:   Write the 64-bit double-precision number N into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";

// ---- getprop / setprop --------------------------------------------------------------------

class PropertyTools : public testing::Test {
protected:
    // gtest builds a new fixture object for each test, so properties set in one test, ro. ones
    // included, are not seen by the next.
    kq::test::Device device;
};

// The properties are set out of order to show that the listing is sorted by name. The
// 120-character value gets in because its name starts with ro.; SetpropChecksAndMessages shows the
// limit for other names.
TEST_F(PropertyTools, GetpropListsSortedAndPrintsOne) {
    device.setProperty("vendor.boot.led_effect", "/vendor/etc/leds/wave_fast.xml");
    device.setProperty("ro.long", std::string(120, 'x'));
    device.setProperty("empty.one", "");
    device.setProperty("a.first", "1");

    const ToolResult all = runTool(device, {"getprop"});
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(all.out,
              "[a.first]: [1]\n"
              "[empty.one]: []\n"
              "[ro.long]: [" + std::string(120, 'x') + "]\n"
              "[vendor.boot.led_effect]: [/vendor/etc/leds/wave_fast.xml]\n");

    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // A property holding an empty string gives way to the default, just like one that is not set.
    // With no default, an unset name prints a bare newline and still exits with 0.
    const std::vector<Case> cases = {
        {{"getprop", "a.first"}, "1\n"},
        {{"getprop", "a.first", "dflt"}, "1\n"},
        {{"getprop", "not.set"}, "\n"},
        {{"getprop", "not.set", "dflt"}, "dflt\n"},
        {{"getprop", "empty.one", "dflt"}, "dflt\n"},
        {{"getprop", "ro.long"}, std::string(120, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        const ToolResult one = runTool(device, c.arguments);
        EXPECT_EQ(one.exitCode, 0) << c.arguments[1];
        EXPECT_EQ(one.out, c.out) << c.arguments[1];
        EXPECT_EQ(one.err, "");
    }
}

TEST_F(PropertyTools, GetpropRefusesMoreThanTwoArguments) {
    const ToolResult result = runTool(device, {"getprop", "a", "b", "c"});
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "getprop: Max 2 arguments (see \"getprop --help\")\n");
}

TEST_F(PropertyTools, GetpropOnAnEmptyRootListsNothing) {
    const ToolResult result = runTool(device, {"getprop"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
}

TEST_F(PropertyTools, SetpropChecksAndMessages) {
    struct Case {
        std::string name;
        std::string value;
        int exitCode;
        std::string err;
    };
    const std::string longValue(92, 'v');
    // The rows share one device and run in order: ro.vendor.ok must be set by its first row for
    // the second to be refused. The value limit lies between 91 and 92 characters, except for ro.
    // names, where 200 pass. "a b..c" breaks two rules and gets the '..' message, so that check
    // comes before the one for invalid characters.
    const std::vector<Case> cases = {
        {"vendor.boot.led_effect", "/vendor/etc/leds/slow.xml", 0, ""},
        {"sys.just.short", std::string(91, 'v'), 0, ""},
        {"ro.vendor.ok", std::string(200, 'v'), 0, ""},
        {"ro.vendor.ok", "again", 1, "setprop: failed to set property 'ro.vendor.ok' to 'again'\n"},
        {"sys.too.long", longValue, 1, "setprop: failed to set property 'sys.too.long' to '" + longValue + "'\n"},
        {".start", "v", 1, "setprop: property names must not start or end with '.'\n"},
        {"end.", "v", 1, "setprop: property names must not start or end with '.'\n"},
        {"a..b", "v", 1, "setprop: '..' is not allowed in a property name\n"},
        {"a b..c", "v", 1, "setprop: '..' is not allowed in a property name\n"},
        {"a b", "v", 1, "setprop: invalid character ' ' in name 'a b'\n"},
        {"a=b", "v", 1, "setprop: invalid character '=' in name 'a=b'\n"},
        {"", "v", 1, "setprop: failed to set property '' to 'v'\n"},
        {"sys.newline", "a\nb", 1, "setprop: failed to set property 'sys.newline' to 'a\nb'\n"},
    };
    for (const Case& c : cases) {
        const ToolResult result = runTool(device, {"setprop", c.name, c.value});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
    }
    // Reads the outcome back: the accepted value is stored, the refused second write left the 200
    // characters alone, and the value that was too long created no property.
    EXPECT_EQ(runTool(device, {"getprop", "vendor.boot.led_effect"}).out, "/vendor/etc/leds/slow.xml\n");
    EXPECT_EQ(runTool(device, {"getprop", "ro.vendor.ok"}).out, std::string(200, 'v') + "\n");
    EXPECT_EQ(runTool(device, {"getprop", "sys.too.long", "absent"}).out, "absent\n");
}

TEST_F(PropertyTools, SetpropWantsExactlyTwoArguments) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"setprop"}, {"setprop", "a"}, {"setprop", "a", "b", "c"}}) {
        const ToolResult result = runTool(device, arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments.size();
        EXPECT_NE(result.err.find("setprop: "), std::string::npos);
    }
    // None of the three refused calls may have stored anything.
    EXPECT_EQ(runTool(device, {"getprop"}).out, "");
}

// ---- service ------------------------------------------------------------------------------

const char kToolsName[] = "com.kq.test.ITools";
// The name is plain ASCII; it is the descriptor of this service that holds characters outside
// ASCII.
const char kWideName[] = "wide";
const char kBareName[] = "bare";

// FIRST_CALL_TRANSACTION is 1, so these are the codes 1 to 4 that the tests pass to `service call`
// as text. Reordering the entries or inserting one before the end would silently change what those
// command lines call.
enum ToolsCode : uint32_t {
    RETURN_INT = IBinder::FIRST_CALL_TRANSACTION,  // ok status, int32 42
    RETURN_STRING,                                  // ok status, String16 "hello"
    RETURN_SERVICE_ERROR,                           // service-specific error 7 "bad"
    ECHO,                                           // the request's bytes
};

// Answers the calls made by the tool with fixed replies or an echo. The descriptor passed in
// matters as much as the replies: `service list` prints it, and `service call` puts it in the
// interface token ahead of the arguments. The two constructors take it as UTF-8 or as UTF-16 text.
class ToolsService : public BBinder {
public:
    explicit ToolsService(const char* descriptor) : mDescriptor(descriptor) {}
    explicit ToolsService(const char16_t* descriptor) : mDescriptor(descriptor) {}
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case RETURN_INT:
                // The status header comes before the result. It is the leading 00000000 in the
                // expected dumps.
                binder::Status::ok().writeToParcel(reply);
                return reply->writeInt32(42);
            case RETURN_STRING:
                binder::Status::ok().writeToParcel(reply);
                return reply->writeString16(String16("hello"));
            case RETURN_SERVICE_ERROR:
                return binder::Status::fromServiceSpecificError(7, String8("bad")).writeToParcel(reply);
            case ECHO:
                // Copies the request from its first byte, so the interface token comes back along
                // with the arguments.
                return reply->write(data.data(), data.dataSize());
            default:
                // The base class answers the requests common to all binders, such as the one for
                // the descriptor, and refuses unknown codes.
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    const String16 mDescriptor;
};

// A bare binder: its descriptor is empty, so `service call` treats it as absent.
class BareService : public BBinder {};

// Base for tests that need a live server. SetUp forks it and TearDown kills it, so each test has
// its own server on its own device root.
class ServiceTool : public testing::Test {
protected:
    void SetUp() override {
        mServer = fork();
        if (mServer == 0) {
            // The kernel kills the server when the test process dies, so a crashed test leaves no
            // server running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int devnull = open("/dev/null", O_WRONLY);
            // Keeps whatever the server writes to standard error out of the test's own output.
            dup2(devnull, STDERR_FILENO);
            const sp<IServiceManager> manager = defaultServiceManager();
            manager->addService(String16(kToolsName), new ToolsService(kToolsName));
            manager->addService(String16(kWideName), new ToolsService(u"d\u00e9v\u4e2d."));
            manager->addService(String16(kBareName), new BareService());
            ProcessState::self()->startThreadPool();
            IPCThreadState::self()->joinThreadPool(true);
            // Reached only if joinThreadPool returns. _exit stops this copy of the test program
            // from going on to run tests and clean up fixtures that belong to the parent.
            _exit(0);
        }
        // The child registers its services while the parent carries on, so each name is awaited
        // before a tool looks for it. If one does not appear, gtest skips the test body but still
        // runs TearDown.
        for (const char* name : {kToolsName, kWideName, kBareName}) {
            ASSERT_TRUE(device.waitForService(name)) << name;
        }
    }

    void TearDown() override {
        // Guards against a failed fork: kill with pid -1 would signal every process that the user
        // is allowed to signal.
        if (mServer > 0) {
            kill(mServer, SIGKILL);
            // Reaps the server, so that it is gone before the device is destroyed.
            waitpid(mServer, nullptr, 0);
        }
    }

    ToolResult service(const std::vector<std::string>& arguments) {
        std::vector<std::string> full{"service"};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return runTool(device, full);
    }

    // Constructed before SetUp forks, so the server inherits its root, and destroyed only after
    // TearDown has ended the server.
    kq::test::Device device;
    pid_t mServer = -1;
};

struct CallCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string out;
};

// Dumps print little-endian 32-bit words, so 00650068 holds 'h' and then 'e'. "hello" takes 4
// bytes of status, 4 of length and 12 of units with the NUL, 20 in all, so it wraps after 16.
// 1599098439 is 0x5f504e47, the characters _PNG, which is IBinder's ping code. "0x2" is read as
// decimal and stops at the x, giving code 0. A call that gets no reply prints Parcel(NULL).
const CallCase kCallCases[] = {
    {"Int", {"call", kToolsName, "1"}, "Result: Parcel(00000000 0000002a   '....*...')\n"},
    {"String",
     {"call", kToolsName, "2"},
     "Result: Parcel(\n"
     "  0x00000000: 00000000 00000005 00650068 006c006c '........h.e.l.l.'\n"
     "  0x00000010: 0000006f                            'o...            ')\n"},
    {"ServiceSpecific",
     {"call", kToolsName, "3"},
     "Result: Parcel(\n"
     "  0x00000000: fffffff8 00000003 00610062 00000064 '........b.a.d...'\n"
     "  0x00000010: 00000000 00000007                   '........        ')\n"},
    {"Ping", {"call", kToolsName, "1599098439"}, "Result: Parcel(00000000    '....')\n"},
    {"UnknownCode", {"call", kToolsName, "99"}, "Result: Parcel(NULL)\n"},
    {"HexCodeIsZero", {"call", kToolsName, "0x2"}, "Result: Parcel(NULL)\n"},
};

// ServiceTool is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ServiceCall : public ServiceTool, public testing::WithParamInterface<CallCase> {};

TEST_P(ServiceCall, PrintsTheReply) {
    const ToolResult result = service(GetParam().arguments);
    // Holds for the refused codes too: a call that the service turns down is shown in the output,
    // not in the exit code.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, ServiceCall, testing::ValuesIn(kCallCases),
                         [](const testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// Code 4 is ECHO, so the printed reply is the very request that the tool built. 8589934592 is 2 to
// the power of 33 and would not survive a 32-bit write; 1.5 and -2.25 are exact in binary, so
// parsing cannot round them. The last i32 shows that "null" takes no value of its own.
TEST_F(ServiceTool, CallWritesTheTokenAndEveryArgumentKind) {
    const ToolResult result = service({"call", kToolsName, "4", "i32", "-5", "i64", "8589934592", "f", "1.5", "d",
                                       "-2.25", "s16", "h\xc3\xa9", "null", "i32", "7"});
    Parcel expected;
    // The writes must follow the order of the command line, with the token first.
    expected.writeInterfaceToken(String16(kToolsName));
    expected.writeInt32(-5);
    expected.writeInt64(8589934592LL);
    expected.writeFloat(1.5f);
    expected.writeDouble(-2.25);
    expected.writeString16(String16(u"h\u00e9"));
    expected.writeStrongBinder(nullptr);
    expected.writeInt32(7);
    String8 text;
    expected.print(&text);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("Result: ") + text.string() + "\n");
}

// An intent writes action, data, type, launch flags, component, categories and a null extras
// bundle; absent strings are null, and the first argument without '=' ends the intent.
TEST_F(ServiceTool, CallWritesAnIntent) {
    // A null string is the length -1 alone, while an empty one has length 0 and a terminator. The
    // difference matters for "type=", which must give an empty string and not a null.
    const auto writeNullable = [](Parcel* parcel, const char* text) {
        if (text == nullptr) return parcel->writeInt32(-1);
        return parcel->writeString16(String16(text));
    };
    struct Case {
        std::vector<std::string> arguments;
        std::function<void(Parcel*)> write;
    };
    // "a,,b" counts as two categories because the empty piece is dropped, and "extra=ignored" is
    // consumed without writing anything. Absent launch flags and an absent category list are each
    // written as 0. In the first two rows an ordinary argument follows, to show where the intent
    // ends.
    const std::vector<Case> cases = {
        {{"intent", "action=android.intent.action.MAIN", "data=content://x", "type=text/plain",
          "launchFlags=268435456", "component=com.kq/.Main", "categories=a,,b", "extra=ignored", "i32", "7"},
         [&](Parcel* p) {
             writeNullable(p, "android.intent.action.MAIN");
             writeNullable(p, "content://x");
             writeNullable(p, "text/plain");
             p->writeInt32(268435456);
             writeNullable(p, "com.kq/.Main");
             p->writeInt32(2);
             writeNullable(p, "a");
             writeNullable(p, "b");
             p->writeInt32(-1);
             p->writeInt32(7);
         }},
        {{"intent", "type=", "s16", "x"},
         [&](Parcel* p) {
             writeNullable(p, nullptr);
             writeNullable(p, nullptr);
             writeNullable(p, "");
             p->writeInt32(0);
             writeNullable(p, nullptr);
             p->writeInt32(0);
             p->writeInt32(-1);
             p->writeString16(String16("x"));
         }},
        {{"intent"},
         [&](Parcel* p) {
             for (int i = 0; i < 3; ++i) writeNullable(p, nullptr);
             p->writeInt32(0);
             writeNullable(p, nullptr);
             p->writeInt32(0);
             p->writeInt32(-1);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"call", kToolsName, "4"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolResult result = service(arguments);
        Parcel expected;
        expected.writeInterfaceToken(String16(kToolsName));
        c.write(&expected);
        String8 text;
        expected.print(&text);
        // The rows have 10, 4 and 1 arguments, so the count in a failure message tells which one
        // failed.
        EXPECT_EQ(result.exitCode, 0) << c.arguments.size();
        EXPECT_EQ(result.err, "") << c.arguments.size();
        EXPECT_EQ(result.out, std::string("Result: ") + text.string() + "\n") << c.arguments.size();
    }
}

// The entries of a `service list` output with their indices checked, sorted.
std::vector<std::string> listedEntries(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> entries;
    // The index restarts from 0 for the lines after the header and must match the number that each
    // line begins with.
    for (size_t index = 0; std::getline(lines, line); ++index) {
        const std::string prefix = std::to_string(index) + "\t";
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        entries.push_back(line.substr(line.find('\t') + 1));
    }
    // The header was read first but can only be checked now that the entries are counted.
    EXPECT_EQ(out.compare(0, out.find('\n'), "Found " + std::to_string(entries.size()) + " services:"), 0) << out;
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Kept in sorted order, because listedEntries sorts what it returns. In the last entry the é shows
// as the d before it and the Chinese character as the v before it, giving ddvv. with the final dot
// unchanged. The bare service has an empty descriptor and so empty brackets.
const std::vector<std::string> kListedServices = {"bare: []", std::string(kToolsName) + ": [" + kToolsName + "]",
                                                  // Units outside ASCII repeat the character before them.
                                                  "wide: [ddvv.]"};

// The result of check is in its text alone; the exit code is 0 whether the service is found or
// not.
TEST_F(ServiceTool, CheckAndList) {
    ToolResult result = service({"check", kToolsName});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("Service ") + kToolsName + ": found\n");
    result = service({"check", "no.such.service"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Service no.such.service: not found\n");

    result = service({"list"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(listedEntries(result.out), kListedServices);
}

// Uses a second server beside the one from SetUp, so the list must drop the dead service and still
// show the three live ones.
TEST_F(ServiceTool, ServiceWhoseProcessIsGoneIsNeitherListedNorFound) {
    const pid_t gone = fork();
    if (gone == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        defaultServiceManager()->addService(String16("gone.service"), new BareService());
        IPCThreadState::self()->joinThreadPool(true);
        _exit(0);
    }
    ASSERT_TRUE(device.waitForService("gone.service"));
    // SIGKILL gives the process no chance to clean up after itself, and waitpid makes sure that it
    // has ended before the tool looks.
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);

    // Its socket is left behind with nobody listening on it.
    ToolResult result = service({"check", "gone.service"});
    EXPECT_EQ(result.out, "Service gone.service: not found\n");
    result = service({"list"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(listedEntries(result.out), kListedServices);
}

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string err;
    bool usage;
};

// Usage errors exit with 10, with the message on standard error and the help on standard output. A
// service that is not there also gives 10 but no help, as the command line itself was well formed.
// Options count only before the command, so in {"check", "-h"} the -h is a service name to look
// up. MissingString fails on its second argument, after a valid first one.
const UsageCase kUsageCases[] = {
    {"NoArguments", {}, 0, "", true},
    {"Help", {"-h"}, 0, "", true},
    {"LongHelp", {"--help"}, 0, "", true},
    {"HelpBeforeCommand", {"-?", "list"}, 0, "", true},
    {"DashAfterCommandIsNoOption", {"check", "-h"}, 0, "", false},
    {"CheckWithoutName", {"check"}, 10, "service: No service specified for check\n", true},
    {"CallWithoutAnything", {"call"}, 10, "service: No code specified for call\n", true},
    {"CallWithoutCode", {"call", kToolsName}, 10, "service: No service specified for call\n", true},
    {"UnknownCommand", {"frobnicate"}, 10, "service: Unknown command frobnicate\n", true},
    {"MissingService", {"call", "no.such.service", "1"}, 10, "service: Service no.such.service does not exist\n", false},
    {"BareService", {"call", kBareName, "1"}, 10, "service: Service bare does not exist\n", false},
    {"MissingI32", {"call", kToolsName, "1", "i32"}, 10, "service: no integer supplied for 'i32'\n", true},
    {"MissingI64", {"call", kToolsName, "1", "i64"}, 10, "service: no integer supplied for 'i64'\n", true},
    {"MissingFloat", {"call", kToolsName, "1", "f"}, 10, "service: no number supplied for 'f'\n", true},
    {"MissingDouble", {"call", kToolsName, "1", "d"}, 10, "service: no number supplied for 'd'\n", true},
    {"MissingString", {"call", kToolsName, "1", "i32", "1", "s16"}, 10, "service: no string supplied for 's16'\n", true},
    {"UnknownToken", {"call", kToolsName, "1", "fd", "3"}, 10, "service: unknown option fd\n", true},
};

class ServiceUsage : public ServiceTool, public testing::WithParamInterface<UsageCase> {};

TEST_P(ServiceUsage, MessagesAndExitCodes) {
    const UsageCase& c = GetParam();
    const ToolResult result = service(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    if (c.usage) {
        EXPECT_EQ(result.out, kUsage);
    } else {
        // The whole output is not compared here because it differs between rows: `check -h` prints
        // a line about the service.
        EXPECT_EQ(result.out.find("Usage"), std::string::npos);
        EXPECT_EQ(result.out.find("Result"), std::string::npos);  // a refused call sends nothing
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceUsage, testing::ValuesIn(kUsageCases),
                         [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// No server is forked here. A device without services is no error: standard output still has the
// usual header with a count of 0, the exit code is 0, and the explanation goes to standard error
// alone.
TEST(ServiceToolEmptyRoot, ListsNoServices) {
    kq::test::Device device;
    const ToolResult result = runTool(device, {"service", "list"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Found 0 services:\n");
    // The host's one line on why nothing answers (tests/e2e/run_test.cpp has each reason).
    EXPECT_EQ(result.err, "service: no service answers on the device root " + device.root() + ": there is no " +
                                  device.root() + "/run/binder (no service has run there; scripts/run.sh starts a device)\n");
}

}  // namespace
