// The gRPC path of the IPC comparison: a synchronous unary call over a Unix socket (address
// "unix:<path>"), one channel per client.
#include <cstdio>

#include <grpcpp/grpcpp.h>

#include "compare.grpc.pb.h"
#include "harness.h"

namespace {

using kq::bench::Caller;

// Answers whether first is less than second over gRPC, and times nothing itself. main hands
// peerMain two callbacks: one runs the blocking server, the other builds a caller inside each
// client process after the fork. The token and second argument are set once per caller, so only
// first changes between calls.
class CompareService final : public kq::bench::Compare::Service {
    grpc::Status Compare(grpc::ServerContext*, const kq::bench::CompareRequest* request,
                         kq::bench::CompareReply* reply) override {
        if (request->interface_token() != kq::bench::kInterfaceToken) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "wrong interface token");
        }
        reply->set_status(0);
        reply->set_result(request->first() < request->second());
        return grpc::Status::OK;
    }
};

int serve(const std::string& address) {
    CompareService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) {
        fprintf(stderr, "grpc: could not listen on %s\n", address.c_str());
        return 1;
    }
    // BuildAndStart has bound the address by now; announcing earlier would let clients call before
    // anything listens.
    kq::bench::printReady();
    server->Wait();
    // Nothing here shuts the server down, so getting past Wait counts as failure.
    return 1;
}

class GrpcCaller : public Caller {
public:
    // Channels connect lazily, so an unreachable address shows up as a failed warm-up call, not as
    // a null caller.
    explicit GrpcCaller(const std::string& address)
            : mStub(kq::bench::Compare::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {
        mRequest.set_interface_token(kq::bench::kInterfaceToken);
        mRequest.set_second(kq::bench::kSecondArgument);
    }

    bool call(int32_t first) override {
        // A ClientContext serves one RPC only, hence a new one per call while mRequest is reused.
        grpc::ClientContext context;
        mRequest.set_first(first);
        kq::bench::CompareReply reply;
        const grpc::Status status = mStub->Compare(&context, mRequest, &reply);
        // The answer is recomputed locally: with second at 7, first 6 must give true and 7 false.
        return status.ok() && reply.status() == 0 && reply.result() == (first < kq::bench::kSecondArgument);
    }

private:
    std::unique_ptr<kq::bench::Compare::Stub> mStub;
    kq::bench::CompareRequest mRequest;
};

}  // namespace

int main(int argc, char** argv) {
    kq::bench::Peer peer;
    peer.serve = [](const std::string& path, const std::string& address) {
        if (path == "grpc") return serve(address);
        fprintf(stderr, "unknown path %s\n", path.c_str());
        return 2;
    };
    peer.connect = [](const std::string& path, const std::string& address) -> std::unique_ptr<Caller> {
        if (path != "grpc") return nullptr;
        return std::make_unique<GrpcCaller>(address);
    };
    return kq::bench::peerMain(argc, argv, peer);
}
