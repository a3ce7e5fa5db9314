// The common half of every path the IPC comparison measures: a path's executable serves the
// compare method (interface token and two int32 in, a status and a bool out) or calls it in a
// closed loop, and reports what the calls took in one line the driver reads.
//
//   <peer> serve <path> <address> [--cpu N]
//       serves until killed; prints "ready" on stdout once callers may connect.
//   <peer> call <path> <address> --seconds S --clients K [--cpu N] [--baseline SOCKET]
//       forks K client processes; each connects, warms its connection, waits for the others,
//       then calls for S seconds, timing every call with CLOCK_MONOTONIC. Prints one line:
//       "calls=<n> seconds=<wall> p50=<ns> p99=<ns> p999=<ns>".
//       With --baseline, each client also connects to the raw server at SOCKET and the clients
//       call the path and raw in turns of kTurnNanoseconds, all switching at the same moments,
//       so that both meet the same load of the machine; a second line "baseline calls=..."
//       gives raw's figures, and each line's seconds are the time of its own turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kq::bench {

// The interface token every path sends first.
constexpr char kInterfaceToken[] = "com.kq.bench.ICompare";
// The second argument of every call; the service answers first < second.
constexpr int32_t kSecondArgument = 7;

// One client's connection to a path's server. call() makes one round trip and checks that the
// answer is what the service computes; false ends the client with an error.
class Caller {
public:
    virtual ~Caller() = default;
    virtual bool call(int32_t first) = 0;
};

// The raw baseline: the runtime's 20-byte record header and the compare request's parcel (the
// strict-mode word, the interface token as a String16, two int32) as one SOCK_SEQPACKET record,
// answered by one record, which the raw server sends as long as the runtime's reply.
constexpr size_t kRawRequestSize = 20 + 4 + 4 + ((sizeof kInterfaceToken * 2 + 3) & ~size_t{3}) + 4 + 4;
// The header and the reply parcel: the status (an int32 when it is ok) and the bool.
constexpr size_t kRawReplySize = 20 + 4 + 4;

// A caller of the raw server: the request as one record, the answer read as one.
class RawCaller : public Caller {
public:
    explicit RawCaller(int fd);
    ~RawCaller() override;
    bool call(int32_t first) override;

protected:
    const int mFd;
    const std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
};

// The connected socket of the raw server at `path`, or -1 with the reason on stderr.
int connectRawSocket(const std::string& path);

struct Peer {
    // Serves `path` at `address` and prints "ready" (see printReady) when callers may connect;
    // returns only on failure, with the process's exit status.
    std::function<int(const std::string& path, const std::string& address)> serve;
    // A connected caller of `path` at `address`, or null with the reason on stderr.
    std::function<std::unique_ptr<Caller>(const std::string& path, const std::string& address)> connect;
};

// Runs the peer's command line (see above); the process's exit status.
int peerMain(int argc, char** argv, const Peer& peer);

// Tells the driver that the server is listening.
void printReady();

// A listening AF_UNIX socket of `type` bound at `path` (replacing what is there), or -1 with the
// reason on stderr.
int listenAt(const std::string& path, int type);

// Accepts connections on `listener` for ever, serving each on a thread of its own that runs
// `serve(fd)`, which closes the descriptor.
[[noreturn]] void serveThreadPerConnection(int listener, void (*serve)(int fd));

// Moves the calling process (all threads it starts from now on) onto one CPU.
bool pinToCpu(int cpu);

}  // namespace kq::bench
