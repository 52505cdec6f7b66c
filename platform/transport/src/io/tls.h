// TLS on the transport's connections, through KJ's TLS layer (OpenSSL): the
// context of a server or a client made from the options, a server's side of
// the handshake, the identity of a verified peer, the reasons a handshake or
// a connection failed, a server's certificate checked for its end, and a
// plain connection that ends clearly when its peer speaks TLS.
#ifndef PELTO_TRANSPORT_TLS_H
#define PELTO_TRANSPORT_TLS_H

#include <kj/async-io.h>
#include <kj/compat/tls.h>

#include <memory>
#include <string>

#include "base/options.h"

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

// The server's side of a TLS handshake: `context`'s wrapServer on `stream`,
// but a client whose first bytes are no TLS record is answered with a TLS
// alert, so that a plain client of this transport can say that the server
// speaks TLS, and fails with "the client does not speak TLS"; and a client
// certificate that verification refused fails with what was wrong with it
// (expired, signed by an authority not trusted, ...), not OpenSSL's
// "certificate verify failed". On the loop that owns `stream`.
kj::Promise<kj::AuthenticatedStream> acceptTls(kj::TlsContext& context, kj::Own<kj::AsyncIoStream> stream);

// A failed TLS handshake as a short reason, said of `peer` ("server" or
// "client"): OpenSSL's wording without its error codes, with what it means
// for the common cases ("the server's certificate has expired", "the server
// refused the TLS handshake: it requires a certificate, and this client
// presented none (...) (tlsv13 alert certificate required)").
std::string tlsHandshakeReason(kj::StringPtr description, const char* peer);

// The same for a TLS connection that fails after its handshake: a peer that
// ends TLS with an alert, or a refused renegotiation. Any text that is not
// OpenSSL's passes as it is.
std::string tlsReason(kj::StringPtr description, const char* peer);

// For a server's own certificate (the first of `material.certificate`) that
// has expired or expires within 14 days, the warning to give as it starts;
// empty otherwise.
std::string certificateExpiryWarning(const TlsMaterial& material);

// A plain connection whose first bytes are a TLS record ends with
// `reason`: a Cap'n Proto stream never begins with them.
kj::Own<kj::AsyncIoStream> refusingTls(kj::Own<kj::AsyncIoStream> stream, kj::StringPtr reason);

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_TLS_H
