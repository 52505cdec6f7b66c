// The transport of one process: its event loops, its workers, its servers'
// acceptors and its connections.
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

class Acceptor;
class Connection;

class Runtime {
public:
    // The process's transport, started if it is not running, with at least
    // the options' workers; null, with a report, when no thread or event port
    // can be had.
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
    Acceptor& adopt(std::unique_ptr<Acceptor> server);
    // Not on a loop thread: the server stops accepting, its connections end
    // on each of its loops, and it is gone.
    void stop(Acceptor* server);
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
    std::list<std::unique_ptr<Acceptor>> acceptors_;  // `loop`'s thread only
    // Declared last, ended first: a loop ends before `loop` and the pool.
    std::vector<std::unique_ptr<Loop>> moreLoops_;
};

// Whether this thread runs for the transport: a worker, or a thread serving a
// call from a peer. Such a thread must not wait for the transport to end.
bool onTransportThread();

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_RUNTIME_H
