// Peers that die, stop, disconnect, or send what is not the protocol; connects
// that fail; the sockets a server makes.
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <poll.h>
#include <quar/sds_testing.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "board.h"
#include "process.h"
#include "raw_socket.h"
#include "recorder.h"
#include "serving.h"
#include "transport_fixture.h"
#include "wire.capnp.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class QuietMonitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool, int) override { ++calls; }
    std::atomic<int> calls{0};
};

// This process serving the tests' Board, as a peer's server would.
class ServedBoard {
public:
    explicit ServedBoard(const std::string& address) {
        Board::publish(std::make_shared<Board>(journal));
        pelto_transfer_t* const transfer = pelto_transfer__connect();
        server = pelto_transport_serve(address.c_str(), transfer);
        pelto_transfer__remove_ref(transfer);
    }
    ~ServedBoard() {
        pelto_transport_server_stop(server);
        Board::withdraw();
    }
    ServedBoard(const ServedBoard&) = delete;
    ServedBoard& operator=(const ServedBoard&) = delete;

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    pelto_transport_server_t* server = nullptr;
};

// A peer that speaks bytes: a raw socket connected to a Unix socket, these
// bytes sent on it. The socket, or -1 when either fails.
int sendRaw(const std::string& path, const std::string& bytes) {
    const int raw = connectUnix(path);
    if (raw >= 0 && ::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(raw);
        return -1;
    }
    return raw;
}

std::string framed(capnp::MessageBuilder& message) {
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    return {reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(capnp::word)};
}

// A connection from this process to its own board works end to end.
void expectServing(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ITransfer::Connect()->getFirmwareVersion(), allBytes());
    pelto_transport_disconnect(client);
}

// ---- the server goes -------------------------------------------------------------

enum class Loss { killed, stopped };

class LosingTheServer : public PeerFixture<kBoardPeer>, public ::testing::WithParamInterface<Loss> {};

// Killed mid-call, or stopped while this client still holds its objects: the
// call in flight and every later one return the flat defaults at once (out
// values untouched), with one report; a stopped server has given back all its
// clients held (the fixture checks its counts).
TEST_P(LosingTheServer, CallsReturnTheDefaultsAtOnceWithOneReport) {
    int out = 0;
    auto session = transfer->openSession("a", "b", 1, out);
    auto bitmap = session->createBitmap(BitmapInfo());
    const auto monitor = std::make_shared<QuietMonitor>();
    std::thread slow;
    quar::sds::testing::startCapture();
    if (GetParam() == Loss::killed) {
        slow = std::thread([&] {
            pelto__int_t untouched = 7;
            const pelto__string_h name = pelto_string__construct("slow");
            EXPECT_EQ(pelto_transfer_open_session(flatTransfer, name, name, kSlowSession, &untouched), nullptr);
            pelto_string__destruct(name);
            EXPECT_EQ(untouched, 7);
        });
        ASSERT_TRUE(eventually([&] { return countOf(journal(), "openSession(slow") == 1; }));
        killPeer();
    } else {
        EXPECT_EQ(peer->finish(), 0);
    }
    const auto lost = Clock::now();
    ASSERT_TRUE(eventually([&] { return pelto_transport_client_is_connected(client) == 0; }));
    if (slow.joinable()) slow.join();

    pelto__int_t untouched = 9;
    EXPECT_EQ(transfer->getFirmwareVersion(), "");
    EXPECT_EQ(pelto_transfer_open_session(flatTransfer, nullptr, nullptr, 1, &untouched), nullptr);
    EXPECT_EQ(untouched, 9);
    out = 9;
    EXPECT_EQ(transfer->openSession("a", "b", 1, out), nullptr);
    EXPECT_EQ(out, 0) << "the C++ layer writes its out-value, 0 where the flat call left its own";
    bitmap->writeChunk(1, 2, 3, monitor);
    EXPECT_EQ(monitor->calls, 0);
    EXPECT_LT(Clock::now() - lost, 1s);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("lost")));
}

INSTANTIATE_TEST_SUITE_P(KilledOrStopped, LosingTheServer, ::testing::Values(Loss::killed, Loss::stopped),
                         [](const auto& test) { return test.param == Loss::killed ? "Killed" : "Stopped"; });

// An operation whose implementation throws in the peer fails that call alone,
// with one report that says what it threw.
using FailingOperation = PeerFixture<kBoardPeer>;

TEST_F(FailingOperation, FailsThatCallWithOneReport) {
    quar::sds::testing::startCapture();
    int out = 0;
    EXPECT_EQ(transfer->openSession("x", "y", kFailingSession, out), nullptr);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("the board failed")));
    EXPECT_EQ(pelto_transport_client_is_connected(client), 1);
    EXPECT_EQ(transfer->getFirmwareVersion(), allBytes());
}

// ---- a client goes ---------------------------------------------------------------

// Killed mid-job: everything it held is given back here, and the server goes on
// serving new clients.
TEST(LosingAClient, KilledMidJobItsObjectsAreReleasedAndOthersAreServed) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    ServedBoard board(address);
    ASSERT_NE(board.server, nullptr);
    quar::sds::testing::startCapture();
    PeerProcess client(kPeerProgram, {"client", address});
    ASSERT_EQ(client.waitFor("ready"), "ready");
    client.kill();

    ASSERT_EQ(pelto_transport_server_wait(board.server, 1, 5000), 1);
    const std::string journal = board.journal->take();
    EXPECT_EQ(countOf(journal, "openSession("), countOf(journal, "~Session"));
    EXPECT_EQ(countOf(journal, "createBitmap("), countOf(journal, "~Bitmap"));
    EXPECT_GT(countOf(journal, "writeChunk("), 20);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("client 1 of")));
    expectServing(address);
}

// Asks for the bootstrap and is gone before the answer is written: the write
// fails while no read is in progress, and that alone must end the connection.
TEST(LosingAClient, GoneBeforeItsAnswerIsWrittenItIsCountedGone) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    ServedBoard board("unix:" + path);
    ASSERT_NE(board.server, nullptr);
    quar::sds::testing::startCapture();
    capnp::MallocMessageBuilder message;
    message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    const int raw = sendRaw(path, framed(message));
    ASSERT_GE(raw, 0);
    ::close(raw);

    ASSERT_EQ(pelto_transport_server_wait(board.server, 1, 5000), 1);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("client 1 of")));
    expectServing("unix:" + path);
}

// ---- a call outlives its connection -------------------------------------------------

struct GatedScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, pelto::lists::operation::transfer__get_driver_version>) Gate::pass();
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

enum class Ending { clientGoes, serverStops };

class ACallStillRunning : public ::testing::TestWithParam<Ending> {};

// The connection ends while the board's worker is still in a call it carried:
// the connection is over at once, and the call, once it returns, finds nothing
// to answer and touches nothing that went with the connection (AddressSanitizer
// sees to that). A second server keeps the transport running meanwhile. A
// server stopped meanwhile waits for the call only within its stop timeout,
// and says so.
TEST_P(ACallStillRunning, EndsQuietlyAfterItsConnection) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    Gate gate;
    auto* const transfer = makeRecorder<pelto_transfer_t, GatedScript>();
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    options.stop_timeout_ms = 100;
    pelto_transport_server_t* server = pelto_transport_serve_with_options(("unix:" + path).c_str(), transfer, &options);
    pelto_transport_server_t* const keeper = pelto_transport_serve(("unix:" + folder.path("keeper")).c_str(), transfer);
    pelto_transfer__remove_ref(transfer);
    EXPECT_NE(keeper, nullptr);
    ASSERT_NE(server, nullptr);
    quar::sds::testing::startCapture();
    {
        auto io = kj::setupAsyncIo();
        auto stream =
            io.provider->getNetwork().parseAddress("unix:" + path).wait(io.waitScope)->connect().wait(io.waitScope);
        auto rpc = kj::heap<capnp::TwoPartyClient>(*stream);
        auto remote = rpc->bootstrap().castAs<pelto::wire::Peer>().transferRequest().send().getTransfer();
        auto call = remote.getDriverVersionRequest().send();
        for (const auto deadline = Clock::now() + 5s; gate.entered() == 0 && Clock::now() < deadline;) {
            io.waitScope.poll();
        }
        EXPECT_GT(gate.entered(), 0);
        if (GetParam() == Ending::serverStops) pelto_transport_server_stop(std::exchange(server, nullptr));
    }
    if (server != nullptr) {
        EXPECT_EQ(pelto_transport_server_wait(server, 1, 5000), 1);
    }
    gate.open();
    pelto_transport_server_stop(server);
    pelto_transport_server_stop(keeper);  // the transport ends once the call has
    EXPECT_EQ(FlatJournal::instance().take(), "get_driver_version()\n");
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    if (GetParam() == Ending::clientGoes) {
        EXPECT_THAT(reports, ElementsAre(HasSubstr("lost")));
    } else {
        EXPECT_THAT(reports, ElementsAre(HasSubstr("with 1 operations still running after 100 ms")));
    }
}

INSTANTIATE_TEST_SUITE_P(ClientGoesOrServerStops, ACallStillRunning,
                         ::testing::Values(Ending::clientGoes, Ending::serverStops), [](const auto& test) {
                             return test.param == Ending::clientGoes ? "ClientGoes" : "ServerStops";
                         });

// ---- the transport starts and stops ------------------------------------------------

// Rounds of a server and a client in this process with calls and their nested
// callbacks in flight on both sides, ended by stopping the server first or by
// disconnecting first: the last of them ends the transport while its workers
// still hop to its loop, and the callers go on calling until they are told.
TEST(StartingAndStopping, WithCallsInFlightEveryRoundEnds) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    quar::sds::testing::startCapture();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto board = std::make_unique<ServedBoard>(address);
        pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
        ASSERT_NE(client, nullptr);
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        {
            int out = 0;
            const auto session = ITransfer::Connect()->openSession("a", "b", 1, out);
            for (int i = 0; i < 8; ++i) {
                callers.emplace_back([&stop, session] {
                    const auto bitmap = session->createBitmap(BitmapInfo());
                    while (bitmap && !stop) bitmap->writeChunk(1, 2, 3, std::make_shared<QuietMonitor>());
                });
            }
        }
        EXPECT_TRUE(eventually([&] { return countOf(board->journal->take(), "writeChunk(") > 0; }));
        if (round % 2 == 0) board.reset();
        pelto_transport_disconnect(client);
        board.reset();
        stop = true;
        for (std::thread& caller : callers) caller.join();
    }
    quar::sds::testing::stopCapture();
}

// ---- what is not the protocol ------------------------------------------------------

struct BadInput {
    const char* name;
    std::string (*bytes)();
    const char* reason;  // in the report
};

// Test output names a case, not its pointers.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

const BadInput kBadInputs[] = {
    {"Garbage",
     [] {
         std::mt19937 random(7);
         std::string bytes(4096, '\0');
         for (char& byte : bytes) byte = static_cast<char>(random());
         return bytes;
     },
     "segments"},
    // One segment of 16 Mi words: more than a message may hold.
    {"Oversized", [] { return std::string("\0\0\0\0\0\0\0\x01", 8) + std::string(4096, '\0'); }, "too large"},
    // Well framed, but the release of a capability it was never given.
    {"ProtocolViolation",
     [] {
         capnp::MallocMessageBuilder message;
         auto release = message.initRoot<capnp::rpc::Message>().initRelease();
         release.setId(999);
         release.setReferenceCount(1);
         return framed(message);
     },
     "invalid export"},
};

class BadInputFromAPeer : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputFromAPeer, ClosesThatConnectionWithOneReport) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    ServedBoard board("unix:" + path);
    ASSERT_NE(board.server, nullptr);
    quar::sds::testing::startCapture();

    const int raw = sendRaw(path, GetParam().bytes());
    ASSERT_GE(raw, 0);
    // The server closes it: reading reaches the end (whatever it said before).
    bool closed = false;
    for (const auto deadline = Clock::now() + 5s; !closed && Clock::now() < deadline;) {
        pollfd ready{raw, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char sink[4096];
        closed = ::recv(raw, sink, sizeof(sink), 0) <= 0;
    }
    ::close(raw);
    EXPECT_TRUE(closed);  // once the server has reported it
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr(GetParam().reason)));
    expectServing("unix:" + path);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputFromAPeer, ::testing::ValuesIn(kBadInputs),
                         [](const auto& test) { return std::string(test.param.name); });

// A peer written on Cap'n Proto alone sends the server's own session back where
// a status client belongs: the call fails, the board never sees it, and the
// connection goes on.
TEST(BadInputFromAPeer, AnObjectSentBackAsAnotherTypeFailsThatCall) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    ServedBoard board("unix:" + path);
    ASSERT_NE(board.server, nullptr);

    auto io = kj::setupAsyncIo();
    auto stream =
        io.provider->getNetwork().parseAddress("unix:" + path).wait(io.waitScope)->connect().wait(io.waitScope);
    capnp::TwoPartyClient rpc(*stream);
    auto transfer =
        rpc.bootstrap().castAs<pelto::wire::Peer>().transferRequest().send().wait(io.waitScope).getTransfer();
    auto open = transfer.openSessionRequest();
    open.setValue(1);
    auto session = open.send().wait(io.waitScope).getResult();

    auto confused = transfer.removeStatusListenerRequest();
    confused.setClient(session.castAs<pelto::wire::StatusClient>());
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] { confused.send().wait(io.waitScope); });
    KJ_IF_MAYBE (exception, failure) {
        EXPECT_THAT(exception->getDescription().cStr(), HasSubstr("another type"));
    } else {
        ADD_FAILURE() << "the confused call succeeded";
    }
    EXPECT_EQ(transfer.getFirmwareVersionRequest().send().wait(io.waitScope).getResult().size(), 255u);
    EXPECT_EQ(board.journal->take(), "openSession(,,1)\n");
}

// ---- connecting and serving ---------------------------------------------------------

// A raw socket that accepts connections and never says a word.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        std::strncpy(socketAddress.sun_path, path.c_str(), sizeof(socketAddress.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int fd_;
};

TEST(Connecting, AFailedConnectReportsOnceAndLeavesTheInertTransferObject) {
    TemporaryFolder folder;
    const SilentServer silent(folder.path("silent"));
    const std::string addresses[] = {"unix:" + folder.path("nobody"), "bogus:1", "unix:" + folder.path("silent")};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        quar::sds::testing::startCapture();
        const auto started = Clock::now();
        EXPECT_EQ(pelto_transport_connect(address.c_str(), 300), nullptr);
        EXPECT_LT(Clock::now() - started, 2s);
        EXPECT_THAT(quar::sds::testing::stopCapture(), SizeIs(1));
        pelto_transfer_t* const inert = pelto_transfer__connect();
        EXPECT_EQ(pelto_transfer__is_local(inert, PELTO_TRANSPORT_TAG), 0);
        pelto__string_h version = pelto_transfer_get_firmware_version(inert);
        EXPECT_STREQ(version, "");
        pelto_string__destruct(version);
        pelto_transfer__remove_ref(inert);
    }
}

TEST(Serving, UnixSocketsAreOwnerOnlyAndNeverReplaceAFile) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    {
        ServedBoard board("unix:" + path);
        ASSERT_NE(board.server, nullptr);
        struct stat socketFile {};
        ASSERT_EQ(::stat(path.c_str(), &socketFile), 0);
        EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
        EXPECT_EQ(socketFile.st_mode & 0777, 0600u);
        expectServing("unix:" + path);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file stays after the server stopped";

    std::ofstream(path) << "someone's file";
    quar::sds::testing::startCapture();
    {
        ServedBoard board("unix:" + path);
        EXPECT_EQ(board.server, nullptr);
    }
    EXPECT_THAT(quar::sds::testing::stopCapture(), SizeIs(1));
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone's file");
}

TEST(Serving, TcpListensOnLoopbackUnlessToldOtherwise) {
    ServedBoard board("tcp:0");
    ASSERT_NE(board.server, nullptr);
    const std::string address = pelto_transport_server_address(board.server);
    EXPECT_THAT(address, ::testing::StartsWith("tcp:127.0.0.1:"));
    expectServing(address);
}

}  // namespace
}  // namespace transport_test
