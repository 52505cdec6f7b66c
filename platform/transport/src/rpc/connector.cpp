// A client's connect, step by step on the runtime's first loop.
#include "rpc/connector.h"

#include <utility>

#include "base/diagnostics.h"
#include "io/socket_stream.h"
#include "io/tls.h"
#include "rpc/connection.h"
#include "rpc/runtime.h"

namespace pelto::transport {

// Runs a client's connect as one chain of promises, each step handing its result to the next, with
// a timer racing the whole chain. stage_ moves along with the steps, so that a timeout can tell
// what was being waited for. Once a connection exists the runtime owns it, and made_ keeps its
// link to find it again. A failed step and a timeout both end in failed(), which ends that
// connection and puts a reason left in loss_ before the exception it was given.
Connector::Connector(Runtime& runtime, ConnectTarget target, std::string name, const Options& options)
    : runtime_(runtime),
      target_(std::move(target)),
      name_(std::move(name)),
      options_(options),
      stage_(target_.lookUp ? ConnectStage::lookingUp : ConnectStage::connecting) {}

kj::Promise<Connector::Connected> Connector::connect(kj::Duration timeout) {
    auto attempt = openSocket()
                       .then([this](kj::Own<kj::AsyncIoStream> stream) { return secure(kj::mv(stream)); })
                       .then([this](Secured&& secured) { return bootstrap(kj::mv(secured)); })
                       .then([this](capnp::Response<wire::Peer::TransferResults>&& response) {
                           return connected(kj::mv(response));
                       });
    // stage_ is read when the timer fires, not when it is set. The division leaves a plain count:
    // a timeout of 2 s is told as 2000.
    auto timedOut = runtime_.loop.timer().afterDelay(timeout).then(
        [this, waited = timeout / kj::MILLISECONDS]() -> kj::Promise<Connected> {
            return PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, target_.timedOut(stage_, waited));
        });
    // Whichever comes first cancels the other, so a timeout drops the step still waiting. The
    // catch follows the join, so that a timeout too ends a connection already made.
    return attempt.exclusiveJoin(kj::mv(timedOut)).catch_([this](kj::Exception&& exception) {
        return failed(kj::mv(exception));
    });
}

kj::Promise<kj::Own<kj::AsyncIoStream>> Connector::openSocket() {
    return runtime_.loop.io()
        .getNetwork()
        .parseAddress(target_.networkAddress)
        .then([this](kj::Own<kj::NetworkAddress> network) {
            stage_ = ConnectStage::connecting;
            return network->connect();
        })
        .then(
            [this](kj::Own<kj::AsyncIoStream> kjStream) {
                return socketStream(runtime_.loop.eventPort(), socketOf(*kjStream));
            },
            [this](kj::Exception&& failure) -> kj::Own<kj::AsyncIoStream> {
                // This handler takes a failed lookup as well as a failed connect, but not an
                // exception from socketStream above.
                kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, target_.connectFailure(failure)));
            });
}

kj::Promise<Connector::Secured> Connector::secure(kj::Own<kj::AsyncIoStream> stream) {
    if (target_.tls == nullptr) {
        if (target_.plainTcp) {
            stream = refusingTls(kj::mv(stream), "the server speaks TLS: connect to it with a tls: address");
        }
        return Secured{kj::mv(stream), {}, -1};
    }
    stage_ = ConnectStage::securing;
    // Taken before the stream moves into the TLS wrapper; it stays -1 when the stream has no
    // descriptor.
    int socket = -1;
    KJ_IF_MAYBE (fd, stream->getFd()) {
        socket = *fd;
    }
    return target_.tls
        ->wrapClient(kj::AuthenticatedStream{kj::mv(stream), kj::UnknownPeerIdentity::newInstance()},
                     target_.serverName)
        .then(
            [tls = target_.tls, socket](kj::AuthenticatedStream&& secured) {
                std::string identity;
                // A failure to read the identity leaves it empty, and the connect goes on.
                try {
                    identity = tlsIdentity(*secured.peerIdentity);
                } catch (const kj::Exception&) {
                    // A server's certificate may name it by subjectAltName alone.
                }
                // The stream takes its own share of the TLS context, which must live as long as
                // the stream does, past this connector.
                return Secured{kj::mv(secured.stream).attach(std::shared_ptr<kj::TlsContext>(tls)), std::move(identity),
                               socket};
            },
            [this](kj::Exception&& failure) -> Secured {
                std::string reason = tlsHandshakeReason(failure.getDescription(), "server");
                // Only this reason is reworded; others pass on as they came.
                if (reason.find("hostname mismatch") != std::string::npos) {
                    reason = "the server's certificate does not name " + target_.serverName +
                             " (hostname mismatch): connect by a name it carries, or give that name in "
                             "tls_server_name";
                }
                kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, "TLS handshake failed: ", reason));
            });
}

kj::Promise<capnp::Response<wire::Peer::TransferResults>> Connector::bootstrap(Secured&& secured) {
    stage_ = ConnectStage::bootstrapping;
    Connection& connection = runtime_.adopt(std::make_unique<Connection>(
        runtime_, runtime_.loop, nullptr, kj::mv(secured.stream), name_, options_, std::make_shared<Activity>(),
        Opening{target_.tls != nullptr, std::move(secured.identity), nullptr, secured.socket}));
    // Before the request is sent, so that a loss while waiting for its answer is kept in loss_.
    connection.holdLossReport(loss_);
    made_ = connection.link();
    return connection.peer().transferRequest().send();
}

Connector::Connected Connector::connected(capnp::Response<wire::Peer::TransferResults>&& response) {
    // Null when the connection has ended meanwhile, for the link outlives it.
    Connection* const connection = made_->connection;
    // Checked before the null below, so that a recorded reason wins over the general sentence.
    if (!loss_->empty()) kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, *loss_));
    if (connection == nullptr) {
        kj::throwFatalException(
            PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, "the server closed the connection as it answered"));
    }
    // The connect has succeeded: a later loss is no longer its failure.
    connection->holdLossReport(nullptr);
    return Connected{made_, connection->handleFor<pelto_transfer_t>(response.getTransfer())};
}

kj::Promise<Connector::Connected> Connector::failed(kj::Exception&& exception) {
    // made_ is null when the failure came before bootstrap().
    if (made_ != nullptr && made_->connection != nullptr) {
        made_->connection->close();
        // Not discarded at once, as this may run inside the connection's own events.
        runtime_.discardLater(made_->connection);
    }
    if (!loss_->empty()) return PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, *loss_);
    return kj::mv(exception);
}

}  // namespace pelto::transport
