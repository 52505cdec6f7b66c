// Which thread runs a call that arrives from a peer.
//
// Every call carries the thread it belongs to (its chain): the calling
// thread's own number, or, for a call made while serving one of the peer's,
// the number that call came with. So a call the peer makes back while a
// thread of this process waits for it carries that thread's number, and runs
// on that thread (Waiter), which is idle until its own call returns: nesting
// takes no other thread at any depth, and a callback into a thread that holds
// a recursive lock works as it does in one process. Any other call arrives at
// top level and runs on the worker pool, in a lane (Lanes) that keeps the
// calls of one calling thread, or of one object when the peer names no
// thread, one after another in the order they arrived.
#ifndef PELTO_TRANSPORT_DISPATCH_H
#define PELTO_TRANSPORT_DISPATCH_H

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

#include "workers.h"

namespace pelto::transport {

struct Link;

// A thread of this process waiting for a call it made on a connection. The
// loop hands it the calls the peer makes within that one, and tells it when
// the call has ended.
class Waiter {
public:
    explicit Waiter(std::uint64_t chain) : chain_(chain) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::uint64_t chain() const { return chain_; }
    // The connection's number for the call; loop thread only.
    std::uint64_t call = 0;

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

private:
    const std::uint64_t chain_;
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

// While a thread serves a call from a peer: the call's link and chain, so that
// the calls it makes on that link carry the chain back.
class ServingScope {
public:
    ServingScope(const Link* link, std::uint64_t chain);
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
    const std::uint64_t chain_;
    ServingScope* const outer_;
    friend std::uint64_t chainFor(const Link& link, bool serverSide);

    // After this thread gave up on a call of `chain`: if the chain is its own, it
    // takes a new number, so that its next calls do not wait in the peer behind
    // the one it gave up on, which may still be running there.
    void renewChain(std::uint64_t chain);
};

// The chain a call this thread makes on `link` carries: that of the innermost
// call it serves from the same link, or else its own number, marked with the
// side of the connection this process is on so that it differs from every
// number the peer gives. Never 0, which is a call of a peer that names no
// thread.
std::uint64_t chainFor(const Link& link, bool serverSide);

// After this thread gave up on a call of `chain`: if the chain is its own, it
// takes a new number, so that its next calls do not wait in the peer behind
// the one it gave up on, which may still be running there.
void renewChain(std::uint64_t chain);

// The top-level calls of one connection, each in its lane, each lane run by
// one worker at a time. A lane ends when it is empty, so lanes come and go
// with the calls in progress.
class Lanes : public std::enable_shared_from_this<Lanes> {
public:
    explicit Lanes(WorkerPool& pool) : pool_(pool) {}

    // The lane of a calling thread (`byObject` false) or of an object.
    struct Key {
        std::uint64_t value;
        bool byObject;
        bool operator==(const Key& other) const { return value == other.value && byObject == other.byObject; }
    };

    // Loop thread: runs `task` after the tasks queued before it in its lane.
    void post(Key key, std::unique_ptr<Task> task);

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>()(key.value) ^ (key.byObject ? 0x9e3779b97f4a7c15u : 0u);
        }
    };
    // On a worker: the lane's tasks until it is empty.
    void run(Key key);

    WorkerPool& pool_;
    std::mutex mutex_;
    std::unordered_map<Key, std::deque<std::unique_ptr<Task>>, KeyHash> lanes_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_DISPATCH_H
