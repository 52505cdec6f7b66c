// Peers that stop answering while their sockets stay open: a stopped server,
// a stopped client, a hung client holding up another one's call, a silent
// network partition; calls with a deadline; the status listeners of a lost
// server; connecting again after a loss. The heartbeats here are short
// (250 ms, lost after 1.5 s) so the tests stay quick; the logic is the same at
// any interval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "process.h"
#include "raw_peer.h"
#include "recorder.h"
#include "serving.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kTimeout = 1500ms;
constexpr const char* kShortLiveness = "heartbeat_ms=250,liveness_ms=1500";

pelto_transport_options_t shortLiveness() {
    return optionsWith([](pelto_transport_options_t& o) {
        o.heartbeat_interval_ms = 250;
        o.liveness_timeout_ms = 1500;
    });
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The board in another process, with short heartbeats, and this process
// connected to it with the same.
class BoardPeer {
public:
    explicit BoardPeer(const std::string& bounds = kShortLiveness)
        : peer(PELTO_TRANSPORT_PEER, {"board", address, bounds}) {
        ready = peer.waitFor("ready") == "ready";
        const pelto_transport_options_t options = shortLiveness();
        if (ready) client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    }
    ~BoardPeer() {
        pelto_transport_disconnect(client);
        if (peer.pid() > 0) ::kill(peer.pid(), SIGCONT);  // so that it can end; -1 would be every process
    }
    BoardPeer(const BoardPeer&) = delete;
    BoardPeer& operator=(const BoardPeer&) = delete;

    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess peer;
    bool ready = false;
    pelto_transport_client_t* client = nullptr;
};

// The next line of the peer's that holds `text`, within a few seconds; empty
// if none.
std::string untilLine(PeerProcess& peer, const std::string& text) {
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        std::string line =
            peer.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (line.find(text) != std::string::npos) return line;
    }
    return {};
}

// ---- a stopped server --------------------------------------------------------------

// A server stopped with SIGSTOP mid-call: the call returns within the timeout
// and a second with the defaults and one report saying why; once the server
// runs again it finds its client gone, says so once, as having left (what the
// client sent waited to be read: it was the server that was not running), and
// gives back what it held.
TEST(Liveness, AStoppedServerIsFoundAndTheCallReturns) {
    BoardPeer board;
    ASSERT_TRUE(board.ready);
    ASSERT_NE(board.client, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        int number = 0;
        const auto session = transfer->openSession("a", "b", 1, number);
        ASSERT_TRUE(session);
        ASSERT_TRUE(board.peer.stop());
        const auto stopped = Clock::now();
        EXPECT_EQ(transfer->getFirmwareVersion(), "");
        EXPECT_LE(since(stopped), kTimeout + 1s);
        EXPECT_EQ(pelto_transport_client_is_connected(board.client), 0);
    }
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("lost"), HasSubstr("no answer for 1500 ms"))));
    ::kill(board.peer.pid(), SIGCONT);
    EXPECT_NE(untilLine(board.peer, "connection to client 1"), "") << "the board found its client gone";
    EXPECT_EQ(board.peer.finish(), 0);
    EXPECT_THAT(board.peer.lines(), Contains("counts ok"));
    const auto& lines = board.peer.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("lost") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("connection to client 1"), HasSubstr("lost: the peer "))));
}

// ---- a stopped client --------------------------------------------------------------

// A client stopped with SIGSTOP is found within the timeout and a second;
// what it held is given back, and another client's job goes on meanwhile.
TEST(Liveness, AStoppedClientIsFoundAndOthersAreServed) {
    const pelto_transport_options_t options = shortLiveness();
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    PeerProcess stopped(PELTO_TRANSPORT_PEER, {"client", "unix:" + served.path, kShortLiveness});
    ASSERT_EQ(stopped.waitFor("ready"), "ready");
    quar::sds::testing::startCapture();
    ASSERT_TRUE(stopped.stop());
    const auto since_stop = Clock::now();

    pelto_transport_client_t* const client =
        pelto_transport_connect_with_options(("unix:" + served.path).c_str(), 5000, &options);
    ASSERT_NE(client, nullptr);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto__int_t number = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 0, &number);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
    EXPECT_NE(bitmap, nullptr);
    EXPECT_TRUE(eventually([&] { return pelto_transport_server_clients(served.server) == 1; }, kTimeout + 1s));
    EXPECT_LE(since(since_stop), kTimeout + 1s);
    pelto_bitmap__remove_ref(bitmap);
    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    // Everything the stopped client held here has been given back.
    EXPECT_TRUE(eventually([&] { return pelto::testing::liveCounts() == before; }));
    stopped.kill();
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("lost"), HasSubstr("no answer for 1500 ms"))));
}

// A board that tells every listener of a reset, one after another, and whose
// removal of a listener waits until the resets telling it are done.
class NotifyingBoard final : public ITransfer {
public:
    static void publish(std::shared_ptr<ITransfer> board) { RegisterServer(std::move(board)); }
    static void withdraw() { UnregisterServer(); }

    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int, int&) override { return {}; }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient> client) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        listeners_.push_back(std::move(client));
    }
    void removeStatusListener(std::shared_ptr<IStatusClient> client) override {
        std::unique_lock<std::mutex> lock(mutex_);
        quiet_.wait(lock, [&] { return telling_ == 0; });
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), client), listeners_.end());
    }
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return {}; }
    std::string getDriverVersion() override { return {}; }
    void resetBoard() override {
        std::vector<std::shared_ptr<IStatusClient>> listeners;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            listeners = listeners_;
            ++telling_;
        }
        for (const auto& listener : listeners) listener->disconnected();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --telling_;
        }
        quiet_.notify_all();
    }
    void letGo() {
        const std::lock_guard<std::mutex> lock(mutex_);
        listeners_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable quiet_;
    int telling_ = 0;
    std::vector<std::shared_ptr<IStatusClient>> listeners_;
};

class CountingListener final : public IStatusClient {
public:
    void connected() override { ++connects; }
    void disconnected() override { ++disconnects; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

// Client A has a listener on the board and is stopped; client B resets the
// board, which tells A's listener first, then removes its own listener, which
// waits for the reset. A is found lost within the timeout, its notice ends,
// and B's call returns; A is counted gone.
TEST(Liveness, AHungClientHoldsUpAnotherOnlyUntilItIsFoundLost) {
    const auto board = std::make_shared<NotifyingBoard>();
    NotifyingBoard::publish(board);
    pelto_transfer_t* const published = pelto_transfer__connect();
    NotifyingBoard::withdraw();
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    const pelto_transport_options_t options = shortLiveness();
    pelto_transport_server_t* const server = pelto_transport_serve_with_options(address.c_str(), published, &options);
    pelto_transfer__remove_ref(published);
    ASSERT_NE(server, nullptr);
    quar::sds::testing::startCapture();
    {
        PeerProcess a(PELTO_TRANSPORT_PEER, {"listener", address, kShortLiveness});
        ASSERT_EQ(a.waitFor("ready"), "ready");
        pelto_transport_client_t* const b = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
        ASSERT_NE(b, nullptr);
        {
            const auto transfer = ITransfer::Connect();
            const auto listener = std::make_shared<CountingListener>();
            transfer->addStatusListener("b", listener);
            ASSERT_TRUE(a.stop());
            const auto stopped = Clock::now();
            std::thread reset([&] { transfer->resetBoard(); });
            std::this_thread::sleep_for(100ms);  // the reset is telling A by now
            transfer->removeStatusListener(listener);
            EXPECT_LE(since(stopped), kTimeout + 1s);
            reset.join();
            EXPECT_EQ(pelto_transport_server_clients(server), 1) << "A is counted gone";
        }
        pelto_transport_disconnect(b);
        a.kill();
    }
    board->letGo();
    pelto_transport_server_stop(server);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), Contains(HasSubstr("no answer for 1500 ms")));
}

// An idle peer that never pings, and serves no Peer (another library's), is
// pinged by the server once every two intervals, with a request for its
// bootstrap that it answers; nothing else goes to it, and it stays.
TEST(Liveness, AnIdlePeerIsPingedOnceEveryTwoIntervals) {
    const pelto_transport_options_t options = shortLiveness();
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    RawPeer peer(served.path);
    peer.transfer().whenResolved().wait(peer.waitScope());
    // Each ping is a call, after a request for the bootstrap, since the last
    // ping failed.
    const auto calls = [&] { return peer.received(capnp::rpc::Message::CALL); };
    const auto bootstraps = [&] { return peer.received(capnp::rpc::Message::BOOTSTRAP); };
    const std::size_t callsBefore = calls();
    const std::size_t bootstrapsBefore = bootstraps();
    peer.pollUntil([] { return false; }, 2000);
    const std::size_t pings = calls() - callsBefore;
    EXPECT_GE(pings, 3u);
    EXPECT_LE(pings, 5u) << "2 s at one ping per 500 ms";
    EXPECT_LE(bootstraps() - bootstrapsBefore, pings);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 1) << "a peer that answers stays";
}

// ---- deadlines ----------------------------------------------------------------------

// A call past its deadline returns in time with the defaults and one report;
// the answer the server gives later is given back, in both processes.
TEST(Deadlines, ACallPastItsDeadlineReturnsAndItsLateAnswerIsGivenBack) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess peer(PELTO_TRANSPORT_PEER, {"board", address});
    ASSERT_EQ(peer.waitFor("ready"), "ready");
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.call_timeout_ms = 300; });
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    ASSERT_NE(client, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        int number = 7;
        const auto started = Clock::now();
        EXPECT_FALSE(transfer->openSession("held", "", kHeldSession, number));
        EXPECT_LT(since(started), 300ms + 1s);
        transfer->resetBoard();  // the held session is made now, and answered
        // The late answer may come after resetBoard's: the board's thread that
        // held it answers once it runs again.
        std::string journal;
        EXPECT_TRUE(eventually([&] {
            EXPECT_EQ(pelto_transport_settle(5000), 1);
            journal += transfer->getDriverVersion();
            return journal.find("~Session") != std::string::npos;
        })) << "the late answer was given back: "
            << journal;
    }
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("pelto_transfer_open_session failed"), HasSubstr("no answer in time"))));
    pelto_transport_disconnect(client);
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_THAT(peer.lines(), Contains("counts ok"));
}

// A monitor that calls the board back from inside writeChunk, with a call that
// does not come back.
class CallingMonitor final : public IWriteChunkMonitor {
public:
    explicit CallingMonitor(std::shared_ptr<ITransfer> transfer) : transfer_(std::move(transfer)) {}
    void writeChunkHandled(bool, int) override {
        int number = 0;
        transfer_->openSession("held", "", kHeldSession, number);
    }

private:
    std::shared_ptr<ITransfer> transfer_;
};

// A call made from a callback nested in a call counts under the outer call's
// deadline as well: the whole call returns by it.
TEST(Deadlines, ANestedCallCountsUnderTheOuterDeadline) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess peer(PELTO_TRANSPORT_PEER, {"board", address});
    ASSERT_EQ(peer.waitFor("ready"), "ready");
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.call_timeout_ms = 500; });
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    ASSERT_NE(client, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        int number = 0;
        const auto bitmap = transfer->openSession("a", "b", 1, number)->createBitmap(BitmapInfo());
        const auto started = Clock::now();
        bitmap->writeChunk(0, 0, 1, std::make_shared<CallingMonitor>(transfer));
        EXPECT_LT(since(started), 500ms + 1s);
        transfer->resetBoard();
        ASSERT_EQ(pelto_transport_settle(5000), 1);
    }
    quar::sds::testing::stopCapture();
    pelto_transport_disconnect(client);
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_THAT(peer.lines(), Contains("counts ok"));
}

// ---- status listeners ------------------------------------------------------------

enum class End { killed, toldThenKilled, disconnected };

class AStatusListener : public ::testing::TestWithParam<End> {};

// A listener this process added on the board hears disconnected() once from
// the transport when the board is lost, unless the board told it so last;
// after a clean disconnect it hears nothing more.
TEST_P(AStatusListener, HearsALostServerOnceAndACleanDisconnectNever) {
    BoardPeer board;
    ASSERT_TRUE(board.ready);
    ASSERT_NE(board.client, nullptr);
    const auto listener = std::make_shared<CountingListener>();
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        transfer->addStatusListener("listener", listener);
        EXPECT_EQ(listener->connects, 1);
        if (GetParam() == End::toldThenKilled) {
            int number = 0;
            transfer->openSession("", "", kTellDisconnected, number);
            EXPECT_EQ(listener->disconnects, 1);
        }
    }
    if (GetParam() == End::disconnected) {
        pelto_transport_disconnect(std::exchange(board.client, nullptr));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(listener->disconnects, 0);
    } else {
        board.peer.kill();
        EXPECT_TRUE(eventually([&] { return pelto_transport_client_is_connected(board.client) == 0; }));
        ASSERT_EQ(pelto_transport_settle(5000), 1);
        EXPECT_EQ(listener->disconnects, 1);
    }
    EXPECT_EQ(listener->connects, 1);
    quar::sds::testing::stopCapture();
}

INSTANTIATE_TEST_SUITE_P(Ends, AStatusListener, ::testing::Values(End::killed, End::toldThenKilled, End::disconnected),
                         [](const auto& test) {
                             switch (test.param) {
                                 case End::killed: return "ServerKilled";
                                 case End::toldThenKilled: return "ToldThenServerKilled";
                                 case End::disconnected: return "CleanDisconnect";
                             }
                             return "";
                         });

// ---- connecting again ------------------------------------------------------------

// After a loss, connecting again in the same process works, to a board that
// has started again at the same address.
TEST(Reconnecting, AfterALossConnectingAgainWorks) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    auto first = std::make_unique<PeerProcess>(PELTO_TRANSPORT_PEER, std::vector<std::string>{"board", address});
    ASSERT_EQ(first->waitFor("ready"), "ready");
    pelto_transport_client_t* client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    quar::sds::testing::startCapture();
    first->kill();
    EXPECT_TRUE(eventually([&] { return pelto_transport_client_is_connected(client) == 0; }));
    pelto_transport_disconnect(client);
    PeerProcess second(PELTO_TRANSPORT_PEER, {"board", address});
    ASSERT_EQ(second.waitFor("ready"), "ready");
    client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ITransfer::Connect()->getFirmwareVersion(), allBytes());
    pelto_transport_disconnect(client);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("lost")));
    EXPECT_EQ(second.finish(), 0);
}

// ---- a silent partition ---------------------------------------------------------

// Runs a command; true when it exits 0.
bool run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two network namespaces joined by a veth pair, each with an address of its
// own; removed with everything in them.
class TwoHosts {
public:
    TwoHosts() {
        const std::string id = std::to_string(::getpid() % 100000);
        a = "pelto-a-" + id;
        b = "pelto-b-" + id;
        made = run("ip netns add " + a) && run("ip netns add " + b) &&
               run("ip link add va" + id + " netns " + a + " type veth peer name vb" + id + " netns " + b) &&
               run("ip -n " + a + " addr add 10.77.0.1/24 dev va" + id) &&
               run("ip -n " + b + " addr add 10.77.0.2/24 dev vb" + id) &&
               run("ip -n " + a + " link set va" + id + " up") && run("ip -n " + b + " link set vb" + id + " up") &&
               run("ip -n " + a + " link set lo up") && run("ip -n " + b + " link set lo up");
    }
    ~TwoHosts() {
        run("ip netns del " + a);
        run("ip netns del " + b);
    }
    TwoHosts(const TwoHosts&) = delete;
    TwoHosts& operator=(const TwoHosts&) = delete;

    // Every packet in and out of a host dropped, silently.
    bool partition() {
        for (const std::string& host : {a, b}) {
            if (!run("ip netns exec " + host + " nft add table inet cut") ||
                !run("ip netns exec " + host +
                     " nft 'add chain inet cut in { type filter hook input priority 0; policy drop; }'") ||
                !run("ip netns exec " + host +
                     " nft 'add chain inet cut out { type filter hook output priority 0; policy drop; }'")) {
                return false;
            }
        }
        return true;
    }

    std::string a;
    std::string b;
    bool made = false;
};

// Reads the peer's lines until one tells of its lost connection; how long that
// took, or the bound.
std::chrono::milliseconds untilLost(PeerProcess& peer, Clock::time_point from, std::chrono::milliseconds bound) {
    for (const auto deadline = from + bound; Clock::now() < deadline;) {
        const std::string line =
            peer.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (line.find("lost") != std::string::npos) return since(from);
    }
    return bound;
}

// A board on one host and a client on another over TCP; the network between
// them then drops everything, both ways, without a word: each side finds the
// other lost within the timeout and a second.
TEST(Partition, BothSidesFindTheOtherLost) {
    if (::geteuid() != 0 || !run("command -v ip") || !run("command -v nft")) {
        GTEST_SKIP() << "needs root, ip and nft, to make two network namespaces and cut the network between them";
    }
    TwoHosts hosts;
    if (!hosts.made) GTEST_SKIP() << "cannot make network namespaces here";
    PeerProcess board("/usr/sbin/ip",
                      {"netns", "exec", hosts.a, PELTO_TRANSPORT_PEER, "board", "tcp:10.77.0.1:7000", kShortLiveness});
    ASSERT_EQ(board.waitFor("ready"), "ready");
    PeerProcess client("/usr/sbin/ip", {"netns", "exec", hosts.b, PELTO_TRANSPORT_PEER, "client", "tcp:10.77.0.1:7000",
                                        kShortLiveness});
    ASSERT_EQ(client.waitFor("ready"), "ready");
    ASSERT_TRUE(hosts.partition());
    const auto cut = Clock::now();
    EXPECT_LE(untilLost(client, cut, 10s), kTimeout + 1s) << "the client";
    EXPECT_LE(untilLost(board, cut, 10s), kTimeout + 1s) << "the board";
    client.kill();
    board.kill();
}

}  // namespace
}  // namespace transport_test
