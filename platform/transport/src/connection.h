// One connection to a peer: its Cap'n Proto objects, the objects of this
// process it has been sent (exports), the flat objects that stand for the
// peer's objects (imports), the calls it serves and the calls this process's
// threads make on it, each within the connection's bounds.
#ifndef PELTO_TRANSPORT_CONNECTION_H
#define PELTO_TRANSPORT_CONNECTION_H

#include <capnp/dynamic.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <kj/async-io.h>
#include <kj/function.h>
#include <pelto/common.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "budget.h"
#include "counters.h"
#include "dispatch.h"
#include "loop.h"
#include "options.h"
#include "wire.capnp.h"
#include "workers.h"

namespace pelto::transport {

class Connection;
class ConnectionStream;
class Runtime;
class Server;

// The operations that a server's (or a client's) connections have handed to
// threads and that are still running, so that stopping can wait for them.
class Activity {
public:
    class Token {
    public:
        explicit Token(std::shared_ptr<Activity> activity);
        ~Token();
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&&) = delete;

    private:
        std::shared_ptr<Activity> activity_;
    };

    // False at the deadline.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline);
    long running();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    long running_ = 0;
};

// The part of a connection that other threads see; the flat objects that
// forward to the peer and the calls it has handed to threads share it.
struct Link {
    std::shared_ptr<const LoopEntry> loop;
    std::thread::id loopThread;
    std::atomic<bool> open{true};
    std::chrono::milliseconds callTimeout{0};  // how long a caller waits for an answer; zero: no limit
    std::size_t maxNestingDepth = 0;           // calls a thread serves nested in each other
    std::atomic<bool> refusingNested{false};   // reported; until a call nested within the bound is served
    std::string peerName;
    std::shared_ptr<Activity> activity;  // of the server or client it belongs to
    WorkerPool* workers = nullptr;       // the runtime's, which outlives the loop
    std::string peerIdentity;            // the subject of the peer's verified certificate, or empty
    ConnectionCounters counters;
    std::shared_ptr<const Budget> budget;  // its server's, or a client's connection's own
    Connection* connection = nullptr;      // loop thread only; null once the connection has ended

    bool isOpen() const { return open.load(std::memory_order_acquire); }
    bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }
    template <class Function>
    auto run(Function&& function) const {
        return loop->run(std::forward<Function>(function));
    }
    // Hands the task to the loop without waiting; false once the loop ends.
    bool post(std::unique_ptr<Task>& task) const { return loop->post(task); }
};

// The data of a flat object that forwards to an object of the peer. Its
// capability is made, used and dropped on the loop thread only. Its destroy
// callback hands it to the loop to be forgotten and returns at once; until
// the loop has, `dying` (under `mutex`) tells the loop that the flat object
// may be gone.
struct Import {
    std::shared_ptr<Link> link;
    std::uint64_t interfaceId;
    const capnp::ClientHook* key;  // the capability's hook: one import per remote object
    void* handle = nullptr;        // the flat object
    kj::Maybe<capnp::DynamicCapability::Client> capability;
    std::mutex mutex;
    bool dying = false;
};

// What an object of this process sent to the peer is served by; one per flat
// handle and connection, holding one reference on the handle.
class StubServerBase : public capnp::DynamicCapability::Server {
public:
    using capnp::DynamicCapability::Server::Server;
    capnp::Capability::Client self() { return thisCap(); }
};

using CallContext = capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct>;

// How a connection began.
struct Opening {
    bool tls = false;
    std::string peerIdentity;           // the subject of the peer's verified certificate, or empty
    kj::Maybe<kj::TimePoint> accepted;  // a server's: the handshake timeout counts from here, not from now
    int socket = -1;                    // beneath TLS, whose stream does not give it: its socket
};

// What a snapshot reads of a connection (Connection::sample).
struct ConnectionSample {
    std::string name;
    std::string peerAddress;  // tcp: and tls: the peer's "host:port"; empty on unix:
    std::string peerIdentity;
    std::int64_t peerUid = -1;  // unix: the peer's user, and its process as it connected
    std::int64_t peerPid = -1;
    std::int64_t connectedAtMs = 0;  // since the Unix epoch
    bool client = false;
    std::uint64_t calls = 0;
    std::uint64_t inProgress = 0;
    std::uint64_t waiting = 0;
    std::uint64_t callsToPeer = 0;
    std::uint64_t workersHeld = 0;
    std::uint64_t workerShare = 0;
    std::uint64_t unreadByPeer = 0;
    std::uint64_t receivedUnread = 0;
    std::uint64_t held = 0;
    std::uint64_t refusedByBound = 0;
    std::uint64_t refusedForArguments = 0;
    std::uint64_t heartbeatsMissed = 0;
    std::uint64_t heartbeatsMissedNow = 0;  // of those, in the silence going on
    std::uint64_t silenceNs = 0;
};

class Connection {
public:
    // `server` is null on the client side of a connection.
    // It lives on `loop`, one of the runtime's, and is made, used and ended
    // on its thread only.
    Connection(Runtime& runtime, Loop& loop, Server* server, kj::Own<kj::AsyncIoStream> stream, std::string peerName,
               const Options& options, std::shared_ptr<Activity> activity, Opening opening = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Runtime& runtime() const { return runtime_; }
    Loop& loop() const { return loop_; }
    Server* server() const { return server_; }
    const std::shared_ptr<Link>& link() const { return link_; }
    const std::string& peerName() const { return peerName_; }
    // The largest message this side sends or reads (max_message_bytes).
    std::uint64_t maxMessageBytes() const { return options_.maxMessageBytes; }
    // What it holds for its peer, in its server's budget (a client's
    // connection has a budget of its own).
    const std::shared_ptr<Holding>& holding() const { return holding_; }
    // What the peer offers (asked for on first use).
    wire::Peer::Client peer();
    // Any thread, while the runtime's list holds the connection
    // (Runtime::forEachConnection): what it shows at `now`, on the loop's
    // clock. Reads only what is published, and asks the kernel what the
    // peer has sent that is not read yet.
    ConnectionSample sample(kj::TimePoint now) const;

    // The capability that carries a flat object of this process to the peer
    // (made on first use, kept while the peer holds it), or the peer's own
    // capability for a flat object that forwards to it. `handle` is borrowed
    // and not null.
    template <class H>
    capnp::Capability::Client capabilityFor(H* handle);
    // The flat object for a capability the peer sent: the very handle for one
    // of this process's objects, the same proxy while it lives for
    // one of the peer's, else a new one. One new reference for the caller.
    template <class H>
    H* handleFor(capnp::Capability::Client capability);

    // A flat object that forwarded to the peer is gone.
    void forget(const Import& import);
    void forgetExport(const void* handle);

    // ---- calls this process makes on the peer ----

    // Sends a request of `bytes` (`send` sends it, and resolves once the
    // results are in) now if the connection has room for it and nothing is
    // held back before it; else holds it back, nothing of it queued, until
    // room comes. Until the results are in, `waiter` is the thread that runs
    // the calls the peer makes nested in it, and it is told when the call
    // ends, also when the connection ends first. What `send` throws when it
    // is sent now is the caller's; later, the call's failure.
    template <class Send>
    void sendWhenRoom(Waiter& waiter, std::uint64_t bytes, Send&& send) {
        if (unsent_.empty() && holding_->hasRoom(bytes)) {
            Claim claim = holding_->claim(bytes);
            kj::Promise<void> call = send();
            sent(waiter, kj::mv(claim), kj::mv(call));
            return;
        }
        holdBack(waiter, bytes, kj::Function<kj::Promise<void>()>(kj::fwd<Send>(send)));
    }
    // The caller gave up on call number `call`: a request still waiting for
    // room is dropped unsent, and its waiter told why; one sent is dropped
    // (the peer hears Cap'n Proto's Finish, and what it answers later is
    // given back), and its waiter is told with `failure`, unless the answer
    // came first. Handed to the loop after the request, on the same channel,
    // so it never overtakes it.
    void cancelOutgoing(std::uint64_t call, kj::Exception failure);

    // ---- calls the peer makes on this process ----

    // Null when a call that has arrived may be served now: the connection,
    // its message counted, is within its bound and the budget; else why not.
    // Counts the refusal.
    kj::Maybe<kj::String> admit();
    // Null when an answer of `bytes` about to be sent finds room, and
    // `claim` then holds them; else why not. Counts the refusal.
    kj::Maybe<kj::String> admitAnswer(std::uint64_t bytes, Claim& claim);
    // The claim of a message the RPC system is about to write: it counts as
    // queued from now on.
    void writing(Claim claim);
    // An admitted call, from the moment its task is handed out until its
    // results have been sent (or it has ended with the connection): its
    // results go to `context`, and `fulfiller` ends it. Its parameters'
    // bytes, which the task holds decoded, are claimed in the place of its
    // message.
    struct ServedCall {
        kj::Maybe<CallContext> context;
        kj::Own<kj::PromiseFulfiller<void>> fulfiller;
        Claim claim;
    };
    std::uint64_t beginServed(kj::Maybe<CallContext> context, kj::Own<kj::PromiseFulfiller<void>> fulfiller,
                              std::uint64_t bytes);
    kj::Maybe<ServedCall> takeServed(std::uint64_t id);
    // The promise of a served call, which lets go of it however it ends.
    kj::Promise<void> whenServed(std::uint64_t id, kj::Promise<void> done);
    // Runs a served call's task on the thread of this process that waits on
    // this connection under `nestedIn`, if one does (dispatch.h), else at top
    // level in the lane of `thread`, or of `object` when the peer names no
    // thread.
    void route(std::uint64_t nestedIn, std::uint64_t thread, const void* object, std::unique_ptr<Task> task);

    // Resolves once this process has no release in progress (10 s at most),
    // holding no thread meanwhile.
    kj::Promise<void> settleHere();
    // The answer to a ping of the peer's: at this side's next beat, within an
    // interval, so that it goes with whatever this side sends then.
    kj::Promise<void> answerPingLater();

    // ---- status listeners added on the peer (listeners.h) ----

    void listenerAdded(pelto_status_client_t* listener);
    void listenerRemoved(pelto_status_client_t* listener);
    void listenerTold(pelto_status_client_t* listener, bool disconnected);

    // A client's while it connects: a loss is not reported but kept in
    // `reason`, for the connect's own report; null reports again.
    void holdLossReport(std::shared_ptr<std::string> reason) { heldLoss_ = std::move(reason); }
    // The peer said goodbye: its end is not a lost connection.
    void goodbye() { goodbye_ = true; }
    // Ends the connection in a later turn of the loop, without a report.
    void close();
    // Ends it now: the RPC system first, so that nothing more is sent, then
    // the imports, which stay with their owners, inert; the exports give back
    // their references on workers, and the calls in progress end. Only from a
    // turn of its own.
    void end();

private:
    // A request sent, its bytes in `claim`: `call` resolves with its results.
    void sent(Waiter& waiter, Claim claim, kj::Promise<void> call);
    void holdBack(Waiter& waiter, std::uint64_t bytes, kj::Function<kj::Promise<void>()> send);
    // The requests held back, in turn, as room comes.
    kj::Promise<void> sendHeldBack();
    kj::Maybe<kj::String> refuse(kj::String reason, bool& refusing);
    void lost(kj::StringPtr reason);
    bool peerPending() const;
    bool unreadFromPeer() const;
    kj::Promise<void> beat();
    kj::Promise<void> ping();
    void answerHeldPings();
    void publishInProgress();
    void received(capnp::rpc::Message::Reader message);
    void unregister(Waiter& waiter);
    void tellListeners();
    void endOutgoing(std::uint64_t id, kj::Maybe<kj::Exception> failure);

    Runtime& runtime_;
    Loop& loop_;
    Server* const server_;
    const std::string peerName_;
    const Options options_;
    const bool tls_;
    std::shared_ptr<Link> link_;
    // Who the peer is, and when it came, for the snapshots.
    std::string peerAddress_;
    std::int64_t peerUid_ = -1;
    std::int64_t peerPid_ = -1;
    std::int64_t connectedAtMs_ = 0;
    int socket_ = -1;  // the connection's socket, for what it holds unread
    std::shared_ptr<std::string> heldLoss_;
    bool goodbye_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool bootstrapped_ = false;
    bool heardAny_ = false;          // a message has come from the peer
    bool lost_ = false;              // ended otherwise than by either side's choice
    bool lossSeen_ = false;          // lost() has run: the end is told once
    bool silenceRechecked_ = false;  // since the last message: the timeout waits once for what is unread

    struct Export {
        StubServerBase* server;
        const capnp::ClientHook* hook;
        std::uint64_t interfaceId;
    };
    std::unordered_map<const void*, Export> exports_;  // by flat handle
    std::unordered_map<const capnp::ClientHook*, const void*> exportHandles_;
    std::unordered_map<const capnp::ClientHook*, Import*> imports_;

    struct Outgoing {
        Waiter* waiter;  // null once told
        kj::Promise<void> promise;
    };
    std::unordered_map<std::uint64_t, Outgoing> outgoing_;             // by call
    std::unordered_map<std::uint64_t, std::vector<Waiter*>> waiting_;  // by thread, innermost last
    struct Unsent {
        Waiter* waiter;
        std::uint64_t bytes;
        kj::Function<kj::Promise<void>()> send;
    };
    std::deque<Unsent> unsent_;  // requests held back for room, in turn
    kj::Promise<void> sendingUnsent_ = nullptr;

    std::unordered_map<std::uint64_t, ServedCall> served_;
    std::uint64_t lastServed_ = 0;
    std::shared_ptr<Lanes> lanes_;
    // One reference each; whether the last notice it heard was disconnected().
    std::unordered_map<pelto_status_client_t*, bool> listeners_;
    bool refusing_ = false;         // reported; until a call is admitted again
    bool refusingAnswers_ = false;  // reported; until an answer is admitted at half the bound

    const std::shared_ptr<Holding> holding_;
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<ConnectionStream> messages_;
    kj::Own<capnp::TwoPartyVatNetwork> network_;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
    kj::Promise<void> rpcDisconnect_ = nullptr;
    kj::Promise<void> handshake_ = nullptr;
    kj::TimePoint lastHeard_ = kj::origin<kj::TimePoint>();
    bool pinging_ = false;
    bool peerPings_ = false;  // the peer has pinged: it watches this side
    kj::Promise<void> heartbeat_ = nullptr;
    kj::Promise<void> ping_ = nullptr;
    kj::Maybe<capnp::Response<wire::Peer::PingResults>> lastPing_;
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> heldPings_;  // the peer's pings, answered at the next beat
    kj::Maybe<kj::TimePoint> pingsHeldSince_;
    kj::Maybe<wire::Peer::Client> peer_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_CONNECTION_H
