// shell_service as a process on a device root, called through the binder transport: reply bytes,
// the caller check (callers of other uids are forked children), the order of concurrent
// commands and what a command inherits.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <com/kq/shell/IShellService.h>

#include "device_fixture.h"
#include "service_fixture.h"
#include "service_interfaces.h"

namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::String16;
using android::String8;
using android::sp;
using android::status_t;
using com::kq::shell::IShellService;

constexpr const char* kServiceName = kq::test::shell::kName;
constexpr uint32_t kExecuteCommand = kq::test::shell::kExecuteCommand;
constexpr int kSameUid = -1;

struct Reply {
    status_t status = OK;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the file exists and holds the text.
bool waitForFileText(const std::string& path, const std::string& text) {
    return kq::test::waitUntil([&] { return fileExists(path) && fileText(path).find(text) != std::string::npos; });
}

void writeCommandRequest(Parcel* data, const std::string& command) {
    ASSERT_EQ(data->writeInterfaceToken(IShellService::descriptor), OK);
    ASSERT_EQ(data->writeString16(String16(command.c_str(), command.size())), OK);
}

// The reply of a successful call: ok header, result, a vector of one string.
std::vector<uint8_t> successReply(int32_t result, const std::string& output) {
    Parcel reply;
    reply.writeInt32(0);
    reply.writeInt32(result);
    reply.writeString16Vector({String16(output.c_str(), output.size())});
    return bytesOf(reply);
}

// The EX_NULL_POINTER status header: exception -4, empty message, no stack trace.
const std::vector<uint8_t> kNullPointerReply = {0xfc, 0xff, 0xff, 0xff, 0, 0, 0, 0,
                                                0,    0,    0,    0,    0, 0, 0, 0};

sp<IBinder> shellBinder() {
    return android::defaultServiceManager()->checkService(String16(kServiceName));
}

Reply transactOnce(const Parcel& data, uint32_t code = kExecuteCommand, uint32_t flags = 0) {
    Reply result;
    const sp<IBinder> binder = shellBinder();
    if (binder == nullptr) {
        result.status = android::NAME_NOT_FOUND;
        return result;
    }
    Parcel reply;
    result.status = binder->transact(code, data, &reply, flags);
    result.bytes = bytesOf(reply);
    // The service discards the one-way calls of a client that has gone; a call on the same
    // connection runs only after the one-way calls sent before it, so the client waits for it.
    if ((flags & IBinder::FLAG_ONEWAY) != 0) binder->pingBinder();
    return result;
}

Reply runCommand(const std::string& command) {
    Parcel data;
    writeCommandRequest(&data, command);
    return transactOnce(data);
}

// A call made by a forked child with its own connection, optionally as another uid; the child
// hands the transaction status and the reply bytes back through a pipe.
struct ChildCall {
    pid_t pid = -1;
    int replyPipe = -1;
};

ChildCall startChildCall(int uid, const Parcel& data, uint32_t flags = 0) {
    ChildCall call;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return call;
    call.pid = fork();
    if (call.pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return call;
    }
    if (call.pid == 0) {
        close(fds[0]);
        if (uid != kSameUid && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                                setresuid(uid, uid, uid) != 0)) {
            _exit(2);
        }
        const Reply reply = transactOnce(data, kExecuteCommand, flags);
        const bool written =
                write(fds[1], &reply.status, sizeof reply.status) == sizeof reply.status &&
                write(fds[1], reply.bytes.data(), reply.bytes.size()) ==
                        static_cast<ssize_t>(reply.bytes.size());
        _exit(written ? 0 : 3);
    }
    close(fds[1]);
    call.replyPipe = fds[0];
    return call;
}

// Waits for the child; false if it did not report a reply.
bool finishChildCall(ChildCall call, Reply* reply) {
    if (call.pid < 0) return false;
    std::vector<uint8_t> message;
    uint8_t buffer[4096];
    for (ssize_t count; (count = read(call.replyPipe, buffer, sizeof buffer)) > 0;) {
        message.insert(message.end(), buffer, buffer + count);
    }
    close(call.replyPipe);
    int waitStatus = 0;
    waitpid(call.pid, &waitStatus, 0);
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) return false;
    if (message.size() < sizeof reply->status) return false;
    memcpy(&reply->status, message.data(), sizeof reply->status);
    reply->bytes.assign(message.begin() + sizeof reply->status, message.end());
    return true;
}

// Whether the child's reply (or its end) arrives before the deadline.
bool replyArrives(const ChildCall& call, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd wait = {call.replyPipe, POLLIN, 0};
    return call.replyPipe >= 0 && poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1;
}

// Lets a command that reads the FIFO go on: opening it for writing and closing it gives the
// reader its end-of-file.
void releaseFifo(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

class ShellServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQ_START_SERVICE(shell);
        service = shell.process();
    }

    // A host path in this test's own device root, for marks that commands leave.
    std::string scratch(const std::string& name) const { return device.root() + "/" + name; }

    std::vector<kq::test::LogLine> serviceLog() const {
        return kq::test::logLines(service->output(), "ShellService");
    }

    kq::test::Device device;
    kq::test::ShellService shell{device};
    kq::test::Process* service = nullptr;
};

TEST_F(ShellServiceTest, LogsInstantiateAtStart) {
    ASSERT_TRUE(service->waitForOutput("instantiate.....", std::chrono::seconds(10)));
    const std::vector<kq::test::LogLine> log = serviceLog();
    ASSERT_FALSE(log.empty()) << service->output();
    EXPECT_EQ(log.front().priority, 'I');
    EXPECT_EQ(log.front().message, "instantiate.....");
}

// ---- Output and result of commands that run ----

constexpr int32_t kAnyResult = INT32_MIN;

struct OutputCase {
    const char* name;
    std::string command;
    std::string output;
    int32_t result;  // the termination status pclose gives, or kAnyResult
};

class CommandOutputTest : public ShellServiceTest,
                          public ::testing::WithParamInterface<OutputCase> {};

TEST_P(CommandOutputTest, ReplyHoldsResultAndOutput) {
    const OutputCase& c = GetParam();
    const Reply reply = runCommand(c.command);
    ASSERT_EQ(reply.status, OK);
    if (c.result != kAnyResult) {
        EXPECT_EQ(reply.bytes, successReply(c.result, c.output));
        return;
    }
    Parcel parcel;
    ASSERT_EQ(parcel.setData(reply.bytes.data(), reply.bytes.size()), OK);
    EXPECT_EQ(parcel.readInt32(), 0);
    parcel.readInt32();
    std::vector<String16> strings;
    ASSERT_EQ(parcel.readString16Vector(&strings), OK);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0], String16(c.output.c_str()));
    EXPECT_EQ(parcel.dataAvail(), 0u);
}

const std::string kFill1023 = std::string(1023, 'a');

INSTANTIATE_TEST_SUITE_P(
        Commands, CommandOutputTest,
        ::testing::Values(
                OutputCase{"Echo", "echo hello", "hello\n", 0},
                OutputCase{"EmptyCommandLine", "", "", 0},
                OutputCase{"NoOutput", "true", "", 0},
                OutputCase{"JustFitsIn1023Bytes", "head -c 1023 /dev/zero | tr '\\0' a", kFill1023, 0},
                OutputCase{"TooLongBy1Byte", "head -c 1024 /dev/zero | tr '\\0' a", kFill1023, 0},
                // The writer meets the closed pipe; its fate is the shell's business.
                OutputCase{"FarTooLong", "head -c 300000 /dev/zero | tr '\\0' a", kFill1023, kAnyResult},
                OutputCase{"ExitStatus1", "echo partial; exit 1", "partial\n", 1 << 8},
                OutputCase{"CommandNotFound", "kq-no-such-command-here", "", 127 << 8},
                OutputCase{"ZeroByteEndsText", "printf 'ab\\000cd'", "ab", 0}),
        [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// ---- Output as text: the cut after 1023 bytes never splits a character ----

// The output reaches the 16-bit string as well-formed UTF-8 whichever conversion the platform
// makes: a character that the cut splits is left out, bytes that are no UTF-8 become U+FFFD,
// and well-formed output that fits is returned as it is. The expected text is given in 16-bit
// units, so that no conversion of the test's own decides it.
struct TextCase {
    const char* name;
    std::string command;
    std::u16string output;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

std::u16string zeros(size_t count) { return std::u16string(count, u'0'); }

class OutputTextTest : public ShellServiceTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(OutputTextTest, ReplyHoldsWholeCharacters) {
    const TextCase& c = GetParam();
    const Reply reply = runCommand(c.command);
    ASSERT_EQ(reply.status, OK);
    Parcel expected;
    expected.writeInt32(0);
    expected.writeInt32(0);
    expected.writeString16Vector({String16(c.output.data(), c.output.size())});
    EXPECT_EQ(reply.bytes, bytesOf(expected));
}

INSTANTIATE_TEST_SUITE_P(
        Texts, OutputTextTest,
        ::testing::Values(
                // Byte 1023 is the first of a two-byte character.
                TextCase{"TwoByteCharacterCutAfterOne", "printf '%01022d\\303\\251tail' 0", zeros(1022)},
                TextCase{"ThreeByteCharacterCutAfterOne", "printf '%01022d\\342\\202\\254' 0", zeros(1022)},
                TextCase{"ThreeByteCharacterCutAfterTwo", "printf '%01021d\\342\\202\\254tail' 0", zeros(1021)},
                TextCase{"FourByteCharacterCutAfterOne", "printf '%01022d\\360\\237\\230\\200' 0", zeros(1022)},
                TextCase{"FourByteCharacterCutAfterTwo", "printf '%01021d\\360\\237\\230\\200' 0", zeros(1021)},
                TextCase{"FourByteCharacterCutAfterThree", "printf '%01020d\\360\\237\\230\\200tail' 0",
                         zeros(1020)},
                TextCase{"CharacterEndingAtTheCutIsKept", "printf '%01021d\\303\\251tail' 0", zeros(1021) + u"\u00e9"},
                TextCase{"FourByteCharacterEndingAtTheCutIsKept", "printf '%01019d\\360\\237\\230\\200tail' 0",
                         zeros(1019) + u"\U0001f600"},
                // 341 three-byte characters: 1023 bytes, all of them returned.
                TextCase{"LongTextThatFits", "i=0; while [ $i -lt 341 ]; do printf '\\342\\202\\254'; i=$((i+1)); done",
                         std::u16string(341, u'\u20ac')},
                TextCase{"StrayByteInside", "printf 'ok\\377yes'", u"ok\ufffdyes"},
                TextCase{"StrayContinuationByte", "printf 'a\\200b'", u"a\ufffdb"},
                TextCase{"CharacterCutInside", "printf 'a\\303(b'", u"a\ufffd(b"},
                TextCase{"CharacterCutAtTheEndOfShortOutput", "printf 'ab\\342\\202'", u"ab\ufffd"},
                TextCase{"EncodedSurrogate", "printf 'ok\\355\\240\\200'", u"ok\ufffd\ufffd\ufffd"},
                TextCase{"OverlongForm", "printf '\\300\\257'", u"\ufffd\ufffd"},
                TextCase{"ZeroByteAfterACutCharacter", "printf 'a\\303\\000b'", u"a\ufffd"}),
        [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// ---- Requests that the stub refuses before any command runs ----

struct RequestCase {
    const char* name;
    void (*build)(Parcel* data, const std::string& command);
    uint32_t code;
    status_t status;
    std::vector<uint8_t> reply;
};

class RefusedRequestTest : public ShellServiceTest,
                           public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RefusedRequestTest, CommandDoesNotRun) {
    const RequestCase& c = GetParam();
    const std::string trace = scratch("trace");
    Parcel data;
    c.build(&data, "touch " + quoted(trace));
    const Reply reply = transactOnce(data, c.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.bytes, c.reply);
    EXPECT_FALSE(fileExists(trace));
    EXPECT_EQ(runCommand("echo alive").bytes, successReply(0, "alive\n"));
}

void buildCommand(Parcel* data, const std::string& command) { writeCommandRequest(data, command); }
void buildOtherToken(Parcel* data, const std::string& command) {
    data->writeInterfaceToken(String16("com.kq.rgbleds.IRgbLedsService"));
    data->writeString16(String16(command.c_str()));
}
void buildNoToken(Parcel* data, const std::string& command) {
    data->writeString16(String16(command.c_str()));
}
void buildNullString(Parcel* data, const std::string&) {
    data->writeInterfaceToken(IShellService::descriptor);
    data->writeString16(std::unique_ptr<String16>());
}
void buildTokenOnly(Parcel* data, const std::string&) {
    data->writeInterfaceToken(IShellService::descriptor);
}
void buildTruncatedString(Parcel* data, const std::string&) {
    data->writeInterfaceToken(IShellService::descriptor);
    data->writeInt32(100);  // claims 100 units, carries two
    data->writeInt32(0x00610061);
}

INSTANTIATE_TEST_SUITE_P(
        Requests, RefusedRequestTest,
        ::testing::Values(
                RequestCase{"OtherInterfaceToken", buildOtherToken, kExecuteCommand, android::BAD_TYPE, {}},
                RequestCase{"NoInterfaceToken", buildNoToken, kExecuteCommand, android::BAD_TYPE, {}},
                RequestCase{"NullString", buildNullString, kExecuteCommand, OK, kNullPointerReply},
                RequestCase{"MissingString", buildTokenOnly, kExecuteCommand, OK, kNullPointerReply},
                RequestCase{"TruncatedString", buildTruncatedString, kExecuteCommand, OK, kNullPointerReply},
                RequestCase{"Code0", buildCommand, 0, android::UNKNOWN_TRANSACTION, {}},
                RequestCase{"Code2", buildCommand, 2, android::UNKNOWN_TRANSACTION, {}}),
        [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---- The caller check, from processes of other uids ----

struct CallerCase {
    const char* name;
    int uid;
    bool served;
};

class CallerUidTest : public ShellServiceTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(CallerUidTest, OnlyRootAndSystemAreServed) {
    KQ_REQUIRE_ROOT();
    const CallerCase& c = GetParam();
    const std::string trace = scratch("trace");
    Parcel data;
    writeCommandRequest(&data, "touch " + quoted(trace) + "; echo hello");
    Reply reply;
    ASSERT_TRUE(finishChildCall(startChildCall(c.uid, data), &reply));
    if (c.served) {
        EXPECT_EQ(reply.status, OK);
        EXPECT_EQ(reply.bytes, successReply(0, "hello\n"));
        EXPECT_TRUE(fileExists(trace));
        return;
    }
    EXPECT_EQ(reply.status, -1);
    EXPECT_TRUE(reply.bytes.empty());
    // The call has returned, so a command that had run would already have left its trace.
    EXPECT_FALSE(fileExists(trace));
    ASSERT_TRUE(service->waitForOutput("execute command permission denied", std::chrono::seconds(10)));
    const std::vector<kq::test::LogLine> log = serviceLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().priority, 'E');
    EXPECT_EQ(log.back().message, "execute command permission denied");
}

INSTANTIATE_TEST_SUITE_P(Callers, CallerUidTest,
                         ::testing::Values(CallerCase{"Root", 0, true},
                                           CallerCase{"System", 1000, true},
                                           CallerCase{"Shell", 2000, false},
                                           CallerCase{"App", 10057, false}),
                         [](const ::testing::TestParamInfo<CallerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ShellServiceTest, OneWayCallFromOtherUidIsRefused) {
    KQ_REQUIRE_ROOT();
    const std::string trace = scratch("trace");
    Parcel data;
    writeCommandRequest(&data, "touch " + quoted(trace));
    Reply reply;
    ASSERT_TRUE(finishChildCall(startChildCall(2000, data, IBinder::FLAG_ONEWAY), &reply));
    EXPECT_EQ(reply.status, OK);
    ASSERT_TRUE(service->waitForOutput("execute command permission denied", std::chrono::seconds(10)))
            << service->output();
    EXPECT_FALSE(fileExists(trace));
}

// ---- One command at a time ----

TEST_F(ShellServiceTest, SecondCallerWaitsForRunningCommand) {
    const std::string marks = scratch("marks");
    Parcel first;
    writeCommandRequest(&first, "echo first-start >> " + quoted(marks) + "; sleep 2; echo first-end >> " +
                                        quoted(marks) + "; echo first");
    const ChildCall firstCall = startChildCall(kSameUid, first);
    ASSERT_TRUE(waitForFileText(marks, "first-start"));

    // Through the client proxy, on a connection of its own.
    const sp<IShellService> shell = android::interface_cast<IShellService>(shellBinder());
    ASSERT_NE(shell, nullptr);
    std::vector<String16> output;
    int32_t result = -1;
    const std::string second = "echo second >> " + quoted(marks) + "; cat " + quoted(marks);
    ASSERT_TRUE(shell->executeCommand(String16(second.c_str()), &output, &result).isOk());
    EXPECT_EQ(result, 0);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(String8(output[0]).string(), std::string("first-start\nfirst-end\nsecond\n"));

    Reply firstReply;
    ASSERT_TRUE(finishChildCall(firstCall, &firstReply));
    EXPECT_EQ(firstReply.bytes, successReply(0, "first\n"));
}

TEST_F(ShellServiceTest, RefusedCallersDoNotWaitForRunningCommand) {
    KQ_REQUIRE_ROOT();
    const std::string marks = scratch("marks");
    const std::string release = scratch("release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0) << strerror(errno);
    Parcel first;
    // Runs until the test opens the FIFO, so the refused calls below meet a running command.
    writeCommandRequest(&first, "echo first-start >> " + quoted(marks) + "; cat " + quoted(release) +
                                        " > /dev/null; echo first");
    const ChildCall firstCall = startChildCall(kSameUid, first);
    ASSERT_TRUE(waitForFileText(marks, "first-start"));

    // More refused callers than the pool has threads: none of them may hold one.
    constexpr int kRefused = 20;
    Parcel refusedRequest;
    writeCommandRequest(&refusedRequest, "true");
    std::vector<ChildCall> refused;
    for (int i = 0; i < kRefused; ++i) refused.push_back(startChildCall(2000, refusedRequest));
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<ChildCall> late;
    for (const ChildCall& call : refused) {
        if (!replyArrives(call, deadline)) {
            late.push_back(call);
            continue;
        }
        Reply reply;
        if (finishChildCall(call, &reply) && reply.status == -1 && reply.bytes.empty()) ++answered;
    }
    EXPECT_EQ(answered, kRefused);
    // With no refused caller left waiting, the pool has threads for other calls (otherwise the
    // ping would wait for the command, which waits for the test).
    if (answered == kRefused) {
        EXPECT_EQ(shell.binder()->pingBinder(), OK);
    }

    releaseFifo(release);
    Reply firstReply;
    ASSERT_TRUE(finishChildCall(firstCall, &firstReply));
    EXPECT_EQ(firstReply.bytes, successReply(0, "first\n"));
    for (const ChildCall& call : late) {
        Reply unused;
        finishChildCall(call, &unused);
    }
    EXPECT_TRUE(shell.waitForLog("execute command permission denied", 0, kRefused));
    for (const kq::test::LogLine& line : shell.logSince(0)) {
        if (line.message == "execute command permission denied") {
            EXPECT_EQ(line.priority, 'E');
        }
    }
}

TEST_F(ShellServiceTest, CallerThatDisconnectsDoesNotBlockTheNext) {
    const std::string started = scratch("started");
    const std::string done = scratch("done");
    Parcel data;
    writeCommandRequest(&data, "touch " + quoted(started) + "; sleep 1; echo finished > " + quoted(done));
    const ChildCall gone = startChildCall(kSameUid, data);
    ASSERT_TRUE(waitForFileText(started, ""));
    kill(gone.pid, SIGKILL);
    Reply unused;
    EXPECT_FALSE(finishChildCall(gone, &unused));

    // Served only once the first command has ended and released the lock.
    EXPECT_EQ(runCommand("cat " + quoted(done)).bytes, successReply(0, "finished\n"));
    EXPECT_TRUE(service->running()) << service->output();
}

// ---- Background processes of a command ----

// Output that the shell's descendants write after the shell has ended is part of the output:
// the call reads until every writer has closed the pipe.
struct WriterCase {
    const char* name;
    std::string command;
    int runs;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class BackgroundWriterTest : public ShellServiceTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(BackgroundWriterTest, OutputIsWhole) {
    const WriterCase& c = GetParam();
    int whole = 0;
    std::string wrong;
    for (int run = 0; run < c.runs; ++run) {
        const Reply reply = runCommand(c.command);
        if (reply.status == OK && reply.bytes == successReply(0, "a\nb\n")) {
            ++whole;
        } else if (wrong.empty()) {
            wrong = ::testing::PrintToString(reply.bytes);
        }
    }
    EXPECT_EQ(whole, c.runs) << "the first other reply: " << wrong;
}

INSTANTIATE_TEST_SUITE_P(
        Writers, BackgroundWriterTest,
        ::testing::Values(WriterCase{"WritesASecondLater", "echo a; (sleep 1; echo b) &", 1},
                          // The background echo races the shell's end; it must never be lost.
                          WriterCase{"RacesTheShellsEnd", "echo a; ls /proc/self >/dev/null; echo b &", 50}),
        [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// A command leaves a descendant that holds its standard output open until the test lets it go
// on; "FIFO" in the command stands for the quoted path of the FIFO it waits on, "PID" for a file
// that receives the descendant's pid.
struct DescendantCase {
    const char* name;
    std::string command;
    std::string output;
    int32_t result;
};

void PrintTo(const DescendantCase& c, std::ostream* out) { *out << c.name; }

std::string substituted(std::string command, const std::string& marker, const std::string& path) {
    for (size_t at; (at = command.find(marker)) != std::string::npos;) command.replace(at, marker.size(), quoted(path));
    return command;
}

// The pid the file holds, once it holds a whole line (0 if it never does).
pid_t pidFrom(const std::string& path) {
    if (!waitForFileText(path, "\n")) return 0;
    return static_cast<pid_t>(std::stol(fileText(path)));
}

// The pipe inode a process's descriptor refers to, or "" when it is no pipe.
std::string pipeOf(pid_t pid, int fd) {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    const std::string text(target, length);
    return text.compare(0, 5, "pipe:") == 0 ? text : "";
}

bool holdsPipe(pid_t pid, const std::string& pipe) {
    for (int fd = 0; fd < 1024; ++fd) {
        if (pipeOf(pid, fd) == pipe) return true;
    }
    return false;
}

class DescendantTest : public ShellServiceTest, public ::testing::WithParamInterface<DescendantCase> {
protected:
    // Starts the command in a client process of its own; the descendant's pid is read from its
    // file.
    ChildCall start(const DescendantCase& c) {
        fifo = scratch("fifo");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
        Parcel data;
        writeCommandRequest(&data, substituted(substituted(c.command, "FIFO", fifo), "PID", scratch("pid")));
        return startChildCall(kSameUid, data);
    }

    // Lets a descendant that still waits go on (without a reader the open fails at once).
    void TearDown() override {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }

    std::string fifo;
};

TEST_P(DescendantTest, NextCallerIsServedAndTheReplyComesWhenThePipeCloses) {
    const DescendantCase& c = GetParam();
    const ChildCall first = start(c);
    ASSERT_GT(pidFrom(scratch("pid")), 0);

    // The shell has ended; its descendant holds the pipe until the FIFO is opened.
    Parcel next;
    writeCommandRequest(&next, "echo next");
    const ChildCall second = startChildCall(kSameUid, next);
    const bool served = replyArrives(second, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(served) << "the next caller waits for the first command's descendant";
    EXPECT_FALSE(replyArrives(first, std::chrono::steady_clock::now())) << "the first reply came before its pipe closed";
    releaseFifo(fifo);
    Reply secondReply;
    ASSERT_TRUE(finishChildCall(second, &secondReply));
    EXPECT_EQ(secondReply.bytes, successReply(0, "next\n"));
    Reply firstReply;
    ASSERT_TRUE(finishChildCall(first, &firstReply));
    EXPECT_EQ(firstReply.bytes, successReply(c.result, c.output));
}

INSTANTIATE_TEST_SUITE_P(
        Descendants, DescendantTest,
        ::testing::Values(
                DescendantCase{"Job", "echo hi; (cat FIFO > /dev/null; echo late) & echo $! > PID", "hi\nlate\n", 0},
                DescendantCase{"JobOfASubshell",
                               "echo hi; ( (cat FIFO > /dev/null; echo late) & echo $! > PID)", "hi\nlate\n", 0},
                DescendantCase{"NewSession", "echo hi; setsid sh -c 'cat \"$1\" > /dev/null; echo late' sh FIFO & echo $! > PID",
                               "hi\nlate\n", 0},
                // The result is the shell's status, not the descendant's.
                DescendantCase{"ShellFails", "(cat FIFO > /dev/null; echo late) & echo $! > PID; echo failed; exit 3",
                               "failed\nlate\n", 3 << 8}),
        [](const ::testing::TestParamInfo<DescendantCase>& info) { return std::string(info.param.name); });

// A client that is killed while a descendant of its command keeps the pipe open: the service
// stops reading and lets go of the pipe, and the descendant's next write meets a closed pipe.
TEST_F(ShellServiceTest, KilledClientReleasesThePipe) {
    const std::string fifo = scratch("fifo");
    const std::string pidFile = scratch("pid");
    const std::string wrote = scratch("wrote");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    Parcel data;
    // With SIGPIPE ignored, a write to the closed pipe fails and leaves its mark.
    writeCommandRequest(&data, "echo hi; (trap '' PIPE; read line < " + quoted(fifo) + "; /bin/echo late 2> /dev/null || echo failed > " +
                                       quoted(wrote) + ") & echo $! > " + quoted(pidFile));
    const ChildCall call = startChildCall(kSameUid, data);
    const pid_t descendant = pidFrom(pidFile);
    ASSERT_GT(descendant, 0);
    const std::string pipe = pipeOf(descendant, STDOUT_FILENO);
    ASSERT_NE(pipe, "");
    EXPECT_TRUE(kq::test::waitUntil([&] { return holdsPipe(shell.pid(), pipe); }));

    kill(call.pid, SIGKILL);
    Reply unused;
    EXPECT_FALSE(finishChildCall(call, &unused));
    EXPECT_TRUE(kq::test::waitUntil([&] { return !holdsPipe(shell.pid(), pipe); }))
            << "the service still holds the pipe of a call whose client has gone";
    releaseFifo(fifo);
    EXPECT_TRUE(waitForFileText(wrote, "failed")) << "the descendant's write did not meet a closed pipe";
    EXPECT_EQ(runCommand("echo alive").bytes, successReply(0, "alive\n"));
}

// The call still lasts as long as the shell itself: until it has ended, whatever became of its
// standard output. "MARK" stands for a file the shell creates as its last step.
struct ShellEndCase {
    const char* name;
    std::string command;
    std::string output;
};

void PrintTo(const ShellEndCase& c, std::ostream* out) { *out << c.name; }

class ShellEndTest : public ShellServiceTest, public ::testing::WithParamInterface<ShellEndCase> {};

TEST_P(ShellEndTest, CallWaitsForTheShell) {
    const ShellEndCase& c = GetParam();
    const std::string mark = scratch("mark");
    const Reply reply = runCommand(substituted(c.command, "MARK", mark));
    EXPECT_TRUE(fileExists(mark)) << "the call ended before the shell";
    EXPECT_EQ(reply.bytes, successReply(0, c.output));
}

INSTANTIATE_TEST_SUITE_P(
        Shells, ShellEndTest,
        ::testing::Values(
                ShellEndCase{"Sleeps", "echo a; sleep 2; touch MARK", "a\n"},
                ShellEndCase{"ClosesItsOutputFirst", "echo a; exec >&-; sleep 1; touch MARK", "a\n"},
                ShellEndCase{"FillsTheBufferThenSleeps", "head -c 2000 /dev/zero | tr '\\0' a; sleep 1; touch MARK",
                             kFill1023}),
        [](const ::testing::TestParamInfo<ShellEndCase>& info) { return std::string(info.param.name); });

// ---- What a command gets from the service ----

// The link targets of this process's descriptors: what the service inherited from the test
// itself and passes on, which is not the service's to close.
std::set<std::string> ownDescriptorTargets() {
    std::set<std::string> targets;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) targets.insert(std::string(target, length));
    }
    return targets;
}

TEST_F(ShellServiceTest, CommandInheritsNoSocketOrPipe) {
    const std::set<std::string> inherited = ownDescriptorTargets();
    const Reply reply = runCommand("ls -l /proc/self/fd");
    ASSERT_EQ(reply.status, OK);
    Parcel parcel;
    ASSERT_EQ(parcel.setData(reply.bytes.data(), reply.bytes.size()), OK);
    parcel.readInt32();
    parcel.readInt32();
    std::vector<String16> strings;
    ASSERT_EQ(parcel.readString16Vector(&strings), OK);
    ASSERT_EQ(strings.size(), 1u);
    std::istringstream listing(String8(strings[0]).string());
    int descriptors = 0;
    for (std::string line; std::getline(listing, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++descriptors;
        const size_t numberStart = line.rfind(' ', arrow - 1) + 1;
        const std::string number = line.substr(numberStart, arrow - numberStart);
        const std::string target = line.substr(arrow + 4);
        if (number == "1" || inherited.count(target) != 0) continue;
        for (const char* kind : {"socket:", "pipe:", "anon_inode:"}) {
            EXPECT_NE(target.compare(0, strlen(kind), kind), 0) << "fd " << number << " -> " << target;
        }
    }
    EXPECT_GE(descriptors, 3);
}

// ---- A command that cannot start ----

TEST_F(ShellServiceTest, FailedStartIsAFailedCall) {
    KQ_REQUIRE_ROOT();
#if defined(KQ_SANITIZED)
    GTEST_SKIP() << "a sanitized service needs free descriptors of its own to check each call";
#endif
    const sp<IBinder> binder = shellBinder();
    ASSERT_NE(binder, nullptr);
    ASSERT_EQ(binder->pingBinder(), OK);  // the connection is open before the limit is set

    // With no descriptor number left below the limit, popen cannot make its pipe.
    int lowestFree = 0;
    while (fileExists("/proc/" + std::to_string(service->pid()) + "/fd/" + std::to_string(lowestFree))) {
        ++lowestFree;
    }
    const struct rlimit limit = {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);

    const std::string trace = scratch("trace");
    Parcel data;
    writeCommandRequest(&data, "touch " + quoted(trace));
    Parcel reply;
    EXPECT_EQ(binder->transact(kExecuteCommand, data, &reply), -1) << service->output();
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_FALSE(fileExists(trace));
    ASSERT_TRUE(service->waitForOutput("execute command failed:", std::chrono::seconds(10)));
    const std::vector<kq::test::LogLine> log = serviceLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().priority, 'E');
    EXPECT_EQ(log.back().message, std::string("execute command failed:") + strerror(EMFILE));
}

}  // namespace
