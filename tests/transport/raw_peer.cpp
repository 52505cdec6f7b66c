// The raw peer's connection: a message stream that counts and can stop.
#include "raw_peer.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <sys/socket.h>

#include <functional>

namespace transport_test {

class RawPeer::Stream final : public capnp::MessageStream {
public:
    Stream(kj::AsyncIoStream& socket, RawPeer& peer) : inner_(socket), socket_(socket), peer_(peer) {}

    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                      capnp::ReaderOptions options,
                                                                      kj::ArrayPtr<capnp::word> scratch) override {
        if (stopped_) return kj::NEVER_DONE;
        return inner_.tryReadMessage(fdSpace, options, scratch)
            .then([this](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
                KJ_IF_MAYBE (received, message) {
                    const auto which = received->reader->getRoot<capnp::rpc::Message>().which();
                    ++peer_.received_.at(static_cast<std::size_t>(which));
                } else {
                    peer_.closed_ = true;
                }
                return kj::mv(message);
            });
    }
    kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                   kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override {
        if (holding_) {
            held_.add(capnp::messageToFlatArray(segments));
            return kj::READY_NOW;
        }
        return inner_.writeMessage(fds, segments);
    }
    kj::Promise<void> writeMessages(
        kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override {
        if (holding_) {
            for (const auto& segments : messages) held_.add(capnp::messageToFlatArray(segments));
            return kj::READY_NOW;
        }
        return inner_.writeMessages(messages);
    }
    kj::Maybe<int> getSendBufferSize() override { return inner_.getSendBufferSize(); }
    kj::Promise<void> end() override { return inner_.end(); }

    void stop() { stopped_ = true; }
    void hold() { holding_ = true; }
    // What was held, in one write.
    kj::Promise<void> flush() {
        holding_ = false;
        kj::Vector<kj::ArrayPtr<const kj::byte>> pieces;
        for (const auto& message : held_) pieces.add(message.asBytes());
        auto written = socket_.write(pieces.asPtr());
        return written.attach(kj::mv(held_), kj::mv(pieces));
    }
    kj::AsyncIoStream& socket() { return socket_; }

private:
    capnp::AsyncIoMessageStream inner_;
    kj::AsyncIoStream& socket_;
    RawPeer& peer_;
    bool stopped_ = false;
    bool holding_ = false;
    kj::Vector<kj::Array<capnp::word>> held_;
};

RawPeer::RawPeer(const std::string& path) : io_(kj::setupAsyncIo()) {
    socket_ =
        io_.provider->getNetwork().parseAddress("unix:" + path).wait(io_.waitScope)->connect().wait(io_.waitScope);
    stream_ = kj::heap<Stream>(*socket_, *this);
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(*stream_, capnp::rpc::twoparty::Side::CLIENT);
    rpc_ = kj::heap(capnp::makeRpcClient(*network_));
    // The vat id names the side whose bootstrap object is wanted, here the server's, while the
    // network above was made as the client's side.
    capnp::MallocMessageBuilder vatId;
    vatId.initRoot<capnp::rpc::twoparty::VatId>().setSide(capnp::rpc::twoparty::Side::SERVER);
    peer_ = rpc_->bootstrap(vatId.getRoot<capnp::rpc::twoparty::VatId>()).castAs<pelto::wire::Peer>();
}

RawPeer::~RawPeer() {
    // Torn down in the reverse of the order of construction, since each layer refers to the one
    // below it and must not outlive it.
    peer_ = nullptr;
    rpc_ = nullptr;
    network_ = nullptr;
    stream_ = nullptr;
    socket_ = nullptr;
}

pelto::wire::Transfer::Client RawPeer::transfer() {
    KJ_IF_MAYBE (peer, peer_) {
        // Returns a pipelined capability without waiting for the reply, so calls can be made on it
        // at once; a failure shows up in those calls.
        return peer->transferRequest().send().getTransfer();
    }
    KJ_FAIL_REQUIRE("no peer");
}

pelto::wire::Peer::Client RawPeer::peer() {
    KJ_IF_MAYBE (peer, peer_) {
        return *peer;
    }
    KJ_FAIL_REQUIRE("no peer");
}

std::size_t RawPeer::received(capnp::rpc::Message::Which which) const {
    return received_.at(static_cast<std::size_t>(which));
}

void RawPeer::stopReading() { stream_->stop(); }

void RawPeer::holdWrites() { stream_->hold(); }

void RawPeer::flushWrites() { stream_->flush().wait(io_.waitScope); }

void RawPeer::abort(capnp::rpc::Exception::Type type, const char* reason, Shut shut) {
    capnp::MallocMessageBuilder message;
    auto abort = message.initRoot<capnp::rpc::Message>().initAbort();
    abort.setType(type);
    abort.setReason(reason);
    capnp::writeMessage(stream_->socket(), message).wait(io_.waitScope);
    if (shut == Shut::writing) {
        stream_->socket().shutdownWrite();
        return;
    }
    KJ_IF_MAYBE (fd, stream_->socket().getFd()) {
        ::shutdown(*fd, SHUT_RDWR);
    }
}

void floodThePeer(RawPeer& peer, PeerCall call, int outstanding, const std::atomic<bool>& going,
                  std::atomic<long>& answered) {
    pelto::wire::Peer::Client server = peer.peer();
    std::function<kj::Promise<void>()> next = [&]() -> kj::Promise<void> {
        if (!going) return kj::READY_NOW;
        kj::Promise<void> sent = call == PeerCall::ping ? server.pingRequest().send().ignoreResult()
                                                        : server.transferRequest().send().ignoreResult();
        return sent.then([] {}, [](kj::Exception&&) {}).then([&] {
            ++answered;
            return next();
        });
    };
    kj::Vector<kj::Promise<void>> calls;
    for (int i = 0; i < outstanding; ++i) calls.add(next());
    kj::joinPromises(calls.releaseAsArray()).wait(peer.waitScope());
}

}  // namespace transport_test
