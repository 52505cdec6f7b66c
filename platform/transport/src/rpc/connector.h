// A client's connect, the counterpart of a server's Acceptor: the address
// looked up, the socket connected, TLS secured, the connection made and the
// server's transfer object asked for, within the connect's timeout.
#ifndef PELTO_TRANSPORT_CONNECTOR_H
#define PELTO_TRANSPORT_CONNECTOR_H

#include <capnp/capability.h>
#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <pelto/common.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/options.h"
#include "wire.capnp.h"

namespace pelto::transport {

class Runtime;
struct Link;

// What a connect waits for when its timeout comes.
enum class ConnectStage { lookingUp, connecting, securing, bootstrapping };

// Where a client connects, and how its failures read (the C API's sentences).
struct ConnectTarget {
    std::string networkAddress;           // as KJ's network parses it: "unix:<path>", "<host>:<port>"
    bool lookUp = false;                  // a host name, looked up first
    bool plainTcp = false;                // tcp: without TLS: a server that speaks TLS is told apart
    std::shared_ptr<kj::TlsContext> tls;  // null without TLS
    std::string serverName;               // with TLS: the name the server's certificate must carry
    std::function<std::string(const kj::Exception&)> connectFailure;           // the socket could not be had
    std::function<std::string(ConnectStage, std::int64_t waitedMs)> timedOut;  // nothing came in time
};

class Connector {
public:
    struct Connected {
        std::shared_ptr<Link> link;
        pelto_transfer_t* transfer;  // one reference
    };

    // `name` names the connection in reports. It lives until the promise of
    // connect() is done.
    Connector(Runtime& runtime, ConnectTarget target, std::string name, const Options& options);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // On the runtime's first loop, once. Until the server's transfer object
    // has come, a loss of the connection is the connect's failure, reported
    // once with it; a failure ends what was made.
    kj::Promise<Connected> connect(kj::Duration timeout);

private:
    struct Secured {
        kj::Own<kj::AsyncIoStream> stream;
        std::string identity;
        int socket = -1;  // beneath TLS
    };
    kj::Promise<kj::Own<kj::AsyncIoStream>> openSocket();
    kj::Promise<Secured> secure(kj::Own<kj::AsyncIoStream> stream);
    kj::Promise<capnp::Response<wire::Peer::TransferResults>> bootstrap(Secured&& secured);
    Connected connected(capnp::Response<wire::Peer::TransferResults>&& response);
    kj::Promise<Connected> failed(kj::Exception&& exception);

    Runtime& runtime_;
    const ConnectTarget target_;
    const std::string name_;
    const Options& options_;
    ConnectStage stage_;
    std::shared_ptr<Link> made_;
    // The connection holds it while the connect goes on (Connection::holdLossReport).
    const std::shared_ptr<std::string> loss_ = std::make_shared<std::string>();
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_CONNECTOR_H
