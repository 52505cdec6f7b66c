// One board, five hostile clients and one that does its job, at once: a
// client pipelining thousands of calls, a thousand connections that never
// speak, a client passing every argument the flat interface forbids, one
// whose callbacks never answer, holding the board's threads that call them,
// and one that keeps the board's loop answering pings, while a well-behaved
// client opens a session, writes bitmaps chunk by chunk with their monitors
// and has them transferred. The board's threads stay within its
// bound, its memory within a stated figure, the good client's job succeeds,
// and the board ends with its live objects as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "exposition.h"
#include "process.h"
#include "raw_peer.h"
#include "raw_socket.h"
#include "recorder.h"
#include "serving.h"
#include "wire.capnp.h"

namespace transport_test {
namespace {

using ::testing::Contains;

// A thread of the attack: what `attack` throws fails the test, under `name`.
template <class Attack>
std::thread attacker(const char* name, Attack attack) {
    return std::thread([name, attack]() {
        try {
            attack();
        } catch (const kj::Exception& e) {
            ADD_FAILURE() << name << ": " << e.getDescription().cStr();
        }
    });
}

// The board's bounds in this run: the defaults but a shorter handshake, so
// that the silent connections are seen closed within it.
constexpr int kWorkerThreads = 16;
constexpr const char* kBounds = "worker_threads=16,handshake_ms=2000,files=4096";
// The board's own threads beyond its workers: the main thread, its server's
// loops (up to four), the board's threads that call back (prepareForTransfer,
// removeStatusListener), and a sanitizer's own.
constexpr long kOtherThreads = 8;
// What the attack may add to the board's memory, resident (20 MiB is typical);
// with a sanitizer, more: AddressSanitizer's quarantine keeps 256 MiB of what
// is freed, which the ping flood's many small messages fill, each with its
// redzones (about 520 MiB in all here), and ThreadSanitizer's shadow is
// several times the memory it watches (about 150 MiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryGrowthKiB = 768 * 1024;
#else
constexpr long kMemoryGrowthKiB = 128L * 1024;
#endif

// KJ's address parsing in one process is not safe from two event loops at
// once (libkj's own tables), so the clients here set up their connections one
// at a time.
std::mutex connecting;

std::unique_ptr<RawPeer> rawPeer(const std::string& path) {
    const std::lock_guard<std::mutex> lock(connecting);
    return std::make_unique<RawPeer>(path);
}

// Its calls give up after 10 s, so that a board that keeps a client waiting
// fails the test rather than hanging it.
pelto_transport_client_t* connectClient(const std::string& path) {
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    options.call_timeout_ms = 10000;
    const std::lock_guard<std::mutex> lock(connecting);
    return pelto_transport_connect_with_options(("unix:" + path).c_str(), 5000, &options);
}

// Calls thousands of times without waiting, each from a thread of its own.
void flood(const std::string& path, std::atomic<bool>& attacking, std::atomic<long>& answered) {
    const auto peerOwned = rawPeer(path);
    RawPeer& peer = *peerOwned;
    auto transfer = peer.transfer();
    transfer.whenResolved().wait(peer.waitScope());
    Outcomes outcomes;
    std::uint64_t thread = 2;
    for (int round = 0; round < 40 && attacking; ++round) {
        kj::Vector<kj::Promise<void>> calls;
        for (int i = 0; i < 250; ++i, thread += 2) {
            auto request = transfer.getFirmwareVersionRequest();
            request.setThread(thread);
            calls.add(outcomes.track(request.send()));
        }
        kj::joinPromises(calls.releaseAsArray()).wait(peer.waitScope());
    }
    answered = outcomes.total();
}

// Every null the flat interface forbids, from a client of the transport, and
// a field of another type from a raw one.
void passForbiddenArguments(const std::string& path, std::atomic<int>& refused) {
    pelto_transport_client_t* const client = connectClient(path);
    if (client == nullptr) return;
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto__int_t out = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 1, &out);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
    for (int i = 0; i < 50; ++i) {
        refused += pelto_session_create_bitmap(session, nullptr) == nullptr;
        pelto_bitmap_prepare_for_transfer(bitmap, nullptr);
    }
    pelto_bitmap__remove_ref(bitmap);
    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);

    const auto rawOwned = rawPeer(path);
    RawPeer& raw = *rawOwned;
    auto rawSession = raw.transfer().openSessionRequest().send().getResult();
    for (int i = 0; i < 50; ++i) {
        auto request = rawSession.createBitmapRequest();
        pelto::wire::Session::CreateBitmapParams::Builder typed = request;
        capnp::AnyStruct::Builder(kj::mv(typed)).getPointerSection()[0].setAs<capnp::Text>("not a bitmap info");
        request.send().then([](auto&&) {}, [&](kj::Exception&&) { ++refused; }).wait(raw.waitScope());
    }
}

// writeChunk from 64 threads of its own, each with a monitor that never
// answers, until the attack ends; counts the callbacks it holds.
void holdWorkers(const std::string& path, std::atomic<bool>& attacking, std::atomic<int>& held) {
    const auto peerOwned = rawPeer(path);
    RawPeer& peer = *peerOwned;
    auto session = peer.transfer().openSessionRequest().send().getResult();
    auto create = session.createBitmapRequest();
    create.initInfo();
    auto bitmap = create.send().getResult();
    kj::Vector<kj::Promise<void>> calls;
    for (std::uint64_t thread = 1; thread <= 64; ++thread) {
        auto request = bitmap.writeChunkRequest();
        request.setMonitor(kj::heap<SilentMonitor>(held));
        request.setThread(thread);
        calls.add(request.send().ignoreResult().catch_([](kj::Exception&&) {}));
    }
    peer.pollUntil([&] { return !attacking; }, 60000);
}

void pingFlood(const std::string& path, std::atomic<bool>& attacking, std::atomic<long>& answered) {
    const auto peerOwned = rawPeer(path);
    floodThePeer(*peerOwned, PeerCall::ping, 64, attacking, answered);
}

// Counts the callbacks of the good client's job.
struct Heard {
    static inline std::atomic<int> chunks{0};
    static inline std::atomic<int> transfers{0};
};
struct HearingScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::write_chunk_monitor__write_chunk_handled>) {
            ++Heard::chunks;
        } else if constexpr (std::is_same_v<Op, operation::transfer_client__transfer_completed>) {
            ++Heard::transfers;
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

// A session, bitmaps written chunk by chunk with a monitor each, each
// transferred; true when every call was answered as the board answers it.
bool runGoodJob(const std::string& path, int bitmaps) {
    Heard::chunks = 0;
    Heard::transfers = 0;
    pelto_transport_client_t* const client = connectClient(path);
    if (client == nullptr) return false;
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    bool good = true;
    pelto__int_t number = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 1, &number);
    good = good && session != nullptr && number == 2;
    auto* const listener = makeRecorder<pelto_transfer_client_t, HearingScript>();
    pelto_session_subscribe(session, listener);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_transfer_info_t* const transferInfo = pelto_transfer_info__construct();
    for (int i = 0; i < bitmaps; ++i) {
        pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
        good = good && bitmap != nullptr;
        for (int chunk = 0; chunk < 4; ++chunk) {
            auto* const monitor = makeRecorder<pelto_write_chunk_monitor_t, HearingScript>();
            pelto_bitmap_write_chunk(bitmap, chunk, chunk * 16, 16, monitor);
            pelto_write_chunk_monitor__remove_ref(monitor);
        }
        pelto_bitmap_prepare_for_transfer(bitmap, transferInfo);
        pelto_bitmap__remove_ref(bitmap);
    }
    pelto_session_unsubscribe(session);
    pelto_session_close(session);
    pelto_transfer_info__remove_ref(transferInfo);
    pelto_bitmap_info__remove_ref(info);
    pelto_transfer_client__remove_ref(listener);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    return good && Heard::chunks == 4 * bitmaps && Heard::transfers == bitmaps;
}

TEST(Adversaries, CannotTakeTheBoardDownOrMakeItGrowWhileAGoodClientDoesItsJob) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors, the hard limit is " << files.rlim_max;
    const rlimit raised{4096, files.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);

    TemporaryFolder folder;
    const std::string path = folder.path("board");
    PeerProcess board(PELTO_TRANSPORT_PEER, {"board", "unix:" + path, kBounds});
    ASSERT_EQ(board.waitFor("ready"), "ready");
    // Caps, so that a fault cannot take the machine with it; well above what
    // the board may use.
    const Confinement confined(board.pid(), 4 * (kWorkerThreads + kOtherThreads), 2LL << 30);
    const long residentBefore = statusKiB(board.pid(), "VmRSS");

    std::atomic<bool> attacking{true};
    std::atomic<long> mostThreads{0};
    // Samples the board's threads, and reads what it says meanwhile: a board
    // whose reports nobody reads blocks on them.
    std::thread sampler([&] {
        while (attacking) {
            mostThreads = std::max(mostThreads.load(), Confinement::threadsOf(board.pid()));
            board.readLine(5ms);
        }
    });
    std::vector<int> silent;
    silent.reserve(1000);
    for (int i = 0; i < 1000; ++i) silent.push_back(connectUnix(path));
    std::atomic<long> flooded{0};
    std::atomic<int> refused{0};
    std::thread flooder = attacker("flooder", [&] { flood(path, attacking, flooded); });
    std::thread forbidden = attacker("forbidden", [&] { passForbiddenArguments(path, refused); });
    std::atomic<int> held{0};
    std::thread hog = attacker("hog", [&] { holdWorkers(path, attacking, held); });
    std::atomic<long> pings{0};
    std::thread pinger = attacker("pinger", [&] { pingFlood(path, attacking, pings); });
    quar::sds::testing::startCapture();  // this process's reports of refused calls
    const bool good = runGoodJob(path, 20);
    forbidden.join();
    flooder.join();
    // The silent connections are closed by the board's handshake timeout.
    int closed = 0;
    const auto deadline = Clock::now() + 10s;
    for (const int raw : silent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (raw >= 0 && closedWithin(raw, left)) ++closed;
        ::close(raw);
    }
    attacking = false;
    sampler.join();
    hog.join();
    pinger.join();
    const long residentMost = statusKiB(board.pid(), "VmHWM");
    quar::sds::testing::stopCapture();

    EXPECT_TRUE(good) << "the good client's job, with " << Heard::chunks << " chunks and " << Heard::transfers
                      << " transfers heard";
    EXPECT_EQ(flooded, 10000) << "every flooding call answered, run or refused";
    EXPECT_EQ(refused, 100) << "every forbidden argument refused";
    EXPECT_EQ(closed, 1000) << "every silent connection closed";
    EXPECT_EQ(held, 4) << "callbacks held unanswered: the hog's share of the workers";
    EXPECT_GT(pings, 0) << "pings answered";
    EXPECT_LE(mostThreads, kWorkerThreads + kOtherThreads);
    if (confined.holds()) {
        EXPECT_EQ(confined.refusedForks(), 0);
    }
    EXPECT_LE(residentMost - residentBefore, kMemoryGrowthKiB)
        << "resident " << residentBefore << " KiB before, at most " << residentMost << " KiB";
    std::printf("board: at most %ld threads, resident %ld KiB before and at most %ld KiB\n", mostThreads.load(),
                residentBefore, residentMost);
    EXPECT_EQ(board.finish(), 0);
    EXPECT_THAT(board.lines(), Contains("counts ok"));
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Pipelines 250 openSession calls at once, each from a thread of its own,
// each taking the board 2 s: those past the bound on calls in progress are
// refused, the rest wait their turn on the connection's share of the workers.
// Then waits for the end of the attack, and goes.
void pipelineSlowCalls(const std::string& path, std::atomic<bool>& attacking, std::atomic<int>& refused) {
    const auto peerOwned = rawPeer(path);
    RawPeer& peer = *peerOwned;
    auto transfer = peer.transfer();
    transfer.whenResolved().wait(peer.waitScope());
    Outcomes outcomes;
    kj::Vector<kj::Promise<void>> calls;
    for (std::uint64_t thread = 2; thread <= 500; thread += 2) {
        auto request = transfer.openSessionRequest();
        request.setValue(kPausedSession);
        request.setThread(thread);
        calls.add(outcomes.track(request.send()));
    }
    peer.pollUntil([&] { return !attacking; }, 60000);
    refused = outcomes.overloaded;
}

// What the board's snapshot shows of one connection, by the metrics of its
// text form.
struct Shown {
    double inProgress = 0;
    double waiting = 0;
    double workersHeld = 0;
    double workerShare = 0;
    double callsToPeer = 0;
    double calls = 0;
    double refused = 0;
};

// The board's snapshot, in its text form, read by the rules of the format;
// each connection's figures by its name.
struct BoardSnapshot {
    exposition::Text text;
    std::map<std::string, Shown> connections;
};

BoardSnapshot snapshotOf(PeerProcess& board, const std::string& file) {
    BoardSnapshot snapshot;
    if (!board.writeLine("stats " + file) || board.waitFor("stats written") != "stats written") {
        snapshot.text.fault = "the board wrote no snapshot";
        return snapshot;
    }
    std::ifstream in(file);
    snapshot.text = exposition::read(std::string(std::istreambuf_iterator<char>(in), {}));
    const auto each = [&](const char* metric, double Shown::*field) {
        for (const exposition::Sample& sample : snapshot.text.all(metric)) {
            const auto reason = sample.labels.find("reason");
            if (reason != sample.labels.end() && reason->second != "bound") continue;
            snapshot.connections[sample.labels.at("connection")].*field = sample.value;
        }
    };
    each("pelto_transport_connection_calls_in_progress", &Shown::inProgress);
    each("pelto_transport_connection_calls_waiting", &Shown::waiting);
    each("pelto_transport_connection_workers_held", &Shown::workersHeld);
    each("pelto_transport_connection_worker_share", &Shown::workerShare);
    each("pelto_transport_connection_calls_to_peer", &Shown::callsToPeer);
    each("pelto_transport_connection_calls_total", &Shown::calls);
    each("pelto_transport_connection_calls_refused_total", &Shown::refused);
    return snapshot;
}

// Three adversaries of the run above, each on a connection of its own, and a
// good client doing its job meanwhile: the board's snapshot, read by the
// rules of its text form, shows the hog's connection holding its share of
// the workers, each of them waiting in a callback to it, and the rest of its
// calls waiting for one; the Peer flood's holding as many calls in progress
// as a connection may, and refused past them; the slow pipeline's refused
// past them too, its calls on the share of workers, and the operation it
// calls refused as often.
TEST(Adversaries, AreWhereTheBoardsSnapshotShowsThem) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    const std::string file = folder.path("stats");
    PeerProcess board(PELTO_TRANSPORT_PEER, {"board", "unix:" + path, "worker_threads=16"});
    ASSERT_EQ(board.waitFor("ready"), "ready");
    const Confinement confined(board.pid(), 4 * (kWorkerThreads + kOtherThreads), 2LL << 30);

    std::atomic<bool> attacking{true};
    std::atomic<int> held{0};
    std::thread hog = attacker("hog", [&] { holdWorkers(path, attacking, held); });
    ASSERT_TRUE(eventually([&] { return held == 4; }, 10s));
    std::atomic<long> pings{0};
    std::thread pinger = attacker("pinger", [&] {
        const auto peer = rawPeer(path);
        floodThePeer(*peer, PeerCall::ping, 80, attacking, pings);
    });
    std::atomic<int> refused{0};
    std::thread pipeliner = attacker("pipeliner", [&] { pipelineSlowCalls(path, attacking, refused); });
    quar::sds::testing::startCapture();  // this process's reports of refused calls
    bool good = false;
    std::thread client([&] { good = runGoodJob(path, 5); });

    // Until one snapshot shows them all where they are.
    BoardSnapshot seen;
    std::string missing;
    const auto deadline = Clock::now() + 20s;
    do {
        seen = snapshotOf(board, file);
        ASSERT_EQ(seen.text.fault, "");
        int hogs = 0;
        int pingFloods = 0;
        int pipelines = 0;
        for (const auto& [name, shown] : seen.connections) {
            hogs += shown.inProgress == 64 && shown.workersHeld == 4 && shown.workerShare == 4 &&
                    shown.callsToPeer == 4 && shown.waiting == 60 && shown.refused == 0;
            pingFloods += shown.inProgress == 64 && shown.workersHeld == 0 && shown.calls == 0 && shown.refused > 0;
            // 64 admitted at first; every 2 s, four of them end.
            pipelines += shown.refused == 186 && shown.workersHeld == 4 && shown.callsToPeer == 0 &&
                         shown.inProgress >= 4 && shown.waiting == shown.inProgress - 4;
        }
        missing.clear();
        if (hogs != 1) missing += " the hog";
        if (pingFloods != 1) missing += " the Peer flood";
        if (pipelines != 1) missing += " the pipeline";
        if (!missing.empty()) std::this_thread::sleep_for(50ms);
    } while (!missing.empty() && Clock::now() < deadline);
    std::string figures;
    for (const auto& [name, shown] : seen.connections) {
        figures += "\n  " + name + ": " + std::to_string(shown.inProgress) + " in progress, " +
                   std::to_string(shown.waiting) + " waiting, " + std::to_string(shown.workersHeld) + " of " +
                   std::to_string(shown.workerShare) + " workers, " + std::to_string(shown.callsToPeer) +
                   " calls to it, " + std::to_string(shown.calls) + " calls, " + std::to_string(shown.refused) +
                   " refused";
    }
    EXPECT_EQ(missing, "") << "not in any snapshot in 20 s; the last:" << figures;
    EXPECT_GE(seen.text.value("pelto_transport_operation_refused_total",
                              {{"object_type", "transfer"}, {"operation", "open_session"}}),
              186);
    EXPECT_GE(seen.text.value("pelto_transport_workers_held"), 8);
    EXPECT_GT(seen.text.value("pelto_transport_calls_refused_total", {{"reason", "bound"}}), 0);
    EXPECT_EQ(seen.text.value("pelto_transport_worker_threads"), kWorkerThreads);

    client.join();
    attacking = false;
    pipeliner.join();
    pinger.join();
    hog.join();
    EXPECT_EQ(refused, 186);
    quar::sds::testing::stopCapture();
    EXPECT_TRUE(good) << "the good client's job, with " << Heard::chunks << " chunks and " << Heard::transfers
                      << " transfers heard";
    if (confined.holds()) {
        EXPECT_EQ(confined.refusedForks(), 0);
    }
    EXPECT_EQ(board.finish(), 0);
    EXPECT_THAT(board.lines(), Contains("counts ok"));
}

}  // namespace
}  // namespace transport_test
