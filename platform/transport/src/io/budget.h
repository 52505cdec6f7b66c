// What a server holds for its peers, counted against one bound for the whole
// server (max_bytes_total) and, connection by connection, against each one's
// own (max_bytes_per_connection).
//
// A connection's Holding counts the bytes it holds: the messages read from
// its peer that the RPC system still holds (a message is claimed before it is
// allocated), the parameters of its calls in progress, the answers built for
// it and the messages queued to it that its peer has not taken. Each is a
// Claim, given back as it goes. The Budget sums every holding of a server; a
// client's connection has a budget of its own.
//
// Room: a connection within its bound may take `bytes` more while the budget
// has room for twice that beyond what the server holds and what the
// connection holds already: the connections that hold the most are the first
// to wait as the budget fills, one connection never holds more than half of
// what the others leave, and a small message finds room after a large one no
// longer does.
//
// Threads: a holding is used, and its claims made and given back, on its
// connection's loop thread only, and its held() may be read from any thread;
// the budget is shared by the loops of a server, and its used() and limit()
// may be read from any thread.
#ifndef PELTO_TRANSPORT_BUDGET_H
#define PELTO_TRANSPORT_BUDGET_H

#include <kj/async.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pelto::transport {

class Holding;
class LoopEntry;

class Budget {
public:
    explicit Budget(std::uint64_t limit);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    std::uint64_t limit() const { return limit_; }
    // What the server's connections hold now; any thread, without a lock.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    // Whether a connection that holds `held` may take `bytes` more (above).
    bool hasRoom(std::uint64_t held, std::uint64_t bytes) const;

private:
    friend class Holding;
    // Weak, and woken through its loop: a holding is let go of on its own
    // loop's thread only, where the promises of its waits belong.
    struct Waiting {
        const Holding* key;
        std::weak_ptr<Holding> holding;
        std::shared_ptr<const LoopEntry> loop;
        std::uint64_t held;   // what it held when it began to wait
        std::uint64_t bytes;  // what it asks for
    };

    void take(std::uint64_t bytes);
    // Wakes the holdings whose room has come.
    void giveBack(std::uint64_t bytes);
    // Until room has come for `bytes` more to a holding of `held`; false when
    // it has already.
    bool wait(const std::shared_ptr<Holding>& holding, std::uint64_t held, std::uint64_t bytes);
    void wakeWaiting();

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
    // The least room a waiting holding needs (what it holds and twice what it
    // asks), so that a release looks at the waiting ones only when it may
    // serve one; the most there is while none waits.
    std::atomic<std::uint64_t> leastNeeded_;
    std::mutex mutex_;  // guards waiting_ and the stores to leastNeeded_
    std::vector<Waiting> waiting_;
};

// Bytes held, given back when it goes (or as given back in part).
class Claim {
public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    // `bytes` of it (at most what it holds) as a claim of their own.
    Claim take(std::uint64_t bytes);
    // Another claim of the same holding becomes part of this one.
    void add(Claim&& other);
    // Gives back `bytes` of it (at most what it holds).
    void giveBack(std::uint64_t bytes);

private:
    friend class Holding;
    Claim(std::shared_ptr<Holding> holding, std::uint64_t bytes) : holding_(std::move(holding)), bytes_(bytes) {}

    std::shared_ptr<Holding> holding_;
    std::uint64_t bytes_ = 0;
};

// One connection's part of its server's budget, shared: it outlives its
// connection while claims of it do (messages the RPC system lets go of a few
// turns later).
class Holding : public std::enable_shared_from_this<Holding> {
public:
    // Wake-ups from other loops reach it through `loop`.
    Holding(std::shared_ptr<Budget> budget, std::uint64_t bound, std::shared_ptr<const LoopEntry> loop);
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    const std::shared_ptr<Budget>& budget() const { return budget_; }
    std::uint64_t bound() const { return bound_; }
    // What it holds; also from other threads, for a snapshot.
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    bool withinBound() const { return held() <= bound_; }
    // Whether `bytes` more keep the connection within its bound and find room
    // in the budget.
    bool hasRoom(std::uint64_t bytes) const { return boundLeavesRoomFor(bytes) && budget_->hasRoom(held(), bytes); }
    // Whether `bytes` more keep it within its bound (however large `bytes`).
    bool boundLeavesRoomFor(std::uint64_t bytes) const { return bytes <= bound_ && held() <= bound_ - bytes; }
    // The room the connection needs for an answer that found none; until it
    // has it, nothing more is read from its peer. Zero: none.
    std::uint64_t owed() const { return owed_; }
    void owe(std::uint64_t bytes) { owed_ = bytes; }
    // Why `bytes` more find no room.
    kj::String noRoomFor(std::uint64_t bytes) const;

    // Whatever the bounds: what the RPC system writes, and what takes the
    // place of a message already claimed.
    Claim claim(std::uint64_t bytes);
    // Resolves once room may have come for `bytes` more: a claim of this
    // holding has been given back, or the budget has room for it (at once
    // when it has, and the bound too). The caller asks again.
    kj::Promise<void> roomFor(std::uint64_t bytes);

private:
    friend class Budget;
    friend class Claim;
    void giveBack(std::uint64_t bytes);
    // Loop thread: the waits ask again.
    void wake();

    const std::shared_ptr<Budget> budget_;
    const std::uint64_t bound_;
    const std::shared_ptr<const LoopEntry> loop_;
    std::atomic<std::uint64_t> held_{0};  // written on the loop thread only
    std::uint64_t owed_ = 0;
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> waits_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_BUDGET_H
