// A server's listening side: accepting, the TLS handshakes, and the
// connections shared out among its loops.
#include "rpc/acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "io/socket_stream.h"
#include "io/tls.h"
#include "rpc/connection.h"
#include "rpc/runtime.h"

namespace pelto::transport {

namespace {

constexpr auto kAcceptRetry = 100 * kj::MILLISECONDS;
constexpr auto kAcceptOutage = 1 * kj::SECONDS;

}  // namespace

Acceptor::Acceptor(Runtime& runtime, std::vector<Loop*> loops, pelto_transfer_t* transfer,
                   kj::Own<kj::ConnectionReceiver> receiver, std::string address, std::string socketPath,
                   Options options, std::shared_ptr<kj::TlsContext> tls)
    : runtime_(runtime),
      loops_(std::move(loops)),
      transfer_(transfer),
      address_(std::move(address)),
      socketPath_(std::move(socketPath)),
      options_(std::move(options)),
      activity_(std::make_shared<Activity>()),
      budget_(std::make_shared<Budget>(options_.maxBytesTotal)),
      receiver_(kj::mv(receiver)),
      tls_(std::move(tls)),
      handshakes_(loops_.size()) {
    struct stat file {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &file) == 0) {
        socketDevice_ = file.st_dev;
        socketInode_ = file.st_ino;
    }
    accepting_ = accept();
}

// Removes the socket file unless something else has taken its place.
Acceptor::~Acceptor() {
    stopAccepting();
    endHandshakesOn(runtime_.loop);
    struct stat file {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &file) == 0 && file.st_dev == socketDevice_ &&
        file.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }
}

void Acceptor::stopAccepting() {
    stopping_.store(true, std::memory_order_release);
    accepting_ = nullptr;
    receiver_ = nullptr;
}

void Acceptor::endHandshakesOn(const Loop& loop) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        if (loops_[i] == &loop) handshakes_[i] = nullptr;
    }
}

// An accept that fails (out of descriptors, say) is reported once and tried
// again a little later, until one succeeds; it may fail at once, before it
// gives a promise.
kj::Promise<void> Acceptor::accept() {
    kj::Promise<kj::Own<kj::AsyncIoStream>> accepted = nullptr;
    try {
        accepted = receiver_->accept();
    } catch (const kj::Exception& exception) {
        return acceptLater(exception);
    }
    return accepted.then(
        [this](kj::Own<kj::AsyncIoStream> stream) {
            admit(kj::mv(stream));
            return accept();
        },
        [this](kj::Exception&& exception) { return acceptLater(exception); });
}

// A failure within a second of the one before belongs to the same outage: a
// server short of descriptors accepts a few as connections end, and fails
// again.
kj::Promise<void> Acceptor::acceptLater(const kj::Exception& failure) {
    const kj::TimePoint now = loops_.front()->timer().now();
    bool sameOutage = false;
    KJ_IF_MAYBE (last, lastAcceptFailure_) {
        sameOutage = now - *last < kAcceptOutage;
    }
    lastAcceptFailure_ = now;
    if (!sameOutage) {
        PELTO_TRANSPORT_REPORT(kServeFailed, "accepting on %s failed, trying again: %s", address_.c_str(),
                               failure.getDescription().cStr());
    }
    return loops_.front()->timer().afterDelay(kAcceptRetry).then([this] { return accept(); });
}

void Acceptor::admit(kj::Own<kj::AsyncIoStream> stream) {
    std::string name = "client " + std::to_string(++clients_) + " of " + address_;
    if (open_ + handshaking_ + handingOver_ >= options_.maxConnections) {
        add(counters_->connectionsRefused);
        if (!full_) {
            full_ = true;
            PELTO_TRANSPORT_REPORT(kServeFailed, "refusing connections to %s: %zu open, the most it may have",
                                   address_.c_str(), open_ + handshaking_ + handingOver_);
        }
        return;  // closed as it goes
    }
    full_ = false;
    std::string who;
    if (!socketPath_.empty() && !peerAllowed(*stream, who)) {
        add(counters_->connectionsRefused);
        PELTO_TRANSPORT_REPORT(kServeFailed, "refused %s: %s may not connect", name.c_str(), who.c_str());
        return;
    }
    // Its descriptor goes to the loop that serves it, which wraps it in a
    // stream of its own (io/socket_stream.h). A server short of descriptors,
    // which cannot copy it, serves it on this loop as KJ made it.
    int fd = -1;
    try {
        fd = socketOf(*stream);
        stream = nullptr;
    } catch (const kj::Exception&) {
        serveOn(0, kj::mv(stream), std::move(name));
        return;
    }
    const std::size_t loop = nextLoop_++ % loops_.size();
    if (loop == 0) {
        serveOn(loop, socketStream(loops_[0]->eventPort(), fd), std::move(name));
        return;
    }
    // Posted, not run: the accepting loop never waits for another, however
    // busy that one is. A server that stops meanwhile closes it unserved.
    ++handingOver_;
    std::unique_ptr<Task> serving = makeTask([this, loop, fd, name]() mutable {
        --handingOver_;
        if (stopping_.load(std::memory_order_acquire)) {
            ::close(fd);
            return;
        }
        serveOn(loop, socketStream(loops_[loop]->eventPort(), fd), std::move(name));
    });
    if (!loops_[loop]->entry()->post(serving)) {
        --handingOver_;
        ::close(fd);
        PELTO_TRANSPORT_REPORT(kServeFailed, "refused %s: the transport is ending", name.c_str());
    }
}

void Acceptor::serveOn(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name) {
    if (tls_ != nullptr) {
        secure(loop, kj::mv(stream), std::move(name));
        return;
    }
    if (address_.rfind("tcp:", 0) == 0) {
        stream = refusingTls(kj::mv(stream), "the client speaks TLS, and this server's address is tcp:, not tls:");
    }
    start(loop, kj::mv(stream), std::move(name), Opening{});
}

// A handshake that fails, or does not end within the handshake timeout,
// closes its connection with one report; the timeout counts on after it, up
// to the client's bootstrap.
void Acceptor::secure(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name) {
    kj::Timer& timer = loops_[loop]->timer();
    const kj::TimePoint accepted = timer.now();
    int socket = -1;
    KJ_IF_MAYBE (fd, stream->getFd()) {
        socket = *fd;
    }
    auto handshake = kj::evalNow([&] { return acceptTls(*tls_, kj::mv(stream)); });
    const auto timeout = options_.handshakeTimeout;
    auto timedOut = std::make_shared<bool>(false);
    if (timeout.count() > 0) {
        handshake = handshake.exclusiveJoin(
            timer.afterDelay(timeout.count() * kj::MILLISECONDS)
                .then([timedOut, timeout]() -> kj::Promise<kj::AuthenticatedStream> {
                    *timedOut = true;
                    return PELTO_TRANSPORT_EXCEPTION(DISCONNECTED, "no TLS handshake within ", timeout.count(), " ms");
                }));
    }
    ++handshaking_;
    if (handshakes_[loop].get() == nullptr) handshakes_[loop] = kj::heap<kj::TaskSet>(handshakeFaults_);
    handshakes_[loop]->add(handshake.then(
        [this, loop, name, accepted, socket](kj::AuthenticatedStream&& secured) {
            --handshaking_;
            std::string identity;
            try {
                identity = tlsIdentity(*secured.peerIdentity);
            } catch (const kj::Exception&) {
                add(counters_->connectionsRefused);
                PELTO_TRANSPORT_REPORT(kServeFailed, "refused %s: its certificate has no common name", name.c_str());
                return;
            }
            start(loop, kj::mv(secured.stream).attach(std::shared_ptr<kj::TlsContext>(tls_)), name,
                  Opening{true, std::move(identity), accepted, socket});
        },
        [this, name, timedOut](kj::Exception&& failure) {
            --handshaking_;
            add(counters_->connectionsRefused);
            if (*timedOut) {
                PELTO_TRANSPORT_REPORT(kConnectionLost, "closed %s: %s", name.c_str(), failure.getDescription().cStr());
            } else {
                PELTO_TRANSPORT_REPORT(kServeFailed, "refused %s: TLS handshake failed: %s", name.c_str(),
                                       tlsHandshakeReason(failure.getDescription(), "client").c_str());
            }
        }));
}

void Acceptor::HandshakeFaults::taskFailed(kj::Exception&& exception) {
    PELTO_TRANSPORT_REPORT(kMisuse, "a TLS handshake on %s failed: %s", address.c_str(),
                           exception.getDescription().cStr());
}

void Acceptor::start(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name, Opening opening) {
    ++open_;
    runtime_.adopt(std::make_unique<Connection>(runtime_, *loops_[loop], this, kj::mv(stream), std::move(name),
                                                options_, activity_, std::move(opening)));
}

void Acceptor::clientBootstrapped() {
    const std::lock_guard<std::mutex> lock(stats_->mutex);
    ++stats_->accepted;
    ++stats_->open;
    stats_->changed.notify_all();
}

bool Acceptor::peerAllowed(kj::AsyncIoStream& stream, std::string& who) const {
    ucred credentials{};
    kj::uint length = sizeof(credentials);
    try {
        stream.getsockopt(SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    } catch (const kj::Exception& exception) {
        who = std::string("a peer whose credentials cannot be read (") + exception.getDescription().cStr() + ")";
        return false;
    }
    if (credentials.uid == ::geteuid() || options_.unixAllowOtherUsers) return true;
    if (options_.unixAllowedGroup >= 0) {
        const auto group = static_cast<gid_t>(options_.unixAllowedGroup);
        if (credentials.gid == group) return true;
        // The peer's other groups, as the kernel gives them.
        gid_t groups[256];
        kj::uint size = sizeof(groups);
        try {
            stream.getsockopt(SOL_SOCKET, SO_PEERGROUPS, groups, &size);
            if (std::find(groups, groups + size / sizeof(gid_t), group) != groups + size / sizeof(gid_t)) return true;
        } catch (const kj::Exception&) {
            // More groups than room, or a kernel without them: the primary group decides.
        }
    }
    who = "user " + std::to_string(credentials.uid) + " (group " + std::to_string(credentials.gid) + ")";
    return false;
}

void Acceptor::connectionEnded(bool client) {
    --open_;
    if (!client) return;
    const std::lock_guard<std::mutex> lock(stats_->mutex);
    --stats_->open;
    stats_->changed.notify_all();
}

}  // namespace pelto::transport
