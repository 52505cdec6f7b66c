// The floor's server and client, on Cap'n Proto alone.
#include "transport_floor.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/vector.h>

#include <atomic>
#include <utility>

#include "io/loop.h"
#include "threads/workers.h"
#include "wire.capnp.h"
#include "wire_bitmap.h"

namespace pelto_bench::floor {
namespace {

using pelto::transport::Loop;
using pelto::transport::makeTask;
using pelto::transport::WorkerPool;
namespace wire = pelto::wire;

// A loop and its workers, as the transport has.
struct Side {
    WorkerPool workers{64};  // each nesting level holds one on each side
    Loop loop;
};

// Runs `work` on a worker, then `reply` on the loop; resolves once it has.
template <class Work, class Reply>
kj::Promise<void> offload(Side& side, Work work, Reply reply) {
    // Lives on the heap so that its address stays fixed: the worker and the loop both reach it
    // through the raw pointer `running`.
    struct Call {
        Work work;
        Reply reply;
        kj::Own<kj::PromiseFulfiller<void>> done;
    };
    auto done = kj::newPromiseAndFulfiller<void>();
    auto call = kj::heap<Call>(Call{std::move(work), std::move(reply), kj::mv(done.fulfiller)});
    Call* const running = call.get();
    // The fulfiller belongs to the loop's thread, as KJ promises are not thread-safe, so the
    // worker goes back through the loop to call `reply` and `fulfill`. `reply` comes first, so
    // results are filled in before the RPC completes.
    side.workers.post(makeTask([&side, running] {
        running->work();
        side.loop.run([running] {
            running->reply();
            running->done->fulfill();
        });
    }));
    // Hands ownership of the call to the returned promise, which keeps `running` valid for as long
    // as that promise is held.
    return done.promise.attach(kj::mv(call));
}

// ---- server ----------------------------------------------------------------------

class FloorBitmap final : public wire::Bitmap::Server {
public:
    explicit FloorBitmap(Side& side) : side_(side) {}

    // The monitor stays on the loop; the worker calls it through the loop.
    kj::Promise<void> writeChunk(WriteChunkContext context) override {
        // Plain copies of the parameters, so the worker never reads the Cap'n Proto message.
        struct Chunk {
            std::int32_t first, second, third;
            wire::WriteChunkMonitor::Client monitor;
        };
        const auto params = context.getParams();
        auto chunk =
            kj::heap<Chunk>(Chunk{params.getFirst(), params.getSecond(), params.getThird(), params.getMonitor()});
        // Must follow the reads above, since `params` points into the message released here.
        context.releaseParams();
        // Moving `chunk` into `attach` later moves only the owning pointer, so this reference
        // stays good.
        Chunk& held = *chunk;
        Side& side = side_;
        return offload(
                   side,
                   [&side, &held] {
                       const std::int32_t value = held.first + held.second + held.third;
                       // The worker waits here for the monitor's answer, so the client's
                       // `writeChunk` completes only after its monitor has been called. Chunk
                       // values 1, 2 and 3 send back flag 1 and value 6.
                       side.loop.run([&held, value] {
                           auto handled = held.monitor.writeChunkHandledRequest();
                           handled.setFlag(1);
                           handled.setValue(value);
                           return handled.send().ignoreResult();
                       });
                   },
                   [] {})
            .attach(kj::mv(chunk));
    }

private:
    Side& side_;
};

class FloorSession final : public wire::Session::Server {
public:
    explicit FloorSession(Side& side) : side_(side) {}

    // Decoding happens on the loop, before the parameters are released; the worker then adds the
    // string count to the scanline count, so 10 scanlines and 3 strings give 13. That sum stays on
    // this side: the reply carries only a new bitmap. The captured `context` keeps the call's
    // results reachable until the reply runs on the loop.
    kj::Promise<void> createBitmap(CreateBitmapContext context) override {
        auto info = std::make_shared<BitmapData>(decode(context.getParams().getInfo()));
        context.releaseParams();
        Side& side = side_;
        return offload(
            side, [info] { info->cntScanlines += static_cast<std::int32_t>(info->strings.size()); },
            [context, &side]() mutable { context.getResults().setResult(kj::heap<FloorBitmap>(side)); });
    }

private:
    Side& side_;
};

class FloorTransfer final : public wire::Transfer::Server {
public:
    explicit FloorTransfer(Side& side) : side_(side) {}

    // Answers directly on the loop without using a worker; a value of 1 gives `out` 2.
    kj::Promise<void> openSession(OpenSessionContext context) override {
        const std::int32_t out = context.getParams().getValue() + 1;
        context.getResults().setOut(out);
        context.getResults().setResult(kj::heap<FloorSession>(side_));
        return kj::READY_NOW;
    }

private:
    Side& side_;
};

class FloorPeer final : public wire::Peer::Server {
public:
    explicit FloorPeer(Side& side) : side_(side) {}
    kj::Promise<void> transfer(TransferContext context) override {
        context.getResults().setTransfer(kj::heap<FloorTransfer>(side_));
        return kj::READY_NOW;
    }

private:
    Side& side_;
};

// ---- client ------------------------------------------------------------------------

class FloorMonitor final : public wire::WriteChunkMonitor::Server {
public:
    FloorMonitor(Side& side, std::atomic<std::uint64_t>& calls) : side_(side), calls_(calls) {}

    kj::Promise<void> writeChunkHandled(WriteChunkHandledContext context) override {
        const bool flag = context.getParams().getFlag() != 0;
        const std::int32_t value = context.getParams().getValue();
        context.releaseParams();
        // Lets the task capture the counter itself rather than `this`.
        std::atomic<std::uint64_t>& calls = calls_;
        return offload(
            side_,
            [flag, value, &calls] {
                // Skips a call only when both flag and value are zero. Relaxed order is enough
                // because the counter guards no other data.
                if (flag || value != 0) calls.fetch_add(1, std::memory_order_relaxed);
            },
            [] {});
    }

private:
    Side& side_;
    std::atomic<std::uint64_t>& calls_;
};

}  // namespace

struct Server::State {
    Side side;
    kj::Own<kj::ConnectionReceiver> receiver;
    kj::Own<capnp::TwoPartyServer> server;
    kj::Promise<void> listening = nullptr;
};

Server::Server(const std::string& path) : state_(std::make_unique<State>()) {
    State& state = *state_;
    // KJ's I/O objects are tied to the thread of their event loop, so they are created there, and
    // the destructor drops them there too.
    state.side.loop.run([&state, path]() -> kj::Promise<void> {
        return state.side.loop.io()
            .getNetwork()
            .parseAddress("unix:" + path)
            .then([&state](kj::Own<kj::NetworkAddress> address) {
                state.receiver = address->listen();
                state.server = kj::heap<capnp::TwoPartyServer>(kj::heap<FloorPeer>(state.side));
                // Kept as a member because dropping a KJ promise cancels it, which would stop
                // accepting connections.
                state.listening = state.server->listen(*state.receiver);
            });
    });
}

Server::~Server() {
    State& state = *state_;
    state.side.loop.run([&state] {
        // Users go before what they use: the accept task refers to both the server and the
        // receiver.
        state.listening = nullptr;
        state.server = nullptr;
        state.receiver = nullptr;
    });
}

struct Client::State {
    Side side;
    std::atomic<std::uint64_t> monitorCalls{0};
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyClient> rpc;
    // Null capabilities are placeholders until the constructor's loop task assigns real ones.
    wire::Session::Client session = nullptr;
    wire::Bitmap::Client bitmap = nullptr;
    wire::WriteChunkMonitor::Client monitor = nullptr;
    // Holds each bitmap made by `createBitmap`, so none is released before the client is
    // destroyed.
    kj::Vector<wire::Bitmap::Client> kept;
};

Client::Client(const std::string& path) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.side.loop.run([&state, path]() -> kj::Promise<void> {
        return state.side.loop.io()
            .getNetwork()
            .parseAddress("unix:" + path)
            .then([](kj::Own<kj::NetworkAddress> address) { return address->connect(); })
            .then([&state](kj::Own<kj::AsyncIoStream> stream) {
                state.stream = kj::mv(stream);
                // Keeps a reference to the stream, so the stream has to outlive it.
                state.rpc = kj::heap<capnp::TwoPartyClient>(*state.stream);
                auto peer = state.rpc->bootstrap().castAs<wire::Peer>();
                // Promise pipelining: the calls down to `createBitmap` are sent without waiting
                // for one another's answers.
                auto transfer = peer.transferRequest().send().getTransfer();
                auto open = transfer.openSessionRequest();
                open.setValue(1);
                state.session = open.send().getResult();
                state.bitmap = state.session.createBitmapRequest().send().getResult();
                state.monitor = kj::heap<FloorMonitor>(state.side, state.monitorCalls);
                // The only wait for the pipelined calls; a failure in any of them surfaces here.
                return state.bitmap.whenResolved();
            });
    });
}

Client::~Client() {
    State& state = *state_;
    state.side.loop.run([&state] {
        // Capabilities are dropped while the connection still exists, then the RPC system, then
        // the stream it reads and writes.
        state.kept.clear();
        state.monitor = nullptr;
        state.bitmap = nullptr;
        state.session = nullptr;
        state.rpc = nullptr;
        state.stream = nullptr;
    });
}

void Client::writeChunk(std::int32_t first, std::int32_t second, std::int32_t third) {
    State& state = *state_;
    // Capturing by reference relies on `run` not returning until the request is done.
    state.side.loop.run([&] {
        auto request = state.bitmap.writeChunkRequest();
        request.setFirst(first);
        request.setSecond(second);
        request.setThird(third);
        // Passes a capability hosted on this side, so the server calls back over the same
        // connection.
        request.setMonitor(state.monitor);
        return request.send().ignoreResult();
    });
}

void Client::createBitmap(const BitmapData& info) {
    State& state = *state_;
    state.side.loop.run([&] {
        auto request = state.session.createBitmapRequest();
        encode(request.initInfo(), info);
        // Runs only on success, so a failed call adds nothing to `kept`.
        return request.send().then([&state](capnp::Response<wire::Session::CreateBitmapResults>&& response) {
            state.kept.add(response.getResult());
        });
    });
}

// Needs no trip through the loop. The monitor counts before it answers, and the server waits for
// that answer, so a finished `writeChunk` is already included.
std::uint64_t Client::monitorCalls() const { return state_->monitorCalls.load(std::memory_order_relaxed); }

}  // namespace pelto_bench::floor
