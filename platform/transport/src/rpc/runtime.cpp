// The process's transport: its loops, its workers, and what it has adopted.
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
#include "rpc/acceptor.h"
#include "rpc/connection.h"
#include "threads/routing.h"

namespace pelto::transport {

namespace {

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
        const std::vector<Acceptor*> servers = loop.run([this] {
            std::vector<Acceptor*> all;
            for (const auto& server : acceptors_) all.push_back(server.get());
            return all;
        });
        for (Acceptor* server : servers) stop(server);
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

Acceptor& Runtime::adopt(std::unique_ptr<Acceptor> server) {
    acceptors_.push_back(std::move(server));
    return *acceptors_.back();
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
void Runtime::stop(Acceptor* server) {
    loop.run([server] { server->stopAccepting(); });
    onEachLoop([this, server](Loop& on) {
        on.entry()->runPostedLocked();  // connections handed to this loop and not yet served: closed
        server->endHandshakesOn(on);
        for (Connection* connection : connections(on)) {
            if (connection->acceptor() == server) {
                connection->close();
                discard(connection);
            }
        }
    });
    loop.run([this, server] {
        acceptors_.remove_if([&](const std::unique_ptr<Acceptor>& s) { return s.get() == server; });
    });
}

std::vector<Connection*> Runtime::connections(const Loop& on) const {
    std::vector<Connection*> result;
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& connection : connections_) {
        if (&connection->loop() == &on) result.push_back(connection.get());
    }
    return result;
}

}  // namespace pelto::transport
