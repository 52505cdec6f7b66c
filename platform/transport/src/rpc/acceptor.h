// A server's listening side: it accepts on the runtime's first loop and shares
// the connections out among its loops.
#ifndef PELTO_TRANSPORT_ACCEPTOR_H
#define PELTO_TRANSPORT_ACCEPTOR_H

#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <pelto/common.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/options.h"
#include "io/budget.h"
#include "io/loop.h"
#include "rpc/counters.h"

namespace pelto::transport {

class Activity;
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
class Acceptor {
public:
    // `transfer` is borrowed: the API's server holds the reference until the
    // Acceptor is gone. `socketPath` is a socket file this server created, to
    // be removed when it stops. With `tls`, every connection begins with a
    // TLS handshake as its server. On the first loop's thread, as is its end.
    Acceptor(Runtime& runtime, std::vector<Loop*> loops, pelto_transfer_t* transfer,
             kj::Own<kj::ConnectionReceiver> receiver, std::string address, std::string socketPath, Options options,
             std::shared_ptr<kj::TlsContext> tls = nullptr);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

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

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_ACCEPTOR_H
