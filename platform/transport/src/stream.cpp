// The connection's message stream: reads watched, writes queued.
#include "stream.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/vector.h>

namespace pelto::transport {

namespace {
// Messages taken by one write at most, so that a long queue is written in
// several system calls rather than one vector the size of the queue.
constexpr std::size_t kMessagesPerWrite = 64;
// How long the reader may take, once the peer has gone, to read what it sent
// before: it is all in this side's buffers by then.
constexpr auto kGoneGrace = 1000 * kj::MILLISECONDS;
}  // namespace

ConnectionStream::ConnectionStream(kj::AsyncIoStream& stream, kj::Timer& timer, std::uint64_t pauseReadingAbove,
                                   Events events)
    : stream_(stream),
      timer_(timer),
      pauseReadingAbove_(pauseReadingAbove),
      reader_(stream),
      events_(kj::mv(events)),
      hangUp_(stream.whenWriteDisconnected()
                  .then(
                      [this] {
                          hungUp_ = true;
                          peerGone("the peer hung up");
                      },
                      [this](kj::Exception&& exception) { peerGone(exception.getDescription()); })
                  .eagerlyEvaluate(nullptr)) {}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> ConnectionStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options, kj::ArrayPtr<capnp::word> scratch) {
    const std::uint64_t read = ++reads_;
    // A peer that does not read what is written to it is not read from either
    // until the queue is back within bounds: what it sends would only add to
    // the queue.
    kj::Promise<void> ready = kj::READY_NOW;
    if (queuedBytes_ > pauseReadingAbove_ && gone_ == nullptr) {
        auto paf = kj::newPromiseAndFulfiller<void>();
        resumeReading_ = kj::mv(paf.fulfiller);
        ready = kj::mv(paf.promise);
    }
    return ready.then([this, fdSpace, options, scratch] { return reader_.tryReadMessage(fdSpace, options, scratch); })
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

kj::Maybe<int> ConnectionStream::getSendBufferSize() { return reader_.getSendBufferSize(); }

kj::Promise<void> ConnectionStream::end() {
    // Told before the queue drains, so a write failing during the flush cannot replace this
    // reason.
    end(givenUp(), false);
    kj::Promise<void> flushed = kj::READY_NOW;
    if (writing_) {
        auto paf = kj::newPromiseAndFulfiller<void>();
        flushed_ = kj::mv(paf.fulfiller);
        flushed = kj::mv(paf.promise);
    }
    // Closing the write side waits for the last batch; if the flush is rejected it is skipped and
    // the caller gets the write's failure.
    return flushed.then([this] { stream_.shutdownWrite(); });
}

void ConnectionStream::end(kj::StringPtr reason, bool goodbye) {
    if (over_ || silent_) return;
    // Set before the callback, so that a call coming back here from it returns at once.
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

void ConnectionStream::enqueue(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    if (writeFailed_) return;  // nobody reads what would follow
    noteAbort(segments);
    kj::Array<capnp::word> message = capnp::messageToFlatArray(segments);
    queuedBytes_ += message.asBytes().size();
    queue_.push_back(kj::mv(message));
    if (writing_) return;
    writing_ = true;
    writer_ = writeQueued().eagerlyEvaluate([this](kj::Exception&& exception) {
        writeFailed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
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
        queuedBytes_ -= bytes;
        if (queuedBytes_ <= pauseReadingAbove_) {
            KJ_IF_MAYBE (resume, resumeReading_) {
                (*resume)->fulfill();
                resumeReading_ = nullptr;
            }
        }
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
        // Copied, since the reader works directly on the caller's segments.
        if (message.isAbort()) abortReason_ = kj::str(message.getAbort().getReason());
    } catch (const kj::Exception&) {
        // Not ours to judge.
    }
}

}  // namespace pelto::transport
