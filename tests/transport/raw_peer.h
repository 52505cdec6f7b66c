// A peer written on Cap'n Proto alone, as a client on another library would
// be: its own event loop on the thread that makes it, the wire schema, and
// whatever it chooses to send. It counts the messages it receives by type, and
// can stop reading, send an Abort of its own, or send nothing at all.
#ifndef PELTO_TESTS_TRANSPORT_RAW_PEER_H
#define PELTO_TESTS_TRANSPORT_RAW_PEER_H

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <array>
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

    // Runs its loop until `done` or the timeout; false at the timeout.
    template <class Predicate>
    bool pollUntil(Predicate done, int timeoutMs = 5000);

    // Messages received of this type so far.
    std::size_t received(capnp::rpc::Message::Which which) const;
    // Reads nothing more from now on (the server's answers stay unread).
    void stopReading();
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

// A StatusClient of the raw peer's own.
class RawStatusClient final : public pelto::wire::StatusClient::Server {
protected:
    kj::Promise<void> connected(ConnectedContext) override { return kj::READY_NOW; }
    kj::Promise<void> disconnected(DisconnectedContext) override { return kj::READY_NOW; }
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_RAW_PEER_H
