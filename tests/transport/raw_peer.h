// A peer written on Cap'n Proto alone, as a client on another library would
// be: its own event loop on the thread that makes it, the wire schema, and
// whatever it chooses to send. It counts the messages it receives by type, and
// can stop reading, send what it sends in one burst, send an Abort of its own,
// or send nothing at all.
#ifndef PELTO_TESTS_TRANSPORT_RAW_PEER_H
#define PELTO_TESTS_TRANSPORT_RAW_PEER_H

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.capnp.h"

namespace transport_test {

class RawPeer {
public:
    // Connects to a Unix socket and bootstraps the server's Peer.
    explicit RawPeer(const std::string& path);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    kj::WaitScope& waitScope() { return io_.waitScope; }
    kj::AsyncIoContext& io() { return io_; }
    pelto::wire::Transfer::Client transfer();
    // The server's Peer, as bootstrapped.
    pelto::wire::Peer::Client peer();

    // Runs its loop until `done` or the timeout; false at the timeout.
    template <class Predicate>
    bool pollUntil(Predicate done, int timeoutMs = 5000);

    // Messages received of this type so far.
    std::size_t received(capnp::rpc::Message::Which which) const;
    // Reads nothing more from now on (the server's answers stay unread).
    void stopReading();
    // Keeps what its RPC system sends from now on, and sends it all in one
    // write, so that the server reads it as one burst.
    void holdWrites();
    void flushWrites();
    // Sends an Abort of this type and reason past its RPC system, then shuts
    // down its end of the connection: its writing, or all of it (as a close
    // does).
    enum class Shut { writing, everything };
    void abort(capnp::rpc::Exception::Type type, const char* reason, Shut shut = Shut::writing);
    // Whether the server has closed the connection (a read reached its end).
    bool closedByServer() const { return closed_; }

private:
    class Stream;

    kj::AsyncIoContext io_;
    kj::Own<kj::AsyncIoStream> socket_;
    kj::Own<Stream> stream_;
    kj::Own<capnp::TwoPartyVatNetwork> network_;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
    kj::Maybe<pelto::wire::Peer::Client> peer_;
    std::array<std::size_t, 16> received_{};
    bool closed_ = false;
};

template <class Predicate>
bool RawPeer::pollUntil(Predicate done, int timeoutMs) {
    bool timedOut = false;
    auto timer = io_.provider->getTimer()
                     .afterDelay(timeoutMs * kj::MILLISECONDS)
                     .then([&] { timedOut = true; })
                     .eagerlyEvaluate(nullptr);
    while (!done()) {
        if (timedOut) return false;
        io_.waitScope.poll();
        if (!done() && !timedOut) {
            // Sleep in the loop until something happens or a little while passes.
            io_.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io_.waitScope);
        }
    }
    return true;
}

// A monitor that never answers: the server's thread that calls it waits for
// this peer for as long as the connection lives. Counts the calls it holds.
class SilentMonitor final : public pelto::wire::WriteChunkMonitor::Server {
public:
    explicit SilentMonitor(std::atomic<int>& held) : held_(held) {}

protected:
    kj::Promise<void> writeChunkHandled(WriteChunkHandledContext) override {
        ++held_;
        return kj::NEVER_DONE;
    }

private:
    std::atomic<int>& held_;
};

// Keeps `outstanding` calls on the server's Peer in flight, each answer (or
// refusal) sending the next, until `going` falls; counts the answers. Pings
// the server answers at its next heartbeat; transfer() it answers at once.
enum class PeerCall { ping, transfer };
void floodThePeer(RawPeer& peer, PeerCall call, int outstanding, const std::atomic<bool>& going,
                  std::atomic<long>& answered);

// A StatusClient of the raw peer's own.
class RawStatusClient final : public pelto::wire::StatusClient::Server {
protected:
    kj::Promise<void> connected(ConnectedContext) override { return kj::READY_NOW; }
    kj::Promise<void> disconnected(DisconnectedContext) override { return kj::READY_NOW; }
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_RAW_PEER_H
