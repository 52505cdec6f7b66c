// Which thread runs a call that arrives from a peer.
//
// Every call carries two numbers: `thread`, the calling thread's own number
// (for a call made while serving one of the peer's, the number that call came
// with), and `nestedIn`, set only on a call made back while serving one of the
// peer's: the `thread` of that call. A call that names in `nestedIn` a thread
// of this process waiting on the same connection runs on that thread
// (Waiter), which is idle until its own call returns: nesting takes no other
// thread at any depth, and a callback into a thread that holds a recursive
// lock works as it does in one process. A peer can name only the calls this
// process made to it on that connection; numbers are random, so a call relayed
// from elsewhere, which names a thread of another process, finds none. Every
// other call arrives at top level, pipelined calls of one thread among them,
// and runs on the worker pool in a lane (Lanes) that keeps the calls of one
// calling thread, or of one object when the peer names no thread, one after
// another in the order they arrived. A server's connection holds at most its
// share of the workers at once, waiting ones included.
#ifndef PELTO_TRANSPORT_ROUTING_H
#define PELTO_TRANSPORT_ROUTING_H

#include <kj/exception.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "threads/workers.h"

namespace pelto::transport {

struct Link;

// What a call this thread makes on a link carries (the account above).
struct CallIdentity {
    std::uint64_t thread = 0;
    std::uint64_t nestedIn = 0;  // 0: at top level
};

// A thread of this process waiting for a call it made on a connection. The
// loop hands it the calls the peer makes within that one, and tells it when
// the call has ended.
class Waiter {
public:
    Waiter(CallIdentity identity, std::uint64_t call) : identity_(identity), call_(call) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    const CallIdentity& identity() const { return identity_; }
    // The number the peer names in `nestedIn` to reach this thread.
    std::uint64_t thread() const { return identity_.thread; }
    // The connection's number for the call, unique in the process.
    std::uint64_t call() const { return call_; }

    // Loop thread: a call the peer makes within this one; the waiting thread
    // runs it.
    void deliver(std::unique_ptr<Task> task);
    // Loop thread: the call has ended, with its results written before this,
    // or with `failure`. Nothing is delivered afterwards. Idempotent.
    void finish(kj::Maybe<kj::Exception> failure = nullptr);

    // The waiting thread: runs what is delivered until the call has ended,
    // or until `deadline` (then `timedOut`, and the call goes on); what it
    // failed with, if it did.
    kj::Maybe<kj::Exception> wait(std::chrono::steady_clock::time_point deadline, bool& timedOut);

    // A new number for a call, from any thread.
    static std::uint64_t newCall();

private:
    const CallIdentity identity_;
    const std::uint64_t call_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Task>> delivered_;
    bool done_ = false;
    bool sleeping_ = false;
    kj::Maybe<kj::Exception> failure_;
    // Set with what the loop hands over, so that a spinning waiter sees it
    // without the lock; the lock still orders what it reads next.
    std::atomic<bool> signalled_{false};
};

// The deadline of a call this thread makes: its connection's call timeout
// from now, and no later than the deadline of the call this thread waits for
// while it runs a callback nested in it. Forever when neither bounds it.
std::chrono::steady_clock::time_point callDeadline(std::chrono::milliseconds timeout);

// While this thread waits for a call with a deadline, the calls it makes in
// the callbacks it runs meanwhile are bound by it too.
class DeadlineScope {
public:
    explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    const std::chrono::steady_clock::time_point outer_;
};

// While a thread serves a call from a peer: the call's link and the `thread`
// it came with, so that the calls this thread makes on that link are nested
// in it.
class ServingScope {
public:
    ServingScope(const Link* link, std::uint64_t thread);
    ~ServingScope();
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

    // Whether this thread is serving a call from any peer.
    static bool active();
    // How many calls this thread serves, each nested in the one before.
    static std::size_t depth();
    // The link of the innermost call this thread serves, or null.
    static const Link* innermost();

private:
    const Link* const link_;
    const std::uint64_t thread_;
    ServingScope* const outer_;
    friend CallIdentity identityFor(const Link& link);
};

// What a call this thread makes on `link` carries: nested in the innermost
// call it serves from the same link, if that call named a thread, else at
// top level with this thread's own number. Own numbers are random and never 0
// (0 is a call of a peer that names no thread).
CallIdentity identityFor(const Link& link);

// After this thread gave up on a call of `identity`: if it was at top level,
// the thread takes a new number, so that its next calls do not wait in the
// peer's lane behind the one it gave up on, which may still be running there.
void renewThreadNumber(const CallIdentity& identity);

// The top-level calls of one connection, each in its lane, each lane run by
// one worker at a time. A lane ends when it is empty, so lanes come and go
// with the calls in progress. At most `share` workers run (or wait for)
// the connection's lanes at once, a worker that waits inside a call for the
// peer included; the lanes beyond wait their turn here, not in the pool, so
// other connections find the workers the share leaves. A worker runs one
// task of a lane, then the lane goes behind the others of the connection,
// and behind the pool's queue when other work waits there.
class Lanes : public std::enable_shared_from_this<Lanes> {
public:
    Lanes(WorkerPool& pool, std::size_t share) : pool_(pool), share_(share > 0 ? share : 1) {}

    // The lane of a calling thread (`byObject` false) or of an object.
    struct Key {
        std::uint64_t value;
        bool byObject;
        bool operator==(const Key& other) const { return value == other.value && byObject == other.byObject; }
    };

    // Loop thread: runs `task` after the tasks queued before it in its lane.
    void post(Key key, std::unique_ptr<Task> task);

    // Any thread: the workers running (or queued to run) this connection's
    // lanes now, and the calls in them that wait for one.
    struct Load {
        std::size_t running;
        std::size_t waiting;
    };
    Load load() const;
    std::size_t share() const { return share_; }

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>()(key.value) ^ (key.byObject ? 0x9e3779b97f4a7c15u : 0u);
        }
    };
    // On a worker: the lanes' tasks, one at a time, while this connection has
    // lanes ready and nothing else waits for the pool.
    void run(Key key);

    WorkerPool& pool_;
    const std::size_t share_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, std::deque<std::unique_ptr<Task>>, KeyHash> lanes_;
    std::deque<Key> ready_;    // lanes with tasks and no worker, in turn
    std::size_t running_ = 0;  // workers given to the lanes, at most share_
    std::size_t waiting_ = 0;  // tasks in the lanes, not yet begun
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_ROUTING_H
