// The gRPC floor of the transport's benchmarks (grpc_floor.proto): gRPC's
// synchronous stub, called on the benchmark's thread, to the synchronous server
// of pelto_bench_grpc_peer over a Unix socket. Built where gRPC is installed.
#ifndef PELTO_BENCH_GRPC_FLOOR_H
#define PELTO_BENCH_GRPC_FLOOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap_data.h"

namespace pelto_bench::grpc_floor {

class Client {
public:
    // Connected to the peer's socket once constructed; throws when it cannot
    // connect within `timeoutMs`.
    Client(const std::string& path, int timeoutMs);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The nested call's floor: WriteChunk(1, 2, 3), then WriteChunkHandled
    // with what it answered. Throws when either fails.
    void writeChunk();
    // CreateBitmap with `info`, every field present; the bitmap's number is
    // kept. Throws when it fails.
    void createBitmap(const BitmapData& info);
    std::uint64_t handledCalls() const { return handled_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t handled_ = 0;
};

}  // namespace pelto_bench::grpc_floor

#endif  // PELTO_BENCH_GRPC_FLOOR_H
