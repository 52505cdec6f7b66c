// The bare Cap'n Proto floor of the transport's benchmarks: the same calls in
// the same schema (wire.capnp), made and served the way Cap'n Proto is used
// without a transport around it: one thread per process, which runs its event
// loop and does everything on it, asynchronously; no executeSync on the path
// of a call and no workers. The server calls the client's monitor back and
// waits for its answer before it answers writeChunk, as the board does.
//
// The client is a thread of its own with its own event loop; the benchmark's
// thread hands it a whole block of calls at once, which it makes one after
// the other and times there, so that the hand-over is outside the times.
#ifndef PELTO_BENCH_BARE_CAPNP_H
#define PELTO_BENCH_BARE_CAPNP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_data.h"

namespace pelto_bench::bare {

// Serves wire::Peer at a Unix socket on a thread of its own until destroyed;
// listening once constructed. Throws when it cannot listen.
class Server {
public:
    explicit Server(const std::string& path);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Connected to a Server once constructed, with a session, a bitmap and a
// monitor of its own. Throws when it cannot connect.
class Client {
public:
    explicit Client(const std::string& path);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `count` calls one after the other on the client's thread; the time of
    // each, from the request's making to its answer, in nanoseconds.
    // writeChunk(1, 2, 3) on the bitmap with the monitor, which the server
    // calls back:
    std::vector<double> writeChunks(int count);
    // createBitmap on the session; the bitmaps are kept until the client goes:
    std::vector<double> createBitmaps(const BitmapData& info, int count);
    std::uint64_t monitorCalls() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace pelto_bench::bare

#endif  // PELTO_BENCH_BARE_CAPNP_H
