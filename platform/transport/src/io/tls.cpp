// TLS contexts from the options, peers' identities, handshake failures told
// plainly, a server's own certificate checked for its end, and plain and TLS
// connections that tell a peer of the other kind what it met.
#include "io/tls.h"

#include <kj/debug.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "base/diagnostics.h"

namespace pelto::transport {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio memoryOf(const std::string& pem) { return {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free}; }

// Every certificate of a PEM bundle: KJ trusts only the first of each
// TlsCertificate it is given, so each authority becomes one of its own.
std::vector<kj::TlsCertificate> eachCertificate(const std::string& pem) {
    std::vector<kj::TlsCertificate> certificates;
    const Bio bio = memoryOf(pem);
    KJ_REQUIRE(bio != nullptr, "out of memory");
    for (;;) {
        const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        if (certificate == nullptr) break;
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.get(), &der);
        KJ_REQUIRE(length > 0, "a certificate cannot be encoded");
        const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
            der, [](unsigned char* bytes) { OPENSSL_free(bytes); });
        certificates.emplace_back(kj::arrayPtr(der, static_cast<std::size_t>(length)));
    }
    ERR_clear_error();  // the end of the bundle is reported as an error
    return certificates;
}

// A mismatched key would be dropped by OpenSSL without a word, and every
// handshake would then fail for want of a certificate.
void requireMatchingKey(const TlsMaterial& material) {
    const Bio certificateBio = memoryOf(material.certificate);
    const Bio keyBio = memoryOf(material.privateKey);
    KJ_REQUIRE(certificateBio != nullptr && keyBio != nullptr, "out of memory");
    const X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), &X509_free);
    const KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    ERR_clear_error();
    if (certificate != nullptr && key != nullptr && X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "tls_private_key is not the key of tls_certificate"));
    }
}

// "OpenSSL error; message = error:0A000086:SSL routines::certificate verify
// failed", a line for each error: the reasons alone, "; " apart. Any other
// text as it is.
std::string opensslReasons(const std::string& text) {
    static const std::string openssl = "OpenSSL error; message = ";
    if (text.rfind(openssl, 0) != 0) return text;
    std::string reasons;
    std::size_t line = openssl.size();
    while (line < text.size()) {
        std::size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        std::string reason = text.substr(line, end - line);
        const std::size_t codes = reason.rfind("::");
        if (codes != std::string::npos) reason = reason.substr(codes + 2);
        if (!reason.empty()) reasons += (reasons.empty() ? "" : "; ") + reason;
        line = end + 1;
    }
    return reasons.empty() ? text : reasons;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// What parsing one field threw, with the field's name.
template <class Parse>
auto parsed(const char* field, const char* what, Parse parse) {
    try {
        return parse();
    } catch (const kj::Exception& exception) {
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, field, " is not ", what, " in PEM (",
                                                          opensslReasons(exception.getDescription().cStr()), ")"));
    }
}

// A server's own certificate is warned of at its start this long before it ends.
constexpr int kExpiryWarningDays = 14;

// "2026-12-25 10:00 UTC"
std::string dateOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) > 0 ? text : "an unreadable date";
}

// "CN=late-client", or empty for a certificate without a common name.
std::string commonNameOf(X509* certificate) {
    char name[256];
    if (certificate == nullptr ||
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name) < 0) {
        return {};
    }
    return std::string("CN=") + name;
}

// ---- what the server's verification said of a client's certificate -------------
//
// KJ reports a refused client certificate as "certificate verify failed"
// alone. The verification's own word is in OpenSSL's X509_STORE_CTX, which
// only a verify callback on the connection's SSL object sees. KJ makes that
// object inside wrapServer and does not hand it out, so the ex_data index
// below hears each SSL object as it is made: during acceptTls's call of
// wrapServer, on this thread, the new one is that handshake's. Its notes are
// shared between the SSL object (freed with it) and the handshake's failure.

struct VerifyNotes {
    int error = X509_V_OK;
    int depth = 0;
    std::string leaf;     // the client's certificate's subject
    std::string subject;  // the certificate the error is about
    std::string notBefore;
    std::string notAfter;
    std::string reason() const;
};

using SharedNotes = std::shared_ptr<VerifyNotes>;

// Set while acceptTls calls wrapServer on this thread.
struct Watch {
    SharedNotes notes;
    SSL* made = nullptr;
};
thread_local Watch* watching = nullptr;

void onSslMade(void* parent, void*, CRYPTO_EX_DATA* data, int index, long, void*) {
    if (watching == nullptr || watching->made != nullptr) return;
    watching->made = static_cast<SSL*>(parent);
    CRYPTO_set_ex_data(data, index, new SharedNotes(watching->notes));
}

void onSslFreed(void*, void* notes, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SharedNotes*>(notes); }

int notesIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, onSslMade, nullptr, onSslFreed);
    return index;
}

// Verifies as OpenSSL does by default, noting the first error.
int noteVerifyFailure(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return 1;
    auto* const ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* const notes = ssl != nullptr ? static_cast<SharedNotes*>(SSL_get_ex_data(ssl, notesIndex())) : nullptr;
    if (notes != nullptr && (*notes)->error == X509_V_OK) {
        VerifyNotes& noted = **notes;
        noted.error = X509_STORE_CTX_get_error(store);
        noted.depth = X509_STORE_CTX_get_error_depth(store);
        X509* const current = X509_STORE_CTX_get_current_cert(store);
        noted.leaf = commonNameOf(X509_STORE_CTX_get0_cert(store));
        noted.subject = commonNameOf(current);
        if (current != nullptr) {
            noted.notBefore = dateOf(X509_get0_notBefore(current));
            noted.notAfter = dateOf(X509_get0_notAfter(current));
        }
    }
    return 0;
}

std::string VerifyNotes::reason() const {
    const std::string client = "the client's certificate" + (leaf.empty() ? std::string() : " (" + leaf + ")");
    const std::string about =
        depth == 0 ? client
                   : "the certificate" + (subject.empty() ? std::string() : " " + subject) + " that signed " + client;
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return about + " expired on " + notAfter;
        case X509_V_ERR_CERT_NOT_YET_VALID: return about + " is not valid before " + notBefore;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return client +
                   " is signed by an authority this server does not trust (tls_trusted_ca names those it "
                   "trusts)";
        case X509_V_ERR_CERT_REVOKED: return about + " is revoked";
        default: return about + " is not trusted: " + X509_verify_cert_error_string(error);
    }
}

// ---- streams that tell a peer of the other kind --------------------------------

// Passes everything on to the stream beneath; the first read takes two bytes
// at least, enough to tell a TLS record (a handshake or an alert, of version
// 3.x), and hands them to `check` before they go up. As a Cap'n Proto
// stream's first word they would count more segments than any message may
// have, so neither kind of peer is mistaken for the other.
class FirstBytesChecked final : public kj::AsyncIoStream {
public:
    // Resolves to let the bytes go up, or fails the read with its reason.
    using Check = std::function<kj::Promise<void>(kj::ArrayPtr<const kj::byte> first, kj::AsyncIoStream& inner)>;

    FirstBytesChecked(kj::Own<kj::AsyncIoStream> inner, Check check)
        : inner_(kj::mv(inner)), check_(std::move(check)) {}

    kj::Promise<std::size_t> tryRead(void* buffer, std::size_t minBytes, std::size_t maxBytes) override {
        if (checked_ || maxBytes < 2) return inner_->tryRead(buffer, minBytes, maxBytes);
        return inner_->tryRead(buffer, std::max<std::size_t>(minBytes, 2), maxBytes)
            .then([this, buffer](std::size_t read) -> kj::Promise<std::size_t> {
                checked_ = true;
                if (read < 2) return read;
                return check_(kj::arrayPtr(static_cast<const kj::byte*>(buffer), read), *inner_).then([read] {
                    return read;
                });
            });
    }
    kj::Promise<void> write(const void* buffer, std::size_t size) override { return inner_->write(buffer, size); }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return inner_->write(pieces);
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }
    void getsockopt(int level, int option, void* value, kj::uint* length) override {
        inner_->getsockopt(level, option, value, length);
    }
    void setsockopt(int level, int option, const void* value, kj::uint length) override {
        inner_->setsockopt(level, option, value, length);
    }
    void getsockname(struct sockaddr* address, kj::uint* length) override { inner_->getsockname(address, length); }
    void getpeername(struct sockaddr* address, kj::uint* length) override { inner_->getpeername(address, length); }
    kj::Maybe<int> getFd() const override { return inner_->getFd(); }

private:
    kj::Own<kj::AsyncIoStream> inner_;
    Check check_;
    bool checked_ = false;
};

bool isTlsRecord(kj::ArrayPtr<const kj::byte> first) {
    return (first[0] == 0x16 || first[0] == 0x15) && first[1] == 0x03;
}

// A fatal protocol_version alert, as a TLS server sends one to a client it
// cannot understand: a plain client of this transport tells from it that the
// server speaks TLS.
constexpr kj::byte kProtocolVersionAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
// At most this much of a plain client's bytes is read after the alert; the
// handshake timeout bounds the time.
constexpr std::size_t kPlainClientDrain = std::size_t{64} * 1024;

// Reads and drops what comes, until the end or `left` bytes.
kj::Promise<void> readToTheEnd(kj::AsyncIoStream& stream, std::size_t left) {
    auto buffer = kj::heapArray<kj::byte>(4096);
    auto read = stream.tryRead(buffer.begin(), 1, buffer.size());
    return read.then([&stream, left, buffer = kj::mv(buffer)](std::size_t got) -> kj::Promise<void> {
        if (got == 0 || got >= left) return kj::READY_NOW;
        return readToTheEnd(stream, left - got);
    });
}

}  // namespace

std::shared_ptr<kj::TlsContext> makeTlsContext(const TlsMaterial& material, bool server) {
    if (server && material.certificate.empty()) {
        kj::throwFatalException(
            PELTO_TRANSPORT_EXCEPTION(FAILED, "a tls: server needs tls_certificate and tls_private_key"));
    }
    kj::Maybe<kj::TlsKeypair> keypair;
    if (!material.certificate.empty()) {
        kj::TlsCertificate certificate =
            parsed("tls_certificate", "a certificate chain", [&] { return kj::TlsCertificate(material.certificate); });
        kj::TlsPrivateKey key = parsed("tls_private_key", "an unencrypted private key",
                                       [&] { return kj::TlsPrivateKey(material.privateKey); });
        requireMatchingKey(material);
        keypair = kj::TlsKeypair{kj::mv(key), kj::mv(certificate)};
    }
    std::vector<kj::TlsCertificate> trusted;
    if (!material.trustedCa.empty()) {
        trusted = eachCertificate(material.trustedCa);
        if (trusted.empty()) {
            kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "tls_trusted_ca holds no PEM certificate"));
        }
    }
    kj::TlsContext::Options options;
    options.minVersion = kj::TlsVersion::TLS_1_2;
    // A client that is given no authority trusts the system's, as any TLS
    // client does; a server trusts only those it is given, and only for
    // clients it then requires to present a certificate.
    options.useSystemTrustStore = !server && trusted.empty();
    options.verifyClients = server && !trusted.empty();
    options.trustedCertificates = kj::arrayPtr(trusted.data(), trusted.size());
    KJ_IF_MAYBE (pair, keypair) {
        options.defaultKeypair = *pair;
    }
    // OpenSSL takes its own references on the certificates and the key.
    return std::make_shared<kj::TlsContext>(kj::mv(options));
}

std::string tlsIdentity(kj::PeerIdentity& identity) {
    auto* const tls = dynamic_cast<kj::TlsPeerIdentity*>(&identity);
    if (tls == nullptr || !tls->hasCertificate()) return {};
    return std::string("CN=") + tls->getCommonName().cStr();
}

std::string certificateExpiryWarning(const TlsMaterial& material) {
    const Bio bio = memoryOf(material.certificate);
    if (bio == nullptr) return {};
    const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ERR_clear_error();
    if (certificate == nullptr) return {};
    const ASN1_TIME* const notAfter = X509_get0_notAfter(certificate.get());
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) return {};
    const std::string which =
        "this server's certificate" +
        (commonNameOf(certificate.get()).empty() ? std::string() : " (" + commonNameOf(certificate.get()) + ")") +
        ", tls_certificate,";
    if (days < 0 || (days == 0 && seconds <= 0)) {
        return which + " expired on " + dateOf(notAfter) + ": clients refuse it until it is renewed";
    }
    if (days < kExpiryWarningDays) {
        return which + " expires on " + dateOf(notAfter) + ", in " + std::to_string(days + (seconds > 0 ? 1 : 0)) +
               " day(s): renew it before then, or clients will refuse it";
    }
    return {};
}

kj::Promise<kj::AuthenticatedStream> acceptTls(kj::TlsContext& context, kj::Own<kj::AsyncIoStream> stream) {
    auto answered = kj::heap<FirstBytesChecked>(
        kj::mv(stream), [](kj::ArrayPtr<const kj::byte> first, kj::AsyncIoStream& inner) -> kj::Promise<void> {
            if (first[0] == 0x16 && first[1] == 0x03) return kj::READY_NOW;
            // The alert, then the end of this side; what the client sent is
            // read until it closes, since a close with bytes unread would
            // reset the connection, and the client might lose the alert.
            return inner.write(kProtocolVersionAlert, sizeof kProtocolVersionAlert)
                .then([&inner] {
                    inner.shutdownWrite();
                    return readToTheEnd(inner, kPlainClientDrain);
                })
                .catch_([](kj::Exception&&) {})
                .then([] {
                    kj::throwFatalException(
                        PELTO_TRANSPORT_EXCEPTION(FAILED,
                                                  "the client does not speak TLS: it connected to this tls: "
                                                  "address as to a tcp: one"));
                });
        });
    notesIndex();  // registered before the SSL object is made
    Watch watch{std::make_shared<VerifyNotes>()};
    kj::Promise<kj::AuthenticatedStream> handshake = nullptr;
    {
        watching = &watch;
        KJ_DEFER(watching = nullptr);
        handshake =
            context.wrapServer(kj::AuthenticatedStream{kj::mv(answered), kj::UnknownPeerIdentity::newInstance()});
    }
    // Before the client's certificate can have come: wrapServer has read nothing yet.
    if (watch.made != nullptr) SSL_set_verify(watch.made, SSL_get_verify_mode(watch.made), noteVerifyFailure);
    return handshake.catch_([notes = watch.notes](kj::Exception&& failure) -> kj::Promise<kj::AuthenticatedStream> {
        if (notes->error != X509_V_OK) return PELTO_TRANSPORT_EXCEPTION(FAILED, notes->reason());
        return kj::mv(failure);
    });
}

namespace {

// What an alert the peer sent says of this side's certificate or versions;
// empty for any other.
std::string alertMeaning(const std::string& alert, const std::string& self) {
    if (contains(alert, "alert certificate expired")) return "it found " + self + "'s certificate expired";
    if (contains(alert, "alert unknown ca")) {
        return "it does not trust the authority that signed " + self + "'s certificate";
    }
    if (contains(alert, "alert certificate required")) {
        return "it requires a certificate, and " + self + " presented none (tls_certificate and tls_private_key)";
    }
    if (contains(alert, "alert certificate revoked")) return "it found " + self + "'s certificate revoked";
    if (contains(alert, "alert bad certificate") || contains(alert, "alert certificate unknown") ||
        contains(alert, "alert unsupported certificate")) {
        return "it refused " + self + "'s certificate";
    }
    if (contains(alert, "alert protocol version")) return "it does not accept the TLS versions " + self + " offers";
    return {};
}

// An alert of the peer's on this side's certificate: over TLS 1.3 a client
// hears it once its own side of the handshake is done.
std::string refusal(const std::string& reasons, const std::string& who, const std::string& self) {
    const std::string meaning = alertMeaning(reasons, self);
    if (meaning.empty()) return {};
    return "the " + who + " refused the TLS handshake: " + meaning + " (" + reasons + ")";
}

std::string selfOf(const std::string& who) { return who == "server" ? "this client" : "this server"; }

}  // namespace

std::string tlsHandshakeReason(kj::StringPtr description, const char* peer) {
    const std::string text(description.cStr());
    const std::string who(peer);
    const std::string self = selfOf(who);
    static const std::string untrusted = "TLS peer's certificate is not trusted; reason = ";
    if (text.rfind(untrusted, 0) == 0) {
        const std::string why = text.substr(untrusted.size());
        if (why == "certificate has expired") return "the " + who + "'s certificate has expired";
        if (why == "unable to get local issuer certificate" || why == "self-signed certificate" ||
            why == "self-signed certificate in certificate chain" || why == "unable to get issuer certificate") {
            return "the " + who + "'s certificate is signed by an authority " + self +
                   " does not trust (tls_trusted_ca names those it trusts; the system's when it is not given): " + why;
        }
        return "the " + who + "'s certificate is not trusted: " + why;
    }
    std::string reasons = opensslReasons(text);
    // An alert is the peer's own word on why it gives up.
    if (contains(reasons, " alert ")) {
        const std::string refused = refusal(reasons, who, self);
        return refused.empty() ? "the " + who + " refused the TLS handshake (" + reasons + ")" : refused;
    }
    if (reasons == "certificate verify failed") return "the " + who + "'s certificate is not trusted: " + reasons;
    if (reasons == "peer did not return a certificate") {
        return "the " + who + " presented no certificate, and " + self +
               " requires one signed by an authority it trusts (tls_trusted_ca)";
    }
    if (reasons == "wrong version number") return "the " + who + " does not speak TLS (wrong version number)";
    // A peer that hangs up mid-handshake: a plain server does so when it sees
    // a TLS client.
    if (contains(text, "Connection reset by peer") || contains(text, "reset the connection") ||
        contains(text, "SSL unable to continue I/O") || contains(reasons, "unexpected eof") ||
        contains(text, "peer disconnected")) {
        return "the " + who + " closed the connection during the TLS handshake" +
               (who == "server" ? std::string(" (a server at a tcp: address, which does not speak TLS, does so)")
                                : std::string());
    }
    return reasons;
}

std::string tlsReason(kj::StringPtr description, const char* peer) {
    std::string reasons = opensslReasons(description.cStr());
    const std::string who(peer);
    // After the handshake, TLS 1.2 handshakes again only to renegotiate, which
    // OpenSSL refuses to a client by default; the client gives up with a
    // handshake failure.
    if (contains(reasons, "alert handshake failure")) {
        return "the " + who + " ended TLS when a renegotiation was refused (this transport does not renegotiate " +
               "TLS; " + reasons + ")";
    }
    if (contains(reasons, "no renegotiation")) {
        return "the " + who + " refused to renegotiate TLS (" + reasons + ")";
    }
    std::string refused = refusal(reasons, who, selfOf(who));
    if (!refused.empty()) return refused;
    if (contains(reasons, " alert ")) return "the " + who + " ended TLS with an alert (" + reasons + ")";
    return reasons;
}

kj::Own<kj::AsyncIoStream> refusingTls(kj::Own<kj::AsyncIoStream> stream, kj::StringPtr reason) {
    return kj::heap<FirstBytesChecked>(kj::mv(stream),
                                       [reason = std::string(reason.cStr())](kj::ArrayPtr<const kj::byte> first,
                                                                             kj::AsyncIoStream&) -> kj::Promise<void> {
                                           if (isTlsRecord(first)) return PELTO_TRANSPORT_EXCEPTION(FAILED, reason);
                                           return kj::READY_NOW;
                                       });
}

}  // namespace pelto::transport
