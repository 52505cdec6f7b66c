// One connection to a peer: its Cap'n Proto objects, the objects of this
// process it has been sent (exports), the flat objects that stand for the
// peer's objects (imports), and the calls it is serving.
#ifndef PELTO_TRANSPORT_CONNECTION_H
#define PELTO_TRANSPORT_CONNECTION_H

#include <capnp/dynamic.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <pelto/common.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "loop.h"
#include "wire.capnp.h"

namespace pelto::transport {

class Connection;
class Runtime;
class Server;

// The part of a connection that other threads see; the flat objects that
// forward to the peer share it.
struct Link {
    kj::Own<const kj::Executor> executor;
    std::thread::id loopThread;
    std::atomic<bool> open{true};
    Connection* connection = nullptr;  // loop thread only; null once the connection has ended

    bool isOpen() const { return open.load(std::memory_order_acquire); }
    bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }
    template <class Function>
    auto run(Function&& function) const {
        return runOnLoop(*executor, std::forward<Function>(function));
    }
};

// The data of a flat object that forwards to an object of the peer. Its
// capability is made, used and dropped on the loop thread only.
struct Import {
    std::shared_ptr<Link> link;
    std::uint64_t interfaceId;
    const capnp::ClientHook* key;  // the capability's hook: one import per remote object
    void* handle = nullptr;        // the flat object
    kj::Maybe<capnp::DynamicCapability::Client> capability;
};

// What an object of this process sent to the peer is served by; one per flat
// handle and connection, holding one reference on the handle.
class ExportServerBase : public capnp::DynamicCapability::Server {
public:
    using capnp::DynamicCapability::Server::Server;
    capnp::Capability::Client self() { return thisCap(); }
};

class Connection {
public:
    // `server` is null on the client side of a connection.
    Connection(Runtime& runtime, Server* server, kj::Own<kj::AsyncIoStream> stream, std::string peerName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Runtime& runtime() const { return runtime_; }
    Server* server() const { return server_; }
    const std::shared_ptr<Link>& link() const { return link_; }
    const std::string& peerName() const { return peerName_; }
    // What the peer offers (asked for on first use).
    wire::Peer::Client peer();

    // The capability that carries a flat object of this process to the peer
    // (made on first use, kept while the peer holds it), or the peer's own
    // capability for a flat object that forwards to it. `handle` is borrowed
    // and not null.
    template <class H>
    capnp::Capability::Client capabilityFor(H* handle);
    // The flat object for a capability the peer sent: the very handle for one
    // of this process's objects, the same forwarding object while it lives for
    // one of the peer's, else a new one. One new reference for the caller.
    template <class H>
    H* handleFor(capnp::Capability::Client capability);

    // A flat object that forwarded to the peer is gone.
    void forget(const Import& import);
    void forgetExport(const void* handle);

    // Calls being served: their results go to `context` once a worker is done,
    // unless the call has ended before (the peer left).
    std::uint64_t awaitWorker(kj::Maybe<capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct>> context,
                              kj::Own<kj::PromiseFulfiller<void>> fulfiller);
    struct WaitingCall {
        kj::Maybe<capnp::CallContext<capnp::DynamicStruct, capnp::DynamicStruct>> context;
        kj::Own<kj::PromiseFulfiller<void>> fulfiller;
    };
    kj::Maybe<WaitingCall> takeWaiting(std::uint64_t id);
    kj::Promise<void> whenWorkerDone(std::uint64_t id, kj::Promise<void> done);

    // Waits on a worker until this process has no release in progress.
    kj::Promise<void> settleHere();

    // The peer said goodbye: its end is not a lost connection.
    void goodbye() { goodbye_ = true; }
    // Ends the connection in a later turn of the loop, without a report.
    void close();
    // Ends it now: drops the imports and the RPC system, which gives back the
    // exports' references on workers, and fails the calls in progress. Only
    // from a turn of its own.
    void end();

private:
    void lost(kj::StringPtr reason);

    Runtime& runtime_;
    Server* const server_;
    const std::string peerName_;
    std::shared_ptr<Link> link_;
    bool goodbye_ = false;
    bool closing_ = false;
    bool ended_ = false;

    struct Export {
        ExportServerBase* server;
        const capnp::ClientHook* hook;
        std::uint64_t interfaceId;
    };
    std::unordered_map<const void*, Export> exports_;  // by flat handle
    std::unordered_map<const capnp::ClientHook*, const void*> exportHandles_;
    std::unordered_map<const capnp::ClientHook*, Import*> imports_;
    std::unordered_map<std::uint64_t, WaitingCall> waiting_;
    std::uint64_t lastCall_ = 0;

    class WatchedStream;
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<WatchedStream> messages_;
    kj::Own<capnp::TwoPartyVatNetwork> network_;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
    kj::Promise<void> rpcDisconnect_ = nullptr;
    kj::Maybe<wire::Peer::Client> peer_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_CONNECTION_H
