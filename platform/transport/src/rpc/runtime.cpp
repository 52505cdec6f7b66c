// The process's transport and its servers.
#include "rpc/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/diagnostics.h"
#include "base/placement.h"
#include "base/spin.h"
#include "io/socket_stream.h"
#include "io/tls.h"
#include "rpc/connection.h"
#include "threads/dispatch.h"

namespace pelto::transport {

namespace {

constexpr auto kAcceptRetry = 100 * kj::MILLISECONDS;
constexpr auto kAcceptOutage = 1 * kj::SECONDS;

struct Singleton {
    std::mutex mutex;
    std::weak_ptr<Runtime> runtime;
};

Singleton& singleton() {
    static auto* const instance = new Singleton;  // used until the process ends
    return *instance;
}

// The transport ends on the thread that lets go of it last, unless that is
// one of its own: a worker cannot join itself, nor a thread serving a call
// wait for the call's loop. It ends on a thread of its own then.
void endRuntime(Runtime* runtime) {
    if (onTransportThread()) {
        try {
            std::thread([runtime] { delete runtime; }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to end it on: it ends here, leaving this one to end by itself.
        }
    }
    delete runtime;
}

}  // namespace

bool onTransportThread() { return WorkerPool::onWorker() || ServingScope::active(); }

std::shared_ptr<Runtime> Runtime::acquire(const Options& options) {
    Singleton& s = singleton();
    const std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<Runtime> runtime = s.runtime.lock();
    if (runtime == nullptr) {
        try {
            runtime = std::shared_ptr<Runtime>(new Runtime, &endRuntime);
        } catch (...) {
            PELTO_TRANSPORT_REPORT(kMisuse, "cannot start the transport: %s",
                                   describe(std::current_exception()).c_str());
            return nullptr;
        }
        s.runtime = runtime;
    }
    runtime->use(options);
    return runtime;
}

std::shared_ptr<Runtime> Runtime::running() {
    Singleton& s = singleton();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.runtime.lock();
}

Runtime::Runtime() : workers(1) {}

void Runtime::use(const Options& options) {
    workers.raiseLimit(options.workerThreads);
    Placement::keepToOneCpuBelow(options.oneCpuBelow);
    const std::lock_guard<std::mutex> lock(mutex_);
    stopTimeout_ = std::max(stopTimeout_, options.stopTimeout);
}

std::vector<Loop*> Runtime::servingLoops(std::size_t wanted) {
    if (wanted == 0) wanted = static_cast<std::size_t>(std::clamp(SpinBudget::cpus() / 3, 1, 4));
    const std::lock_guard<std::mutex> lock(mutex_);
    while (moreLoops_.size() + 1 < wanted) moreLoops_.push_back(std::make_unique<Loop>());
    std::vector<Loop*> loops{&loop};
    for (std::size_t i = 0; i + 1 < wanted; ++i) loops.push_back(moreLoops_[i].get());
    return loops;
}

// What ended connections leave (calls the RPC system still holds, and the
// exports they hold) goes in the next turns, so the loops are drained before
// the workers: nothing posts to them after that.
Runtime::~Runtime() {
    try {
        const std::vector<Server*> servers = loop.run([this] {
            std::vector<Server*> all;
            for (const auto& server : servers_) all.push_back(server.get());
            return all;
        });
        for (Server* server : servers) stop(server);
        onEachLoop([this](Loop& on) {
            for (Connection* connection : connections(on)) discard(connection);
            return kj::evalLast([&on] { on.flushReleases(); });
        });
    } catch (const kj::Exception& exception) {
        PELTO_TRANSPORT_REPORT(kMisuse, "ending the transport failed: %s", exception.getDescription().cStr());
    }
    std::chrono::milliseconds timeout;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        timeout = stopTimeout_;
    }
    if (!workers.drain(std::chrono::steady_clock::now() + timeout) && !stillRunningReported_) {
        PELTO_TRANSPORT_REPORT(kMisuse,
                               "the transport ended with operations still running after %lld ms; their results go "
                               "nowhere, and what they hold is given back when they end",
                               static_cast<long long>(timeout.count()));
    }
}

Connection& Runtime::adopt(std::unique_ptr<Connection> connection) {
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.push_back(std::move(connection));
    return *connections_.back();
}

Server& Runtime::adopt(std::unique_ptr<Server> server) {
    servers_.push_back(std::move(server));
    return *servers_.back();
}

void Runtime::discard(Connection* connection) {
    std::unique_ptr<Connection> ending;
    {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        const auto found = std::find_if(connections_.begin(), connections_.end(),
                                        [&](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
        if (found == connections_.end()) return;
        ending = std::move(*found);
        connections_.erase(found);
    }
    ending->end();
}

// By its link, which forgets the connection when it ends: another connection
// may have its address by then.
void Runtime::discardLater(Connection* connection) {
    connection->loop().addTask(kj::evalLater([this, link = connection->link()] {
        if (link->connection != nullptr) discard(link->connection);
    }));
}

// Its handshakes end first, so that none starts a connection after its
// loop's have ended.
void Runtime::stop(Server* server) {
    loop.run([server] { server->stopAccepting(); });
    onEachLoop([this, server](Loop& on) {
        on.entry()->runPostedLocked();  // connections handed to this loop and not yet served: closed
        server->endHandshakesOn(on);
        for (Connection* connection : connections(on)) {
            if (connection->server() == server) {
                connection->close();
                discard(connection);
            }
        }
    });
    loop.run(
        [this, server] { servers_.remove_if([&](const std::unique_ptr<Server>& s) { return s.get() == server; }); });
}

std::vector<Connection*> Runtime::connections(const Loop& on) const {
    std::vector<Connection*> result;
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& connection : connections_) {
        if (&connection->loop() == &on) result.push_back(connection.get());
    }
    return result;
}

// ---- server ------------------------------------------------------------------

Server::Server(Runtime& runtime, std::vector<Loop*> loops, pelto_transfer_t* transfer,
               kj::Own<kj::ConnectionReceiver> receiver, std::string address, std::string socketPath, Options options,
               std::shared_ptr<kj::TlsContext> tls)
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
Server::~Server() {
    stopAccepting();
    endHandshakesOn(runtime_.loop);
    struct stat file {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &file) == 0 && file.st_dev == socketDevice_ &&
        file.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }
}

void Server::stopAccepting() {
    stopping_.store(true, std::memory_order_release);
    accepting_ = nullptr;
    receiver_ = nullptr;
}

void Server::endHandshakesOn(const Loop& loop) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        if (loops_[i] == &loop) handshakes_[i] = nullptr;
    }
}

// An accept that fails (out of descriptors, say) is reported once and tried
// again a little later, until one succeeds; it may fail at once, before it
// gives a promise.
kj::Promise<void> Server::accept() {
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
kj::Promise<void> Server::acceptLater(const kj::Exception& failure) {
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

void Server::admit(kj::Own<kj::AsyncIoStream> stream) {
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
    // stream of its own (socket_stream.h). A server short of descriptors,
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

void Server::serveOn(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name) {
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
void Server::secure(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name) {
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

void Server::HandshakeFaults::taskFailed(kj::Exception&& exception) {
    PELTO_TRANSPORT_REPORT(kMisuse, "a TLS handshake on %s failed: %s", address.c_str(),
                           exception.getDescription().cStr());
}

void Server::start(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name, Opening opening) {
    ++open_;
    runtime_.adopt(std::make_unique<Connection>(runtime_, *loops_[loop], this, kj::mv(stream), std::move(name),
                                                options_, activity_, std::move(opening)));
}

void Server::clientBootstrapped() {
    const std::lock_guard<std::mutex> lock(stats_->mutex);
    ++stats_->accepted;
    ++stats_->open;
    stats_->changed.notify_all();
}

bool Server::peerAllowed(kj::AsyncIoStream& stream, std::string& who) const {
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

void Server::connectionEnded(bool client) {
    --open_;
    if (!client) return;
    const std::lock_guard<std::mutex> lock(stats_->mutex);
    --stats_->open;
    stats_->changed.notify_all();
}

}  // namespace pelto::transport
