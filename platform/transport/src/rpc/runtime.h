// The transport of one process: its event loop, its workers, its servers and
// connections.
#ifndef PELTO_TRANSPORT_RUNTIME_H
#define PELTO_TRANSPORT_RUNTIME_H

#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <pelto/common.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/options.h"
#include "io/budget.h"
#include "io/loop.h"
#include "rpc/counters.h"
#include "threads/workers.h"

namespace pelto::transport {

class Activity;
class Connection;
class Runtime;
struct Opening;

// How many clients a server has had and has, a client being a peer that
// asked for the bootstrap: a connection that never did (a probe, a TLS client
// that refused the certificate, a peer that only sends bytes) is none. Read by
// any thread.
struct ServerStats {
    std::mutex mutex;
    std::condition_variable changed;
    long accepted = 0;
    long open = 0;
};

// A listening server. It accepts on the runtime's first loop and shares the
// connections out among its loops in turn: each is secured, served and ended
// on its loop's thread.
class Server {
public:
    // `transfer` is borrowed: the API's server holds the reference until the
    // Server is gone. `socketPath` is a socket file this server created, to
    // be removed when it stops. With `tls`, every connection begins with a
    // TLS handshake as its server. On the first loop's thread, as is its end.
    Server(Runtime& runtime, std::vector<Loop*> loops, pelto_transfer_t* transfer,
           kj::Own<kj::ConnectionReceiver> receiver, std::string address, std::string socketPath, Options options,
           std::shared_ptr<kj::TlsContext> tls = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    pelto_transfer_t* transfer() const { return transfer_; }
    const std::string& address() const { return address_; }
    const std::shared_ptr<ServerStats>& stats() const { return stats_; }
    // What it has counted over every connection it has had.
    const std::shared_ptr<ServiceCounters>& counters() const { return counters_; }
    // Any thread: TLS handshakes in progress, not yet connections.
    std::size_t handshakes() const { return handshaking_.load(std::memory_order_relaxed); }
    // The operations its connections have handed to threads, still running.
    const std::shared_ptr<Activity>& activity() const { return activity_; }
    // What its connections hold for their peers, within max_bytes_total.
    const std::shared_ptr<Budget>& budget() const { return budget_; }
    // On the connection's loop thread: it became a client (its peer asked for
    // the bootstrap); it ended, a client or not.
    void clientBootstrapped();
    void connectionEnded(bool client);

    // The first loop's thread: no more connections are accepted.
    void stopAccepting();
    // `loop`'s thread: the handshakes in progress there end.
    void endHandshakesOn(const Loop& loop);

private:
    kj::Promise<void> accept();
    kj::Promise<void> acceptLater(const kj::Exception& failure);
    void admit(kj::Own<kj::AsyncIoStream> stream);
    // On the thread of loops_[loop] from here.
    void serveOn(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name);
    // The TLS handshake of a connection just accepted, within the handshake
    // timeout; the connection starts once it has succeeded.
    void secure(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name);
    void start(std::size_t loop, kj::Own<kj::AsyncIoStream> stream, std::string name, Opening opening);
    // Unix sockets: whether the peer's user (or group) may connect.
    bool peerAllowed(kj::AsyncIoStream& stream, std::string& who) const;

    Runtime& runtime_;
    const std::vector<Loop*> loops_;
    pelto_transfer_t* const transfer_;
    const std::string address_;
    const std::string socketPath_;
    const Options options_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    const std::shared_ptr<ServerStats> stats_ = std::make_shared<ServerStats>();
    const std::shared_ptr<ServiceCounters> counters_ = std::make_shared<ServiceCounters>();
    const std::shared_ptr<Activity> activity_;
    const std::shared_ptr<Budget> budget_;
    kj::Own<kj::ConnectionReceiver> receiver_;
    const std::shared_ptr<kj::TlsContext> tls_;
    long clients_ = 0;
    std::size_t nextLoop_ = 0;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> handingOver_{0};     // accepted, on their way to another loop; they count too
    std::atomic<bool> stopping_{false};           // set by stopAccepting; connections handed to a loop then are closed
    std::atomic<std::size_t> handshaking_{0};     // TLS handshakes in progress; they count against max_connections
    kj::Maybe<kj::TimePoint> lastAcceptFailure_;  // reported when the outage began
    bool full_ = false;                           // refusing connections, reported; until one is admitted
    kj::Promise<void> accepting_ = nullptr;
    // The handshakes report their own failures: what reaches this is a fault.
    struct HandshakeFaults final : kj::TaskSet::ErrorHandler {
        explicit HandshakeFaults(const std::string& serverAddress) : address(serverAddress) {}
        void taskFailed(kj::Exception&& exception) override;
        const std::string& address;
    };
    HandshakeFaults handshakeFaults_{address_};
    // One per loop, made and ended on its thread.
    std::vector<kj::Own<kj::TaskSet>> handshakes_;
};

class Runtime {
public:
    // The process's transport, started if it is not running, with at least
    // the options' workers; null, with a report, when the wire schema does not
    // match the flat lists or no thread or event port can be had.
    static std::shared_ptr<Runtime> acquire(const Options& options);
    // The running transport, if there is one.
    static std::shared_ptr<Runtime> running();

    Runtime();
    // Ends every server and connection, lets the loop finish what they left,
    // joins the workers while the loop still runs (their replies and releases
    // hop to it), within the longest stop timeout it was given, and only then
    // ends the loop. A worker still running an operation then ends by itself.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The pool outlives the loops, so that a release posted while a loop ends
    // still runs (after it, finding the loop gone).
    WorkerPool workers;
    // The loop of the listeners and of the client connections, and the first
    // of a server's loops.
    Loop loop;

    // The loops a server shares its connections out among: `loop`, and up to
    // `wanted` - 1 more, started on first use and kept to the end. Not on a
    // loop thread. Throws kj::Exception when one cannot be started; those
    // started before it stay.
    std::vector<Loop*> servingLoops(std::size_t wanted);
    // `function(loop)` on each loop's thread in turn, `loop` last. Not on a
    // loop thread.
    template <class Function>
    void onEachLoop(Function&& function) {
        std::vector<Loop*> loops;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& more : moreLoops_) loops.push_back(more.get());
        }
        loops.push_back(&loop);
        for (Loop* each : loops) each->run([&] { return function(*each); });
    }

    // On the connection's loop thread.
    Connection& adopt(std::unique_ptr<Connection> connection);
    // Ends and destroys it now, if it is still there; `discardLater` in a
    // turn of its own, for code that runs inside the connection's own events.
    void discard(Connection* connection);
    void discardLater(Connection* connection);
    // On a loop's thread: the connections on it.
    std::vector<Connection*> connections(const Loop& on) const;
    // Any thread: `function(connection)` for each connection of every loop,
    // while the list holds it, so that it may read what a connection
    // publishes (Connection::sample); the loops wait to add or end one
    // meanwhile, so it only copies.
    template <class Function>
    void forEachConnection(Function&& function) const {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const auto& connection : connections_) function(static_cast<const Connection&>(*connection));
    }

    // On `loop`'s thread.
    Server& adopt(std::unique_ptr<Server> server);
    // Not on a loop thread: the server stops accepting, its connections end
    // on each of its loops, and it is gone.
    void stop(Server* server);
    // A stop has already told of operations still running: the end does not
    // tell again.
    void stillRunningReported() { stillRunningReported_ = true; }

private:
    void use(const Options& options);

    std::mutex mutex_;  // guards stopTimeout_ and moreLoops_
    std::chrono::milliseconds stopTimeout_{0};
    std::atomic<bool> stillRunningReported_{false};
    mutable std::mutex connectionsMutex_;  // each loop adds and ends its own
    std::list<std::unique_ptr<Connection>> connections_;
    std::list<std::unique_ptr<Server>> servers_;  // `loop`'s thread only
    // Declared last, ended first: a loop ends before `loop` and the pool.
    std::vector<std::unique_ptr<Loop>> moreLoops_;
};

// Whether this thread runs for the transport: a worker, or a thread serving a
// call from a peer. Such a thread must not wait for the transport to end.
bool onTransportThread();

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_RUNTIME_H
