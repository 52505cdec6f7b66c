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
// What it holds is claimed in the connection's holding (io/budget.h): a message
// read, from its segment table on, before its bytes are allocated, for as
// long as the RPC system holds it; a message written, while it is queued.
// Reading waits while the connection holds more than its bound (a peer that
// does not read what is written to it is not read from until it has taken
// its share), and a message whose bytes find no room in the server's budget
// waits for room. Writes never wait: a message is copied into the queue and
// its promise is ready at once, so the RPC system never chains messages
// behind a peer that does not read; what would pass the bounds is held back
// before it is written (Connection).
#ifndef PELTO_TRANSPORT_STREAM_H
#define PELTO_TRANSPORT_STREAM_H

#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "io/budget.h"

namespace pelto::transport {

class ClaimedMessage;

class ConnectionStream final : public capnp::MessageStream {
public:
    struct Events {
        // Once: the connection has ended; `goodbye` when the peer ended it with
        // the RPC system's own disconnect.
        kj::Function<void(kj::StringPtr reason, bool goodbye)> ended;
        // Each message read, before the RPC system sees it.
        kj::Function<void(capnp::rpc::Message::Reader)> received;
    };

    // What it holds is claimed in `holding`.
    ConnectionStream(kj::AsyncIoStream& stream, kj::Timer& timer, std::shared_ptr<Holding> holding, Events events);

    // From now on the end is expected and told to nobody.
    void silence() { silent_ = true; }
    // The end, seen by the connection.
    void lose(kj::StringPtr reason) { end(reason, false); }
    // Bytes written to the queue and not yet taken by the socket; also from
    // other threads while the stream lives, for a snapshot.
    std::uint64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    // Whether reading waits for the connection to give back what it holds
    // past its bound, or for room for an answer its peer waits for.
    bool readingPaused() const { return resumeReading_ != nullptr && !waitingForBudget_; }
    // Whether reading waits for room in the server's budget, which other
    // connections hold: a message the peer has begun to send, or the room
    // for an answer.
    bool waitingForBudget() const { return waitingForBudget_; }
    // The claim of a message the RPC system is about to write: it counts as
    // queued from now on.
    void expect(Claim claim);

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
    // Whether the connection is within its bound, or its peer has gone; once
    // it is.
    bool mayRead() const;
    kj::Promise<void> whenMayRead();
    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readMessage(capnp::ReaderOptions options);
    // Once the segments' bytes are claimed, where the budget has room for
    // them: the segments. False for none.
    kj::Promise<bool> readSegments(ClaimedMessage& reading, capnp::ReaderOptions options);
    kj::Promise<void> roomInBudget(std::uint64_t bytes);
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
    const std::shared_ptr<Holding> holding_;
    Events events_;
    std::uint64_t reads_ = 0;
    std::uint64_t finished_ = 0;
    kj::String abortReason_;
    bool over_ = false;
    bool silent_ = false;

    bool waitingForBudget_ = false;

    std::deque<kj::Array<capnp::word>> queue_;
    Claim queued_;                               // what the queue holds
    std::atomic<std::uint64_t> queuedBytes_{0};  // its bytes, for other threads
    Claim expected_;                             // what the RPC system is about to write
    bool writing_ = false;
    bool writeFailed_ = false;
    kj::Promise<void> writer_ = nullptr;
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> flushed_;        // end() waits for the queue
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> resumeReading_;  // while reading waits for the bound
    kj::Promise<void> hangUp_;
    kj::String gone_;      // why the peer has gone, once it has: what saw it first
    bool hungUp_ = false;  // the socket has hung up
    kj::Promise<void> grace_ = nullptr;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_STREAM_H
