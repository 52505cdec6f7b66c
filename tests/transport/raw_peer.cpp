// The raw peer's connection: a message stream that counts and can stop.
#include "raw_peer.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <sys/socket.h>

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
        return inner_.writeMessage(fds, segments);
    }
    kj::Promise<void> writeMessages(
        kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override {
        return inner_.writeMessages(messages);
    }
    kj::Maybe<int> getSendBufferSize() override { return inner_.getSendBufferSize(); }
    kj::Promise<void> end() override { return inner_.end(); }

    void stop() { stopped_ = true; }
    kj::AsyncIoStream& socket() { return socket_; }

private:
    capnp::AsyncIoMessageStream inner_;
    kj::AsyncIoStream& socket_;
    RawPeer& peer_;
    bool stopped_ = false;
};

RawPeer::RawPeer(const std::string& path) : io_(kj::setupAsyncIo()) {
    socket_ =
        io_.provider->getNetwork().parseAddress("unix:" + path).wait(io_.waitScope)->connect().wait(io_.waitScope);
    stream_ = kj::heap<Stream>(*socket_, *this);
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(*stream_, capnp::rpc::twoparty::Side::CLIENT);
    rpc_ = kj::heap(capnp::makeRpcClient(*network_));
    capnp::MallocMessageBuilder vatId;
    vatId.initRoot<capnp::rpc::twoparty::VatId>().setSide(capnp::rpc::twoparty::Side::SERVER);
    peer_ = rpc_->bootstrap(vatId.getRoot<capnp::rpc::twoparty::VatId>()).castAs<pelto::wire::Peer>();
}

RawPeer::~RawPeer() {
    peer_ = nullptr;
    rpc_ = nullptr;
    network_ = nullptr;
    stream_ = nullptr;
    socket_ = nullptr;
}

pelto::wire::Transfer::Client RawPeer::transfer() {
    KJ_IF_MAYBE (peer, peer_) {
        return peer->transferRequest().send().getTransfer();
    }
    KJ_FAIL_REQUIRE("no peer");
}

std::size_t RawPeer::received(capnp::rpc::Message::Which which) const {
    return received_.at(static_cast<std::size_t>(which));
}

void RawPeer::stopReading() { stream_->stop(); }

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

}  // namespace transport_test
