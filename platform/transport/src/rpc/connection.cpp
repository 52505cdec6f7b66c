// A connection's life: the RPC system on its message stream, the peer's
// bootstrap, the calls it serves and those made on it, and the end, expected
// or not.
#include "rpc/connection.h"

#include <arpa/inet.h>
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "base/diagnostics.h"
#include "io/socket_stream.h"
#include "io/stream.h"
#include "io/tls.h"
#include "rpc/acceptor.h"
#include "rpc/runtime.h"
#include "threads/workers.h"

namespace pelto::transport {

// ---- activity ------------------------------------------------------------------

Activity::Token::Token(std::shared_ptr<Activity> activity) : activity_(std::move(activity)) {
    if (activity_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(activity_->mutex_);
    ++activity_->running_;
}

Activity::Token::~Token() {
    if (activity_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(activity_->mutex_);
    if (--activity_->running_ == 0) activity_->idle_.notify_all();
}

bool Activity::waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

long Activity::running() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

namespace {

// Peer.ping's method number, as the schema gives it.
std::uint16_t pingMethod() {
    static const std::uint16_t method = capnp::Schema::from<wire::Peer>().getMethodByName("ping").getOrdinal();
    return method;
}
// How long a peer's settle() waits for this process's releases at most.
constexpr auto kSettleWait = 10 * kj::SECONDS;
// How long a silence past the timeout is judged again when what the peer sent
// is still to be read: this side was not running (a stopped process), not
// the peer silent.
constexpr auto kSilenceRecheck = 10 * kj::MILLISECONDS;
// About what a refusal takes on the wire, its reason with it.
constexpr std::uint64_t kRefusalBytes = 1024;

// What each side offers the other: the server's transfer object, settling,
// goodbye and ping, each answered on the loop and admitted within the
// connection's bounds like any other call.
class PeerServer final : public wire::Peer::Server {
public:
    explicit PeerServer(Connection& connection) : connection_(connection) {}

    kj::Promise<void> transfer(TransferContext context) override {
        return admitted([&]() -> kj::Promise<void> {
            const Acceptor* const acceptor = connection_.acceptor();
            KJ_REQUIRE(acceptor != nullptr, "this side serves no transfer object");
            context.getResults().setTransfer(connection_.capabilityFor(acceptor->transfer()).castAs<wire::Transfer>());
            return kj::READY_NOW;
        });
    }
    kj::Promise<void> settle(SettleContext) override {
        return admitted([&] { return connection_.settleHere(); });
    }
    kj::Promise<void> bye(ByeContext) override {
        connection_.goodbye();
        return kj::READY_NOW;
    }
    // On the loop, so that a busy operation never delays it; at this side's
    // next beat, with what it sends then.
    kj::Promise<void> ping(PingContext) override {
        return admitted([&] { return connection_.answerPingLater(); });
    }

private:
    template <class Answer>
    kj::Promise<void> admitted(Answer&& answer) {
        KJ_IF_MAYBE (refusal, connection_.admit()) {
            return PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "refused: ", *refusal);
        }
        return answer();
    }

    Connection& connection_;
};

// No message larger than the largest a connection takes is read. A message
// is read once through (totalSize does not count), so the traversal limit is
// its size.
capnp::ReaderOptions receiveOptions(const Options& options) {
    capnp::ReaderOptions reader;
    reader.traversalLimitInWords = options.maxMessageBytes / sizeof(capnp::word);
    return reader;
}

// A TCP peer whose machine vanishes is found by the kernel too: keepalive
// probes from the heartbeat interval on, and writes that fail instead of
// queueing for ever once nothing has been acknowledged for the timeout.
void keepAlive(kj::AsyncIoStream& stream, const Options& options) {
    sockaddr_storage address{};
    kj::uint length = sizeof(address);
    try {
        stream.getsockname(reinterpret_cast<sockaddr*>(&address), &length);
    } catch (const kj::Exception&) {
        return;  // not a socket
    }
    if ((address.ss_family != AF_INET && address.ss_family != AF_INET6) || !options.heartbeats()) return;
    const auto seconds = [](std::chrono::milliseconds time) {
        return static_cast<int>(std::max<long long>(1, (time.count() + 999) / 1000));
    };
    const int on = 1;
    const int idle = seconds(options.heartbeatInterval);
    const int probes = std::max(1, seconds(options.livenessTimeout) / idle);
    const auto userTimeout = static_cast<unsigned>(options.livenessTimeout.count());
    try {
        stream.setsockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        stream.setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        stream.setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
        stream.setsockopt(IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
        stream.setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
    } catch (const kj::Exception& exception) {
        PELTO_TRANSPORT_REPORT(kMisuse, "cannot set TCP keepalive: %s", exception.getDescription().cStr());
    }
}

// Who is at the other end of `stream`: the address of a TCP peer, the user
// and process of a Unix one. What cannot be read stays unknown.
struct PeerOf {
    std::string address;
    std::int64_t uid = -1;
    std::int64_t pid = -1;
};
PeerOf peerOf(kj::AsyncIoStream& stream) {
    PeerOf peer;
    sockaddr_storage address{};
    kj::uint length = sizeof(address);
    try {
        stream.getpeername(reinterpret_cast<sockaddr*>(&address), &length);
    } catch (const kj::Exception&) {
        return peer;  // not a socket
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host));
        peer.address = std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof(host));
        peer.address = "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    } else if (address.ss_family == AF_UNIX) {
        ucred credentials{};
        kj::uint size = sizeof(credentials);
        try {
            stream.getsockopt(SOL_SOCKET, SO_PEERCRED, &credentials, &size);
            peer.uid = credentials.uid;
            peer.pid = credentials.pid;
        } catch (const kj::Exception&) {
            // Unknown.
        }
    }
    return peer;
}

std::chrono::nanoseconds nanoseconds(kj::Duration duration) {
    return std::chrono::nanoseconds(duration / kj::NANOSECONDS);
}

}  // namespace

Connection::Connection(Runtime& runtime, Loop& loop, Acceptor* acceptor, kj::Own<kj::AsyncIoStream> stream,
                       std::string peerName, const Options& options, std::shared_ptr<Activity> activity,
                       Opening opening)
    : runtime_(runtime),
      loop_(loop),
      acceptor_(acceptor),
      peerName_(std::move(peerName)),
      options_(options),
      tls_(opening.tls),
      link_(std::make_shared<Link>()),
      // A server's connections share the workers; a client's one has them all.
      lanes_(std::make_shared<Lanes>(runtime.workers, acceptor != nullptr ? options.workerShare(runtime.workers.limit())
                                                                          : runtime.workers.limit())),
      holding_(std::make_shared<Holding>(
          acceptor != nullptr ? acceptor->budget() : std::make_shared<Budget>(options.maxBytesTotal),
          options.maxBytesPerConnection, loop.entry())),
      stream_(kj::mv(stream)) {
    link_->loop = loop.entry();
    link_->budget = holding_->budget();
    link_->workers = &runtime.workers;
    link_->loopThread = loop.threadId();
    link_->callTimeout = options.callTimeout;
    link_->maxNestingDepth = options.maxNestingDepth;
    link_->peerName = peerName_;
    link_->activity = std::move(activity);
    link_->peerIdentity = std::move(opening.peerIdentity);
    link_->counters.service = acceptor != nullptr ? acceptor->counters() : std::make_shared<ServiceCounters>();
    link_->counters.client.store(acceptor == nullptr, std::memory_order_relaxed);
    link_->connection = this;
    PeerOf peer = peerOf(*stream_);
    peerAddress_ = std::move(peer.address);
    peerUid_ = peer.uid;
    peerPid_ = peer.pid;
    socket_ = opening.socket;
    KJ_IF_MAYBE (fd, stream_->getFd()) {
        socket_ = *fd;
    }
    // A server's came when it was accepted, before its TLS handshake.
    auto came = std::chrono::system_clock::now();
    KJ_IF_MAYBE (accepted, opening.accepted) {
        came -= std::chrono::duration_cast<std::chrono::system_clock::duration>(
            nanoseconds(loop.timer().now() - *accepted));
    }
    connectedAtMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(came.time_since_epoch()).count();
    messages_ = kj::heap<ConnectionStream>(
        *stream_, loop.timer(), holding_,
        ConnectionStream::Events{[this](kj::StringPtr reason, bool goodbye) {
                                     if (goodbye) goodbye_ = true;
                                     lost(reason);
                                 },
                                 [this](capnp::rpc::Message::Reader message) { received(message); }});
    const auto side = acceptor != nullptr ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT;
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(*messages_, side, receiveOptions(options));
    rpcDisconnect_ = network_->onDisconnect()
                         .then([this] { messages_->lose("the RPC system ended the connection"); },
                               [this](kj::Exception&& exception) { messages_->lose(exception.getDescription()); })
                         .eagerlyEvaluate(nullptr);
    rpc_ = kj::heap(capnp::makeRpcServer(*network_, capnp::Capability::Client(kj::heap<PeerServer>(*this))));
    keepAlive(*stream_, options);
    lastHeard_ = loop.timer().now();
    link_->counters.lastHeardNs.store((lastHeard_ - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS,
                                      std::memory_order_relaxed);
    if (options.heartbeats()) heartbeat_ = beat().eagerlyEvaluate(nullptr);
    // A client asks for the server's bootstrap first; one that does not within
    // the handshake timeout of its connection (TLS's handshake counts in it)
    // is closed, so that silent connections are not held.
    if (acceptor != nullptr && options.handshakeTimeout.count() > 0) {
        const auto timeout = options.handshakeTimeout;
        kj::TimePoint start = lastHeard_;
        KJ_IF_MAYBE (accepted, opening.accepted) {
            start = *accepted;
        }
        handshake_ = loop.timer()
                         .atTime(start + timeout.count() * kj::MILLISECONDS)
                         .then([this, timeout] {
                             if (bootstrapped_) return;
                             PELTO_TRANSPORT_REPORT(kConnectionLost, "closed %s: no bootstrap within %lld ms",
                                                    peerName_.c_str(), static_cast<long long>(timeout.count()));
                             close();
                             runtime_.discardLater(this);
                         })
                         .eagerlyEvaluate(nullptr);
    }
}

Connection::~Connection() { end(); }

wire::Peer::Client Connection::peer() {
    if (peer_ == nullptr) {
        capnp::MallocMessageBuilder vatId;
        vatId.initRoot<capnp::rpc::twoparty::VatId>().setSide(
            acceptor_ != nullptr ? capnp::rpc::twoparty::Side::CLIENT : capnp::rpc::twoparty::Side::SERVER);
        peer_ = rpc_->bootstrap(vatId.getRoot<capnp::rpc::twoparty::VatId>()).castAs<wire::Peer>();
    }
    KJ_IF_MAYBE (peer, peer_) {
        return *peer;
    }
    KJ_UNREACHABLE;
}

// A peer heard from within the liveness timeout is alive, whatever it sent.
// One not heard from for a while is pinged: after an interval of silence on
// the client side, after two on the server side, so that a client that pings
// spares the server pinging it too; a peer that pings nobody (another
// library's) is pinged by the server. One not heard from within the timeout
// is lost. A ping of the peer's is answered here at the next beat, at most an
// interval after it came (answerPingLater): between two transports an idle
// connection then carries one message each way per two intervals, and each
// side wakes once per interval, for the peer's message or for its own timer.
// The timer is set for the next moment something may need doing, not for
// every interval.
kj::Promise<void> Connection::beat() {
    kj::Timer& timer = loop_.timer();
    const kj::Duration timeout = options_.livenessTimeout.count() * kj::MILLISECONDS;
    // A server whose client pings needs not ping it: it only watches for the
    // silence that means the client is lost.
    const kj::Duration interval = options_.heartbeatInterval.count() * kj::MILLISECONDS;
    const kj::Duration pingAfter = acceptor_ == nullptr ? interval : peerPings_ ? timeout : 2 * interval;
    const kj::TimePoint now = timer.now();
    kj::TimePoint next = lastHeard_ + pingAfter;
    if (next <= now) next = lastHeard_ + timeout;
    KJ_IF_MAYBE (since, pingsHeldSince_) {
        next = std::min(next, *since + interval);
    }
    if (next < now) next = now;
    return timer.atTime(next).then([this, &timer, timeout, interval, pingAfter] {
        const kj::TimePoint at = timer.now();
        // A peer whose message waits for room in the server's budget has
        // been heard: its message has begun to come, and this side holds it
        // back.
        if (messages_->waitingForBudget()) lastHeard_ = at;
        const kj::Duration silent = at - lastHeard_;
        if (silent >= timeout && !silenceRechecked_ && !messages_->readingPaused() && peerPending()) {
            silenceRechecked_ = true;
            return timer.afterDelay(kSilenceRecheck).then([this] { return beat(); });
        }
        if (silent >= timeout) {
            const auto milliseconds = options_.livenessTimeout.count();
            lost(milliseconds % 1000 == 0 ? kj::str("no answer for ", milliseconds / 1000, " s")
                                          : kj::str("no answer for ", milliseconds, " ms"));
            return kj::Promise<void>(kj::READY_NOW);
        }
        const bool pingNow = silent >= pingAfter && !pinging_;
        KJ_IF_MAYBE (since, pingsHeldSince_) {
            if (pingNow || at - *since >= interval) answerHeldPings();
        }
        if (pingNow) {
            pinging_ = true;
            // After the answers just given, so that they go first.
            ping_ = kj::evalLast([this] { return ping(); }).eagerlyEvaluate(nullptr);
        }
        return beat();
    });
}

// A peer that serves no Peer fails the ping: the next one asks for its
// bootstrap again, which any peer answers. The answer is kept until the next
// ping, whose message then carries its Finish: the peer wakes once per ping,
// not twice. The timer is set again from the answer, so that the next ping
// follows it by the full silence, not the timeout's moment.
kj::Promise<void> Connection::ping() {
    auto sent = peer().pingRequest().send();
    lastPing_ = nullptr;
    return sent
        .then([this](capnp::Response<wire::Peer::PingResults>&& answer) { lastPing_ = kj::mv(answer); },
              [this](kj::Exception&&) { peer_ = nullptr; })
        .then([this] {
            pinging_ = false;
            heartbeat_ = beat().eagerlyEvaluate(nullptr);
        });
}

kj::Promise<void> Connection::answerPingLater() {
    const kj::Duration interval = options_.heartbeatInterval.count() * kj::MILLISECONDS;
    const kj::Duration timeout = options_.livenessTimeout.count() * kj::MILLISECONDS;
    // The peer hears the answer up to two intervals after it last heard from
    // here: only where that leaves room within its timeout.
    if (!options_.heartbeats() || timeout < 3 * interval) return kj::READY_NOW;
    auto answer = kj::newPromiseAndFulfiller<void>();
    heldPings_.push_back(kj::mv(answer.fulfiller));
    publishInProgress();
    if (pingsHeldSince_ == nullptr) {
        pingsHeldSince_ = loop_.timer().now();
        heartbeat_ = beat().eagerlyEvaluate(nullptr);  // the timer, set for its answer too
    }
    return kj::mv(answer.promise);
}

void Connection::answerHeldPings() {
    pingsHeldSince_ = nullptr;
    for (auto& answer : heldPings_) answer->fulfill();
    heldPings_.clear();
    publishInProgress();
}

void Connection::publishInProgress() {
    link_->counters.inProgress.store(served_.size() + heldPings_.size(), std::memory_order_relaxed);
}

void Connection::received(capnp::rpc::Message::Reader message) {
    const capnp::rpc::Message::Which which = message.which();
    const kj::TimePoint now = loop_.timer().now();
    const kj::Duration silence = now - lastHeard_;
    lastHeard_ = now;
    link_->counters.lastHeardNs.store((now - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS, std::memory_order_relaxed);
    if (options_.heartbeats()) link_->counters.silenceEnded(nanoseconds(silence), options_.heartbeatInterval);
    heardAny_ = true;
    silenceRechecked_ = false;
    loop_.activity();
    if (!bootstrapped_ && which == capnp::rpc::Message::BOOTSTRAP) {
        bootstrapped_ = true;
        link_->counters.client.store(true, std::memory_order_relaxed);
        handshake_ = nullptr;
        if (acceptor_ != nullptr) acceptor_->clientBootstrapped();
    }
    // A call of an operation while no thread here waits on this connection
    // comes at top level, to a worker: one is woken while the loop reads it.
    // The Peer's calls are answered on the loop.
    if (which != capnp::rpc::Message::CALL) return;
    const auto call = message.getCall();
    if (call.getInterfaceId() != capnp::typeId<wire::Peer>()) {
        if (waiting_.empty()) runtime_.workers.prewake();
    } else if (call.getMethodId() == pingMethod()) {
        peerPings_ = true;
    }
}

// Calls on the peer's objects return at once from now on; the rest goes in a
// turn of its own. A connection ends once, told by whichever saw it first (the
// stream, the heartbeat).
void Connection::lost(kj::StringPtr reason) {
    if (lossSeen_) return;
    lossSeen_ = true;
    if (!closing_ && !goodbye_) {
        lost_ = true;
        std::string why = tls_ ? tlsReason(reason, acceptor_ != nullptr ? "client" : "server") : reason.cStr();
        const bool leftSilently =
            !heardAny_ && !unreadFromPeer() &&
            (why.find("closed the connection") != std::string::npos || why.find("hung up") != std::string::npos ||
             why.find("reset by peer") != std::string::npos || why.find("reset the connection") != std::string::npos ||
             why.find("without gracefully ending") != std::string::npos);
        // A plain client that connects and leaves without a word is a probe
        // (a second server's check for a live socket, a health check), not a
        // lost client. Over TLS it has most likely refused this server's
        // certificate after the handshake: KJ's client cannot say so.
        const bool probe = acceptor_ != nullptr && leftSilently && !tls_;
        if (acceptor_ != nullptr && leftSilently && tls_) {
            why += ", after the TLS handshake and before its bootstrap (it may not trust this server's certificate)";
        }
        if (heldLoss_ != nullptr) {
            *heldLoss_ = why;
        } else if (!probe) {
            PELTO_TRANSPORT_REPORT(kConnectionLost, "connection to %s lost: %s", peerName_.c_str(), why.c_str());
        }
    }
    link_->open.store(false, std::memory_order_release);
    runtime_.discardLater(this);
}

// Whether the peer has sent what is not read yet, its end included.
bool Connection::peerPending() const {
    if (stream_.get() == nullptr) return false;
    KJ_IF_MAYBE (fd, stream_->getFd()) {
        pollfd ready{*fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    return false;
}

// Whether bytes the peer sent still wait to be read: its hang-up may be seen
// before the message it sent last.
bool Connection::unreadFromPeer() const {
    if (stream_.get() == nullptr) return false;
    if (bufferedBytes(*stream_) > 0) return true;
    KJ_IF_MAYBE (fd, stream_->getFd()) {
        int unread = 0;
        return ::ioctl(*fd, FIONREAD, &unread) == 0 && unread > 0;
    }
    return false;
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
    messages_->silence();
    handshake_ = nullptr;
    heartbeat_ = nullptr;
    ping_ = nullptr;
    lastPing_ = nullptr;
    heldPings_.clear();
    pingsHeldSince_ = nullptr;
    peer_ = nullptr;
    rpcDisconnect_ = nullptr;
    // The RPC system goes first, so that letting go of what the peer holds and
    // of what it holds of the peer's sends nothing: a peer that held many
    // objects would otherwise leave as many messages queued. The exports go
    // with it and give back their references on workers; the calls it served
    // end, and their tasks find no connection to answer.
    rpc_ = nullptr;
    // The proxies stay with their owners, inert.
    for (auto& entry : imports_) entry.second->capability = nullptr;
    imports_.clear();
    // Calls this process's threads made end with the connection: their
    // requests are dropped first, then, once the socket is closed, their
    // threads are told, so that a caller that hears of the end finds it over
    // for the peer too.
    std::vector<Waiter*> waiters;
    for (auto& entry : outgoing_) {
        if (entry.second.waiter != nullptr) waiters.push_back(entry.second.waiter);
    }
    loop_.callsEnded(static_cast<long>(waiters.size()));
    outgoing_.clear();
    waiting_.clear();
    for (const Unsent& unsent : unsent_) waiters.push_back(unsent.waiter);
    sendingUnsent_ = nullptr;
    unsent_.clear();
    loop_.callsEnded(static_cast<long>(served_.size()));
    served_.clear();
    publishInProgress();
    link_->counters.callsToPeer.store(0, std::memory_order_relaxed);
    // The last silence counts as any other: a peer lost for one missed every
    // heartbeat of it.
    if (options_.heartbeats()) {
        link_->counters.silenceEnded(nanoseconds(loop_.timer().now() - lastHeard_), options_.heartbeatInterval);
    }
    network_ = nullptr;
    messages_ = nullptr;
    stream_ = nullptr;
    for (Waiter* waiter : waiters) waiter->finish(KJ_EXCEPTION(DISCONNECTED, "the connection has ended"));
    exports_.clear();
    exportHandles_.clear();
    tellListeners();
    if (acceptor_ != nullptr) acceptor_->connectionEnded(bootstrapped_);
}

void Connection::listenerAdded(pelto_status_client_t* listener) {
    if (listeners_.emplace(listener, false).second) pelto_status_client__add_ref(listener);  // not the last
}

// The last reference may be this one: it goes on a worker.
void Connection::listenerRemoved(pelto_status_client_t* listener) {
    if (listeners_.erase(listener) == 0) return;
    runtime_.workers.post(makeTask([listener, pending = Releases::Pending()] {
        lists::ObjectTraits<pelto_status_client_t>::removeRef(listener);
    }));
}

void Connection::listenerTold(pelto_status_client_t* listener, bool disconnected) {
    const auto found = listeners_.find(listener);
    if (found != listeners_.end()) found->second = disconnected;
}

// After a loss, each listener the server had not told disconnected() last
// hears it from here, on a worker; after a clean end, none.
void Connection::tellListeners() {
    for (const auto& [listener, toldDisconnected] : listeners_) {
        const bool tell = lost_ && !toldDisconnected;
        runtime_.workers.post(makeTask([listener = listener, tell, pending = Releases::Pending()] {
            if (tell) pelto_status_client_disconnected(listener);
            lists::ObjectTraits<pelto_status_client_t>::removeRef(listener);
        }));
    }
    listeners_.clear();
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

// ---- calls this process makes ------------------------------------------------

void Connection::sent(Waiter& waiter, Claim claim, kj::Promise<void> call) {
    writing(kj::mv(claim));
    const std::uint64_t id = waiter.call();
    waiting_[waiter.thread()].push_back(&waiter);
    loop_.callsBegan();
    addOwn(link_->counters.callsToPeer);
    auto ended = call.then([]() -> kj::Maybe<kj::Exception> { return nullptr; },
                           [](kj::Exception&& exception) -> kj::Maybe<kj::Exception> { return kj::mv(exception); })
                     .then([this, id](kj::Maybe<kj::Exception>&& failure) { endOutgoing(id, kj::mv(failure)); })
                     .eagerlyEvaluate(nullptr);
    outgoing_.emplace(id, Outgoing{&waiter, kj::mv(ended)});
}

void Connection::holdBack(Waiter& waiter, std::uint64_t bytes, kj::Function<kj::Promise<void>()> send) {
    unsent_.push_back(Unsent{&waiter, bytes, kj::mv(send)});
    if (unsent_.size() == 1) sendingUnsent_ = sendHeldBack().eagerlyEvaluate(nullptr);
}

// A request that fails as it is sent fails its call.
kj::Promise<void> Connection::sendHeldBack() {
    while (!unsent_.empty()) {
        if (!holding_->hasRoom(unsent_.front().bytes)) {
            return holding_->roomFor(unsent_.front().bytes).then([this] { return sendHeldBack(); });
        }
        Unsent sending = kj::mv(unsent_.front());
        unsent_.pop_front();
        Claim claim = holding_->claim(sending.bytes);
        try {
            kj::Promise<void> call = sending.send();
            sent(*sending.waiter, kj::mv(claim), kj::mv(call));
        } catch (const kj::Exception& exception) {
            sending.waiter->finish(kj::cp(exception));
        }
    }
    return kj::READY_NOW;
}

// The call's own promise runs this: it is let go of in a turn of its own.
void Connection::endOutgoing(std::uint64_t id, kj::Maybe<kj::Exception> failure) {
    const auto found = outgoing_.find(id);
    if (found == outgoing_.end() || found->second.waiter == nullptr) return;
    Waiter& waiter = *std::exchange(found->second.waiter, nullptr);
    unregister(waiter);
    loop_.callsEnded();
    subtractOwn(link_->counters.callsToPeer);
    waiter.finish(kj::mv(failure));
    loop_.addTask(kj::evalLater([link = link_, id] {
        if (Connection* const connection = link->connection) connection->outgoing_.erase(id);
    }));
}

// Found by its number, not its waiter: a call already ended may have let its
// waiter go.
void Connection::cancelOutgoing(std::uint64_t call, kj::Exception failure) {
    const auto unsent = std::find_if(unsent_.begin(), unsent_.end(),
                                     [call](const Unsent& waiting) { return waiting.waiter->call() == call; });
    if (unsent != unsent_.end()) {
        Waiter& waiter = *unsent->waiter;
        const std::uint64_t bytes = unsent->bytes;
        const bool first = unsent == unsent_.begin();
        unsent_.erase(unsent);
        // The next one may find room where this one did not.
        if (first) sendingUnsent_ = unsent_.empty() ? nullptr : sendHeldBack().eagerlyEvaluate(nullptr);
        waiter.finish(
            PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "not sent within the deadline: ", holding_->noRoomFor(bytes)));
        return;
    }
    const auto found = outgoing_.find(call);
    if (found == outgoing_.end() || found->second.waiter == nullptr) return;
    Waiter& waiter = *found->second.waiter;
    unregister(waiter);
    loop_.callsEnded();
    subtractOwn(link_->counters.callsToPeer);
    outgoing_.erase(found);  // a turn of the caller's own: the promise is not running
    waiter.finish(kj::mv(failure));
}

void Connection::unregister(Waiter& waiter) {
    const auto found = waiting_.find(waiter.thread());
    if (found == waiting_.end()) return;
    auto& stack = found->second;
    stack.erase(std::remove(stack.begin(), stack.end(), &waiter), stack.end());
    if (stack.empty()) waiting_.erase(found);
}

// ---- calls the peer makes ----------------------------------------------------

kj::Maybe<kj::String> Connection::admit() {
    const std::size_t inProgress = served_.size() + heldPings_.size();
    if (inProgress >= options_.maxCallsPerConnection) {
        return refuse(kj::str(inProgress, " calls in progress, the most a connection may have"), refusing_);
    }
    if (!holding_->hasRoom(0)) return refuse(holding_->noRoomFor(0), refusing_);
    refusing_ = false;
    return nullptr;
}

// An answer no larger than its refusal would be goes whatever the bounds.
// Refusing answers is one episode, told once, until the connection has been
// back to half its bound: a peer that reads a little at times makes room
// for an answer now and then.
kj::Maybe<kj::String> Connection::admitAnswer(std::uint64_t bytes, Claim& claim) {
    if (bytes > kRefusalBytes && !holding_->hasRoom(bytes)) {
        holding_->owe(bytes);
        return refuse(kj::str("an answer of ", bytes, " bytes, as ", holding_->noRoomFor(bytes)), refusingAnswers_);
    }
    if (holding_->held() <= holding_->bound() / 2) refusingAnswers_ = false;
    holding_->owe(0);
    claim = holding_->claim(bytes);
    return nullptr;
}

void Connection::writing(Claim claim) { messages_->expect(kj::mv(claim)); }

// A connection reports when it begins refusing calls, and answers, not every
// one.
kj::Maybe<kj::String> Connection::refuse(kj::String reason, bool& refusing) {
    link_->counters.refused(Refusal::bound);
    if (!refusing) {
        refusing = true;
        PELTO_TRANSPORT_REPORT(kCallRefused, "refusing calls from %s: %s", peerName_.c_str(), reason.cStr());
    }
    return kj::mv(reason);
}

std::uint64_t Connection::beginServed(kj::Maybe<CallContext> context, kj::Own<kj::PromiseFulfiller<void>> fulfiller,
                                      std::uint64_t bytes) {
    const std::uint64_t id = ++lastServed_;
    served_.emplace(id, ServedCall{kj::mv(context), kj::mv(fulfiller), holding_->claim(bytes)});
    loop_.callsBegan();
    publishInProgress();
    return id;
}

kj::Maybe<Connection::ServedCall> Connection::takeServed(std::uint64_t id) {
    const auto found = served_.find(id);
    if (found == served_.end()) return nullptr;
    ServedCall call = kj::mv(found->second);
    served_.erase(found);
    loop_.callsEnded();
    publishInProgress();
    return kj::mv(call);
}

// The RPC system may keep the call's promise for a few turns after the
// connection has gone, so the clean-up finds the connection through its link.
kj::Promise<void> Connection::whenServed(std::uint64_t id, kj::Promise<void> done) {
    return done.attach(kj::defer([link = link_, id] {
        if (Connection* const connection = link->connection) connection->takeServed(id);
    }));
}

void Connection::route(std::uint64_t nestedIn, std::uint64_t thread, const void* object, std::unique_ptr<Task> task) {
    if (nestedIn != 0) {
        const auto waiting = waiting_.find(nestedIn);
        if (waiting != waiting_.end()) {
            waiting->second.back()->deliver(std::move(task));
            return;
        }
    }
    lanes_->post(thread != 0 ? Lanes::Key{thread, false} : Lanes::Key{reinterpret_cast<std::uintptr_t>(object), true},
                 std::move(task));
}

// Once the events at hand have been handled (a release they caused is
// counted by then) and the releases the loop holds have gone to the workers,
// the answer waits for the last of them to end, on no thread: a worker that
// waited for them could be the one they need.
kj::Promise<void> Connection::settleHere() {
    auto done = kj::newPromiseAndFulfiller<void>();
    const std::uint64_t id = beginServed(nullptr, kj::mv(done.fulfiller), 0);
    const auto answer = [](const std::shared_ptr<Link>& link, std::uint64_t call) {
        if (Connection* const connection = link->connection) {
            KJ_IF_MAYBE (served, connection->takeServed(call)) {
                served->fulfiller->fulfill();
            }
        }
    };
    loop_.addTask(kj::evalLast([link = link_, id, answer] {
        Connection* const connection = link->connection;
        if (connection == nullptr) return;
        connection->loop().flushReleases();
        Releases::whenIdle([link, id, answer] {
            std::unique_ptr<Task> answering = makeTask([link, id, answer] { answer(link, id); });
            link->post(answering);  // false once the loop has gone, and the call with it
        });
    }));
    auto bounded = loop_.timer().afterDelay(kSettleWait).then([link = link_, id, answer] { answer(link, id); });
    return whenServed(id, done.promise.exclusiveJoin(kj::mv(bounded)));
}

// ---- what a snapshot shows -------------------------------------------------------

ConnectionSample Connection::sample(kj::TimePoint now) const {
    const ConnectionCounters& counters = link_->counters;
    ConnectionSample sample;
    sample.name = peerName_;
    sample.peerAddress = peerAddress_;
    sample.peerIdentity = link_->peerIdentity;
    sample.peerUid = peerUid_;
    sample.peerPid = peerPid_;
    sample.connectedAtMs = connectedAtMs_;
    sample.client = counters.client.load(std::memory_order_relaxed);
    sample.calls = counters.calls.load(std::memory_order_relaxed);
    sample.inProgress = counters.inProgress.load(std::memory_order_relaxed);
    sample.callsToPeer = counters.callsToPeer.load(std::memory_order_relaxed);
    const Lanes::Load load = lanes_->load();
    sample.waiting = load.waiting;
    sample.workersHeld = load.running;
    sample.workerShare = lanes_->share();
    sample.unreadByPeer = messages_->queuedBytes();
    sample.held = holding_->held();
    int unread = 0;
    if (socket_ >= 0 && ::ioctl(socket_, FIONREAD, &unread) == 0 && unread > 0) {
        sample.receivedUnread = static_cast<std::uint64_t>(unread);
    }
    sample.refusedByBound = counters.refusedByBound.load(std::memory_order_relaxed);
    sample.refusedForArguments = counters.refusedForArguments.load(std::memory_order_relaxed);
    // The ended silences first (ConnectionCounters::silenceEnded).
    const std::uint64_t ended = counters.heartbeatsMissed.load(std::memory_order_acquire);
    const std::chrono::nanoseconds silence = std::max(
        std::chrono::nanoseconds(0), std::chrono::nanoseconds((now - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS -
                                                              counters.lastHeardNs.load(std::memory_order_relaxed)));
    sample.silenceNs = static_cast<std::uint64_t>(silence.count());
    sample.heartbeatsMissedNow = options_.heartbeats() ? heartbeatsMissedIn(silence, options_.heartbeatInterval) : 0;
    sample.heartbeatsMissed = shownAtLeast(link_->counters.heartbeatsMissedShown, ended + sample.heartbeatsMissedNow);
    return sample;
}

}  // namespace pelto::transport
