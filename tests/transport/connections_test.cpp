// A server's connections under pressure: silent ones, too many, descriptors
// running out, threads that cannot be started, a peer's own clean disconnect,
// the end of a connection whose peer held many objects, Unix sockets left
// behind or reached by other users, serves and connects that fail (each told
// as a sentence), stopping with work still running, and a server that shares
// its connections out among several loops.
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <poll.h>
#include <quar/sds_testing.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board.h"
#include "process.h"
#include "raw_peer.h"
#include "raw_socket.h"
#include "recorder.h"
#include "serving.h"
#include "transport_fixture.h"
#include "wire.capnp.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A client of the recorders at `address` is served.
void expectServed(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto_transfer_reset_board(transfer);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    EXPECT_EQ(FlatJournal::instance().take(), "reset_board()\n");
}

// ---- connections -----------------------------------------------------------------

// A connection that never asks for the bootstrap is closed after the
// handshake timeout, with one report; one that has asked stays.
TEST(Connections, ASilentOneIsClosedAfterTheHandshakeTimeoutAndOneThatBootstrappedStays) {
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.handshake_timeout_ms = 200; });
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    const int raw = connectUnix(served.path);
    ASSERT_GE(raw, 0);
    EXPECT_TRUE(closedWithin(raw, 5s));
    ::close(raw);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("no bootstrap within 200 ms")));

    // One that bootstraps stays past the timeout.
    pelto_transport_client_t* const client = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(client, nullptr);
    std::this_thread::sleep_for(400ms);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto_transfer_reset_board(transfer);
    EXPECT_EQ(pelto_transport_client_is_connected(client), 1);
    EXPECT_EQ(FlatJournal::instance().take(), "reset_board()\n");
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
}

// A peer is a client once it asks for the bootstrap: a bare connect and
// close, a connection that stays silent, another server checking the socket,
// or a peer that sends a message but no bootstrap, are none; the server's
// wait goes on until a client has come and gone.
TEST(Connections, OnlyPeersThatAskForTheBootstrapAreClients) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    ::close(connectUnix(served.path));
    const int silent = connectUnix(served.path);
    auto* const transfer = makeRecorder<pelto_transfer_t>();
    EXPECT_EQ(pelto_transport_serve(("unix:" + served.path).c_str(), transfer), nullptr);  // it checks the socket
    pelto_transfer__remove_ref(transfer);
    {
        capnp::MallocMessageBuilder message;
        message.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(7);
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
        const int speaking = connectUnix(served.path);
        EXPECT_EQ(::write(speaking, words.begin(), words.size() * sizeof(capnp::word)),
                  static_cast<ssize_t>(words.size() * sizeof(capnp::word)));
        ::close(speaking);
    }
    EXPECT_EQ(pelto_transport_server_wait(served.server, 1, 300), 0);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 0);
    pelto_transport_client_t* const client = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 1);
    EXPECT_EQ(pelto_transport_server_wait(served.server, 1, 300), 0) << "the client is still connected";
    pelto_transport_disconnect(client);
    EXPECT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 0);
    ::close(silent);
    quar::sds::testing::stopCapture();
}

// Past the bound on connections, a new one is closed as it is accepted, with
// one report while it lasts; once one has gone, the next is served. The bound
// holds for the server as a whole, its connections on three loops.
TEST(Connections, ThosePastTheBoundAreClosedAsTheyAreAccepted) {
    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) {
        o.max_connections = 2;
        o.server_loops = 3;
    });
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    pelto_transport_client_t* const first = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    pelto_transport_client_t* const second = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (int i = 0; i < 3; ++i) {
        const int refused = connectUnix(served.path);
        EXPECT_TRUE(closedWithin(refused, 5s));
        ::close(refused);
    }
    pelto_transport_disconnect(first);
    ASSERT_TRUE(eventually([&] { return pelto_transport_server_clients(served.server) == 1; }));
    const int next = connectUnix(served.path);
    EXPECT_FALSE(closedWithin(next, 200ms));
    ::close(next);
    pelto_transport_disconnect(second);
    ASSERT_EQ(pelto_transport_server_wait(served.server, 2, 5000), 1);
    // The last peer left without a word, which is no loss.
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("refusing connections")));
}

// A server out of descriptors cannot accept: it reports it once, tries again
// without spinning, and serves again once descriptors are free.
TEST(Connections, RunningOutOfDescriptorsNeitherStopsNorSpins) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in with AddressSanitizer here, checks a dynamic type it has "
                    "not seen through a pipe, which a process out of descriptors cannot make; the other builds run it";
#endif
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess peer(PELTO_TRANSPORT_PEER, {"board", address, "files=24"});
    ASSERT_EQ(peer.waitFor("ready"), "ready");
    std::vector<int> held;
    held.reserve(60);
    for (int i = 0; i < 60; ++i) held.push_back(connectUnix(folder.path("board")));
    std::this_thread::sleep_for(300ms);
    for (const int raw : held) ::close(raw);
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr) << ::testing::PrintToString(peer.lines());
    EXPECT_EQ(ITransfer::Connect()->getFirmwareVersion(), allBytes());
    pelto_transport_disconnect(client);
    EXPECT_EQ(peer.finish(), 0);
    int failures = 0;
    for (const std::string& line : peer.lines()) failures += line.find("accepting on") != std::string::npos;
    // One report each time accepting begins to fail (the connections closed
    // meanwhile may run it out once more), not one per try.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 3);
    EXPECT_THAT(peer.lines(), Contains("counts ok"));
}

// A peer that ends with its RPC system's own disconnect (an Abort of type
// DISCONNECTED) has said goodbye; any other Abort is a loss, reported.
class EndingWithAnAbort : public ::testing::TestWithParam<capnp::rpc::Exception::Type> {};

TEST_P(EndingWithAnAbort, OfTypeDisconnectedIsAGoodbye) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        transfer.whenResolved().wait(peer.waitScope());
        peer.abort(GetParam(), "client requested disconnect");
        ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    }
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    if (GetParam() == capnp::rpc::Exception::Type::DISCONNECTED) {
        EXPECT_THAT(reports, IsEmpty());
    } else {
        EXPECT_THAT(reports, ElementsAre(AllOf(HasSubstr("lost"), HasSubstr("client requested disconnect"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EndingWithAnAbort,
                         ::testing::Values(capnp::rpc::Exception::Type::DISCONNECTED,
                                           capnp::rpc::Exception::Type::FAILED),
                         [](const auto& test) {
                             return test.param == capnp::rpc::Exception::Type::DISCONNECTED ? "Disconnected" : "Failed";
                         });

// A peer that sends its RPC system's own disconnect and closes at once (as
// another library's plain disconnect does) has said goodbye however its end
// races the Abort: here the board is stopped meanwhile, so that it finds the
// hang-up and the Abort waiting together. A client served after it shows that
// the board has handled both.
TEST(EndingWithAnAbort, AndACloseIsAGoodbyeHoweverTheHangUpRacesIt) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TemporaryFolder folder;
        const std::string address = "unix:" + folder.path("board");
        PeerProcess board(PELTO_TRANSPORT_PEER, {"flat", address, "server_loops=1"});
        ASSERT_EQ(board.waitFor("ready"), "ready");
        {
            RawPeer peer(folder.path("board"));
            peer.transfer().whenResolved().wait(peer.waitScope());
            ASSERT_TRUE(board.stop());
            peer.abort(capnp::rpc::Exception::Type::DISCONNECTED, "client requested disconnect",
                       RawPeer::Shut::everything);
        }
        ::kill(board.pid(), SIGCONT);
        pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(ITransfer::Connect()->getFirmwareVersion(), allBytes());
        pelto_transport_disconnect(client);
        EXPECT_EQ(board.finish(), 0);
        EXPECT_THAT(board.lines(), Not(Contains(HasSubstr("lost"))));
        EXPECT_THAT(board.lines(), Contains("counts ok"));
    }
}

// Keeps every status client it is handed, until the test lets them go.
struct KeepingScript {
    static std::vector<pelto_status_client_t*>& kept() {
        static std::vector<pelto_status_client_t*> clients;
        return clients;
    }
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__open_session>) {
            return makeRecorder<pelto_session_t>();
        } else if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            pelto_status_client_t* const client = std::get<1>(std::make_tuple(arguments...));
            pelto_status_client__add_ref(client);
            static std::mutex mutex;
            const std::lock_guard<std::mutex> lock(mutex);
            kept().push_back(client);
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

// A client that holds many objects of the server's ends its connection: the
// RPC system goes first, so letting go of them sends nothing (the end releases
// everything on both sides) and no chain of releases builds up, however many
// there were. The client runs with small stacks, where a recursion that grows
// with the objects would show; it disconnects, or is killed, and the server
// gives back everything and goes on serving.
class AClientHoldingManyObjects : public ::testing::TestWithParam<bool> {};

TEST_P(AClientHoldingManyObjects, EndsWithoutTakingEitherSideDown) {
    const bool killed = GetParam();
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        PeerProcess holder(PELTO_TRANSPORT_PEER, {"holder", "unix:" + served.path, "5000"});
        ASSERT_EQ(holder.waitFor("ready", 120s), "ready");
        if (killed) {
            holder.kill();
        } else {
            EXPECT_EQ(holder.finish(30s), 0);
            EXPECT_THAT(holder.lines(), Contains("disconnected"));
        }
    }
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 30000), 1);
    pelto_transport_client_t* const client = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(client, nullptr);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto_string__destruct(pelto_transfer_get_driver_version(transfer));
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_EQ(reports.size(), killed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(DisconnectsOrIsKilled, AClientHoldingManyObjects, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "IsKilled" : "Disconnects"; });

// ---- threads that cannot be started ----------------------------------------------

// A board that can start no thread at all: the calls pipelined to it are
// served by the threads it has or refused past the bound, a refused call never
// runs, the releases of everything the peer held go back all the same, and
// the board ends with its counts as they were.
TEST(ThreadsThatCannotStart, NeitherFailACallThatRunsNorEndTheServer) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    auto peer = std::make_unique<PeerProcess>(PELTO_TRANSPORT_PEER, std::vector<std::string>{"board", address});
    ASSERT_EQ(peer->waitFor("ready"), "ready");
    Confinement cap(peer->pid(), Confinement::kThreadsItHas);
    if (!cap.holds()) GTEST_SKIP() << "no writable pids cgroup on this machine (/sys/fs/cgroup/pids)";
    {
        RawPeer raw(folder.path("board"));
        auto transfer = raw.transfer();
        Outcomes outcomes;
        kj::Vector<kj::Promise<void>> calls;
        kj::Vector<pelto::wire::Session::Client> sessions;
        for (std::uint64_t i = 0; i < 200; ++i) {
            auto open = transfer.openSessionRequest();
            open.setValue(static_cast<std::int32_t>(i));
            open.setThread(2 * i + 2);
            auto promise = open.send();
            sessions.add(promise.getResult());
            calls.add(outcomes.track(kj::mv(promise)));
        }
        EXPECT_TRUE(raw.pollUntil([&] { return outcomes.total() == 200; }, 20000));
        EXPECT_EQ(outcomes.failed, 0);
        EXPECT_GT(outcomes.ok, 0);
        // Each session the board opened is in its journal; no refused call is.
        auto journal = transfer.getDriverVersionRequest().send().wait(raw.waitScope());
        const auto text = journal.getResult().asChars();
        EXPECT_EQ(countOf(std::string(text.begin(), text.end()), "openSession("), outcomes.ok);
    }
    EXPECT_GT(cap.refusedForks(), 0) << "the board tried to start a thread and could not";
    EXPECT_EQ(peer->finish(), 0);
    EXPECT_THAT(peer->lines(), Contains("counts ok"));
    peer.reset();
}

// A board that may start no thread more cannot start the loops a second
// serve wants: that serve fails with one report, and the board goes on and
// ends with its counts as they were.
TEST(LoopsThatCannotStart, WithoutThreadsFailTheServeWithOneReport) {
    TemporaryFolder folder;
    PeerProcess peer(PELTO_TRANSPORT_PEER, {"later", "unix:" + folder.path("board"), "server_loops=4"});
    ASSERT_EQ(peer.waitFor("ready"), "ready");
    Confinement cap(peer.pid(), Confinement::kThreadsItHas);
    if (!cap.holds()) GTEST_SKIP() << "no writable pids cgroup on this machine (/sys/fs/cgroup/pids)";
    ASSERT_TRUE(peer.writeLine("serve"));
    EXPECT_EQ(peer.waitFor("serving"), "serving failed") << ::testing::PrintToString(peer.lines());
    EXPECT_GT(cap.refusedForks(), 0);
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_THAT(peer.lines(), Contains(HasSubstr("cannot start")));
    EXPECT_THAT(peer.lines(), Contains("counts ok"));
}

// Descriptors past the lowest free one, made to run out: all but `left`.
class DescriptorsRunOut {
public:
    explicit DescriptorsRunOut(int left) {
        ::getrlimit(RLIMIT_NOFILE, &limit_);
        const int lowest = ::dup(STDIN_FILENO);
        ::close(lowest);
        const rlimit lowered{static_cast<rlim_t>(lowest) + 64, limit_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < left && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsRunOut() {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit_);
    }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

private:
    rlimit limit_{};
    std::vector<int> held_;
};

// Out of descriptors, a new loop thread cannot make its event port (epoll,
// eventfd, signalfd; a count left of each fails at another of them): the
// serve that wanted it fails with one report, the loops made stay, and once
// descriptors are free the serve works.
TEST(LoopsThatCannotStart, OutOfDescriptorsFailTheServeWithOneReport) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in with AddressSanitizer here, checks a dynamic type it has "
                    "not seen through a pipe, which a process out of descriptors cannot make; the other builds run it";
#endif
    const pelto_transport_options_t one = optionsWith([](pelto_transport_options_t& o) { o.server_loops = 1; });
    ServedRecorders running(&one);  // the transport and its first loop
    ASSERT_NE(running.server, nullptr);

    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) { o.server_loops = 4; });
    int failed = 0;
    for (int left = 0; left < 12; ++left) {
        SCOPED_TRACE(left);
        TemporaryFolder folder;
        const std::string address = "unix:" + folder.path("board");
        auto* const transfer = makeRecorder<pelto_transfer_t>();
        quar::sds::testing::startCapture();
        pelto_transport_server_t* server = nullptr;
        {
            const DescriptorsRunOut runOut(left);
            server = pelto_transport_serve_with_options(address.c_str(), transfer, &options);
        }
        const auto reports = messagesOf(quar::sds::testing::stopCapture());
        pelto_transfer__remove_ref(transfer);
        if (server == nullptr) {
            ++failed;
            EXPECT_THAT(reports, ElementsAre(AllOf(HasSubstr("cannot serve"), HasSubstr("Too many open files"))));
        } else {
            EXPECT_THAT(reports, IsEmpty());
            expectServed(address);
            pelto_transport_server_stop(server);
        }
    }
    EXPECT_GE(failed, 3) << "each of the three loops to come failed at least once";
    ServedRecorders again(&options);
    ASSERT_NE(again.server, nullptr);
    expectServed("unix:" + again.path);
}

// ---- Unix sockets ------------------------------------------------------------------

// A socket a dead server left is taken over; one a live server listens on is
// not, and the second serve says why.
TEST(UnixSockets, AStaleSocketIsTakenOverAndALiveOneRefused) {
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    {
        const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(left);  // as a killed server leaves it
    }
    auto* const transfer = makeRecorder<pelto_transfer_t>();
    pelto_transport_server_t* const server = pelto_transport_serve(("unix:" + path).c_str(), transfer);
    EXPECT_NE(server, nullptr);
    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_transport_serve(("unix:" + path).c_str(), transfer), nullptr);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(HasSubstr("another server is listening on the socket")));
    pelto_transport_server_stop(server);
    pelto_transfer__remove_ref(transfer);
    struct stat file {};
    EXPECT_NE(::lstat(path.c_str(), &file), 0) << "the server removes its socket when it stops";
}

// ---- serves and connects that fail ------------------------------------------------

// A socket listening with `backlog` on a port of the loopback of its own,
// which it gives in `port`; -1 when it cannot be made.
int listenOnLoopback(int backlog, std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = std::to_string(ntohs(address.sin_port));
    return fd;
}

struct Failure {
    const char* name;
    bool serve;
    // Makes what the case needs in `folder`, and gives the address to serve
    // at or connect to, and the reason the report must give.
    std::pair<std::string, std::string> (*setUp)(const TemporaryFolder& folder, std::vector<int>& held);
};

std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.name; }

class ServeAndConnectFailures : public ::testing::TestWithParam<Failure> {};

// Each fails at once (or at its timeout) with one report that says, as a
// sentence, what failed where and what to do: none of KJ's own text (the
// call and its arguments, "expected ...", "params.host = ...").
TEST_P(ServeAndConnectFailures, AreReportedAsASentenceThatNamesThePlaceAndWhatToDo) {
    const Failure& failure = GetParam();
    TemporaryFolder folder;
    std::vector<int> held;
    const auto [address, reason] = failure.setUp(folder, held);
    auto* const transfer = makeRecorder<pelto_transfer_t>();
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    quar::sds::testing::startCapture();
    if (failure.serve) {
        EXPECT_EQ(pelto_transport_serve_with_options(address.c_str(), transfer, &options), nullptr);
    } else {
        EXPECT_EQ(pelto_transport_connect(address.c_str(), 300), nullptr);
    }
    const std::vector<std::string> reports = messagesOf(quar::sds::testing::stopCapture());
    pelto_transfer__remove_ref(transfer);
    for (const int fd : held) ::close(fd);
    const std::string start = std::string(failure.serve ? "cannot serve at " : "cannot connect to ") + address + ": ";
    ASSERT_THAT(reports, ElementsAre(AllOf(HasSubstr(start + reason))));
    for (const char* raw : {"expected ", "params.", "toString()", "()", "::", "errno"}) {
        EXPECT_THAT(reports[0], ::testing::Not(HasSubstr(raw)));
    }
}

const Failure kFailures[] = {
    {"ServeInAFolderThatDoesNotExist", true,
     [](const TemporaryFolder& folder, std::vector<int>&) {
         return std::pair(std::string("unix:") + folder.path("none/board"),
                          "the folder " + folder.path("none") + " does not exist: make it, or serve at another path");
     }},
    {"ServeAtAPathTooLong", true,
     [](const TemporaryFolder& folder, std::vector<int>&) {
         const std::string path = folder.path(std::string(120, 'b'));
         return std::pair("unix:" + path, "the socket path is " + std::to_string(path.size()) +
                                              " bytes long, and a Unix socket's may have at most 107");
     }},
    {"ServeOnAFileThatIsNoSocket", true,
     [](const TemporaryFolder& folder, std::vector<int>&) {
         std::ofstream(folder.path("board")) << "not a socket";
         return std::pair("unix:" + folder.path("board"),
                          folder.path("board") + " exists and is not a socket: remove it, or serve at another path");
     }},
    {"ServeOnAPortInUse", true,
     [](const TemporaryFolder&, std::vector<int>& held) {
         std::string port;
         held.push_back(listenOnLoopback(1, port));
         return std::pair("tcp:" + port, "another program listens on port " + port +
                                             " of 127.0.0.1: stop it, or serve at another port");
     }},
    {"ConnectToASocketThatDoesNotExist", false,
     [](const TemporaryFolder& folder, std::vector<int>&) {
         return std::pair("unix:" + folder.path("board"),
                          "no socket at " + folder.path("board") + ": is the server running, and serving there?");
     }},
    {"ConnectToASocketNobodyServes", false,
     [](const TemporaryFolder& folder, std::vector<int>&) {
         const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, folder.path("board").c_str(), sizeof(address.sun_path) - 1);
         EXPECT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(left);  // as a killed server leaves it
         return std::pair("unix:" + folder.path("board"), "nobody serves at the socket " + folder.path("board"));
     }},
    {"ConnectToAPortNothingListensOn", false,
     [](const TemporaryFolder&, std::vector<int>&) {
         std::string port;
         ::close(listenOnLoopback(1, port));  // nothing listens there now
         return std::pair("tcp:" + port, "nothing listens at 127.0.0.1:" + port +
                                             ": is the server running, and serving at port " + port + "?");
     }},
    // A full accept queue drops the SYN, as a firewall that drops it does.
    {"ConnectToAHostThatDoesNotAnswer", false,
     [](const TemporaryFolder&, std::vector<int>& held) {
         std::string port;
         held.push_back(listenOnLoopback(0, port));
         // The queue of a backlog of 0 holds one connection; this one waits
         // (a non-blocking connect, so that the test does not).
         for (int i = 0; i < 2; ++i) {
             const int fill = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
             // In progress, or queued: either holds the place.
             static_cast<void>(::connect(fill, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
             held.push_back(fill);
         }
         std::this_thread::sleep_for(50ms);  // the first is in the queue
         return std::pair("tcp:" + port, "no connection to 127.0.0.1:" + port +
                                             " within 300 ms: its host does not answer (it is down, or a firewall "
                                             "drops the connection)");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServeAndConnectFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& test) { return std::string(test.param.name); });

// A child that connects as another user, and tells whether the server closed
// the connection at once.
bool closedForUser(const std::string& path, uid_t user, gid_t group) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(3);
        const int raw = connectUnix(path);
        if (raw < 0) ::_exit(4);
        ::_exit(closedWithin(raw, 1000ms) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the child could not connect";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only peers of the server's own user connect, unless the options let a group
// or everybody in: checked on the connection itself, whatever the socket's
// mode lets through.
TEST(UnixSockets, PeersOfAnotherUserAreRefusedUnlessAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    for (const bool allowGroup : {false, true}) {
        TemporaryFolder folder;
        ::chmod(folder.path("").c_str(), 0755);
        const std::string path = folder.path("board");
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        if (allowGroup) options.unix_allowed_group = kNogroup;
        auto* const transfer = makeRecorder<pelto_transfer_t>();
        pelto_transport_server_t* const server =
            pelto_transport_serve_with_options(("unix:" + path).c_str(), transfer, &options);
        pelto_transfer__remove_ref(transfer);
        ASSERT_NE(server, nullptr);
        struct stat file {};
        ASSERT_EQ(::lstat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, allowGroup ? 0660u : 0600u);
        ::chmod(path.c_str(), 0666);  // as a careless administrator might
        quar::sds::testing::startCapture();
        EXPECT_EQ(closedForUser(path, kNobody, kNogroup), !allowGroup);
        ASSERT_EQ(pelto_transport_server_wait(server, 0, 5000), 1);
        const auto reports = messagesOf(quar::sds::testing::stopCapture());
        if (allowGroup) {
            EXPECT_THAT(reports, IsEmpty());  // served, and left without a word
        } else {
            EXPECT_THAT(reports, ElementsAre(HasSubstr("user 65534 (group 65534) may not connect")));
        }
        pelto_transport_server_stop(server);
    }
}

// ---- stopping ---------------------------------------------------------------------

// Stopping the last server, with one of its clients' operations still
// running, waits for it only within the stop timeout, says so, and the
// operation's thread ends once the operation does.
TEST(Stopping, TheLastServerWaitsForARunningOperationOnlyWithinItsTimeout) {
    const long before = threadsOfThisProcess();
    auto gate = std::make_unique<Gate>();
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.stop_timeout_ms = 200; });
    auto served = std::make_unique<ServedRecorders>(&options);
    ASSERT_NE(served->server, nullptr);
    quar::sds::testing::startCapture();
    {
        RawPeer peer(served->path);
        auto call = peer.transfer().getDriverVersionRequest().send();
        ASSERT_TRUE(peer.pollUntil([&] { return gate->entered() == 1; }));
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            served->stop();
            stopped = true;
        });
        EXPECT_TRUE(eventually([&] { return stopped.load(); }));
        stopping.join();
        EXPECT_EQ(gate->entered(), 1);
    }
    gate->open();
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() == before; }));
    served.reset();
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(HasSubstr("with 1 operations still running after 200 ms")));
    gate.reset();
}

class DisconnectingClient final : public ITransferClient {
public:
    explicit DisconnectingClient(pelto_transport_client_t*& client) : client_(client) {}
    void chunkWriteCompleted(int) override {}
    void bitmapPrepared(std::shared_ptr<IBitmap>) override {}
    void transferCompleted(std::shared_ptr<IBitmap>, TransferResult) override {
        pelto_transport_disconnect(std::exchange(client_, nullptr));
        done = true;
    }
    std::atomic<bool> done{false};

private:
    pelto_transport_client_t*& client_;
};

// A callback that disconnects, which the header forbids, is reported and
// carried out without waiting; the transport ends once the callback has
// returned, and leaves no thread behind.
TEST(Stopping, ADisconnectFromACallbackLeavesNoThreadBehind) {
    const long before = threadsOfThisProcess();
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess peer(PELTO_TRANSPORT_PEER, {"board", address});
    ASSERT_EQ(peer.waitFor("ready"), "ready");
    pelto_transport_client_t* client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        int number = 0;
        const auto session = transfer->openSession("a", "b", 1, number);
        const auto listener = std::make_shared<DisconnectingClient>(client);
        session->subscribe(listener);
        session->createBitmap(BitmapInfo())->prepareForTransfer(TransferInfo());
        EXPECT_TRUE(eventually([&] { return listener->done.load(); }));
    }
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() == before; }))
        << threadsOfThisProcess() << " threads, " << before << " before";
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                Contains(HasSubstr("pelto_transport_disconnect called from a transport thread")));
    EXPECT_EQ(peer.finish(), 0);
}

// ---- loops -------------------------------------------------------------------

pelto_transport_options_t onThreeLoops() {
    return optionsWith([](pelto_transport_options_t& o) { o.server_loops = 3; });
}

// A server on three loops serves its clients on all of them at once (they go
// to the loops in turn), and its stop ends the connections on every loop.
TEST(ServerLoops, EachServesItsShareOfTheClientsAndTheStopEndsThemAll) {
    const pelto_transport_options_t options = onThreeLoops();
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    std::vector<pelto_transport_client_t*> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(pelto_transport_connect(("unix:" + served.path).c_str(), 5000));
        ASSERT_NE(clients.back(), nullptr);
    }
    std::vector<std::thread> callers;
    callers.reserve(clients.size());
    for (pelto_transport_client_t* client : clients) {
        callers.emplace_back([client] {
            pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
            for (int i = 0; i < 20; ++i) pelto_transfer_reset_board(transfer);
            pelto_transfer__remove_ref(transfer);
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(countOf(FlatJournal::instance().take(), "reset_board()"), 100);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 5);

    quar::sds::testing::startCapture();
    served.stop();
    for (pelto_transport_client_t* client : clients) {
        EXPECT_TRUE(eventually([&] { return pelto_transport_client_is_connected(client) == 0; }));
        pelto_transport_disconnect(client);
    }
    EXPECT_EQ(quar::sds::testing::stopCapture().size(), 5u);  // each client's loss
}

// A transfer object that forwards to another server, served on three loops:
// the connection on the first loop relays the other server's own capability,
// those on the others get it, and the session it makes, as objects of this
// process. Every call reaches the other server either way, and everything
// each side held is given back.
TEST(ServerLoops, AForwardedTransferReachesItsServerFromEveryLoop) {
    ServedRecorders origin;
    ASSERT_NE(origin.server, nullptr);
    pelto_transport_client_t* const upstream = pelto_transport_connect(("unix:" + origin.path).c_str(), 5000);
    ASSERT_NE(upstream, nullptr);
    pelto_transfer_t* const forwarded = pelto_transport_client_transfer(upstream);
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("relay");
    const pelto_transport_options_t options = onThreeLoops();
    pelto_transport_server_t* const relay = pelto_transport_serve_with_options(address.c_str(), forwarded, &options);
    pelto_transfer__remove_ref(forwarded);
    ASSERT_NE(relay, nullptr);
    FlatJournal::instance().take();

    for (int i = 0; i < 3; ++i) {
        pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
        ASSERT_NE(client, nullptr);
        pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
        pelto_transfer_reset_board(transfer);
        pelto__int_t out = -1;
        pelto_session_t* const session =
            pelto_transfer_open_session(transfer, const_cast<char*>("a"), const_cast<char*>("b"), 1, &out);
        ASSERT_NE(session, nullptr);
        pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
        pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
        pelto_bitmap_info__remove_ref(info);
        EXPECT_NE(bitmap, nullptr);
        if (bitmap != nullptr) pelto_bitmap__remove_ref(bitmap);
        pelto_session__remove_ref(session);
        pelto_transfer__remove_ref(transfer);
        pelto_transport_disconnect(client);
    }
    const std::string journal = FlatJournal::instance().take();
    EXPECT_EQ(countOf(journal, "reset_board()"), 3) << journal;
    EXPECT_EQ(countOf(journal, "open_session("), 3) << journal;
    EXPECT_EQ(countOf(journal, "create_bitmap("), 3) << journal;
    pelto_transport_server_stop(relay);
    pelto_transport_disconnect(upstream);
    EXPECT_EQ(pelto_transport_settle(5000), 1);
}

}  // namespace
}  // namespace transport_test
