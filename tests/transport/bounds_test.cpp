// A server that no client can take down, freeze or make grow without bound:
// arguments the flat interface does not allow, calls and bytes past a
// connection's bounds, a peer that reads nothing, releases that throw, calls
// pipelined on one object, and callbacks into a thread that holds a lock. The
// peers here are raw Cap'n Proto clients wherever the component would never
// send what is tested.
#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "board.h"
#include "process.h"
#include "raw_peer.h"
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
// ---- what a peer may send --------------------------------------------------------

// A null value argument, which the flat interface does not allow, is refused
// in the server before anything runs there: the caller gets the defaults and
// one report, the server makes one, and nothing else changes.
TEST(RefusedArguments, ANullValueRunsNothingAndEachSideReportsOnce) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    pelto_transport_client_t* const client = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(client, nullptr);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto__int_t out = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 0, &out);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
    FlatJournal::instance().take();

    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_session_create_bitmap(session, nullptr), nullptr);
    pelto_bitmap_prepare_for_transfer(bitmap, nullptr);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_THAT(
        reports,
        ElementsAre(
            AllOf(HasSubstr("refused pelto_session_create_bitmap"), HasSubstr("a null bitmap_info argument")),
            AllOf(HasSubstr("pelto_session_create_bitmap failed"), HasSubstr("refused")),
            AllOf(HasSubstr("refused pelto_bitmap_prepare_for_transfer"), HasSubstr("a null transfer_info argument")),
            AllOf(HasSubstr("pelto_bitmap_prepare_for_transfer failed"), HasSubstr("refused"))));
    EXPECT_EQ(FlatJournal::instance().take(), "");

    // The connection stays.
    pelto_bitmap_abort(bitmap);
    EXPECT_EQ(FlatJournal::instance().take(), "abort()\n");
    pelto_bitmap__remove_ref(bitmap);
    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
}

// A value field of another wire type than the schema's refuses the call the
// same way, before the flat function runs.
TEST(RefusedArguments, AFieldOfAnotherTypeRunsNothing) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        RawPeer peer(served.path);
        auto session = peer.transfer().openSessionRequest().send().getResult();
        auto request = session.createBitmapRequest();
        // The info is a struct; send text where it belongs.
        pelto::wire::Session::CreateBitmapParams::Builder typed = request;
        capnp::AnyStruct::Builder params(kj::mv(typed));
        params.getPointerSection()[0].setAs<capnp::Text>("not a bitmap info");
        bool refused = false;
        request.send()
            .then([](auto&&) {},
                  [&](kj::Exception&& exception) { refused = exception.getType() == kj::Exception::Type::FAILED; })
            .wait(peer.waitScope());
        EXPECT_TRUE(refused);
    }
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    EXPECT_EQ(FlatJournal::instance().take(), "open_session(null,null,0,&0)\n");
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                Contains(HasSubstr("refused pelto_session_create_bitmap")));
}

using RefusedAcrossProcesses = PeerFixture<kBoardPeer>;

// A C client's null value would end the board in one process (a contract
// violation of the flat layer); across processes the board refuses it and goes
// on serving, and ends with its counts as they were.
TEST_F(RefusedAcrossProcesses, ANullValueFromACClientLeavesTheBoardServing) {
    pelto__int_t out = 0;
    pelto_session_t* const session = pelto_transfer_open_session(flatTransfer, nullptr, nullptr, 1, &out);
    ASSERT_NE(session, nullptr);
    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_session_create_bitmap(session, nullptr), nullptr);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
    ASSERT_NE(bitmap, nullptr);
    pelto_bitmap_prepare_for_transfer(bitmap, nullptr);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(HasSubstr("a null bitmap_info argument"), HasSubstr("a null transfer_info argument")));
    EXPECT_EQ(transfer->getFirmwareVersion(), allBytes());
    pelto_bitmap__remove_ref(bitmap);
    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
}

// ---- bounds ------------------------------------------------------------------------

// Pipelined calls, each from a thread of its own, to an operation that waits:
// those past the bound on calls in progress are refused at once and never run,
// the server starts no more threads than its pool may have, and the calls it
// admitted run once they can.
TEST(Bounds, CallsPastTheBoundAreRefusedAtOnceAndNeverRun) {
    Gate gate;
    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) {
        o.worker_threads = 4;
        o.max_workers_per_connection = 4;  // one client: every worker may be its
        o.max_calls_per_connection = 8;
    });
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    const long serving = threadsOfThisProcess();  // with the loop and the first worker
    quar::sds::testing::startCapture();
    {
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        Outcomes outcomes;
        auto calls = outcomes.driverVersionCalls(transfer, 200);
        EXPECT_TRUE(peer.pollUntil([&] { return outcomes.overloaded == 192 && gate.entered() == 4; }));
        EXPECT_EQ(outcomes.ok, 0);
        // No more workers than the pool's bound.
        EXPECT_LE(threadsOfThisProcess(), serving + 3);
        gate.open();
        EXPECT_TRUE(peer.pollUntil([&] { return outcomes.total() == 200; }));
        EXPECT_EQ(outcomes.ok, 8);
        EXPECT_EQ(outcomes.failed, 0);
    }
    EXPECT_EQ(countOf(FlatJournal::instance().take(), "get_driver_version()"), 8);
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_EQ(
        std::count_if(reports.begin(), reports.end(),
                      [](const std::string& report) { return report.find("refusing calls") != std::string::npos; }),
        1)
        << "one report when refusing begins, not one per call";
}

// The parameters of the calls in progress count against the bytes a
// connection may hold.
TEST(Bounds, BytesPastTheBoundAreRefused) {
    Gate gate;
    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) {
        o.max_calls_per_connection = 1000;
        o.max_bytes_per_connection = 4 << 20;
        o.max_workers_per_connection = 16;  // one client: every worker may be its
    });
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    const std::string name(std::size_t{256} * 1024, 'n');
    int admitted = 0;
    {
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        Outcomes outcomes;
        kj::Vector<kj::Promise<void>> calls;
        for (std::uint64_t i = 0; i < 40; ++i) {
            auto request = transfer.addStatusListenerRequest();
            request.setName(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(name.data()), name.size()));
            request.setThread(2 * i + 2);
            calls.add(outcomes.track(request.send()));
        }
        EXPECT_TRUE(peer.pollUntil([&] { return outcomes.overloaded > 0 && outcomes.total() + gate.entered() >= 40; }));
        admitted = 40 - outcomes.overloaded;
        EXPECT_LE(admitted * static_cast<int>(name.size()), 4 << 20);
        gate.open();
        EXPECT_TRUE(peer.pollUntil([&] { return outcomes.total() == 40; }));
        EXPECT_EQ(outcomes.ok, admitted);
    }
    EXPECT_EQ(countOf(FlatJournal::instance().take(), "add_status_listener("), admitted);
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), Contains(HasSubstr("more than its bound of 4194304")));
}

// A peer that sends calls and never reads their answers: once the answers it
// has not read fill the connection's bound, the server reads nothing more
// from it, so neither its calls nor its answers pile up.
TEST(Bounds, APeerThatReadsNothingIsNotReadFrom) {
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.max_bytes_per_connection = 1 << 20; });
    ServedRecorders served(&options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        transfer.whenResolved().wait(peer.waitScope());
        peer.stopReading();
        kj::Vector<kj::Promise<void>> calls;
        for (int i = 0; i < 2000; ++i) calls.add(transfer.getFirmwareVersionRequest().send().ignoreResult());
        peer.pollUntil([] { return false; }, 1500);
        // A megabyte of answers and what the socket holds, 64 KiB each.
        EXPECT_LT(countOf(FlatJournal::instance().take(), "get_firmware_version()"), 200);
    }
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    quar::sds::testing::stopCapture();
}

// ---- options -----------------------------------------------------------------------

struct OutOfRange {
    const char* name;
    void (*change)(pelto_transport_options_t&);
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const OutOfRange& option) { return out << option.name; }

const OutOfRange kOutOfRange[] = {
    {"ServerLoopsPastTheMost", [](pelto_transport_options_t& o) { o.server_loops = 65; },
     "server_loops must be from 0 to 64"},
    {"BytesPerConnectionBelowOneMessage", [](pelto_transport_options_t& o) { o.max_bytes_per_connection = 1; },
     "max_bytes_per_connection must be at least max_message_bytes (1048576)"},
    {"MessageBytesBelowTheLeast", [](pelto_transport_options_t& o) { o.max_message_bytes = 1024; },
     "max_message_bytes must be from 65536 to 67108864"},
    {"MessageBytesPastTheMost",
     [](pelto_transport_options_t& o) {
         o.max_message_bytes = (std::int64_t{64} << 20) + 1;
         o.max_bytes_per_connection = std::int64_t{1} << 30;
     },
     "max_message_bytes must be from 65536 to 67108864"},
    {"NestingDepthZero", [](pelto_transport_options_t& o) { o.max_nesting_depth = 0; },
     "max_nesting_depth must be from 1 to 256"},
    {"BytesTotalBelowTwoMessages", [](pelto_transport_options_t& o) { o.max_bytes_total = (3 << 20) / 2; },
     "max_bytes_total must be at least twice max_message_bytes (2097152)"},
    {"SizeInsideAField",
     [](pelto_transport_options_t& o) { o.size = offsetof(pelto_transport_options_t, max_bytes_per_connection) + 4; },
     "ends inside max_bytes_per_connection"},
    {"SizeInsideTheLastField",
     [](pelto_transport_options_t& o) { o.size = offsetof(pelto_transport_options_t, max_nesting_depth) + 2; },
     "ends inside max_nesting_depth"},
};

class OptionsOutOfRange : public ::testing::TestWithParam<OutOfRange> {};

// An option out of its range fails the serve and the connect at once, each
// with one report that names it; nothing is served or connected.
TEST_P(OptionsOutOfRange, FailTheServeAndTheConnectWithOneReport) {
    const OutOfRange& option = GetParam();
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    option.change(options);
    quar::sds::testing::startCapture();
    {
        ServedRecorders served(&options);
        EXPECT_EQ(served.server, nullptr);
    }
    EXPECT_EQ(pelto_transport_connect_with_options("unix:/nonexistent/board", 1000, &options), nullptr);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("cannot serve"), HasSubstr(option.reason)),
                            AllOf(HasSubstr("cannot connect"), HasSubstr(option.reason))));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionsOutOfRange, ::testing::ValuesIn(kOutOfRange),
                         [](const auto& test) { return std::string(test.param.name); });

// A caller built against an older header gives a smaller struct: the fields
// past its size keep their defaults, whatever its memory holds there; a newer
// caller's larger struct is read up to this version's fields.
TEST(Options, AnOlderOrNewerStructIsReadUpToItsSize) {
    struct Newer {
        pelto_transport_options_t options;
        std::int64_t more[2];
    };
    Newer oldest{};
    pelto_transport_options_init(&oldest.options);
    oldest.options.size = offsetof(pelto_transport_options_t, max_message_bytes);  // two versions before
    oldest.options.max_message_bytes = 1;
    oldest.options.max_nesting_depth = -1;
    oldest.options.max_bytes_total = 1;
    Newer older{};
    pelto_transport_options_init(&older.options);
    older.options.size = offsetof(pelto_transport_options_t, max_bytes_total);  // the version before
    older.options.max_bytes_total = -1;
    Newer newer{};
    pelto_transport_options_init(&newer.options);
    newer.options.size = sizeof(Newer);
    newer.more[0] = newer.more[1] = -1;
    for (const Newer* given : {&oldest, &older, &newer}) {
        ServedRecorders served(&given->options);
        ASSERT_NE(served.server, nullptr);
        pelto_transport_client_t* const client =
            pelto_transport_connect_with_options(("unix:" + served.path).c_str(), 5000, &given->options);
        ASSERT_NE(client, nullptr);
        pelto_transport_disconnect(client);
    }
}

// ---- the largest message -------------------------------------------------------------

struct MessageCase {
    const char* name;
    std::int64_t clientBytes;  // each side's max_message_bytes
    std::int64_t serverBytes;
    std::size_t argument;  // the bytes of a string argument
    enum { crosses, refusedBeforeSending, endsTheConnection } outcome;
};

std::ostream& operator<<(std::ostream& out, const MessageCase& message) { return out << message.name; }

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

const MessageCase kMessages[] = {
    // The largest an argument may be by default: the message less its overhead.
    {"TheLargestByDefaultCrosses", kMiB, kMiB, kMiB - 9 * std::int64_t{1024}, MessageCase::crosses},
    {"ALargerOneIsRefusedBeforeItIsSent", kMiB, kMiB, kMiB, MessageCase::refusedBeforeSending},
    {"RaisedOnBothSidesItCrosses", 8 * kMiB, 8 * kMiB, 4 * kMiB, MessageCase::crosses},
    {"RaisedOnTheSenderAloneItEndsTheConnection", 8 * kMiB, kMiB, 4 * kMiB, MessageCase::endsTheConnection},
};

class TheLargestMessage : public ::testing::TestWithParam<MessageCase> {};

// A call whose message would be larger than the caller's max_message_bytes
// fails before it is sent, with one report, and the connection stays; one
// larger than the receiver's is not the protocol, and the receiver ends the
// connection with one report.
TEST_P(TheLargestMessage, CrossesIsRefusedOrEndsTheConnection) {
    const MessageCase& message = GetParam();
    pelto_transport_options_t serverOptions;
    pelto_transport_options_init(&serverOptions);
    serverOptions.max_message_bytes = message.serverBytes;
    pelto_transport_options_t clientOptions;
    pelto_transport_options_init(&clientOptions);
    clientOptions.max_message_bytes = message.clientBytes;
    ServedRecorders served(&serverOptions);
    ASSERT_NE(served.server, nullptr);
    pelto_transport_client_t* const client =
        pelto_transport_connect_with_options(("unix:" + served.path).c_str(), 5000, &clientOptions);
    ASSERT_NE(client, nullptr);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    std::string name(message.argument, 'n');
    quar::sds::testing::startCapture();
    pelto_transfer_add_status_listener(transfer, name.data(), nullptr);
    if (message.outcome == MessageCase::endsTheConnection) {
        EXPECT_TRUE(eventually([&] { return pelto_transport_client_is_connected(client) == 0; }));
    }
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    const int arrived = countOf(FlatJournal::instance().take(), "add_status_listener(");
    switch (message.outcome) {
        case MessageCase::crosses:
            EXPECT_EQ(arrived, 1);
            EXPECT_THAT(reports, IsEmpty());
            break;
        case MessageCase::refusedBeforeSending:
            EXPECT_EQ(arrived, 0);
            EXPECT_THAT(reports, ElementsAre(AllOf(HasSubstr("pelto_transfer_add_status_listener failed"),
                                                   HasSubstr("too large to send"))));
            break;
        case MessageCase::endsTheConnection:
            EXPECT_EQ(arrived, 0);
            EXPECT_THAT(reports, Contains(AllOf(HasSubstr("connection to client 1"), HasSubstr("too large"))));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TheLargestMessage, ::testing::ValuesIn(kMessages),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- threads ------------------------------------------------------------------------

class ThrowingListener final : public IStatusClient, public IStubNotify {
public:
    void connected() override {}
    void disconnected() override {}
    void stubCreated(pelto__instance_id_t) override {}
    void stubDestroyed() override { throw std::runtime_error("stubDestroyed threw"); }
};

// The peer lets go of an object of this process whose release throws: the
// reference is given back on a worker, which has no releaser to throw to, so
// it reports what was thrown and the transport goes on.
TEST(Releases, AReleaseThatThrowsOnAWorkerIsReportedAndTheTransportGoesOn) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    pelto_transport_client_t* const client = pelto_transport_connect(("unix:" + served.path).c_str(), 5000);
    ASSERT_NE(client, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto transfer = ITransfer::Connect();
        transfer->addStatusListener("throwing", std::make_shared<ThrowingListener>());
        ASSERT_EQ(pelto_transport_settle(5000), 1);
        EXPECT_EQ(transfer->getFirmwareVersion(), std::string(std::size_t{64} * 1024, 'f'));
    }
    pelto_transport_disconnect(client);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("threw, and the transport went on"), HasSubstr("stubDestroyed threw"))));
}

// Calls a peer sends on one object without waiting, naming no thread, run one
// after another in the order they were sent, as Cap'n Proto delivers them.
TEST(Ordering, CallsPipelinedOnOneObjectRunInOrder) {
    ServedRecorders served;
    ASSERT_NE(served.server, nullptr);
    {
        RawPeer peer(served.path);
        auto session = peer.transfer().openSessionRequest().send().getResult();
        auto create = session.createBitmapRequest();
        create.initInfo();
        auto bitmap = create.send().getResult();
        bitmap.whenResolved().wait(peer.waitScope());
        FlatJournal::instance().take();
        for (int round = 0; round < 20; ++round) {
            kj::Vector<kj::Promise<void>> chunks;
            for (int chunk = 0; chunk < 16; ++chunk) {
                auto request = bitmap.writeChunkRequest();
                request.setFirst(chunk);
                chunks.add(request.send().ignoreResult());
            }
            kj::joinPromises(chunks.releaseAsArray()).wait(peer.waitScope());
            std::string expected;
            for (int chunk = 0; chunk < 16; ++chunk)
                expected += "write_chunk(" + std::to_string(chunk) + ",0,0,null)\n";
            ASSERT_EQ(FlatJournal::instance().take(), expected) << "round " << round;
        }
    }
    ASSERT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
}

// A board that calls a monitor back within writeChunk, served by this process.
class CallingBackBitmap final : public IBitmap {
public:
    void writeChunk(int, int, int, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        if (monitor) monitor->writeChunkHandled(true, 1);
    }
    void close() override {}
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override {}
};
class CallingBackSession final : public ISession {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo&) override { return std::make_shared<CallingBackBitmap>(); }
    void subscribe(std::shared_ptr<ITransferClient>) override {}
    void unsubscribe() override {}
    void close() override {}
};
class CallingBackBoard final : public ITransfer {
public:
    static void publish(std::shared_ptr<ITransfer> board) { RegisterServer(std::move(board)); }
    static void withdraw() { UnregisterServer(); }
    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int, int&) override {
        return std::make_shared<CallingBackSession>();
    }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient>) override {}
    void removeStatusListener(std::shared_ptr<IStatusClient>) override {}
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return {}; }
    std::string getDriverVersion() override { return {}; }
    void resetBoard() override {}
};

// A chain of callbacks, each nested in the call before: the board's
// add_status_listener tells the listener connected(), which adds itself
// again, until `left` runs out. Each side serves its half of the chain on one
// thread: the board on a worker, the client on the thread that began it.
struct Chain {
    static inline std::atomic<int> left{0};
    static inline std::atomic<int> served{0};
    static inline pelto_transfer_t* board = nullptr;  // the client's proxy
};
struct ChainBoard {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            ++Chain::served;
            pelto_status_client_connected(std::get<1>(std::make_tuple(arguments...)));
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};
struct ChainListener {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::status_client__connected>) {
            ++Chain::served;
            if (--Chain::left > 0) pelto_transfer_add_status_listener(Chain::board, const_cast<char*>("chain"), self);
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

struct NestingCase {
    const char* name;
    std::int32_t bound;  // max_nesting_depth on both sides
    int levels;          // each side's half of the chain, as the client asks for it
    int served;          // the calls served on both sides
};

std::ostream& operator<<(std::ostream& out, const NestingCase& nesting) { return out << nesting.name; }

const NestingCase kNesting[] = {
    // Without the bound, 5,000 levels overflowed a worker's 8 MiB stack.
    {"PastTheBoundRefusedAtIt", 64, 5000, 2 * 64},
    {"RaisedBoundDeeperChain", 200, 150, 2 * 150},
};

class NestedCalls : public ::testing::TestWithParam<NestingCase> {};

// A thread serves calls nested at most max_nesting_depth deep: the call past
// it is refused as overloaded, with one report on each side, before it runs;
// the chain unwinds, and the connection goes on.
TEST_P(NestedCalls, PastTheBoundAreRefusedAndTheChainUnwinds) {
    const NestingCase& nesting = GetParam();
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    options.max_nesting_depth = nesting.bound;
    options.max_calls_per_connection = 100000;  // not the bound that holds here
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    auto* const recorder = makeRecorder<pelto_transfer_t, ChainBoard>();
    pelto_transport_server_t* const server = pelto_transport_serve_with_options(address.c_str(), recorder, &options);
    pelto_transfer__remove_ref(recorder);
    ASSERT_NE(server, nullptr);
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    ASSERT_NE(client, nullptr);
    Chain::board = pelto_transport_client_transfer(client);
    auto* const listener = makeRecorder<pelto_status_client_t, ChainListener>();
    Chain::left = nesting.levels;
    Chain::served = 0;
    quar::sds::testing::startCapture();
    pelto_transfer_add_status_listener(Chain::board, const_cast<char*>("chain"), listener);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_EQ(Chain::served, nesting.served);
    if (nesting.served < 2 * nesting.levels) {
        const std::string past = "nested " + std::to_string(nesting.bound + 1) + " deep on one thread";
        EXPECT_THAT(reports, ElementsAre(AllOf(HasSubstr("refusing calls from client 1"), HasSubstr(past)),
                                         AllOf(HasSubstr("pelto_transfer_add_status_listener failed"),
                                               HasSubstr("refused"), HasSubstr(past))));
    } else {
        EXPECT_THAT(reports, IsEmpty());
    }
    pelto_transfer_reset_board(Chain::board);
    EXPECT_EQ(countOf(FlatJournal::instance().take(), "reset_board()"), 1);
    pelto_status_client__remove_ref(listener);
    pelto_transfer__remove_ref(std::exchange(Chain::board, nullptr));
    pelto_transport_disconnect(client);
    pelto_transport_server_stop(server);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedCalls, ::testing::ValuesIn(kNesting),
                         [](const auto& test) { return std::string(test.param.name); });

// The monitor takes the lock its caller holds while the call is in progress,
// or gives up after a while.
class LockingMonitor final : public IWriteChunkMonitor {
public:
    explicit LockingMonitor(std::recursive_mutex& lock) : lock_(lock) {}
    void writeChunkHandled(bool, int) override {
        for (const auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            if (lock_.try_lock()) {
                tookTheLock = true;
                lock_.unlock();
                return;
            }
        }
    }
    std::atomic<bool> tookTheLock{false};

private:
    std::recursive_mutex& lock_;
};

// A callback nested in a call runs on the thread that made the call, as in one
// process, so it takes a recursive lock that thread holds.
TEST(Nesting, ACallbackIntoAThreadHoldingARecursiveLockTakesItAgain) {
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    CallingBackBoard::publish(std::make_shared<CallingBackBoard>());
    pelto_transfer_t* const board = pelto_transfer__connect();
    pelto_transport_server_t* const server = pelto_transport_serve(address.c_str(), board);
    pelto_transfer__remove_ref(board);
    CallingBackBoard::withdraw();
    ASSERT_NE(server, nullptr);
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    {
        int number = 0;
        const auto bitmap = ITransfer::Connect()->openSession("", "", 0, number)->createBitmap(BitmapInfo());
        std::recursive_mutex lock;
        const auto monitor = std::make_shared<LockingMonitor>(lock);
        {
            const std::lock_guard<std::recursive_mutex> held(lock);
            bitmap->writeChunk(0, 0, 1, monitor);
        }
        EXPECT_TRUE(monitor->tookTheLock);
    }
    pelto_transport_disconnect(client);
    pelto_transport_server_stop(server);
}

}  // namespace
}  // namespace transport_test
