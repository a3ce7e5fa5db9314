// The binder transport between processes: reserved codes, concurrent calls, large and one-way
// messages, and a service that keeps serving when a client breaks the rules.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <binder/BpBinder.h>
#include <transport/wire.h>

#include "binder_test_service.h"
#include "device_fixture.h"
#include "service_fixture.h"

// The end of a connection reported early, as the kernel does it: a non-blocking receive on a
// SOCK_SEQPACKET socket looks at the queue before it looks whether the peer has shut down, so a
// peer that sends its last records and closes in between gets 0 returned while those records are
// queued. It happens a few times in ten thousand sends-and-closes on a busy machine; armed here,
// the next receive on the descriptor returns 0 at once, with the records still queued.
namespace {
// The descriptor whose receive is to report an early end, or -1 for none. The tests set it and the
// recv and recvmsg below read it. Those two stand in for the library's functions on every thread
// of the process, hence the atomics.
std::atomic<int> gEarlyEndFd{-1};
std::atomic<int> gReceivesBeforeEarlyEnd{0};

// The count is stored before the descriptor, since a matching descriptor is what makes endsEarly
// use the count. In the other order a receive could match and still see an old count.
void armEarlyEnd(int fd, int receivesBefore) {
    gReceivesBeforeEarlyEnd = receivesBefore;
    gEarlyEndFd = fd;
}

// fetch_sub returns the value before the subtraction. With a count of 1 the first receive sees 1
// and passes, and the second sees 0 and ends early; with 0 the first one does. Receives on other
// descriptors leave the count alone.
bool endsEarly(int fd) {
    if (gEarlyEndFd.load() != fd) return false;
    if (gReceivesBeforeEarlyEnd.fetch_sub(1) > 0) return false;
    // Disarming makes the early end happen once, so a second look at the same socket finds the
    // queued records. The test also reads the -1 as proof that the end was reported.
    gEarlyEndFd = -1;
    return true;
}
}  // namespace

// Being defined in the program itself, this is found before the C library's recv. It needs C
// linkage to have the same symbol name.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    // RTLD_NEXT finds the definition that follows this one in the search order; a plain call to
    // recv would come back here. The static is set once, even when several threads arrive
    // together.
    static const Recv next = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    if (endsEarly(fd)) return 0;
    return next(fd, buffer, length, flags);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    using Recvmsg = ssize_t (*)(int, struct msghdr*, int);
    static const Recvmsg next = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
    if (endsEarly(fd)) {
        // On entry msg_controllen holds the room in the caller's buffer. Left as it was, it would
        // make the caller parse control data that nobody wrote; a real end of the connection
        // delivers none.
        message->msg_controllen = 0;
        message->msg_flags = 0;
        return 0;
    }
    return next(fd, message, flags);
}

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using kq::test::ForkedService;

// Takes the whole parcel from its start, whatever the read position is, so a parcel can be
// compared before or after it is read. An empty parcel gives an empty vector.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Built through a Parcel, so that the expected bytes have the layout a service's writeInt32
// produces.
std::vector<uint8_t> int32Bytes(int32_t value) {
    Parcel parcel;
    parcel.writeInt32(value);
    return bytesOf(parcel);
}

// Lines the runtime logged under its own tag that report a dropped connection.
size_t droppedConnectionLines(const ForkedService& service) {
    size_t count = 0;
    for (const std::string& message : kq::test::logMessages(service.log(), "binder")) {
        // Matches a part of the message, so the reason logged along with it does not matter to the
        // count.
        if (message.find("dropping the connection") != std::string::npos) ++count;
    }
    return count;
}

// Googletest builds a new fixture for each test, so every test has its own service process, with a
// log and recorded calls that start empty. A failed assertion in SetUp keeps the test body from
// running.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        mService = std::make_unique<ForkedService>("transport.test");
        // The name is looked up only once the service is ready; an earlier lookup could find
        // nothing and leave the proxy null.
        ASSERT_TRUE(mService->waitReady());
        mProxy = android::defaultServiceManager()->checkService(mService->name());
        ASSERT_NE(mProxy, nullptr);
    }

    status_t call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) {
        return mProxy->transact(code, data, reply, flags);
    }

    // Members are destroyed in reverse order: the proxy goes first, then the service, and the
    // device that both work in goes last.
    kq::test::Device mDevice;
    std::unique_ptr<ForkedService> mService;
    sp<IBinder> mProxy;
};

// The reply is compared byte for byte, and an empty vector means that the reply must hold nothing
// at all.
struct ReservedCodeCase {
    const char* name;
    uint32_t code;
    status_t status;
    std::vector<uint8_t> reply;
};

std::vector<uint8_t> descriptorBytes() {
    Parcel parcel;
    parcel.writeString16(kq::test::testDescriptor());
    return bytesOf(parcel);
}

// Each code is sent with an empty request through the same proxy, so a case that broke the
// connection would also show in the ones after it.
TEST_F(TransportTest, ReservedCodesAnswerAsTheDefaultBinderDoes) {
    const ReservedCodeCase cases[] = {
        {"ping", IBinder::PING_TRANSACTION, android::NO_ERROR, int32Bytes(0)},
        {"interface", IBinder::INTERFACE_TRANSACTION, android::NO_ERROR, descriptorBytes()},
        {"dump", IBinder::DUMP_TRANSACTION, android::NO_ERROR, {}},
        {"shell command", IBinder::SHELL_COMMAND_TRANSACTION, android::NO_ERROR, {}},
        {"sysprops", IBinder::SYSPROPS_TRANSACTION, android::NO_ERROR, {}},
        {"code 0", 0, android::UNKNOWN_TRANSACTION, {}},
        {"last call code", IBinder::LAST_CALL_TRANSACTION, android::UNKNOWN_TRANSACTION, {}},
        {"unknown code", 0x12345678, android::UNKNOWN_TRANSACTION, {}},
        // A failed transaction reaches the client as its status with an empty reply, even
        // when the service wrote to the reply before it failed.
        {"failure after a write", kq::test::FAIL_AFTER_WRITE, android::BAD_TYPE, {}},
    };
    for (const ReservedCodeCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        Parcel data;
        Parcel reply;
        EXPECT_EQ(call(entry.code, data, &reply), entry.status);
        EXPECT_EQ(bytesOf(reply), entry.reply);
    }
    // The value itself is pinned, because a status crosses between processes as a number. On Linux
    // it is the negated EBADMSG, which is 74.
    EXPECT_EQ(android::UNKNOWN_TRANSACTION, -74);
    EXPECT_EQ(mProxy->pingBinder(), android::NO_ERROR);
    // The proxy's own methods have to agree with the raw transactions above.
    EXPECT_EQ(mProxy->getInterfaceDescriptor(), kq::test::testDescriptor());
    EXPECT_TRUE(mProxy->isBinderAlive());
    // The service lives in another process, so the proxy has a remote side and no local object.
    EXPECT_NE(mProxy->remoteBinder(), nullptr);
    EXPECT_EQ(mProxy->localBinder(), nullptr);
}

// Client and index together make each of the 16000 payloads unique, so an echo handed to the wrong
// caller differs in content even where two sizes agree.
TEST_F(TransportTest, ConcurrentCallsOnOneProxyGetTheirOwnReplies) {
    constexpr int kClients = 16;
    constexpr int kCalls = 1000;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        // client is captured by value because the loop goes on changing it while the thread runs.
        // The rest is captured by reference and has to outlive the threads, which the joins below
        // ensure.
        clients.emplace_back([&, client] {
            for (int index = 0; index < kCalls; ++index) {
                Parcel data;
                data.writeInt32(client);
                data.writeInt32(index);
                // Sizes differ from call to call so that a reply of another call cannot pass.
                for (int filler = 0; filler < (client * 7 + index) % 13; ++filler) data.writeInt32(filler);
                Parcel reply;
                if (call(kq::test::ECHO, data, &reply) != android::NO_ERROR) {
                    // Failed calls and wrong replies are counted apart: the first points at the
                    // connection, the second at replies being mixed up.
                    ++failed;
                } else if (bytesOf(reply) != bytesOf(data)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // The service's log says why it dropped a connection, if it did.
    EXPECT_EQ(failed.load(), 0) << mService->log();
    EXPECT_EQ(wrong.load(), 0) << mService->log();
}

TEST_F(TransportTest, MessagesUpToOneMebibytePassWhole) {
    constexpr size_t kLargest = 1024 * 1024;
    std::vector<uint8_t> pattern(kLargest);
    // i * 31 alone repeats every 256 bytes, so the block number is added: byte 0 is 0 and byte
    // 4096 is 1. A mebibyte has 256 such blocks, each with its own shift, so a block that is moved
    // or repeated shows up.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 4096);
    Parcel data;
    data.write(pattern.data(), pattern.size());
    // The size must be exactly the limit. A mebibyte is a multiple of four, so Parcel adds no
    // padding to it.
    ASSERT_EQ(data.dataSize(), kLargest);
    Parcel reply;
    ASSERT_EQ(call(kq::test::ECHO, data, &reply), android::NO_ERROR) << mService->log();
    EXPECT_TRUE(bytesOf(reply) == pattern);

    Parcel sizeRequest;
    // LARGE_REPLY takes the wanted number of bytes from the request, so a small request tests the
    // limit on the reply alone.
    sizeRequest.writeInt32(static_cast<int32_t>(kLargest));
    ASSERT_EQ(call(kq::test::LARGE_REPLY, sizeRequest, &reply), android::NO_ERROR) << mService->log();
    EXPECT_TRUE(bytesOf(reply) == std::vector<uint8_t>(kLargest, 0x5a));

    // One word more than the limit is refused on either side; the connection stays usable.
    Parcel tooLarge;
    tooLarge.write(pattern.data(), pattern.size());
    tooLarge.writeInt32(0);
    EXPECT_EQ(call(kq::test::ECHO, tooLarge, &reply), android::FAILED_TRANSACTION);
    // Going back to the start overwrites the size written before. Without this the new size would
    // follow the old one, and a reader would take the old one.
    sizeRequest.setDataPosition(0);
    sizeRequest.writeInt32(static_cast<int32_t>(kLargest + 4));
    EXPECT_EQ(call(kq::test::LARGE_REPLY, sizeRequest, &reply), android::FAILED_TRANSACTION);
    // The same parcel held a full mebibyte after the earlier successful call, so old contents left
    // in place would fail here.
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(mProxy->pingBinder(), android::NO_ERROR);
}

// The status of a one-way call says nothing about the handler, so the order is checked afterwards
// by asking the service what it recorded.
TEST_F(TransportTest, OneWayCallsArriveInOrderWithoutAReply) {
    constexpr int kCalls = 200;
    for (int value = 0; value < kCalls; ++value) {
        Parcel data;
        data.writeInt32(value);
        Parcel reply;
        // Gives the reply four bytes beforehand, so that a transport that clears or fills it can
        // be noticed.
        reply.writeInt32(-1);
        ASSERT_EQ(call(kq::test::RECORD, data, &reply, IBinder::FLAG_ONEWAY), android::NO_ERROR);
        EXPECT_EQ(reply.dataSize(), 4u) << "a one-way call leaves the reply alone";
    }
    Parcel data;
    Parcel reply;
    // The two-way call follows all the one-way calls on the same proxy, and its answer must
    // already contain every one of them.
    ASSERT_EQ(call(kq::test::GET_RECORD, data, &reply), android::NO_ERROR);
    // The count comes before the values. A wrong count stops the test here, before values that may
    // not exist are read.
    ASSERT_EQ(reply.readInt32(), kCalls);
    for (int value = 0; value < kCalls; ++value) EXPECT_EQ(reply.readInt32(), value);
}

// A handler's own calls during a transaction, one-way or two-way, with payloads of one small
// record, a joined record and more than one record: every reply on the connection is its own
// request's bytes, never those of a nested call's reply.
struct NestedCase {
    const char* name;
    // Passed as the flags of the NESTED transaction itself. With FLAG_ONEWAY there is no reply to
    // check, and only the echo that follows is compared.
    uint32_t nestedFlags;
    // Used for the size named in the NESTED request and for the echoed payload. The sizes in the
    // table are multiples of four, so Parcel adds no padding and a reply can equal the payload
    // exactly.
    size_t size;
};

const NestedCase kNestedCases[] = {
    {"OneWay64Bytes", IBinder::FLAG_ONEWAY, 64},
    {"OneWay2KiB", IBinder::FLAG_ONEWAY, 2040},
    {"OneWayBeyondOneRecord", IBinder::FLAG_ONEWAY, 70000},
    {"TwoWay64Bytes", 0, 64},
    {"TwoWay2KiB", 0, 2040},
    {"TwoWayBeyondOneRecord", 0, 70000},
};

class NestedCallTest : public TransportTest, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedCallTest, EveryReplyIsItsOwnRequestsBytes) {
    const NestedCase& test = GetParam();
    // A second service process, named in each NESTED request, beside the one the fixture started.
    ForkedService peer("transport.peer");
    ASSERT_TRUE(peer.waitReady());
    const std::vector<uint8_t> payload(test.size, 'A');
    // All rounds use one proxy, so bytes left over from one round would turn up in a later reply.
    for (int round = 0; round < 50; ++round) {
        Parcel nested;
        nested.writeString16(peer.name());
        nested.writeInt32(static_cast<int32_t>(test.size));
        Parcel nestedReply;
        ASSERT_EQ(call(kq::test::NESTED, nested, &nestedReply, test.nestedFlags), android::NO_ERROR);
        if (test.nestedFlags == 0) {
            // The request's bytes, then the nested call's status: each checked on its own, so a
            // failure says which of the two went wrong.
            const std::vector<uint8_t> request = bytesOf(nested);
            ASSERT_EQ(nestedReply.dataSize(), request.size() + sizeof(int32_t)) << "round " << round;
            const std::vector<uint8_t> got = bytesOf(nestedReply);
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + request.size()), request) << "round " << round;
            // The status sits right behind the echoed request, so reading starts at the request's
            // length.
            nestedReply.setDataPosition(request.size());
            ASSERT_EQ(nestedReply.readInt32(), android::NO_ERROR)
                    << "round " << round << ": the nested call failed\n" << mService->log() << peer.log();
        }
        // After a one-way NESTED call the handler may still be busy when this echo is sent. The
        // payload is all 'A', so bytes of a nested reply stand out.
        Parcel echo;
        echo.write(payload.data(), payload.size());
        Parcel reply;
        ASSERT_EQ(call(kq::test::ECHO, echo, &reply), android::NO_ERROR);
        ASSERT_EQ(bytesOf(reply), payload) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, NestedCallTest, ::testing::ValuesIn(kNestedCases),
                         [](const ::testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

// The first ping shows that the proxy worked, so the later errors come from stopping the service.
// isBinderAlive is asked after a call has failed, when the proxy has had occasion to notice.
TEST_F(TransportTest, AGoneServiceGivesDeadObject) {
    ASSERT_EQ(mProxy->pingBinder(), android::NO_ERROR);
    mService->stop();
    Parcel data;
    Parcel reply;
    EXPECT_EQ(call(kq::test::ECHO, data, &reply), android::DEAD_OBJECT);
    EXPECT_FALSE(mProxy->isBinderAlive());
    EXPECT_EQ(mProxy->pingBinder(), android::DEAD_OBJECT);
}

// The records are sent in order on one connection, each as one packet, without going through the
// proxy's own code.
struct BadFrameCase {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
};

std::vector<uint8_t> filler(size_t size) { return std::vector<uint8_t>(size, 0xab); }

// The argument before the bytes is the size announced for the whole message, and in a continuation
// the fourth argument is its offset. After 40 of 80 bytes, offset 12 is wrong; offset 40 is right,
// but 60 more bytes make 100 and pass the 80. The case above 1 MiB announces 1048580 bytes and
// sends only 1000, so the announcement alone must be enough to refuse it.
const BadFrameCase kBadFrames[] = {
    {"short header", {{0x4b, 0x51, 0x42, 0x44, 1, 0, 1, 0}}},
    {"wrong magic", {kq::test::rawRecord(0x12345678, 1, kq::test::kKindTransaction, 1, 0, 4, filler(4))}},
    {"wrong version", {kq::test::rawRecord(kq::test::kWireMagic, 2, kq::test::kKindTransaction, 1, 0, 4, filler(4))}},
    {"a reply sent as a request", {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindReply, 0, 0, 4, filler(4))}},
    {"size larger than the bytes", {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction, 1, 0, 100, filler(40))}},
    {"size smaller than the bytes", {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction, 1, 0, 4, filler(40))}},
    {"more than 1 MiB",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction | kq::test::kMoreRecords, 1, 0,
                          1024 * 1024 + 4, filler(1000))}},
    {"one record longer than a record may be",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction, 1, 0, 100000, filler(100000))}},
    {"continuation at the wrong offset",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction | kq::test::kMoreRecords, 1, 0, 80, filler(40)),
      kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindContinuation, 12, 0, 80, filler(40))}},
    {"a new request instead of the continuation",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction | kq::test::kMoreRecords, 1, 0, 80, filler(40)),
      kq::test::rawRequest(1, filler(40))}},
    {"a message left unfinished",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction | kq::test::kMoreRecords, 1, 0, 80, filler(40))}},
    {"continuation past the size",
     {kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindTransaction | kq::test::kMoreRecords, 1, 0, 80, filler(40)),
      kq::test::rawRecord(kq::test::kWireMagic, 1, kq::test::kKindContinuation, 40, 0, 80, filler(60))}},
};

class BadFrameTest : public TransportTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrameTest, ClosesThatConnectionOnlyAndLogsOnce) {
    // Opened and pinged before the bad connection exists, so that it is known to be served when
    // the bad records arrive.
    const int healthy = kq::test::rawConnect("transport.test");
    ASSERT_GE(healthy, 0);
    ASSERT_TRUE(kq::test::rawPing(healthy));

    const int bad = kq::test::rawConnect("transport.test");
    ASSERT_GE(bad, 0);
    for (const std::vector<uint8_t>& record : GetParam().records) ASSERT_TRUE(kq::test::rawSend(bad, record));
    // Waits for the service to close while this end is still open, so the end seen is the
    // service's doing. For the unfinished message this means that the service must give up waiting
    // for the rest by itself.
    EXPECT_TRUE(kq::test::peerClosed(bad));
    close(bad);

    EXPECT_TRUE(kq::test::rawPing(healthy)) << "a connection opened before is served on";
    EXPECT_EQ(mProxy->pingBinder(), android::NO_ERROR) << "a new connection is served";
    close(healthy);
    // Each case runs against a new service, so its log can hold only this case's dropped
    // connection.
    EXPECT_EQ(droppedConnectionLines(*mService), 1u) << mService->log();
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFrameTest, ::testing::ValuesIn(kBadFrames),
                         [](const ::testing::TestParamInfo<BadFrameCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 // Googletest does not accept spaces in test names, so "more than
                                 // 1 MiB" becomes "morethan1MiB". The names must still differ once
                                 // stripped. The cast is needed because isalnum is undefined for
                                 // negative values.
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

TEST_F(TransportTest, AClientThatLeavesMidCallDoesNotDisturbTheService) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int leaving = kq::test::rawConnect("transport.test");
        ASSERT_GE(leaving, 0);
        ASSERT_TRUE(kq::test::rawSend(leaving, kq::test::rawRequest(kq::test::SLOW_ECHO, filler(8))));
        // Closes without reading, so the service is left with a reply that has no receiver.
        close(leaving);
    }
    Parcel data;
    data.writeInt32(7);
    Parcel reply;
    EXPECT_EQ(call(kq::test::SLOW_ECHO, data, &reply), android::NO_ERROR);
    EXPECT_EQ(bytesOf(reply), bytesOf(data));
    // Leaving early breaks no rule of the protocol, so it must not be logged as a dropped
    // connection.
    EXPECT_EQ(droppedConnectionLines(*mService), 0u) << mService->log();
}

TEST(TransportProtection, AReplyNeverReadFreesTheThreadAndOthersAreServed) {
    kq::test::Device device;
    // One pool thread and no other: the stuck reply would stop the whole service.
    ForkedService service("transport.single", 0, false);
    ASSERT_TRUE(service.waitReady());
    const int stuck = kq::test::rawConnect("transport.single");
    ASSERT_GE(stuck, 0);
    const std::vector<uint8_t> size = int32Bytes(1024 * 1024);
    // The reply is a mebibyte and nothing here reads it, so sending it cannot finish once the
    // socket's buffers are full.
    ASSERT_TRUE(kq::test::rawSend(stuck, kq::test::rawRequest(kq::test::LARGE_REPLY, size)));

    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    // The only thread has to give up the stuck reply before it can answer, so this succeeds only
    // if sending has a limit.
    EXPECT_EQ(proxy->pingBinder(), android::NO_ERROR);
    EXPECT_TRUE(kq::test::peerClosed(stuck));
    close(stuck);
    // Unlike a client that leaves, one that stays without reading is cut off by the service, and
    // that is logged.
    EXPECT_EQ(droppedConnectionLines(service), 1u) << service.log();
}

TEST(TransportProtection, ConnectionsOfOneUidAreCapped) {
    constexpr int kCap = 256;
    kq::test::Device device;
    ForkedService service("transport.capped");
    // No probing connection is opened and closed first: its close might still be on its way
    // when the cap is reached. The first connection that gets through is kept.
    std::vector<int> connections;
    // Connecting is itself the test of readiness here. The wait ends at the first success, so
    // exactly one descriptor is stored.
    kq::test::waitUntil([&] {
        const int fd = kq::test::rawConnect("transport.capped");
        if (fd >= 0) connections.push_back(fd);
        return fd >= 0;
    });
    ASSERT_EQ(connections.size(), 1u);
    // The connection kept above counts towards the cap, so 255 more are opened.
    while (connections.size() < kCap) {
        const int fd = kq::test::rawConnect("transport.capped");
        ASSERT_GE(fd, 0);
        connections.push_back(fd);
    }
    // A round trip on each makes sure that every one of them was admitted.
    for (int fd : connections) ASSERT_TRUE(kq::test::rawPing(fd));

    // Connecting still succeeds above the cap; the refusal shows only when the service closes the
    // new connection. Two attempts are made so that the check below can tell one log line per
    // refusal from a single line for both.
    for (int refused = 0; refused < 2; ++refused) {
        const int over = kq::test::rawConnect("transport.capped");
        ASSERT_GE(over, 0);
        EXPECT_TRUE(kq::test::peerClosed(over));
        close(over);
    }
    const std::string capLine = "refusing connections of uid " + std::to_string(getuid());
    size_t capLines = 0;
    for (const std::string& message : kq::test::logMessages(service.log(), "binder")) {
        if (message.find(capLine) != std::string::npos) ++capLines;
    }
    EXPECT_EQ(capLines, 1u) << service.log();

    EXPECT_TRUE(kq::test::rawPing(connections.front())) << "admitted connections are served on";
    close(connections.back());
    connections.pop_back();
    // The service learns of the close on its own time; until then a new connection is refused.
    bool connected = true;
    // A refused attempt connects but gets no answer to its ping, so it is closed and tried again.
    // If connecting itself fails, the lambda returns true to end the wait at once, and connected
    // tells that outcome from a served connection.
    const bool admitted = kq::test::waitUntil([&] {
        const int again = kq::test::rawConnect("transport.capped");
        connected = again >= 0;
        const bool served = connected && kq::test::rawPing(again);
        // Closed after every try, so that the attempts themselves do not fill the freed slot.
        if (connected) close(again);
        return served || !connected;
    }) && connected;
    ASSERT_TRUE(connected);
    EXPECT_TRUE(admitted) << "a freed slot admits a new connection";
    for (int fd : connections) close(fd);
}

namespace transport = android::transport;

const char* resultName(transport::ReceiveResult result) {
    switch (result) {
        case transport::ReceiveResult::MESSAGE: return "a message";
        case transport::ReceiveResult::NOTHING: return "nothing";
        case transport::ReceiveResult::CLOSED: return "closed";
        case transport::ReceiveResult::MALFORMED: return "malformed";
    }
    // Reached only by a value outside the listed results. With no default case, a compiler that
    // checks enum switches can point out a result added later.
    return "?";
}

// A socket pair whose receiving end gets the sender's credentials, as a server's connection does.
struct RecordPair {
    int sender = -1;
    int receiver = -1;
    // A constructor cannot use fatal assertions, so a failed socketpair leaves both ends at -1 and
    // each test checks receiver before going on.
    RecordPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
        sender = fds[0];
        receiver = fds[1];
        const int on = 1;
        // Set before anything is sent, so that the first record already comes with credentials.
        setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    ~RecordPair() {
        if (sender >= 0) close(sender);
        if (receiver >= 0) close(receiver);
    }
    void closeSender() {
        close(sender);
        // Marks the end as closed, so the destructor does not close the number again after it may
        // have been given to another file.
        sender = -1;
    }
};

// What a receive said, for a failed expectation's message.
std::string received(transport::ReceiveResult result, const char* fault, int error) {
    return std::string(resultName(result)) + (fault != nullptr ? std::string(" (") + fault + ")" : "") +
           ", errno " + std::to_string(error) + " (" + strerror(error) + ")";
}

struct EarlyEndCase {
    const char* name;
    transport::RecordKind kind;
    size_t size;
    // Handed on to receiveMessage: whether it may block until the first record arrives.
    bool waitForFirst;
    int receivesBeforeEnd;  // the receives of the message that find its records before the end is reported
};

// The sender has sent every record of the message and closed; whichever receive the kernel
// answers with an early end, the message arrives whole.
TEST(TransportReceive, RecordsQueuedBeforeThePeerClosedArriveWhenTheEndIsReportedEarly) {
    // A message of one full record plus 100 bytes takes two records, so one receive passes and the
    // second ends early. Two full records plus 100 bytes take three, so two pass. The 100-byte
    // messages meet the early end at their first receive.
    const EarlyEndCase cases[] = {
        {"a reply in one record", transport::KIND_REPLY, 100, true, 0},
        {"the last record of a reply", transport::KIND_REPLY, transport::kMaxRecordPayload + 100, true, 1},
        {"a request in one record, read without waiting", transport::KIND_TRANSACTION, 100, false, 0},
        {"the last record of a request", transport::KIND_TRANSACTION, 2 * transport::kMaxRecordPayload + 100, false, 2},
    };
    for (const EarlyEndCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<uint8_t> parcel(test.size);
        for (size_t i = 0; i < parcel.size(); ++i) parcel[i] = static_cast<uint8_t>(i * 7 + i / 251);
        RecordPair pair;
        ASSERT_GE(pair.receiver, 0);
        // The same thread sends everything before it reads, so the socket has to hold the whole
        // message.
        ASSERT_EQ(transport::sendMessage(pair.sender, test.kind, 5, 0, parcel.data(), parcel.size()), android::NO_ERROR);
        pair.closeSender();

        armEarlyEnd(pair.receiver, test.receivesBeforeEnd);
        transport::Message message;
        const char* fault = nullptr;
        errno = 0;
        const transport::ReceiveResult result =
                transport::receiveMessage(pair.receiver, test.kind, test.waitForFirst, &message, &fault);
        // Saved at once, because the checks that follow may change errno before the message is
        // built.
        const int error = errno;
        // Without this check a case could pass although the early end never happened, for instance
        // if fewer receives were made than the case expects.
        EXPECT_EQ(gEarlyEndFd.load(), -1) << "the early end was reported";
        // If the end was not reported, the trap must not stay set: the next pair may get the same
        // descriptor number.
        armEarlyEnd(-1, 0);
        EXPECT_EQ(result, transport::ReceiveResult::MESSAGE) << received(result, fault, error);
        if (result != transport::ReceiveResult::MESSAGE) continue;
        EXPECT_EQ(message.word, 5u);
        ASSERT_EQ(message.size, parcel.size());
        EXPECT_EQ(std::memcmp(message.data, parcel.data(), parcel.size()), 0);
        // Only requests are checked for credentials. Both ends belong to this process, so its own
        // uid is the one to accept, and a null refusal means accepted.
        if (test.kind == transport::KIND_TRANSACTION) {
            EXPECT_EQ(transport::credentialsRefusal(message, getuid()), nullptr) << "the records' own credentials";
        }
    }
}

// The second look changes no end that is one: a peer gone with nothing queued, and an empty
// record (known by its credentials), still end the connection.
TEST(TransportReceive, AnEndOrAnEmptyRequestRecordStillEndsTheConnection) {
    {
        SCOPED_TRACE("a peer gone with nothing queued");
        RecordPair pair;
        ASSERT_GE(pair.receiver, 0);
        pair.closeSender();
        transport::Message message;
        const char* fault = nullptr;
        // The end of a connection stays in place, so one pair serves all four combinations. With
        // wait set the receive must return too, instead of blocking for a record that cannot come.
        for (const transport::RecordKind kind : {transport::KIND_TRANSACTION, transport::KIND_REPLY}) {
            for (const bool wait : {false, true}) {
                const transport::ReceiveResult result = transport::receiveMessage(pair.receiver, kind, wait, &message, &fault);
                EXPECT_EQ(result, transport::ReceiveResult::CLOSED) << received(result, fault, errno);
            }
        }
    }
    {
        SCOPED_TRACE("an empty record before a request, the sender still there");
        RecordPair pair;
        ASSERT_GE(pair.receiver, 0);
        // A receive returns 0 for an empty record just as it does at the end of a connection, but
        // the record brings the sender's credentials with it.
        ASSERT_EQ(send(pair.sender, "", 0, MSG_NOSIGNAL), 0);
        const uint8_t parcel[4] = {1, 2, 3, 4};
        ASSERT_EQ(transport::sendMessage(pair.sender, transport::KIND_TRANSACTION, 1, 0, parcel, sizeof parcel),
                  android::NO_ERROR);
        transport::Message message;
        const char* fault = nullptr;
        const transport::ReceiveResult result =
                transport::receiveMessage(pair.receiver, transport::KIND_TRANSACTION, false, &message, &fault);
        // The valid request behind the empty record must not be delivered, although it is queued
        // and the sender is still connected.
        EXPECT_EQ(result, transport::ReceiveResult::CLOSED) << received(result, fault, errno);
    }
}

}  // namespace
