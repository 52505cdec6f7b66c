// The connection's message stream: reads watched, writes queued.
#include "io/stream.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/vector.h>
#include <sys/socket.h>

#include "base/diagnostics.h"

namespace pelto::transport {

namespace {
// Messages taken by one write at most, so that a long queue is written in
// several system calls rather than one vector the size of the queue.
constexpr std::size_t kMessagesPerWrite = 64;
// How long the reader may take, once the peer has gone, to read what it sent
// before: it is all in this side's buffers by then.
constexpr auto kGoneGrace = 1000 * kj::MILLISECONDS;
// A message has fewer segments than this, as Cap'n Proto's own reader asks.
constexpr std::uint32_t kMostSegments = 512;

std::uint32_t littleEndian32(const kj::byte* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace

// A message read as Cap'n Proto's own reader reads it: its segment table,
// then its segments in one piece, into memory allocated once their bytes
// are claimed, the claim held for as long as the message lives.
class ClaimedMessage final : public capnp::MessageReader {
public:
    explicit ClaimedMessage(capnp::ReaderOptions reading) : capnp::MessageReader(reading) {}

    // The table's first word: the segments less one, then the first one's
    // size in words.
    kj::byte first[8];
    // The sizes of the other segments, padded to a word.
    kj::Array<kj::byte> more;

    std::uint64_t segments() const { return std::uint64_t{littleEndian32(first)} + 1; }
    std::uint64_t words() const {
        std::uint64_t words = littleEndian32(first + 4);
        for (std::size_t i = 0; i + 1 < segments(); ++i) words += littleEndian32(more.begin() + 4 * i);
        return words;
    }
    // The memory for its segments, once `claim` holds their bytes.
    kj::ArrayPtr<kj::byte> allocate(Claim claim) {
        claim_ = kj::mv(claim);
        words_ = kj::heapArray<capnp::word>(words());
        return words_.asBytes();
    }

    kj::ArrayPtr<const capnp::word> getSegment(capnp::uint id) override {
        if (id >= segments()) return nullptr;
        std::size_t begin = 0;
        std::size_t size = littleEndian32(first + 4);
        for (std::size_t i = 0; i < id; ++i) {
            begin += size;
            size = littleEndian32(more.begin() + 4 * i);
        }
        return words_.slice(begin, begin + size);
    }

private:
    Claim claim_;
    kj::Array<capnp::word> words_;
};

ConnectionStream::ConnectionStream(kj::AsyncIoStream& stream, kj::Timer& timer, std::shared_ptr<Holding> holding,
                                   Events events)
    : stream_(stream),
      timer_(timer),
      holding_(std::move(holding)),
      events_(kj::mv(events)),
      hangUp_(stream.whenWriteDisconnected()
                  .then(
                      [this] {
                          hungUp_ = true;
                          peerGone("the peer hung up");
                      },
                      [this](kj::Exception&& exception) { peerGone(exception.getDescription()); })
                  .eagerlyEvaluate(nullptr)) {}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ConnectionStream::tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd>,
                                                                                    capnp::ReaderOptions options,
                                                                                    kj::ArrayPtr<capnp::word>) {
    const std::uint64_t read = ++reads_;
    auto reading =
        mayRead() ? readMessage(options) : whenMayRead().then([this, options] { return readMessage(options); });
    return reading
        .then(
            [this, read](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
                finished_ = read;
                KJ_IF_MAYBE (received, message) {
                    const auto root = received->reader->getRoot<capnp::rpc::Message>();
                    const capnp::rpc::Message::Which which = root.which();
                    if (which == capnp::rpc::Message::ABORT &&
                        root.getAbort().getType() == capnp::rpc::Exception::Type::DISCONNECTED) {
                        end(root.getAbort().getReason(), true);
                    }
                    events_.received(root);
                } else {
                    end(hungUp_ ? "the peer hung up" : "the peer closed the connection", false);
                }
                return kj::mv(message);
            },
            [this, read](kj::Exception&& exception) -> kj::Maybe<capnp::MessageReaderAndFds> {
                finished_ = read;
                end(exception.getDescription(), false);
                kj::throwFatalException(kj::mv(exception));
            })
        .attach(kj::defer([this, read] {
            if (finished_ != read) end(givenUp(), false);
        }));
}

// A peer that does not read what is written to it is not read from either
// until the connection is back within its bound, with room for an answer
// that found none: what it sends would only add to what it holds. Once it
// has gone, what it sent is read whatever it holds: nothing written is taken
// any more.
bool ConnectionStream::mayRead() const {
    const std::uint64_t owed = holding_->owed();
    return gone_ != nullptr || (holding_->withinBound() && (owed == 0 || holding_->hasRoom(owed)));
}

kj::Promise<void> ConnectionStream::whenMayRead() {
    if (mayRead()) {
        waitingForBudget_ = false;
        return kj::READY_NOW;
    }
    // Room in the connection's bound comes as its peer reads; room in the
    // budget, as the others give back.
    const std::uint64_t owed = holding_->owed();
    waitingForBudget_ = holding_->boundLeavesRoomFor(owed);
    auto resume = kj::newPromiseAndFulfiller<void>();
    resumeReading_ = kj::mv(resume.fulfiller);
    return holding_->roomFor(owed).exclusiveJoin(kj::mv(resume.promise)).then([this] {
        resumeReading_ = nullptr;
        return whenMayRead();
    });
}

// The segment table first; the claim of the segments' bytes, once the budget
// has room for them; then the segments, read into memory of that size. As
// many turns as Cap'n Proto's own reader takes, where there is room. A read
// that fails at once (a reset) throws rather than failing its promise: either
// way it is the read's failure, told as the end.
kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ConnectionStream::readMessage(capnp::ReaderOptions options) {
    auto message = kj::heap<ClaimedMessage>(options);
    ClaimedMessage& reading = *message;
    return kj::evalNow([&] { return stream_.tryRead(reading.first, sizeof(reading.first), sizeof(reading.first)); })
        .then([this, options, &reading](std::size_t got) -> kj::Promise<bool> {
            if (got == 0) return false;  // the end, between messages
            if (got < sizeof(reading.first)) {
                return PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, "the peer ended the connection inside a message");
            }
            const std::uint64_t segments = reading.segments();
            if (segments >= kMostSegments) {
                return PELTO_TRANSPORT_EXCEPTION(FAILED, "a message of ", segments, " segments, more than the ",
                                                 kMostSegments - 1, " a message may have");
            }
            if (segments == 1) return readSegments(reading, options);
            reading.more = kj::heapArray<kj::byte>(4 * (segments & ~std::uint64_t{1}));
            return stream_.read(reading.more.begin(), reading.more.size()).then([this, options, &reading] {
                return readSegments(reading, options);
            });
        })
        .then([message = kj::mv(message)](bool read) mutable -> kj::Maybe<capnp::MessageReaderAndFds> {
            if (!read) return nullptr;
            return capnp::MessageReaderAndFds{kj::mv(message), nullptr};
        });
}

kj::Promise<bool> ConnectionStream::readSegments(ClaimedMessage& reading, capnp::ReaderOptions options) {
    const std::uint64_t bytes = reading.words() * sizeof(capnp::word);
    // Not even claimed: its peer is past the largest message it may send.
    if (bytes > options.traversalLimitInWords * sizeof(capnp::word)) {
        return PELTO_TRANSPORT_EXCEPTION(FAILED, "a message of ", bytes,
                                         " bytes, too large: more than max_message_bytes (",
                                         options.traversalLimitInWords * sizeof(capnp::word), ")");
    }
    if (!holding_->budget()->hasRoom(holding_->held(), bytes)) {
        return roomInBudget(bytes).then([this, &reading, options] { return readSegments(reading, options); });
    }
    waitingForBudget_ = false;
    kj::ArrayPtr<kj::byte> segments = reading.allocate(holding_->claim(bytes));
    return stream_.read(segments.begin(), segments.size()).then([] { return true; });
}

kj::Promise<void> ConnectionStream::roomInBudget(std::uint64_t bytes) {
    waitingForBudget_ = true;
    return holding_->roomFor(bytes);
}

kj::Promise<void> ConnectionStream::writeMessage(kj::ArrayPtr<const int>,
                                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    enqueue(segments);
    return kj::READY_NOW;
}

kj::Promise<void> ConnectionStream::writeMessages(
    kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) {
    for (const auto& segments : messages) enqueue(segments);
    return kj::READY_NOW;
}

kj::Maybe<int> ConnectionStream::getSendBufferSize() {
    int size = 0;
    kj::uint length = sizeof(size);
    try {
        stream_.getsockopt(SOL_SOCKET, SO_SNDBUF, &size, &length);
    } catch (const kj::Exception&) {
        return nullptr;  // not a socket
    }
    return size;
}

kj::Promise<void> ConnectionStream::end() {
    end(givenUp(), false);
    kj::Promise<void> flushed = kj::READY_NOW;
    if (writing_) {
        auto paf = kj::newPromiseAndFulfiller<void>();
        flushed_ = kj::mv(paf.fulfiller);
        flushed = kj::mv(paf.promise);
    }
    return flushed.then([this] { stream_.shutdownWrite(); });
}

void ConnectionStream::end(kj::StringPtr reason, bool goodbye) {
    if (over_ || silent_) return;
    over_ = true;
    events_.ended(reason, goodbye);
}

// Reading goes on even past the queue's bound: nothing written is taken any
// more.
void ConnectionStream::peerGone(kj::StringPtr reason) {
    if (over_ || silent_ || gone_ != nullptr) return;
    gone_ = kj::str(reason);
    KJ_IF_MAYBE (resume, resumeReading_) {
        (*resume)->fulfill();
        resumeReading_ = nullptr;
    }
    grace_ = timer_.afterDelay(kGoneGrace).then([this] { end(gone_, false); }).eagerlyEvaluate(nullptr);
}

void ConnectionStream::expect(Claim claim) {
    if (!writeFailed_) expected_.add(kj::mv(claim));
}

// What the RPC system writes is claimed as it is queued, whatever the bounds:
// in the place of what was expected, or beside it.
void ConnectionStream::enqueue(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    if (writeFailed_) return;  // nobody reads what would follow
    noteAbort(segments);
    kj::Array<capnp::word> message = capnp::messageToFlatArray(segments);
    const std::uint64_t bytes = message.asBytes().size();
    Claim claim = expected_.take(bytes);
    if (claim.bytes() < bytes) claim.add(holding_->claim(bytes - claim.bytes()));
    queued_.add(kj::mv(claim));
    queuedBytes_.store(queued_.bytes(), std::memory_order_relaxed);
    queue_.push_back(kj::mv(message));
    if (writing_) return;
    writing_ = true;
    writer_ = writeQueued().eagerlyEvaluate([this](kj::Exception&& exception) {
        writeFailed_ = true;
        queue_.clear();
        queued_ = Claim();
        queuedBytes_.store(0, std::memory_order_relaxed);
        expected_ = Claim();
        KJ_IF_MAYBE (fulfiller, flushed_) {
            (*fulfiller)->reject(kj::cp(exception));
            flushed_ = nullptr;
        }
        if (abortReason_ != nullptr) {
            end(abortReason_, false);  // this side gave up on the peer
        } else {
            peerGone(exception.getDescription());
        }
    });
}

// Writes what is queued, a batch at a time, until the queue is empty.
kj::Promise<void> ConnectionStream::writeQueued() {
    const std::size_t count = std::min(queue_.size(), kMessagesPerWrite);
    auto batch = kj::heapArrayBuilder<kj::Array<capnp::word>>(count);
    auto pieces = kj::heapArrayBuilder<kj::ArrayPtr<const kj::byte>>(count);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pieces.add(queue_.front().asBytes());
        bytes += queue_.front().asBytes().size();
        batch.add(kj::mv(queue_.front()));
        queue_.pop_front();
    }
    auto piecesArray = pieces.finish();
    // A write that fails at once (the peer has gone) throws rather than
    // failing its promise: either way it is the writer's failure.
    auto written = kj::evalNow([&] { return stream_.write(piecesArray); });
    return written.attach(batch.finish(), kj::mv(piecesArray)).then([this, bytes]() -> kj::Promise<void> {
        queued_.giveBack(bytes);  // a read that waits for the bound asks again
        queuedBytes_.store(queued_.bytes(), std::memory_order_relaxed);
        if (!queue_.empty()) return writeQueued();
        writing_ = false;
        KJ_IF_MAYBE (fulfiller, flushed_) {
            (*fulfiller)->fulfill();
            flushed_ = nullptr;
        }
        return kj::READY_NOW;
    });
}

kj::StringPtr ConnectionStream::givenUp() const {
    return abortReason_ != nullptr ? abortReason_.asPtr() : kj::StringPtr("the connection was abandoned");
}

void ConnectionStream::noteAbort(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    if (abortReason_ != nullptr) return;
    try {
        capnp::SegmentArrayMessageReader reader(segments);
        const auto message = reader.getRoot<capnp::rpc::Message>();
        if (message.isAbort()) abortReason_ = kj::str(message.getAbort().getReason());
    } catch (const kj::Exception&) {
        // Not ours to judge.
    }
}

}  // namespace pelto::transport
