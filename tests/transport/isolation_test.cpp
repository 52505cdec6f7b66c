// One client cannot stall, starve or misroute another. Each test serves the
// tests' board in a process of its own, confined, beside a client that does
// what a hostile or merely buggy one would, inside every bound, and checks
// that the board's other clients are served meanwhile as if it were not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <sched.h>
#include <vrel/iface/pelto/transfer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "process.h"
#include "raw_peer.h"
#include "serving.h"
#include "wire.capnp.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// KJ's address parsing in one process is not safe from two event loops at
// once (libkj's own tables), so connections here are set up one at a time.
std::mutex connecting;

std::unique_ptr<RawPeer> rawPeer(const std::string& path) {
    const std::lock_guard<std::mutex> lock(connecting);
    return std::make_unique<RawPeer>(path);
}

// The tests' board in a process of its own, its threads capped and its output
// read as it comes (a board whose reports nobody reads would block on them).
class ConfinedBoard {
public:
    explicit ConfinedBoard(const std::string& bounds = "")
        : process_(PELTO_TRANSPORT_PEER, {"board", "unix:" + path, bounds}) {
        ready_ = process_.waitFor("ready") == "ready";
        if (!ready_) return;
        confined_ = std::make_unique<Confinement>(process_.pid(), 128, 2LL << 30);
        reader_ = std::thread([this] {
            while (reading_) process_.readLine(5ms);
        });
    }
    ~ConfinedBoard() { finish(); }
    ConfinedBoard(const ConfinedBoard&) = delete;
    ConfinedBoard& operator=(const ConfinedBoard&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + path; }

    // Ends it: it must end with its live objects as it began.
    void finish() {
        if (finished_) return;
        finished_ = true;
        reading_ = false;
        if (reader_.joinable()) reader_.join();
        if (!ready_) return;
        EXPECT_EQ(process_.finish(), 0);
        EXPECT_THAT(process_.lines(), Contains("counts ok"));
        if (confined_ != nullptr && confined_->holds()) {
            EXPECT_EQ(confined_->refusedForks(), 0);
        }
    }

    TemporaryFolder folder;
    const std::string path = folder.path("board");

private:
    PeerProcess process_;
    std::unique_ptr<Confinement> confined_;
    std::thread reader_;
    std::atomic<bool> reading_{true};
    bool ready_ = false;
    bool finished_ = false;
};

// A client of the object interface in this process, whose calls give up after
// `callTimeoutMs`, so that a board that keeps it waiting fails the test rather
// than hanging it.
class GoodClient {
public:
    GoodClient(const std::string& address, int callTimeoutMs) {
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        options.call_timeout_ms = callTimeoutMs;
        const std::lock_guard<std::mutex> lock(connecting);
        client_ = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
        if (client_ != nullptr) transfer = ITransfer::Connect();
    }
    ~GoodClient() {
        transfer.reset();
        pelto_transport_disconnect(client_);
    }
    GoodClient(const GoodClient&) = delete;
    GoodClient& operator=(const GoodClient&) = delete;

    bool connected() const { return client_ != nullptr; }

    // A session, a bitmap written chunk by chunk with a monitor each, the
    // board's versions: whether every answer was the board's.
    bool job() {
        struct Monitor final : IWriteChunkMonitor {
            void writeChunkHandled(bool, int value) override { last = value; }
            int last = -1;
        };
        int number = 0;
        const auto session = transfer->openSession("good", "job", 1, number);
        if (session == nullptr || number != 2) return false;
        const auto bitmap = session->createBitmap(BitmapInfo());
        if (bitmap == nullptr) return false;
        for (int chunk = 0; chunk < 8; ++chunk) {
            const auto monitor = std::make_shared<Monitor>();
            bitmap->writeChunk(chunk, 1, 2, monitor);
            if (monitor->last != chunk + 3) return false;
        }
        bitmap->close();
        session->close();
        return transfer->getFirmwareVersion() == allBytes();
    }

    // The longest of `calls` calls of getFirmwareVersion, or a minute when one
    // failed.
    std::chrono::milliseconds slowestOf(int calls) {
        std::chrono::milliseconds slowest{0};
        for (int i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            if (transfer->getFirmwareVersion() != allBytes()) return 60s;
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        }
        return slowest;
    }

    std::shared_ptr<ITransfer> transfer;

private:
    pelto_transport_client_t* client_ = nullptr;
};

template <class Function>
std::chrono::milliseconds timed(Function&& function) {
    const auto start = Clock::now();
    function();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// While it lives, the calling thread runs on the first two CPUs this process
// may use, as the board with "cpus=2" does, and so do the threads it starts
// (a transport's loop among them): too few for the transport to spin.
class OnTwoCpus {
public:
    OnTwoCpus() {
        CPU_ZERO(&saved_);
        ::sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        }
        ::sched_setaffinity(0, sizeof(chosen), &chosen);
    }
    ~OnTwoCpus() { ::sched_setaffinity(0, sizeof(saved_), &saved_); }
    OnTwoCpus(const OnTwoCpus&) = delete;
    OnTwoCpus& operator=(const OnTwoCpus&) = delete;

private:
    cpu_set_t saved_;
};

// A monitor that answers after a millisecond, so that what the client sent
// after the call reaches the board while the board waits for it.
class SlowMonitor final : public pelto::wire::WriteChunkMonitor::Server {
public:
    explicit SlowMonitor(kj::Timer& timer) : timer_(timer) {}

protected:
    kj::Promise<void> writeChunkHandled(WriteChunkHandledContext) override {
        return timer_.afterDelay(1 * kj::MILLISECONDS);
    }

private:
    kj::Timer& timer_;
};

// A subscriber that keeps the order in which chunks were completed.
class OrderKeeper final : public pelto::wire::TransferClient::Server {
public:
    std::vector<int> completed;

protected:
    kj::Promise<void> chunkWriteCompleted(ChunkWriteCompletedContext context) override {
        completed.push_back(context.getParams().getValue());
        return kj::READY_NOW;
    }
    kj::Promise<void> bitmapPrepared(BitmapPreparedContext) override { return kj::READY_NOW; }
    kj::Promise<void> transferCompleted(TransferCompletedContext) override { return kj::READY_NOW; }
};

// A raw client's bitmap on the board, made through a session of its own.
pelto::wire::Bitmap::Client bitmapOf(RawPeer& peer, kj::Maybe<pelto::wire::TransferClient::Client> subscriber) {
    auto session = peer.transfer().openSessionRequest().send().getResult();
    KJ_IF_MAYBE (client, subscriber) {
        auto subscribe = session.subscribeRequest();
        subscribe.setClient(*client);
        subscribe.send().wait(peer.waitScope());
    }
    auto create = session.createBitmapRequest();
    create.initInfo();
    return create.send().getResult();
}

// ---- the pool ----------------------------------------------------------------

// A client sends writeChunk calls from 64 threads of its own, each with a
// monitor that never answers. Each call holds a board worker waiting for that
// client; the client may hold only its share of them (a quarter of the 16),
// and another client's job goes on as if it were alone.
TEST(Isolation, AClientsUnansweredCallbacksHoldOnlyItsShareOfTheWorkers) {
    ConfinedBoard board;
    ASSERT_TRUE(board.ready());
    std::atomic<bool> hogging{true};
    std::atomic<int> held{0};
    std::thread hog([&] {
        const auto peer = rawPeer(board.path);
        auto bitmap = bitmapOf(*peer, nullptr);
        kj::Vector<kj::Promise<void>> calls;
        for (std::uint64_t thread = 1; thread <= 64; ++thread) {
            auto request = bitmap.writeChunkRequest();
            request.setFirst(static_cast<std::int32_t>(thread));
            request.setMonitor(kj::heap<SilentMonitor>(held));
            request.setThread(thread);
            calls.add(request.send().ignoreResult().catch_([](kj::Exception&&) {}));
        }
        peer->pollUntil([&] { return !hogging; }, 60000);
    });
    EXPECT_TRUE(eventually([&] { return held >= 4; }));
    std::this_thread::sleep_for(200ms);  // for whatever more it can take
    const int taken = held;

    GoodClient good(board.address(), 5000);
    ASSERT_TRUE(good.connected());
    bool done = false;
    const auto took = timed([&] { done = good.job(); });
    hogging = false;
    hog.join();

    EXPECT_TRUE(done) << "the good client's job, beside a client holding " << taken << " workers";
    EXPECT_LT(took, 2s);
    EXPECT_EQ(taken, 4) << "a connection holds at most a quarter of the 16 workers";
}

// ---- the loop ----------------------------------------------------------------

// A client keeps 64 calls of the board's Peer outstanding, each answered on
// the board's loop: transfer(), answered at once, or ping(), held to the
// board's next heartbeat and refused past the bound on calls in progress. On
// two CPUs, the loop still reads the other connections, accepts new ones and
// takes the work its threads hand it, however full the flood keeps its queue.
class PeerFloods : public ::testing::TestWithParam<PeerCall> {};

TEST_P(PeerFloods, LeaveTheBoardsLoopToTheOtherClients) {
    ConfinedBoard board("cpus=2");
    ASSERT_TRUE(board.ready());
    GoodClient connected(board.address(), 10000);
    ASSERT_TRUE(connected.connected());
    std::atomic<bool> flooding{true};
    std::atomic<long> answered{0};
    std::thread flooder([&] {
        const OnTwoCpus pinned;
        const auto peer = rawPeer(board.path);
        floodThePeer(*peer, GetParam(), 64, flooding, answered);
    });
    // Pings are answered a heartbeat later: the first 64 within a second.
    const long underWay = GetParam() == PeerCall::ping ? 64 : 5000;
    EXPECT_TRUE(eventually([&] { return answered >= underWay; }, 10s)) << answered << " answered";

    const long before = answered;
    const std::chrono::milliseconds slowest = connected.slowestOf(200);
    std::unique_ptr<GoodClient> newcomer;
    const auto joining = timed([&] { newcomer = std::make_unique<GoodClient>(board.address(), 10000); });
    const bool newcomerServed = newcomer->connected() && newcomer->job();
    EXPECT_TRUE(eventually([&] { return answered > before; }, 3s)) << "the flood served meanwhile too";
    flooding = false;
    flooder.join();
    newcomer.reset();

    EXPECT_LT(slowest, 500ms) << "the slowest call of a connected client during the flood";
    EXPECT_TRUE(newcomerServed) << "a client that connected during the flood, in " << joining.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Isolation, PeerFloods, ::testing::Values(PeerCall::ping, PeerCall::transfer),
                         [](const ::testing::TestParamInfo<PeerCall>& flood) {
                             return flood.param == PeerCall::ping ? "OfPings" : "OfTransfers";
                         });

// ---- settling ------------------------------------------------------------------

// A client drops a session and, in the same burst, asks the board to settle
// 16 times. The board's release of the session and its answers follow without
// a wait, and the other clients' calls meanwhile too: no settle holds a worker
// while the release it waits for waits for one. Also with one worker.
TEST(Isolation, SettlesAfterAReleaseHoldNoThreadOfTheBoard) {
    for (const char* bounds : {"", "worker_threads=1"}) {
        ConfinedBoard board(bounds);
        ASSERT_TRUE(board.ready());
        GoodClient other(board.address(), 15000);
        ASSERT_TRUE(other.connected());
        const auto peer = rawPeer(board.path);
        for (int round = 0; round < 3; ++round) {
            auto opened = peer->transfer().openSessionRequest().send().wait(peer->waitScope());
            ASSERT_TRUE(opened.hasResult());
            peer->holdWrites();
            { auto released = kj::mv(opened); }
            kj::evalLater([] {}).wait(peer->waitScope());  // its Release is written
            kj::Vector<kj::Promise<void>> settles;
            for (int i = 0; i < 16; ++i) settles.add(peer->peer().settleRequest().send().ignoreResult());
            peer->flushWrites();
            bool settled = false;
            auto all =
                kj::joinPromises(settles.releaseAsArray()).then([&] { settled = true; }).eagerlyEvaluate(nullptr);
            std::chrono::milliseconds slowest{};
            std::thread calling([&] { slowest = other.slowestOf(5); });
            const auto took = timed([&] { peer->pollUntil([&] { return settled; }, 15000); });
            calling.join();
            EXPECT_TRUE(settled);
            EXPECT_LT(took, 2s) << "16 settles after a release took " << took.count() << " ms, " << bounds << " round "
                                << round;
            EXPECT_LT(slowest, 2s) << "another client's calls meanwhile took up to " << slowest.count() << " ms, "
                                   << bounds << " round " << round;
        }
    }
}

// ---- deadlines -------------------------------------------------------------------

// Calls that give up after 1 ms, eight threads at a time, on a board that
// takes 2 s to answer, while four threads of another connection keep the same
// loop busy with megabytes each way, on two CPUs: each cancel follows its
// request however long that waits for the loop, so no call waits for the
// late answer.
TEST(Isolation, ACallsDeadlineHoldsHoweverBusyItsLoop) {
    ConfinedBoard board;
    ASSERT_TRUE(board.ready());
    quar::sds::testing::startCapture();  // a report per call given up on
    {
        const OnTwoCpus pinned;  // this process's transport starts here, on them
        GoodClient client(board.address(), 1);
        GoodClient busy(board.address(), 0);
        ASSERT_TRUE(client.connected() && busy.connected());
        std::atomic<bool> calling{true};
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const std::string large(16 << 20, 'l');
                while (calling) {
                    int number = 0;
                    busy.transfer->openSession(large, "busy", 1, number);
                    busy.transfer->getDriverVersion();  // the journal, and the string with it
                }
            });
        }
        std::atomic<long> slowestMs{0};
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        callers.reserve(8);
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    int number = 0;
                    std::shared_ptr<ISession> session;
                    const long ms = timed([&] {
                                        session = client.transfer->openSession("late", "job", kPausedSession, number);
                                    }).count();
                    if (session != nullptr) ++answered;
                    long seen = slowestMs;
                    while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {}
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        calling = false;
        for (std::thread& thread : threads) thread.join();
        EXPECT_LT(slowestMs, 1000) << "the slowest of 1,600 calls with a 1 ms deadline, in ms";
        EXPECT_EQ(answered, 0);
    }
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_THAT(reports, Contains(HasSubstr("no answer in time")));
}

// ---- the nesting identity ----------------------------------------------------------

// This process relays the board: it is the board's client, and serves the
// board's transfer object to a raw client, which Cap'n Proto relays as it is.
// While a board thread waits inside addStatusListener for this process's
// listener, the raw client calls getFirmwareVersion with every small thread
// number: none of them may run on that waiting thread, whatever number it
// waits under. Nested calls of this process's own still reach the thread
// that waits for them.
TEST(Isolation, ARelayedCallRunsOnNoThreadOfTheFarSide) {
    ConfinedBoard board;
    ASSERT_TRUE(board.ready());
    GoodClient relay(board.address(), 10000);
    ASSERT_TRUE(relay.connected());
    pelto_transport_options_t oneLoop;
    pelto_transport_options_init(&oneLoop);
    oneLoop.server_loops = 1;  // so that the board's objects are relayed by Cap'n Proto
    TemporaryFolder folder;
    const std::string relayPath = folder.path("relay");
    pelto_transfer_t* const boardsTransfer = pelto_transfer__connect();
    pelto_transport_server_t* const server =
        pelto_transport_serve_with_options(("unix:" + relayPath).c_str(), boardsTransfer, &oneLoop);
    pelto_transfer__remove_ref(boardsTransfer);
    ASSERT_NE(server, nullptr);

    struct HeldListener final : IStatusClient {
        void connected() override {
            calledOn = std::this_thread::get_id();
            Gate::pass();
        }
        void disconnected() override {}
        std::thread::id calledOn;
    };
    const auto listener = std::make_shared<HeldListener>();
    std::thread::id adding;
    {
        Gate gate;
        std::thread adder([&] {
            adding = std::this_thread::get_id();
            relay.transfer->addStatusListener("held", listener);
        });
        ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
        {
            const auto peer = rawPeer(relayPath);
            auto transfer = peer->transfer();
            kj::Vector<kj::Promise<void>> calls;
            int answered = 0;
            for (std::uint64_t thread = 1; thread <= 256; ++thread) {
                auto request = transfer.getFirmwareVersionRequest();
                request.setThread(thread);
                // Past the board's bound on calls in progress, some are refused.
                calls.add(request.send()
                              .then([&](auto&&) { ++answered; }, [&](kj::Exception&&) { ++answered; })
                              .eagerlyEvaluate(nullptr));
            }
            EXPECT_TRUE(peer->pollUntil([&] { return answered == 256; }, 10000)) << answered << " answered";
        }
        gate.open();
        adder.join();
    }
    EXPECT_EQ(listener->calledOn, adding) << "the board's callback ran on the thread that waited for it";
    EXPECT_THAT(relay.transfer->getDriverVersion(), Not(HasSubstr("getFirmwareVersion inside addStatusListener")));
    relay.transfer->removeStatusListener(listener);
    pelto_transport_server_stop(server);
}

// A client pipelines 16 writeChunk calls on one bitmap, all from the same
// thread, each with a monitor that answers a little later: each call comes
// at top level and waits for the one before it, though the board's thread
// serving that one waits for the same client meanwhile, so the board
// completes the chunks in the order they were sent.
TEST(Isolation, PipelinedCallsOfOneThreadRunInTheOrderSent) {
    ConfinedBoard board;
    ASSERT_TRUE(board.ready());
    const auto peer = rawPeer(board.path);
    kj::Timer& timer = peer->io().provider->getTimer();
    for (int round = 0; round < 20; ++round) {
        auto keeper = kj::heap<OrderKeeper>();
        OrderKeeper& order = *keeper;
        auto bitmap = bitmapOf(*peer, pelto::wire::TransferClient::Client(kj::mv(keeper)));
        kj::Vector<kj::Promise<void>> chunks;
        int answered = 0;
        for (int chunk = 0; chunk < 16; ++chunk) {
            auto request = bitmap.writeChunkRequest();
            request.setFirst(chunk);
            request.setMonitor(kj::heap<SlowMonitor>(timer));
            request.setThread(7);
            chunks.add(
                request.send().then([&](auto&&) { ++answered; }, [](kj::Exception&&) {}).eagerlyEvaluate(nullptr));
        }
        ASSERT_TRUE(peer->pollUntil([&] { return answered == 16; }, 10000)) << answered << " of 16, round " << round;
        std::vector<int> sent(16);
        for (int chunk = 0; chunk < 16; ++chunk) sent[static_cast<std::size_t>(chunk)] = chunk;
        ASSERT_EQ(order.completed, sent) << "round " << round;
    }
}

}  // namespace
}  // namespace transport_test
