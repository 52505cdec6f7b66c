// TLS contexts from the options, peers' identities, handshake failures told
// plainly, and plain connections that refuse TLS.
#include "tls.h"

#include <kj/debug.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "diagnostics.h"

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

// What parsing one field threw, with the field's name.
template <class Parse>
auto parsed(const char* field, const char* what, Parse parse) {
    try {
        return parse();
    } catch (const kj::Exception& exception) {
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, field, " is not ", what, " in PEM (",
                                                          tlsReason(exception.getDescription(), "peer"), ")"));
    }
}

class PlainOnly final : public kj::AsyncIoStream {
public:
    PlainOnly(kj::Own<kj::AsyncIoStream> inner, kj::StringPtr reason)
        : inner_(kj::mv(inner)), reason_(kj::str(reason)) {}

    // The first read takes two bytes at least, enough to tell a TLS record:
    // a handshake or an alert, of version 3.x. As a Cap'n Proto stream's
    // first word they would count more segments than any message may have.
    kj::Promise<std::size_t> tryRead(void* buffer, std::size_t minBytes, std::size_t maxBytes) override {
        if (checked_ || maxBytes < 2) return inner_->tryRead(buffer, minBytes, maxBytes);
        return inner_->tryRead(buffer, std::max<std::size_t>(minBytes, 2), maxBytes)
            .then([this, buffer](std::size_t read) -> std::size_t {
                checked_ = true;
                const auto* bytes = static_cast<const kj::byte*>(buffer);
                if (read >= 2 && (bytes[0] == 0x16 || bytes[0] == 0x15) && bytes[1] == 0x03) {
                    kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, reason_));
                }
                return read;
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
    kj::String reason_;
    bool checked_ = false;
};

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

std::string tlsReason(kj::StringPtr description, const char* peer) {
    std::string text(description.cStr());
    const std::string who(peer);
    static const std::string untrusted = "TLS peer's certificate is not trusted; reason = ";
    if (text.rfind(untrusted, 0) == 0) {
        return "the " + who + "'s certificate is not trusted: " + text.substr(untrusted.size());
    }
    // "OpenSSL error; message = error:0A000086:SSL routines::certificate
    // verify failed", a line for each error: the reasons alone.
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
    if (reasons.empty()) return text;
    // An alert is the peer's own word on why it gives up.
    if (reasons.find(" alert ") != std::string::npos) return "the " + who + " refused the TLS handshake: " + reasons;
    if (reasons == "certificate verify failed") return "the " + who + "'s certificate is not trusted: " + reasons;
    if (reasons == "peer did not return a certificate") return "the " + who + " presented no certificate";
    if (reasons == "wrong version number") return "the " + who + " does not speak TLS (wrong version number)";
    return reasons;
}

kj::Own<kj::AsyncIoStream> refusingTls(kj::Own<kj::AsyncIoStream> stream, kj::StringPtr reason) {
    return kj::heap<PlainOnly>(kj::mv(stream), reason);
}

}  // namespace pelto::transport
