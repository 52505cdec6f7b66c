// A connection's life: the RPC system on a watched stream, the peer's
// bootstrap, the calls handed to workers, and the end, expected or not.
#include "connection.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <chrono>

#include "diagnostics.h"
#include "objects.h"
#include "runtime.h"
#include "workers.h"

namespace pelto::transport {

// The message stream of a connection, which tells once that the connection has
// ended, and why, whichever way it ends:
//   a read        reaches the end (the peer closed it) or fails (a message too
//                 large, malformed);
//   a write       fails: the peer has gone. The RPC system turns a failed write
//                 into the failure of its next read without asking the stream,
//                 so a peer that goes while no read is in progress is seen only
//                 here;
//   the socket    hangs up, seen even while nothing is read or written;
//   the RPC system gives up on it: it drops a read in progress, or shuts the
//                 stream down (having sent the peer an Abort with its reason),
//                 or its network says it is disconnected (lose()).
class Connection::WatchedStream final : public capnp::MessageStream {
public:
    WatchedStream(kj::AsyncIoStream& stream, kj::Function<void(kj::StringPtr)> ended)
        : inner_(stream),
          ended_(kj::mv(ended)),
          hangUp_(stream.whenWriteDisconnected()
                      .then([this] { end("the peer hung up"); },
                            [this](kj::Exception&& exception) { end(exception.getDescription()); })
                      .eagerlyEvaluate(nullptr)) {}

    // From now on the end is expected and told to nobody.
    void silence() { silent_ = true; }
    // The end, seen by the connection.
    void lose(kj::StringPtr reason) { end(reason); }

    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                      capnp::ReaderOptions options,
                                                                      kj::ArrayPtr<capnp::word> scratch) override {
        const std::uint64_t read = ++reads_;
        return inner_.tryReadMessage(fdSpace, options, scratch)
            .then(
                [this, read](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
                    finished_ = read;
                    if (message == nullptr) end("the peer closed the connection");
                    return kj::mv(message);
                },
                [this, read](kj::Exception&& exception) -> kj::Maybe<capnp::MessageReaderAndFds> {
                    finished_ = read;
                    end(exception.getDescription());
                    kj::throwFatalException(kj::mv(exception));
                })
            .attach(kj::defer([this, read] {
                if (finished_ != read) end(givenUp());
            }));
    }
    kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                   kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override {
        noteAbort(segments);
        return watchWrite([&] { return inner_.writeMessage(fds, segments); });
    }
    kj::Promise<void> writeMessages(
        kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override {
        for (const auto& segments : messages) noteAbort(segments);
        return watchWrite([&] { return inner_.writeMessages(messages); });
    }
    kj::Maybe<int> getSendBufferSize() override { return inner_.getSendBufferSize(); }
    // The RPC system shuts the connection down.
    kj::Promise<void> end() override {
        end(givenUp());
        return inner_.end();
    }

private:
    void end(kj::StringPtr reason) {
        if (over_ || silent_) return;
        over_ = true;
        ended_(reason);
    }

    // A write that fails at once throws rather than failing its promise.
    template <class Write>
    kj::Promise<void> watchWrite(Write&& write) {
        return kj::evalNow(kj::fwd<Write>(write)).catch_([this](kj::Exception&& exception) {
            end(abortReason_ != nullptr ? abortReason_.cStr() : exception.getDescription());
            kj::throwFatalException(kj::mv(exception));
        });
    }

    kj::StringPtr givenUp() const {
        return abortReason_ != nullptr ? abortReason_.asPtr() : kj::StringPtr("the connection was abandoned");
    }

    // The RPC system's last word to a peer it gives up on says why.
    void noteAbort(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
        if (abortReason_ != nullptr) return;
        try {
            capnp::SegmentArrayMessageReader reader(segments);
            const auto message = reader.getRoot<capnp::rpc::Message>();
            if (message.isAbort()) abortReason_ = kj::str(message.getAbort().getReason());
        } catch (const kj::Exception&) {
            // Not ours to judge.
        }
    }

    capnp::AsyncIoMessageStream inner_;
    kj::Function<void(kj::StringPtr)> ended_;
    std::uint64_t reads_ = 0;
    std::uint64_t finished_ = 0;
    kj::String abortReason_;
    bool over_ = false;
    bool silent_ = false;
    kj::Promise<void> hangUp_;
};

namespace {

// What each side offers the other: the server's transfer object, settling, and
// goodbye.
class PeerServer final : public wire::Peer::Server {
public:
    explicit PeerServer(Connection& connection) : connection_(connection) {}

    kj::Promise<void> transfer(TransferContext context) override {
        transport::Server* const server = connection_.server();
        KJ_REQUIRE(server != nullptr, "this side serves no transfer object");
        context.getResults().setTransfer(connection_.capabilityFor(server->transfer()).castAs<wire::Transfer>());
        return kj::READY_NOW;
    }
    kj::Promise<void> settle(SettleContext) override { return connection_.settleHere(); }
    kj::Promise<void> bye(ByeContext) override {
        connection_.goodbye();
        return kj::READY_NOW;
    }

private:
    Connection& connection_;
};

capnp::ReaderOptions receiveOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kMaxMessageWords;
    return options;
}

}  // namespace

Connection::Connection(Runtime& runtime, Server* server, kj::Own<kj::AsyncIoStream> stream, std::string peerName)
    : runtime_(runtime),
      server_(server),
      peerName_(std::move(peerName)),
      link_(std::make_shared<Link>()),
      stream_(kj::mv(stream)) {
    link_->executor = runtime.loop.executor();
    link_->loopThread = runtime.loop.threadId();
    link_->connection = this;
    messages_ = kj::heap<WatchedStream>(*stream_, [this](kj::StringPtr reason) { lost(reason); });
    const auto side = server != nullptr ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT;
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(*messages_, side, receiveOptions());
    rpcDisconnect_ = network_->onDisconnect()
                         .then([this] { messages_->lose("the RPC system ended the connection"); },
                               [this](kj::Exception&& exception) { messages_->lose(exception.getDescription()); })
                         .eagerlyEvaluate(nullptr);
    rpc_ = kj::heap(capnp::makeRpcServer(*network_, capnp::Capability::Client(kj::heap<PeerServer>(*this))));
}

Connection::~Connection() { end(); }

wire::Peer::Client Connection::peer() {
    if (peer_ == nullptr) {
        capnp::MallocMessageBuilder vatId;
        vatId.initRoot<capnp::rpc::twoparty::VatId>().setSide(server_ != nullptr ? capnp::rpc::twoparty::Side::CLIENT
                                                                                 : capnp::rpc::twoparty::Side::SERVER);
        peer_ = rpc_->bootstrap(vatId.getRoot<capnp::rpc::twoparty::VatId>()).castAs<wire::Peer>();
    }
    KJ_IF_MAYBE (peer, peer_) {
        return *peer;
    }
    KJ_UNREACHABLE;
}

// Calls on the peer's objects return at once from now on; the RPC system
// releases what the peer held, and the rest goes in a turn of its own.
void Connection::lost(kj::StringPtr reason) {
    if (!closing_ && !goodbye_) {
        PELTO_TRANSPORT_REPORT(kConnectionLost, "connection to %s lost: %s", peerName_.c_str(), reason.cStr());
    }
    link_->open.store(false, std::memory_order_release);
    runtime_.discardLater(this);
}

void Connection::close() {
    closing_ = true;
    link_->open.store(false, std::memory_order_release);
}

void Connection::end() {
    if (ended_) return;
    ended_ = true;
    closing_ = true;
    link_->open.store(false, std::memory_order_release);
    link_->connection = nullptr;
    // The forwarding objects stay with their owners, inert; their capabilities go now.
    for (auto& entry : imports_) entry.second->capability = nullptr;
    imports_.clear();
    messages_->silence();
    peer_ = nullptr;
    rpcDisconnect_ = nullptr;
    rpc_ = nullptr;  // the exports go, and give back their references on workers
    network_ = nullptr;
    messages_ = nullptr;
    stream_ = nullptr;
    // Calls in progress fail; their workers find no connection to answer. An
    // export that such a call still holds goes later, by itself.
    waiting_.clear();
    exports_.clear();
    exportHandles_.clear();
    if (server_ != nullptr) server_->connectionEnded();
}

void Connection::forget(const Import& import) {
    const auto found = imports_.find(import.key);
    if (found != imports_.end() && found->second == &import) imports_.erase(found);
}

void Connection::forgetExport(const void* handle) {
    const auto found = exports_.find(handle);
    if (found == exports_.end()) return;
    exportHandles_.erase(found->second.hook);
    exports_.erase(found);
}

std::uint64_t Connection::awaitWorker(kj::Maybe<capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct>> context,
                                      kj::Own<kj::PromiseFulfiller<void>> fulfiller) {
    const std::uint64_t id = ++lastCall_;
    waiting_.emplace(id, WaitingCall{kj::mv(context), kj::mv(fulfiller)});
    return id;
}

kj::Maybe<Connection::WaitingCall> Connection::takeWaiting(std::uint64_t id) {
    const auto found = waiting_.find(id);
    if (found == waiting_.end()) return nullptr;
    WaitingCall call = kj::mv(found->second);
    waiting_.erase(found);
    return kj::mv(call);
}

// The RPC system may keep the call's promise for a few turns after the
// connection has gone, so the clean-up finds the connection through its link.
kj::Promise<void> Connection::whenWorkerDone(std::uint64_t id, kj::Promise<void> done) {
    return done.attach(kj::defer([link = link_, id] {
        if (Connection* const connection = link->connection) connection->waiting_.erase(id);
    }));
}

kj::Promise<void> Connection::settleHere() {
    auto done = kj::newPromiseAndFulfiller<void>();
    const std::uint64_t id = awaitWorker(nullptr, kj::mv(done.fulfiller));
    runtime_.workers.post(makeTask([link = link_, id] {
        Releases::waitUntilIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        try {
            link->run([&] {
                if (Connection* const connection = link->connection) {
                    KJ_IF_MAYBE (waiting, connection->takeWaiting(id)) {
                        waiting->fulfiller->fulfill();
                    }
                }
            });
        } catch (const kj::Exception&) {
            // The loop has gone, and the call with it.
        }
    }));
    return whenWorkerDone(id, kj::mv(done.promise));
}

template pelto_transfer_t* Connection::handleFor<pelto_transfer_t>(capnp::Capability::Client capability);

}  // namespace pelto::transport
