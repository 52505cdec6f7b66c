// The gRPC floor's server (grpc_floor.proto):
//   pelto_bench_grpc_peer <socket>
// serves Board with gRPC's synchronous server on that Unix socket, says
// "ready", and stops once its input closes.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "grpc_floor.grpc.pb.h"

namespace {

using namespace pelto_bench::grpc_floor;

// Answers three unary calls with little work beyond gRPC's own: a sum, a check and an append. One
// instance serves all connections, and gRPC may run its methods on several threads at once, so
// bitmaps_ is touched only under mutex_; the chunk calls keep no state.
class BenchBoard final : public Board::Service {
public:
    grpc::Status WriteChunk(grpc::ServerContext*, const Chunk* chunk, ChunkValue* value) override {
        value->set_value(chunk->first() + chunk->second() + chunk->third());
        return grpc::Status::OK;
    }

    grpc::Status WriteChunkHandled(grpc::ServerContext*, const ChunkHandled* handled, Empty*) override {
        // Refused only when both are zero: flag 0 with value 6 passes.
        if (handled->flag() == 0 && handled->value() == 0) {
            return {grpc::StatusCode::INVALID_ARGUMENT, "nothing handled"};
        }
        return grpc::Status::OK;
    }

    // The bitmap is its scanline count, kept under its number.
    grpc::Status CreateBitmap(grpc::ServerContext*, const BitmapInfo* info, BitmapRef* bitmap) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The size before the append is the new element's index, giving ids 0, 1, 2; without one
        // lock over both steps, two calls could get the same id.
        bitmap->set_id(bitmaps_.size());
        bitmaps_.push_back(info->cnt_scanlines());
        return grpc::Status::OK;
    }

private:
    std::mutex mutex_;
    std::vector<std::int32_t> bitmaps_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pelto_bench_grpc_peer <socket>\n";
        return 2;
    }
    // Declared before the server, which keeps only a pointer to it, so it is destroyed after it.
    BenchBoard board;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
    builder.RegisterService(&board);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::cerr << "pelto_bench_grpc_peer: cannot serve at " << argv[1] << "\n";
        return 2;
    }
    // Printed once the server is listening, and flushed so that a reader on a pipe sees it
    // immediately.
    std::cout << "ready" << std::endl;
    char ignored[64];
    // Input is discarded; end of file (0) or an error (-1) ends the wait.
    while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {}
    server->Shutdown();
    return 0;
}
