// The threaded Cap'n Proto floor of the transport's benchmarks (its tables'
// "Cap'n Proto floor"): the same calls written directly on Cap'n Proto with
// the same schema, made and served the way the transport makes and serves
// them: every Cap'n Proto object on a loop thread of its own, each call from a
// blocked thread through kj::Executor::executeSync, each operation served on a
// worker thread, the nested call included. bare_capnp.h is the other Cap'n
// Proto floor, one thread per process.
#ifndef PELTO_BENCH_TRANSPORT_FLOOR_H
#define PELTO_BENCH_TRANSPORT_FLOOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap_data.h"

namespace pelto_bench::floor {

// Serves wire::Peer at a Unix socket until destroyed.
class Server {
public:
    explicit Server(const std::string& path);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Connected to a Server: a session, a bitmap and a monitor of its own.
class Client {
public:
    explicit Client(const std::string& path);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // writeChunk on the bitmap with the monitor; the server calls it back.
    void writeChunk(std::int32_t first, std::int32_t second, std::int32_t third);
    // createBitmap on the session; the bitmap is kept until the client goes.
    void createBitmap(const BitmapData& info);
    std::uint64_t monitorCalls() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelto_bench::floor

#endif  // PELTO_BENCH_TRANSPORT_FLOOR_H
