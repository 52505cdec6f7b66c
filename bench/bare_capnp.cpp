// The bare Cap'n Proto floor's server and client: each a thread with its own
// event loop, on which every object of it lives.
#include "bare_capnp.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/vector.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "io/loop.h"
#include "wire.capnp.h"
#include "wire_bitmap.h"

namespace pelto_bench::bare {
namespace {

namespace wire = pelto::wire;
using Clock = std::chrono::steady_clock;

void report(const char* who, const std::exception& error) {
    std::fprintf(stderr, "bare Cap'n Proto %s: %s\n", who, error.what());
}

// ---- server ----------------------------------------------------------------------

class BareBitmap final : public wire::Bitmap::Server {
public:
    // Calls the monitor back and answers once the monitor has.
    kj::Promise<void> writeChunk(WriteChunkContext context) override {
        const auto params = context.getParams();
        auto handled = params.getMonitor().writeChunkHandledRequest();
        handled.setFlag(1);
        handled.setValue(params.getFirst() + params.getSecond() + params.getThird());
        return handled.send().ignoreResult();
    }
};

class BareSession final : public wire::Session::Server {
public:
    kj::Promise<void> createBitmap(CreateBitmapContext context) override {
        const BitmapData info = decode(context.getParams().getInfo());
        scanlines_ += info.cntScanlines;
        context.getResults().setResult(kj::heap<BareBitmap>());
        return kj::READY_NOW;
    }

private:
    std::int64_t scanlines_ = 0;
};

class BareTransfer final : public wire::Transfer::Server {
public:
    kj::Promise<void> openSession(OpenSessionContext context) override {
        const std::int32_t out = context.getParams().getValue() + 1;
        context.getResults().setOut(out);
        context.getResults().setResult(kj::heap<BareSession>());
        return kj::READY_NOW;
    }
};

class BarePeer final : public wire::Peer::Server {
public:
    kj::Promise<void> transfer(TransferContext context) override {
        context.getResults().setTransfer(kj::heap<BareTransfer>());
        return kj::READY_NOW;
    }
};

// ---- client ------------------------------------------------------------------------

class BareMonitor final : public wire::WriteChunkMonitor::Server {
public:
    explicit BareMonitor(std::atomic<std::uint64_t>& calls) : calls_(calls) {}

    kj::Promise<void> writeChunkHandled(WriteChunkHandledContext context) override {
        if (context.getParams().getFlag() != 0 || context.getParams().getValue() != 0) {
            calls_.fetch_add(1, std::memory_order_relaxed);
        }
        return kj::READY_NOW;
    }

private:
    std::atomic<std::uint64_t>& calls_;
};

// `count` calls of `call` (which gives a promise), each made once the one
// before has been answered, the time of each appended to `times`.
template <class Call>
kj::Promise<void> timed(int count, const Call& call, std::vector<double>& times) {
    if (count <= 0) return kj::READY_NOW;
    const Clock::time_point start = Clock::now();
    return call().then([count, &call, &times, start] {
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        return timed(count - 1, call, times);
    });
}

// Runs `work` (which gives a promise) on the executor's thread and waits until
// it has resolved. ThreadSanitizer does not see the synchronisation inside KJ's
// executeSync, so the hand-over is annotated both ways, as the transport's
// own is (io/loop.h).
template <class Work>
void runOn(const kj::Executor& executor, Work work) {
    pelto::transport::handOffRelease();
    executor.executeSync([&work] {
        pelto::transport::handOffAcquire();
        return work().then([] { pelto::transport::handOffRelease(); });
    });
    pelto::transport::handOffAcquire();
}

}  // namespace

// What the owner's thread keeps of a thread that runs an event loop: the way
// to hand it work, and to end it.
struct LoopThread {
    std::thread thread;
    // Set once the thread is ready. An event that the executor still holds
    // when the loop ends fails, so the loop is ended through a fulfiller that
    // may be fulfilled from any thread, and does nothing once the loop is gone.
    kj::Own<const kj::Executor> executor;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop;

    // Ends the loop (if it still runs) and joins the thread.
    void end() {
        if (stop) stop->fulfill();
        if (thread.joinable()) thread.join();
        stop = nullptr;
        executor = nullptr;
    }
};

// Runs `setUp(io)` on a new thread, named `name`, with its own event loop,
// then serves that loop until the owner ends it; setUp gives the promise to
// wait on alongside (a server's listening, or a never-done promise). Returns
// once setUp has returned; rethrows what it threw.
template <class SetUp>
void start(LoopThread& loop, const char* name, SetUp setUp) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    loop.thread = std::thread([&loop, name, ready = std::move(ready), setUp = std::move(setUp)]() mutable {
        bool up = false;
        try {
            ::pthread_setname_np(::pthread_self(), name);  // for profiles
            kj::AsyncIoContext io = kj::setupAsyncIo();
            auto stopped = kj::newPromiseAndCrossThreadFulfiller<void>();
            kj::Promise<void> running = setUp(io);
            loop.stop = kj::mv(stopped.fulfiller);
            loop.executor = kj::getCurrentThreadExecutor().addRef();
            up = true;
            ready.set_value();
            running.exclusiveJoin(kj::mv(stopped.promise)).wait(io.waitScope);
        } catch (const std::exception& error) {
            if (!up) {
                ready.set_exception(std::current_exception());
            } else {
                report("thread", error);
            }
        }
    });
    try {
        started.get();
    } catch (...) {
        loop.thread.join();
        throw;
    }
}

struct Server::State {
    LoopThread loop;
};

Server::Server(const std::string& path) : state_(std::make_unique<State>()) {
    start(state_->loop, "bare server", [path](kj::AsyncIoContext& io) -> kj::Promise<void> {
        auto receiver = io.provider->getNetwork().parseAddress("unix:" + path).wait(io.waitScope)->listen();
        auto server = kj::heap<capnp::TwoPartyServer>(kj::heap<BarePeer>());
        auto listening = server->listen(*receiver);
        return listening.attach(kj::mv(server), kj::mv(receiver));
    });
}

Server::~Server() { state_->loop.end(); }

// The client's objects, on its thread.
struct Objects {
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyClient> rpc;
    wire::Session::Client session = nullptr;
    wire::Bitmap::Client bitmap = nullptr;
    wire::WriteChunkMonitor::Client monitor = nullptr;
    kj::Vector<wire::Bitmap::Client> kept;
};

struct Client::State {
    LoopThread loop;
    std::atomic<std::uint64_t> monitorCalls{0};
    Objects* objects = nullptr;  // the client thread's; used on it only
};

Client::Client(const std::string& path) : state_(std::make_unique<State>()) {
    State& state = *state_;
    start(state.loop, "bare client", [&state, path](kj::AsyncIoContext& io) -> kj::Promise<void> {
        auto objects = kj::heap<Objects>();
        objects->stream =
            io.provider->getNetwork().parseAddress("unix:" + path).wait(io.waitScope)->connect().wait(io.waitScope);
        objects->rpc = kj::heap<capnp::TwoPartyClient>(*objects->stream);
        auto transfer = objects->rpc->bootstrap().castAs<wire::Peer>().transferRequest().send().getTransfer();
        auto open = transfer.openSessionRequest();
        open.setValue(1);
        objects->session = open.send().getResult();
        objects->bitmap = objects->session.createBitmapRequest().send().getResult();
        objects->monitor = kj::heap<BareMonitor>(state.monitorCalls);
        objects->bitmap.whenResolved().wait(io.waitScope);
        state.objects = objects.get();
        // The objects go with the promise, on this thread, before its event loop.
        return kj::Promise<void>(kj::NEVER_DONE).attach(kj::mv(objects));
    });
}

Client::~Client() { state_->loop.end(); }

std::vector<double> Client::writeChunks(int count) {
    Objects& objects = *state_->objects;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    const auto call = [&objects] {
        auto request = objects.bitmap.writeChunkRequest();
        request.setFirst(1);
        request.setSecond(2);
        request.setThird(3);
        request.setMonitor(objects.monitor);
        return request.send().ignoreResult();
    };
    runOn(*state_->loop.executor, [&] { return timed(count, call, times); });
    return times;
}

std::vector<double> Client::createBitmaps(const BitmapData& info, int count) {
    Objects& objects = *state_->objects;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    const auto call = [&objects, &info] {
        auto request = objects.session.createBitmapRequest();
        encode(request.initInfo(), info);
        return request.send().then([&objects](capnp::Response<wire::Session::CreateBitmapResults>&& response) {
            objects.kept.add(response.getResult());
        });
    };
    runOn(*state_->loop.executor, [&] { return timed(count, call, times); });
    return times;
}

std::uint64_t Client::monitorCalls() const { return state_->monitorCalls.load(std::memory_order_relaxed); }

}  // namespace pelto_bench::bare
