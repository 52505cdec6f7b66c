// The message stream of one connection: Cap'n Proto messages read one at a
// time from the socket and written through a queue of the stream's own, which
// tells once that the connection has ended, and why, whichever way it ends:
//   a read        reaches the end (the peer closed it) or fails (a message too
//                 large, malformed);
//   a write       fails, or the socket hangs up (seen even while nothing is
//                 read or written): the peer has gone, and what it sent
//                 before is read first, so that a goodbye it sent last, its
//                 hang-up seen before it, is one; the read's end tells, or
//                 a second later the hang-up;
//   the peer      ends it with the RPC system's own disconnect (an Abort of
//                 type DISCONNECTED): a goodbye, not a loss;
//   the RPC system gives up on it: it drops a read in progress, or shuts the
//                 stream down (having sent the peer an Abort with its reason),
//                 or its network says it is disconnected (lose()).
// Writes never wait: a message is copied into the queue and its promise is
// ready at once, so the RPC system never chains messages behind a peer that
// does not read, and the queue is measured (queuedBytes) for the bounds. A
// peer that lets the queue grow past its bound is not read from until it has
// taken its share.
#ifndef PELTO_TRANSPORT_STREAM_H
#define PELTO_TRANSPORT_STREAM_H

#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include <atomic>
#include <cstdint>
#include <deque>

namespace pelto::transport {

class ConnectionStream final : public capnp::MessageStream {
public:
    struct Events {
        // Once: the connection has ended; `goodbye` when the peer ended it with
        // the RPC system's own disconnect.
        kj::Function<void(kj::StringPtr reason, bool goodbye)> ended;
        // Each message read, before the RPC system sees it.
        kj::Function<void(capnp::rpc::Message::Reader)> received;
    };

    // Reading waits while more than `pauseReadingAbove` bytes are queued.
    ConnectionStream(kj::AsyncIoStream& stream, kj::Timer& timer, std::uint64_t pauseReadingAbove, Events events);

    // From now on the end is expected and told to nobody.
    void silence() { silent_ = true; }
    // The end, seen by the connection.
    void lose(kj::StringPtr reason) { end(reason, false); }
    // Bytes written to the queue and not yet taken by the socket; from any
    // thread while the stream lives.
    std::uint64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    // Whether reading waits for the queue to be taken.
    bool readingPaused() const { return resumeReading_ != nullptr; }

    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                      capnp::ReaderOptions options,
                                                                      kj::ArrayPtr<capnp::word> scratch) override;
    kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                   kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override;
    kj::Promise<void> writeMessages(
        kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override;
    kj::Maybe<int> getSendBufferSize() override;
    // The RPC system shuts the connection down: what is queued goes first.
    kj::Promise<void> end() override;

private:
    void end(kj::StringPtr reason, bool goodbye);
    // The peer has gone: the reader ends the connection once it has read what
    // came before, or the grace does.
    void peerGone(kj::StringPtr reason);
    void enqueue(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);
    kj::Promise<void> writeQueued();
    kj::StringPtr givenUp() const;
    // The RPC system's last word to a peer it gives up on says why.
    void noteAbort(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

    kj::AsyncIoStream& stream_;
    kj::Timer& timer_;
    const std::uint64_t pauseReadingAbove_;
    capnp::AsyncIoMessageStream reader_;
    Events events_;
    std::uint64_t reads_ = 0;
    std::uint64_t finished_ = 0;
    kj::String abortReason_;
    bool over_ = false;
    bool silent_ = false;

    std::deque<kj::Array<capnp::word>> queue_;
    std::atomic<std::uint64_t> queuedBytes_{0};  // read by snapshots too
    bool writing_ = false;
    bool writeFailed_ = false;
    kj::Promise<void> writer_ = nullptr;
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> flushed_;  // end() waits for the queue
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> resumeReading_;
    kj::Promise<void> hangUp_;
    kj::String gone_;      // why the peer has gone, once it has: what saw it first
    bool hungUp_ = false;  // the socket has hung up
    kj::Promise<void> grace_ = nullptr;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_STREAM_H
