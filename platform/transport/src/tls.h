// TLS on the transport's connections, through KJ's TLS layer (OpenSSL): the
// context of a server or a client made from the options, the identity of a
// verified peer, the reasons a handshake failed, and a plain connection that
// ends clearly when its peer speaks TLS.
#ifndef PELTO_TRANSPORT_TLS_H
#define PELTO_TRANSPORT_TLS_H

#include <kj/async-io.h>
#include <kj/compat/tls.h>

#include <memory>
#include <string>

#include "options.h"

namespace pelto::transport {

// A server's context presents its certificate and key, and with trusted
// authorities requires every client to present a certificate one of them has
// signed. A client's trusts the given authorities (the system's when none is
// given) for the server, and presents its own certificate and key when it has
// them. TLS 1.2 at least, KJ's cipher list. Throws kj::Exception with the
// reason when the material is not what its side needs.
std::shared_ptr<kj::TlsContext> makeTlsContext(const TlsMaterial& material, bool server);

// The subject of the peer's verified certificate as "CN=<common name>";
// empty when the peer presented none.
std::string tlsIdentity(kj::PeerIdentity& identity);

// A TLS failure as a short reason, said of `peer` ("server" or "client"):
// OpenSSL's wording without its error codes, with what it means for the
// common cases ("the server's certificate is not trusted: certificate has
// expired", "the server refused the TLS handshake: tlsv13 alert certificate
// required").
std::string tlsReason(kj::StringPtr description, const char* peer);

// A plain connection whose first bytes are a TLS record ends with
// `reason`: a Cap'n Proto stream never begins with them.
kj::Own<kj::AsyncIoStream> refusingTls(kj::Own<kj::AsyncIoStream> stream, kj::StringPtr reason);

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_TLS_H
