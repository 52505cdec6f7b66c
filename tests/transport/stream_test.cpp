// ConnectionStream (stream.h) over a socketpair, on an event loop of the
// test's own thread: what it holds of the budget for messages read and
// queued, reading paused while the connection is past its bound or the
// budget has no room, and resumed when they have; and its end, told once.
#include "io/stream.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "io/budget.h"
#include "loop_here.h"

namespace transport_test {
namespace {

using pelto::transport::Budget;
using pelto::transport::Claim;
using pelto::transport::ConnectionStream;
using pelto::transport::Holding;

constexpr std::uint64_t kBound = std::uint64_t{64} * 1024;

// A call whose parameters hold `bytes` of data.
void buildCall(capnp::MallocMessageBuilder& builder, std::size_t bytes) {
    auto call = builder.initRoot<capnp::rpc::Message>().initCall();
    call.getParams().getContent().initAs<capnp::Data>(static_cast<capnp::uint>(bytes));
}

kj::Array<capnp::word> callMessage(std::size_t bytes) {
    capnp::MallocMessageBuilder builder;
    buildCall(builder, bytes);
    return capnp::messageToFlatArray(builder);
}

// What a message claims as it is read: its segments, not their table (a word
// per two segments, and the first).
std::uint64_t segmentBytes(const kj::Array<capnp::word>& flat) {
    const kj::byte* table = flat.asBytes().begin();
    const std::uint64_t segments = (std::uint64_t{table[0]} | std::uint64_t{table[1]} << 8) + 1;
    return flat.asBytes().size() - 8 * (segments / 2 + 1);
}

class Stream : public ::testing::Test {
protected:
    explicit Stream(std::uint64_t limit = std::uint64_t{1} << 30) : budget(std::make_shared<Budget>(limit)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        // Small buffers: what is written waits in the stream's queue.
        const int size = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        peer = fds[1];
        socket = loop.io.lowLevelProvider->wrapSocketFd(fds[0], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        stream = kj::heap<ConnectionStream>(
            *socket, loop.io.provider->getTimer(), holding,
            ConnectionStream::Events{
                [this](kj::StringPtr reason, bool goodbye) { ended.emplace_back(reason.cStr(), goodbye); },
                [this](capnp::rpc::Message::Reader) { ++received; }});
    }
    // KJ's loop may throw from its destructor; a test fixture's may not.
    ~Stream() noexcept override {
        stream = nullptr;
        if (peer >= 0) ::close(peer);
    }

    void peerSends(kj::ArrayPtr<const kj::byte> bytes) {
        while (bytes.size() > 0) {
            const ssize_t sent = ::send(peer, bytes.begin(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(sent, 0) << std::strerror(errno);
            bytes = bytes.slice(static_cast<std::size_t>(sent), bytes.size());
        }
    }
    void peerCloses() {
        ::close(peer);
        peer = -1;
    }
    // What the peer has been sent, as much as there is now.
    void peerTakes(std::vector<kj::byte>& into) {
        kj::byte buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) return;
            into.insert(into.end(), buffer, buffer + got);
        }
    }

    // A read begun, and what came of it once it has.
    struct Reading {
        bool done = false;
        kj::Maybe<capnp::MessageReaderAndFds> message;
        kj::Maybe<kj::Exception> failure;
        kj::Promise<void> promise = nullptr;
    };
    std::unique_ptr<Reading> read(capnp::ReaderOptions options = {}) {
        auto reading = std::make_unique<Reading>();
        Reading& into = *reading;
        reading->promise = stream->tryReadMessage(nullptr, options, nullptr)
                               .then(
                                   [&into](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
                                       into.message = kj::mv(message);
                                       into.done = true;
                                   },
                                   [&into](kj::Exception&& exception) {
                                       into.failure = kj::mv(exception);
                                       into.done = true;
                                   })
                               .eagerlyEvaluate(nullptr);
        return reading;
    }

    LoopHere loop;
    std::shared_ptr<Budget> budget;
    std::shared_ptr<Holding> holding = std::make_shared<Holding>(budget, kBound, loop.entry);
    int peer = -1;
    kj::Own<kj::AsyncIoStream> socket;
    kj::Own<ConnectionStream> stream;
    std::vector<std::pair<std::string, bool>> ended;
    int received = 0;
};

TEST_F(Stream, HoldsAMessageReadForAsLongAsItLives) {
    const kj::Array<capnp::word> sent = callMessage(1000);
    peerSends(sent.asBytes());
    auto reading = read();
    ASSERT_TRUE(loop.turnUntil([&] { return reading->done; }));
    ASSERT_TRUE(reading->message != nullptr);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(holding->held(), segmentBytes(sent));
    EXPECT_EQ(budget->used(), segmentBytes(sent));
    KJ_IF_MAYBE (message, reading->message) {
        const auto call = message->reader->getRoot<capnp::rpc::Message>().getCall();
        EXPECT_EQ(call.getParams().getContent().getAs<capnp::Data>().size(), 1000u);
    }
    reading->message = nullptr;
    EXPECT_EQ(holding->held(), 0u);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(ended.empty());
}

// A peer that does not take what is written to it is not read from while the
// connection holds more than its bound; once it takes it, reading goes on.
TEST_F(Stream, PausesReadingPastItsBoundUntilThePeerTakesWhatIsQueued) {
    capnp::MallocMessageBuilder answer;
    buildCall(answer, 4 * kBound);
    const kj::Array<capnp::word> flat = capnp::messageToFlatArray(answer);
    const std::uint64_t answerBytes = flat.asBytes().size();
    EXPECT_TRUE(stream->writeMessage(nullptr, answer.getSegmentsForOutput()).poll(loop.io.waitScope));
    loop.turn();
    EXPECT_EQ(stream->queuedBytes(), answerBytes);
    EXPECT_EQ(holding->held(), answerBytes);
    EXPECT_FALSE(holding->withinBound());

    const kj::Array<capnp::word> call = callMessage(100);
    peerSends(call.asBytes());
    auto reading = read();
    for (int turn = 0; turn < 20; ++turn) loop.turn();
    EXPECT_FALSE(reading->done);
    EXPECT_TRUE(stream->readingPaused());
    EXPECT_FALSE(stream->waitingForBudget());

    std::vector<kj::byte> taken;
    ASSERT_TRUE(loop.turnUntil([&] {
        peerTakes(taken);
        return reading->done;
    }));
    EXPECT_TRUE(reading->message != nullptr);
    EXPECT_FALSE(stream->readingPaused());
    EXPECT_EQ(stream->queuedBytes(), 0u);
    EXPECT_EQ(holding->held(), segmentBytes(call));
    ASSERT_TRUE(loop.turnUntil([&] {
        peerTakes(taken);
        return taken.size() >= answerBytes;
    }));
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), flat.asBytes().begin(), flat.asBytes().end()));
}

// Once the peer has gone nothing written is taken any more: what it sent
// before is read whatever the connection holds, and then the end is told.
TEST_F(Stream, ReadsWhatAPeerThatHasGoneSentWhateverItHolds) {
    capnp::MallocMessageBuilder answer;
    buildCall(answer, 4 * kBound);
    stream->writeMessage(nullptr, answer.getSegmentsForOutput()).wait(loop.io.waitScope);
    EXPECT_FALSE(holding->withinBound());
    const kj::Array<capnp::word> goodbye = callMessage(100);
    peerSends(goodbye.asBytes());
    auto reading = read();
    loop.turn();
    EXPECT_TRUE(stream->readingPaused());

    peerCloses();
    ASSERT_TRUE(loop.turnUntil([&] { return reading->done; }));
    EXPECT_TRUE(reading->message != nullptr);
    EXPECT_EQ(stream->queuedBytes(), 0u);  // let go of: nobody reads it
    reading = read();
    ASSERT_TRUE(loop.turnUntil([&] { return reading->done; }));
    EXPECT_TRUE(reading->message == nullptr);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].second);
}

class StreamInASmallBudget : public Stream {
protected:
    StreamInASmallBudget() : Stream(kBound) {}
};

// A message whose bytes find no room in the budget, which other connections
// hold, waits for them to give it back.
TEST_F(StreamInASmallBudget, WaitsForRoomForAMessageTheOthersHold) {
    const auto other = std::make_shared<Holding>(budget, kBound, loop.entry);
    Claim othersHold = other->claim(kBound - 4096);
    const kj::Array<capnp::word> sent = callMessage(8192);
    peerSends(sent.asBytes());
    auto reading = read();
    for (int turn = 0; turn < 20; ++turn) loop.turn();
    EXPECT_FALSE(reading->done);
    EXPECT_TRUE(stream->waitingForBudget());
    EXPECT_FALSE(stream->readingPaused());
    EXPECT_EQ(holding->held(), 0u);  // not claimed before there is room

    othersHold = Claim();
    ASSERT_TRUE(loop.turnUntil([&] { return reading->done; }));
    EXPECT_TRUE(reading->message != nullptr);
    EXPECT_FALSE(stream->waitingForBudget());
    EXPECT_EQ(holding->held(), segmentBytes(sent));
}

std::vector<kj::byte> littleEndian(std::initializer_list<std::uint32_t> words) {
    std::vector<kj::byte> bytes;
    for (const std::uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<kj::byte>(word >> shift));
    }
    return bytes;
}

struct EndCase {
    const char* name;
    std::vector<kj::byte> sent;  // then the peer closes
    const char* reason;
    bool failed;  // the read fails, rather than finding the end
};

const EndCase kEndCases[] = {
    {"ClosedBetweenMessages", {}, "the peer closed the connection", false},
    {"ClosedInsideTheSegmentTable", {1, 0, 0, 0}, "inside a message", true},
    {"ClosedInsideASegment", littleEndian({0, 4, 1, 2}), "", true},
    {"MoreSegmentsThanAMessageMayHave", littleEndian({600, 1}), "segments", true},
    {"LargerThanMaxMessageBytes", littleEndian({0, 2048}), "too large", true},
};

class Ends : public Stream, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, OnceWithWhy) {
    const EndCase& row = GetParam();
    peerSends(kj::arrayPtr(row.sent.data(), row.sent.size()));
    peerCloses();
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 1024;
    auto reading = read(options);
    ASSERT_TRUE(loop.turnUntil([&] { return reading->done; }));
    EXPECT_EQ(reading->failure != nullptr, row.failed);
    EXPECT_TRUE(reading->message == nullptr);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].first.find(row.reason), std::string::npos) << ended[0].first;
    EXPECT_FALSE(ended[0].second);
    EXPECT_EQ(holding->held(), 0u);

    stream->lose("and again");
    for (int turn = 0; turn < 5; ++turn) loop.turn();
    EXPECT_EQ(ended.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ends, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& tested) {
                             return std::string(tested.param.name);
                         });

}  // namespace
}  // namespace transport_test
