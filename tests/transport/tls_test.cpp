// TLS on the transport: mutual TLS and the identity an operation sees of its
// caller; the handshakes that fail (a certificate not trusted, expired or
// naming another host, a client certificate missing or from another
// authority, a plain peer on the wrong kind of port), each refused with one
// report on each side that names the reason while the server goes on serving
// a good client; garbage after a handshake and a handshake that stalls; the
// handshake timeout counted from the connection; options that do not fit;
// and the one report of a server that does not authenticate its clients, or
// whose own certificate has expired or ends soon.
// The certificates are made with tools/make_certs.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "raw_socket.h"
#include "recorder.h"
#include "serving.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An authority ("good") with a server certificate for localhost and
// 127.0.0.1 and the clients cpp-client and c-client; certificates of the same
// authority that have expired ("expired": server, late-client), and one that
// expires in 3 days ("soon": server); another authority with a server and a
// client of its own ("other": server, stranger). Made once, removed at the end.
class Certificates {
public:
    static const Certificates& get() {
        static const Certificates certificates;
        return certificates;
    }
    bool made() const { return made_; }
    std::string path(const std::string& name) const { return folder_.path(name); }

private:
    Certificates() {
        made_ = make({path("good")}) &&
                make({"--ca", path("good"), "--days", "-1", "--client", "late-client", path("expired")}) &&
                make({"--client", "stranger", path("other")}) &&
                make({"--ca", path("good"), "--days", "3", path("soon")});
    }
    static bool make(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), PELTO_MAKE_CERTS);
        PeerProcess maker("/bin/bash", arguments);
        return maker.finish(30s) == 0;
    }

    TemporaryFolder folder_;
    bool made_ = false;
};

#define REQUIRE_CERTIFICATES()                                                                         \
    if (!Certificates::get().made()) {                                                                 \
        GTEST_SKIP() << "tools/make_certs.sh could not make the certificates (is openssl installed?)"; \
    }

std::string certificate(const std::string& name) { return Certificates::get().path(name + ".pem"); }
std::string keyOf(const std::string& name) { return Certificates::get().path(name + ".key"); }

// The TLS fields of one side, and the options that point to them.
struct Side {
    std::string certificate;
    std::string privateKey;
    std::string trustedCa;
    std::string serverName;

    pelto_transport_options_t options(std::int32_t handshakeTimeoutMs = 5000) const {
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        options.handshake_timeout_ms = handshakeTimeoutMs;
        const auto field = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
        options.tls_certificate = field(certificate);
        options.tls_private_key = field(privateKey);
        options.tls_trusted_ca = field(trustedCa);
        options.tls_server_name = field(serverName);
        return options;
    }
};

// A server with its certificate and key (`identity`, as "good/server"), and
// the authority it trusts for clients when `clientCa` is not empty.
Side server(const std::string& identity = "good/server", const std::string& clientCa = "good/ca") {
    return {certificate(identity), keyOf(identity), clientCa.empty() ? "" : certificate(clientCa), ""};
}
// A client with its certificate and key when `identity` is not empty, trusting
// `serverCa` for the server.
Side client(const std::string& identity = "good/cpp-client", const std::string& serverCa = "good/ca") {
    return {identity.empty() ? "" : certificate(identity), identity.empty() ? "" : keyOf(identity),
            certificate(serverCa), ""};
}

// The server's recorders answer getFirmwareVersion with the identity of the
// peer that called, and tell a status listener connected() as it is added.
struct IdentityScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__get_firmware_version>) {
            const char* const identity = pelto_transport_peer_identity();
            return pelto_string__construct(identity != nullptr ? identity : "(none)");
        } else if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            if (pelto_status_client_t* const listener = std::get<1>(std::make_tuple(arguments...))) {
                pelto_status_client_connected(listener);
            }
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

// This process serving the recorders at "<scheme>:0".
class Served {
public:
    Served(const std::string& scheme, const pelto_transport_options_t* options) {
        auto* const transfer = makeRecorder<pelto_transfer_t, IdentityScript>();
        server = pelto_transport_serve_with_options((scheme + ":0").c_str(), transfer, options);
        pelto_transfer__remove_ref(transfer);
        if (server != nullptr) {
            const std::string address = pelto_transport_server_address(server);
            port = address.substr(address.rfind(':') + 1);
        }
    }
    ~Served() {
        pelto_transport_server_stop(server);
        FlatJournal::instance().take();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // The server on the loopback, by the port it chose.
    std::string at(const std::string& scheme) const { return scheme + ":" + port; }

    pelto_transport_server_t* server = nullptr;
    std::string port;
};

// What the server says of the client that called it, or "not connected".
std::string servedAs(const std::string& address, const pelto_transport_options_t* options) {
    pelto_transport_client_t* const connection = pelto_transport_connect_with_options(address.c_str(), 5000, options);
    if (connection == nullptr) return "not connected";
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(connection);
    const pelto__string_h answer = pelto_transfer_get_firmware_version(transfer);
    std::string text = answer;
    pelto_string__destruct(answer);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(connection);
    return text;
}

std::string goodClientServedAs(const std::string& address) {
    const Side good = client();
    const pelto_transport_options_t options = good.options();
    return servedAs(address, &options);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// ---- mutual TLS and identities -------------------------------------------------

// Over mutual TLS an operation sees its caller's certificate: the server the
// client's, the client the server's in a callback, and the server the
// client's again in a call nested in that callback. Other threads, and peers
// without a certificate, see none. Each side's snapshot names the peer by it.
class IdentityListener final : public IStatusClient {
public:
    void connected() override {
        const char* const identity = pelto_transport_peer_identity();
        calledBy = identity != nullptr ? identity : "(none)";
        nestedCallSeenAs = ITransfer::Connect()->getFirmwareVersion();
    }
    void disconnected() override {}

    std::string calledBy;
    std::string nestedCallSeenAs;
};

TEST(TlsIdentity, EachSideSeesThePeersVerifiedCertificate) {
    REQUIRE_CERTIFICATES();
    const Side mutual = server();
    const pelto_transport_options_t serverOptions = mutual.options();
    Served served("tls", &serverOptions);
    ASSERT_NE(served.server, nullptr);
    // The authority given as PEM text rather than a path.
    Side side = client();
    side.trustedCa = readFile(side.trustedCa);
    const pelto_transport_options_t options = side.options();
    pelto_transport_client_t* const connection =
        pelto_transport_connect_with_options(served.at("tls").c_str(), 5000, &options);
    ASSERT_NE(connection, nullptr);
    {
        const auto transfer = ITransfer::Connect();
        EXPECT_EQ(transfer->getFirmwareVersion(), "CN=cpp-client");
        const auto listener = std::make_shared<IdentityListener>();
        transfer->addStatusListener("listener", listener);
        EXPECT_EQ(listener->calledBy, "CN=localhost");
        EXPECT_EQ(listener->nestedCallSeenAs, "CN=cpp-client");
        transfer->removeStatusListener(listener);
        EXPECT_EQ(pelto_transport_peer_identity(), nullptr) << "this thread serves no call";
    }
    // Each side's snapshot names its peer by its certificate and its address.
    pelto_transport_stats_t stats;
    pelto_transport_stats_init(&stats);
    ASSERT_EQ(pelto_transport_server_stats(served.server, &stats), 1);
    ASSERT_EQ(stats.connection_count, 1U);
    EXPECT_STREQ(stats.connections[0].peer_identity, "CN=cpp-client");
    EXPECT_THAT(stats.connections[0].peer_address, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_EQ(stats.connections[0].peer_uid, -1);
    ASSERT_EQ(pelto_transport_client_stats(connection, &stats), 1);
    ASSERT_EQ(stats.connection_count, 1U);
    EXPECT_STREQ(stats.connections[0].peer_identity, "CN=localhost");
    EXPECT_EQ(stats.connections[0].peer_address, "127.0.0.1:" + served.port);
    pelto_transport_stats_free(&stats);
    pelto_transport_disconnect(connection);
}

TEST(TlsIdentity, NoneWithoutAClientCertificateNorOverPlainConnections) {
    REQUIRE_CERTIFICATES();
    const Side oneWay = server("good/server", "");
    const pelto_transport_options_t tlsOptions = oneWay.options();
    Served tls("tls", &tlsOptions);
    Served tcp("tcp", nullptr);
    ASSERT_NE(tls.server, nullptr);
    ASSERT_NE(tcp.server, nullptr);
    const Side anonymous = client("");
    const pelto_transport_options_t anonymousOptions = anonymous.options();
    EXPECT_EQ(servedAs(tls.at("tls"), &anonymousOptions), "(none)");
    // A certificate the server did not ask for is not sent.
    EXPECT_EQ(goodClientServedAs(tls.at("tls")), "(none)");
    EXPECT_EQ(servedAs(tcp.at("tcp"), nullptr), "(none)");
}

// ---- handshakes that fail ------------------------------------------------------

struct Refusal {
    const char* name;
    const char* serverScheme;
    Side (*server)();
    const char* clientScheme;
    Side (*client)();
    const char* clientReason;  // in the client's one report
    const char* serverReason;  // in the server's one report
    // A client the server serves afterwards; null where none can be (an
    // expired certificate fails every client): the same client is then
    // refused again as it was.
    Side (*next)();
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

long reportsWith(const std::vector<std::string>& reports, const std::string& text) {
    return std::count_if(reports.begin(), reports.end(),
                         [&](const std::string& report) { return report.find(text) != std::string::npos; });
}

class TlsRefusals : public ::testing::TestWithParam<Refusal> {};

// The client's connect fails with one report, the server reports the
// connection once, no call reaches the server, and the server goes on. A
// refused client is not one of the server's clients.
TEST_P(TlsRefusals, EndTheConnectionWithOneReportOnEachSideAndTheServerGoesOn) {
    REQUIRE_CERTIFICATES();
    const Refusal& refusal = GetParam();
    const Side serverSide = refusal.server();
    const pelto_transport_options_t serverOptions = serverSide.options();
    Served served(refusal.serverScheme, &serverOptions);
    ASSERT_NE(served.server, nullptr);
    const Side clientSide = refusal.client();
    const pelto_transport_options_t clientOptions = clientSide.options();
    const std::string address = served.at(refusal.clientScheme);

    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_transport_connect_with_options(address.c_str(), 5000, &clientOptions), nullptr);
    int refused = 1;
    if (refusal.next != nullptr) {
        const Side next = refusal.next();
        const pelto_transport_options_t nextOptions = next.options();
        EXPECT_EQ(servedAs(served.at(refusal.serverScheme), &nextOptions),
                  next.certificate.empty() ? "(none)" : "CN=cpp-client");
    } else {
        EXPECT_EQ(pelto_transport_connect_with_options(address.c_str(), 5000, &clientOptions), nullptr);
        ++refused;
    }
    EXPECT_EQ(pelto_transport_server_wait(served.server, refusal.next != nullptr ? 1 : 0, 5000), 1);
    // The server's report may come after the client has given up.
    EXPECT_TRUE(
        eventually([&] { return quar::sds::testing::capturedReports() >= 2 * static_cast<std::size_t>(refused); }));
    EXPECT_EQ(FlatJournal::instance().take(), refusal.next != nullptr ? "get_firmware_version()\n" : "")
        << "no call of a refused client reached the server";
    const std::vector<std::string> reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_EQ(reports.size(), 2u * static_cast<unsigned>(refused)) << ::testing::PrintToString(reports);
    EXPECT_EQ(reportsWith(reports, std::string("cannot connect to ") + address + ": "), refused);
    EXPECT_EQ(reportsWith(reports, refusal.clientReason), refused) << ::testing::PrintToString(reports);
    EXPECT_EQ(reportsWith(reports, refusal.serverReason), refused) << ::testing::PrintToString(reports);
    EXPECT_EQ(reportsWith(reports, "client 1 of "), 1) << ::testing::PrintToString(reports);
}

const Refusal kRefusals[] = {
    {"ServerOfAnotherAuthority", "tls", [] { return server("other/server"); }, "tls", [] { return client(); },
     "the server's certificate is signed by an authority this client does not trust (tls_trusted_ca names those it "
     "trusts; the system's when it is not given): unable to get local issuer certificate",
     "it may not trust this server's certificate", [] { return client("good/cpp-client", "other/ca"); }},
    {"ServerCertificateForAnotherName", "tls", [] { return server(); }, "tls",
     [] {
         Side side = client();
         side.serverName = "board.example";
         return side;
     },
     "the server's certificate does not name board.example (hostname mismatch): connect by a name it carries, or "
     "give that name in tls_server_name",
     "it may not trust this server's certificate", [] { return client(); }},
    {"ExpiredServerCertificate", "tls", [] { return server("expired/server"); }, "tls", [] { return client(); },
     "the server's certificate has expired", "it may not trust this server's certificate", nullptr},
    {"ClientWithoutCertificate", "tls", [] { return server(); }, "tls", [] { return client(""); },
     "the server refused the TLS handshake: it requires a certificate, and this client presented none "
     "(tls_certificate and tls_private_key) (tlsv13 alert certificate required)",
     "the client presented no certificate, and this server requires one signed by an authority it trusts "
     "(tls_trusted_ca)",
     [] { return client(); }},
    {"ClientOfAnotherAuthority", "tls", [] { return server(); }, "tls", [] { return client("other/stranger"); },
     "the server refused the TLS handshake: it does not trust the authority that signed this client's certificate "
     "(tlsv1 alert unknown ca)",
     "the client's certificate (CN=stranger) is signed by an authority this server does not trust (tls_trusted_ca "
     "names those it trusts)",
     [] { return client(); }},
    {"ExpiredClientCertificate", "tls", [] { return server(); }, "tls", [] { return client("expired/late-client"); },
     "the server refused the TLS handshake: it found this client's certificate expired (sslv3 alert certificate "
     "expired)",
     "the client's certificate (CN=late-client) expired on ", [] { return client(); }},
    // The server answers a plain client with a TLS alert, so that it can tell.
    {"PlainClientOnATlsPort", "tls", [] { return server(); }, "tcp", [] { return Side{}; },
     "the server speaks TLS: connect to it with a tls: address",
     "the client does not speak TLS: it connected to this tls: address as to a tcp: one", [] { return client(); }},
    // A plain server hangs up on a TLS client, which can only guess why.
    {"TlsClientOnAPlainPort", "tcp", [] { return Side{}; }, "tls", [] { return client(); },
     "TLS handshake failed: the server closed the connection during the TLS handshake (a server at a tcp: address, "
     "which does not speak TLS, does so)",
     "the client speaks TLS, and this server's address is tcp:, not tls:", [] { return Side{}; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- peers that misbehave ------------------------------------------------------

// A raw TLS client of the test's own, with the good client's certificate.
class RawTlsClient {
public:
    explicit RawTlsClient(const std::string& port) : io_(kj::setupAsyncIo()) {
        const std::string pem = readFile(certificate("good/cpp-client"));
        const std::string key = readFile(keyOf("good/cpp-client"));
        const std::string ca = readFile(certificate("good/ca"));
        const kj::TlsCertificate chain(pem.c_str());
        const kj::TlsPrivateKey privateKey(key.c_str());
        const kj::TlsKeypair keypair{privateKey, chain};
        const kj::TlsCertificate authority(ca.c_str());
        kj::TlsContext::Options options;
        options.useSystemTrustStore = false;
        options.trustedCertificates = kj::arrayPtr(&authority, 1);
        options.defaultKeypair = keypair;
        context_ = kj::heap<kj::TlsContext>(kj::mv(options));
        tcp_ = io_.provider->getNetwork()
                   .parseAddress(kj::str("127.0.0.1:", port.c_str()))
                   .wait(io_.waitScope)
                   ->connect()
                   .wait(io_.waitScope);
        KJ_IF_MAYBE (fd, tcp_->getFd()) {
            fd_ = *fd;
        }
    }
    void handshake() { stream_ = context_->wrapClient(kj::mv(tcp_), "localhost").wait(io_.waitScope); }
    void send(const std::string& bytes) { stream_->write(bytes.data(), bytes.size()).wait(io_.waitScope); }
    // Closes the connection, or resets it (what is not read is thrown away).
    void leave(bool reset) {
        if (reset) {
            const linger abrupt{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof(abrupt));
        }
        stream_ = nullptr;
    }
    // Whether the server ends the session within the timeout.
    bool endedWithin(std::chrono::milliseconds timeout) {
        char buffer[256];
        auto read = stream_->tryRead(buffer, 1, sizeof(buffer))
                        .then([](std::size_t) { return true; }, [](kj::Exception&&) { return true; });
        return io_.provider->getTimer()
            .timeoutAfter(timeout.count() * kj::MILLISECONDS, kj::mv(read))
            .catch_([](kj::Exception&&) { return false; })
            .wait(io_.waitScope);
    }

private:
    kj::AsyncIoContext io_;
    kj::Own<kj::TlsContext> context_;
    kj::Own<kj::AsyncIoStream> tcp_;
    kj::Own<kj::AsyncIoStream> stream_;
    int fd_ = -1;
};

// Bytes that are no Cap'n Proto message, sent once the handshake is done, end
// that connection with one report; the server serves the next client, which
// it secures on its second loop.
TEST(TlsPeers, GarbageAfterTheHandshakeEndsThatConnectionOnly) {
    REQUIRE_CERTIFICATES();
    const Side mutual = server();
    pelto_transport_options_t options = mutual.options();
    options.server_loops = 2;
    Served served("tls", &options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        RawTlsClient raw(served.port);
        raw.handshake();
        raw.send(std::string(64, '\xff'));
        EXPECT_TRUE(raw.endedWithin(5s));
    }
    EXPECT_EQ(goodClientServedAs(served.at("tls")), "CN=cpp-client");
    EXPECT_EQ(pelto_transport_server_wait(served.server, 1, 5000), 1);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(AllOf(HasSubstr("connection to client 1 of"), HasSubstr("lost"),
                                  Not(HasSubstr("may not trust this server's certificate")))));
}

// A client that leaves after the handshake, before its bootstrap, has most
// likely refused the server's certificate (KJ's client checks it after the
// handshake): the server's one report says so, whether the client closed the
// connection or reset it (as one that leaves the server's session tickets
// unread does), and however late the server finds out: here it is stopped
// meanwhile, so that it finds the end waiting.
TEST(TlsPeers, AClientLeavingAfterTheHandshakeMayNotTrustTheCertificate) {
    REQUIRE_CERTIFICATES();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        PeerProcess board(PELTO_TRANSPORT_PEER, {"flat", "tls:0",
                                                 "tls_certificate=" + certificate("good/server") +
                                                     ",tls_private_key=" + keyOf("good/server") +
                                                     ",tls_trusted_ca=" + certificate("good/ca")});
        const std::string serving = board.waitFor("serving at ");
        ASSERT_EQ(board.waitFor("ready"), "ready");
        {
            RawTlsClient raw(serving.substr(serving.rfind(':') + 1));
            raw.handshake();
            ASSERT_TRUE(board.stop());
            raw.leave(reset);
        }
        ::kill(board.pid(), SIGCONT);
        std::string report;
        for (const auto deadline = Clock::now() + 5s; report.empty() && Clock::now() < deadline;) {
            const std::string line = board.readLine(1s);
            if (line.find("connection to client 1") != std::string::npos) report = line;
        }
        EXPECT_THAT(report, AllOf(HasSubstr("lost"), HasSubstr("it may not trust this server's certificate")));
        EXPECT_EQ(board.finish(), 0);
    }
}

// A client that stops halfway through its handshake is closed at the
// handshake timeout, with one report, and never counts as served; the
// handshakes in progress count against the bound on connections, on any of
// the server's loops.
TEST(TlsPeers, AStalledHandshakeIsClosedAtTheTimeoutAndCountsAgainstTheBound) {
    REQUIRE_CERTIFICATES();
    const Side mutual = server();
    pelto_transport_options_t options = mutual.options(300);
    options.max_connections = 1;
    options.server_loops = 2;
    Served served("tls", &options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    const int stalled = connectLoopback(served.port);
    ASSERT_GE(stalled, 0);
    // A record header that announces more than follows.
    const char partial[] = "\x16\x03\x01\x02\x00\x01\x00";
    ASSERT_EQ(::write(stalled, partial, sizeof(partial) - 1), static_cast<ssize_t>(sizeof(partial) - 1));
    std::this_thread::sleep_for(50ms);
    const int surplus = connectLoopback(served.port);
    EXPECT_TRUE(closedWithin(surplus, 250ms)) << "past the bound while the handshake is in progress";
    ::close(surplus);
    EXPECT_TRUE(closedWithin(stalled, 5s));
    ::close(stalled);
    EXPECT_EQ(pelto_transport_server_clients(served.server), 0);
    EXPECT_EQ(goodClientServedAs(served.at("tls")), "CN=cpp-client");
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()),
                ElementsAre(HasSubstr("refusing connections"),
                            AllOf(HasSubstr("closed client 1 of"), HasSubstr("no TLS handshake within 300 ms"))));
}

// The handshake timeout counts from the connection, the TLS handshake within
// it: a client that finishes its handshake late and then sends nothing is
// closed at the timeout, not a whole timeout after its handshake.
TEST(TlsPeers, TheHandshakeTimeoutCountsFromTheConnection) {
    REQUIRE_CERTIFICATES();
    constexpr auto kTimeout = 800ms;
    const Side mutual = server();
    const pelto_transport_options_t options = mutual.options(static_cast<std::int32_t>(kTimeout.count()));
    Served served("tls", &options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();
    {
        const auto connected = Clock::now();
        RawTlsClient raw(served.port);
        std::this_thread::sleep_for(kTimeout / 2);
        raw.handshake();
        EXPECT_TRUE(raw.endedWithin(2 * kTimeout));
        EXPECT_LT(Clock::now() - connected, kTimeout + kTimeout / 2);
    }
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr("no bootstrap within 800 ms")));
}

// ---- options -------------------------------------------------------------------

struct Misfit {
    const char* name;
    bool serve;
    const char* address;
    Side (*side)();
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const Misfit& misfit) { return out << misfit.name; }

class TlsMisfits : public ::testing::TestWithParam<Misfit> {};

// Options that do not fit fail the serve or the connect at once, with one
// report that says why.
TEST_P(TlsMisfits, FailAtOnceWithOneReport) {
    REQUIRE_CERTIFICATES();
    const Misfit& misfit = GetParam();
    const Side side = misfit.side();
    const pelto_transport_options_t options = side.options();
    quar::sds::testing::startCapture();
    if (misfit.serve) {
        auto* const transfer = makeRecorder<pelto_transfer_t>();
        EXPECT_EQ(pelto_transport_serve_with_options(misfit.address, transfer, &options), nullptr);
        pelto_transfer__remove_ref(transfer);
    } else {
        EXPECT_EQ(pelto_transport_connect_with_options(misfit.address, 5000, &options), nullptr);
    }
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), ElementsAre(HasSubstr(misfit.reason)));
}

const Misfit kMisfits[] = {
    {"ServerWithoutCertificate", true, "tls:0", [] { return Side{}; },
     "a tls: server needs tls_certificate and tls_private_key"},
    {"CertificateWithoutKey", true, "tls:0",
     [] {
         Side side = server();
         side.privateKey.clear();
         return side;
     },
     "tls_certificate is given without tls_private_key"},
    {"KeyOfAnotherCertificate", true, "tls:0",
     [] {
         Side side = server();
         side.privateKey = keyOf("good/cpp-client");
         return side;
     },
     "tls_private_key is not the key of tls_certificate"},
    {"MissingFile", true, "tls:0",
     [] {
         Side side = server();
         side.certificate = Certificates::get().path("good/none.pem");
         return side;
     },
     "tls_certificate: cannot read"},
    {"NotARegularFile", true, "tls:0",
     [] {
         Side side = server();
         side.privateKey = "/dev/zero";
         return side;
     },
     "tls_private_key: '/dev/zero' is not a regular file of at most 1 MiB"},
    {"NotPem", true, "tls:0",
     [] {
         Side side = server();
         side.trustedCa = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
         return side;
     },
     "tls_trusted_ca holds no PEM certificate"},
    {"TlsFieldsOnAPlainAddress", true, "tcp:0", [] { return server(); }, "the address is not a tls: address"},
    {"ServerByAnotherAddressWithoutName", false, "tls:10.1.2.3:7000", [] { return client(); },
     "give that name in tls_server_name"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsMisfits, ::testing::ValuesIn(kMisfits),
                         [](const auto& test) { return std::string(test.param.name); });

// Beyond the loopback, a server that does not authenticate its clients says
// so once as it starts; on the loopback, or with client certificates, not.
TEST(TlsServing, OneReportForAServerThatAnyHostMayCall) {
    REQUIRE_CERTIFICATES();
    struct Case {
        const char* address;
        Side side;
        bool reported;
    };
    const Case cases[] = {
        {"tcp:*:0", {}, true}, {"tls:*:0", server("good/server", ""), true}, {"tls:*:0", server(), false},
        {"tcp:0", {}, false},  {"tls:0", server("good/server", ""), false},
    };
    for (const Case& c : cases) {
        const pelto_transport_options_t options = c.side.options();
        quar::sds::testing::startCapture();
        auto* const transfer = makeRecorder<pelto_transfer_t>();
        pelto_transport_server_t* const served = pelto_transport_serve_with_options(c.address, transfer, &options);
        pelto_transfer__remove_ref(transfer);
        EXPECT_NE(served, nullptr) << c.address;
        pelto_transport_server_stop(served);
        const auto reports = messagesOf(quar::sds::testing::stopCapture());
        if (c.reported) {
            EXPECT_THAT(reports, ElementsAre(HasSubstr("any host that can reach the port may call the service")))
                << c.address;
        } else {
            EXPECT_THAT(reports, IsEmpty()) << c.address;
        }
    }
}

// A server whose own certificate has expired, or expires within 14 days,
// says so once as it starts, and serves; one with a month left says nothing.
TEST(TlsServing, OneReportForAServersOwnCertificateThatHasExpiredOrEndsSoon) {
    REQUIRE_CERTIFICATES();
    const struct {
        const char* identity;
        const char* reported;
    } cases[] = {{"expired/server", "expired on "},
                 {"soon/server", ", in 3 day(s): renew it before then"},
                 {"good/server", nullptr}};
    for (const auto& c : cases) {
        const Side side = server(c.identity);
        const pelto_transport_options_t options = side.options();
        quar::sds::testing::startCapture();
        auto* const transfer = makeRecorder<pelto_transfer_t>();
        pelto_transport_server_t* const served = pelto_transport_serve_with_options("tls:0", transfer, &options);
        pelto_transfer__remove_ref(transfer);
        EXPECT_NE(served, nullptr) << c.identity;
        pelto_transport_server_stop(served);
        const auto reports = messagesOf(quar::sds::testing::stopCapture());
        if (c.reported != nullptr) {
            EXPECT_THAT(reports, ElementsAre(AllOf(HasSubstr("this server's certificate (CN=localhost), "
                                                             "tls_certificate,"),
                                                   HasSubstr(c.reported))))
                << c.identity;
        } else {
            EXPECT_THAT(reports, IsEmpty()) << c.identity;
        }
    }
}

}  // namespace
}  // namespace transport_test
