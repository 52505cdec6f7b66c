// The process's transport and its servers.
#include "runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "connection.h"
#include "diagnostics.h"
#include "wire_schema.h"

namespace pelto::transport {

namespace {

// The pointer is weak, so the runtime lives only as long as some caller of acquire() keeps its
// shared pointer; the mutex makes looking and creating one step.
struct Singleton {
    std::mutex mutex;
    std::weak_ptr<Runtime> runtime;
};

Singleton& singleton() {
    static auto* const instance = new Singleton;  // used until the process ends
    return *instance;
}

}  // namespace

std::shared_ptr<Runtime> Runtime::acquire() {
    // Checked on the first call and kept: after a mismatch each later acquire() reports it again
    // and returns null, and no Runtime is made.
    static const std::string mismatch = checkWireSchema();
    if (!mismatch.empty()) {
        PELTO_TRANSPORT_REPORT(kMisuse, "the wire schema does not match the flat lists: %s", mismatch.c_str());
        return nullptr;
    }
    Singleton& s = singleton();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Empty again once the last owner has let go, in which case a new Runtime is made below.
    if (std::shared_ptr<Runtime> runtime = s.runtime.lock()) return runtime;
    auto runtime = std::make_shared<Runtime>();
    s.runtime = runtime;
    return runtime;
}

// Never creates one: null when nobody holds the runtime at the moment.
std::shared_ptr<Runtime> Runtime::running() {
    Singleton& s = singleton();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.runtime.lock();
}

// What ended connections leave (calls the RPC system still holds, and the
// exports they hold) goes in the next turns, so the loop is drained before the
// workers: nothing posts to them after that.
Runtime::~Runtime() {
    try {
        // Servers go first, since discarding one stops its accepting and ends its connections; the
        // second loop takes the connections left. Each loop looks at the front anew because
        // discard() changes the list under it.
        loop.run([this] {
            while (!servers_.empty()) discard(servers_.front().get());
            while (!connections_.empty()) discard(connections_.front().get());
            return kj::evalLast([] {});
        });
    } catch (const kj::Exception& exception) {
        // An exception must not leave a destructor, which would terminate the process; the workers
        // are drained in either case.
        PELTO_TRANSPORT_REPORT(kMisuse, "ending the transport failed: %s", exception.getDescription().cStr());
    }
    workers.drain();
}

// The connection sits behind a unique_ptr, so the reference holds until discard() whatever the
// list does.
Connection& Runtime::adopt(std::unique_ptr<Connection> connection) {
    connections_.push_back(std::move(connection));
    return *connections_.back();
}

Server& Runtime::adopt(std::unique_ptr<Server> server) {
    servers_.push_back(std::move(server));
    return *servers_.back();
}

void Runtime::discard(Connection* connection) {
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
    if (found == connections_.end()) return;
    // Taken out of the list before end() runs, so that a discard() of the same connection from
    // within finds nothing and returns. The object itself is destroyed when this function returns.
    const std::unique_ptr<Connection> ending = std::move(*found);
    connections_.erase(found);
    ending->end();
}

// By its link, which forgets the connection when it ends: another connection
// may have its address by then.
void Runtime::discardLater(Connection* connection) {
    // A later turn of the loop, so the caller may be code of the connection itself, which could
    // not go on after being destroyed here.
    loop.addTask(kj::evalLater([this, link = connection->link()] {
        if (link->connection != nullptr) discard(link->connection);
    }));
}

void Runtime::discard(Server* server) {
    // Walks the copy that connections() returns, as discard() erases from connections_. They go
    // before the server because they point to it.
    for (Connection* connection : connections()) {
        if (connection->server() == server) {
            connection->close();
            discard(connection);
        }
    }
    servers_.remove_if([&](const std::unique_ptr<Server>& s) { return s.get() == server; });
}

std::vector<Connection*> Runtime::connections() const {
    std::vector<Connection*> result;
    for (const auto& connection : connections_) result.push_back(connection.get());
    return result;
}

// ---- server ------------------------------------------------------------------

Server::Server(Runtime& runtime, pelto_transfer_t* transfer, kj::Own<kj::ConnectionReceiver> receiver,
               std::string address, std::string socketPath)
    : runtime_(runtime),
      transfer_(transfer),
      address_(std::move(address)),
      socketPath_(std::move(socketPath)),
      receiver_(kj::mv(receiver)) {
    struct stat file {};
    // Device and inode identify the file this server listens on; the destructor compares them
    // before it unlinks anything at that path.
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &file) == 0) {
        socketDevice_ = file.st_dev;
        socketInode_ = file.st_ino;
    }
    accepting_ = accept();
}

// Removes the socket file unless something else has taken its place.
Server::~Server() {
    // The pending accept uses the receiver, so it is cancelled first.
    accepting_ = nullptr;
    receiver_ = nullptr;
    struct stat file {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &file) == 0 && file.st_dev == socketDevice_ &&
        file.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }
}

// Each accepted stream, and each failure after its pause, leads to the next accept(), so the
// promise goes on until accepting_ is dropped.
kj::Promise<void> Server::accept() {
    return receiver_->accept().then(
        [this](kj::Own<kj::AsyncIoStream> stream) {
            const std::string name = "client " + std::to_string(++clients_) + " of " + address_;
            runtime_.adopt(std::make_unique<Connection>(runtime_, this, kj::mv(stream), name));
            {
                const std::lock_guard<std::mutex> lock(stats_->mutex);
                ++stats_->accepted;
                ++stats_->open;
                stats_->changed.notify_all();
            }
            return accept();
        },
        [this](kj::Exception&& exception) {
            // Out of descriptors, say: report it and try again a little later.
            PELTO_TRANSPORT_REPORT(kServeFailed, "accepting on %s failed: %s", address_.c_str(),
                                   exception.getDescription().cStr());
            // A lasting failure is thus reported about ten times a second at most, rather than in
            // a busy loop.
            return runtime_.loop.timer().afterDelay(100 * kj::MILLISECONDS).then([this] { return accept(); });
        });
}

void Server::connectionEnded() {
    const std::lock_guard<std::mutex> lock(stats_->mutex);
    --stats_->open;
    stats_->changed.notify_all();
}

}  // namespace pelto::transport
