// What the transport counts as it serves, for its snapshots (rpc/stats.cpp):
// each counter an atomic written where the thing happens (a loop, a serving
// thread) and read by any thread at any time, so that a snapshot neither
// locks a call's path nor waits for a loop, and counting costs a call a few
// uncontended atomic additions. A counter one thread alone writes (a
// connection's loop) is added to with a plain load and store.
#ifndef PELTO_TRANSPORT_COUNTERS_H
#define PELTO_TRANSPORT_COUNTERS_H

#include <pelto/common_lists.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>

namespace pelto::transport {

// A call's latency, from its admission to the end of its operation, is
// counted in the first bucket whose bound (ns) it does not pass; the last
// bucket has none.
inline constexpr std::uint64_t kLatencyBoundsNs[] = {
    25'000,    50'000,     100'000,    250'000,     500'000,       1'000'000,      2'500'000,
    5'000'000, 10'000'000, 25'000'000, 100'000'000, 1'000'000'000, 10'000'000'000,
};
inline constexpr std::size_t kLatencyBuckets = std::size(kLatencyBoundsNs) + 1;

// Every operation of the lists, numbered in their order.
namespace detail {
template <class... Lists>
struct Joined;
template <class... Ops>
struct Joined<lists::List<Ops...>> {
    using type = lists::List<Ops...>;
};
template <class... A, class... B, class... Rest>
struct Joined<lists::List<A...>, lists::List<B...>, Rest...> {
    using type = typename Joined<lists::List<A..., B...>, Rest...>::type;
};
template <class Op, class... Ops>
constexpr std::size_t numberIn(lists::List<Ops...>) {
    std::size_t number = 0;
    bool found = false;
    ((found = found || std::is_same_v<Op, Ops>, number += found ? 0 : 1), ...);
    return number;
}
}  // namespace detail
#define PELTO_TRANSPORT_OPERATIONS_OF(x, Name, Side) , lists::ObjectTraits<pelto_##x##_t>::Operations
using AllOperations = typename detail::Joined<lists::List<> PELTO_OBJECT_TYPES(PELTO_TRANSPORT_OPERATIONS_OF)>::type;
#undef PELTO_TRANSPORT_OPERATIONS_OF
inline constexpr std::size_t kOperations = AllOperations::size;
template <class Op>
inline constexpr std::size_t kOperationNumber = detail::numberIn<Op>(AllOperations{});

// The flat names of operation `number`: its object type ("bitmap") and its
// own ("write_chunk").
struct OperationName {
    const char* objectType;
    const char* operation;
};
const OperationName& operationName(std::size_t number);

// Adds to a counter that only the calling thread writes.
inline void addOwn(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
inline void subtractOwn(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) - amount, std::memory_order_relaxed);
}
// Adds to a counter that several threads write.
inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// What one operation served here counts. Its calls are the sum of its
// latency buckets.
struct OperationCounters {
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets> latency{};
    std::atomic<std::uint64_t> latencySumNs{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> failed{0};

    // A call ran, and took `took` from its admission.
    void ran(std::chrono::nanoseconds took, bool threw);
};

// What a server, or a client's connection, has counted over every connection
// it has had.
struct ServiceCounters {
    std::array<OperationCounters, kOperations> operations{};
    std::atomic<std::uint64_t> refusedByBound{0};
    std::atomic<std::uint64_t> refusedForArguments{0};
    std::atomic<std::uint64_t> heartbeatsMissed{0};  // in the silences that have ended
    std::atomic<std::uint64_t> heartbeatsMissedShown{0};
    std::atomic<std::uint64_t> connectionsRefused{0};
};

// Why a call of the peer's did not run.
enum class Refusal {
    bound,      // past max_calls_per_connection, max_bytes_per_connection or max_nesting_depth
    arguments,  // an argument the flat interface does not allow
};

// One connection's, kept in its Link, so that the threads serving its calls
// reach them after it has gone; what its loop keeps as it goes (its calls in
// progress, its calls on the peer, when it last heard from the peer) is
// published here as it changes.
struct ConnectionCounters {
    std::shared_ptr<ServiceCounters> service;
    std::atomic<std::uint64_t> calls{0};  // operations run
    std::atomic<std::uint64_t> refusedByBound{0};
    std::atomic<std::uint64_t> refusedForArguments{0};
    std::atomic<std::uint64_t> heartbeatsMissed{0};  // in the silences that have ended
    std::atomic<std::uint64_t> heartbeatsMissedShown{0};
    std::atomic<std::uint64_t> inProgress{0};   // as admit counts them
    std::atomic<std::uint64_t> callsToPeer{0};  // this process's calls on the peer, unanswered
    std::atomic<std::int64_t> lastHeardNs{0};   // on the loop's clock (CLOCK_MONOTONIC)
    std::atomic<bool> client{false};            // a server's: the peer asked for the bootstrap

    // From any thread.
    void refused(Refusal why) {
        add(why == Refusal::bound ? refusedByBound : refusedForArguments);
        add(why == Refusal::bound ? service->refusedByBound : service->refusedForArguments);
    }
    // The loop's: a silence of the peer's has ended, after lastHeardNs has
    // been set past it. The heartbeats it missed are added after that, with a
    // release, and a snapshot reads them before lastHeardNs, with an acquire:
    // so it may miss a silence for a moment, but never counts one twice.
    void silenceEnded(std::chrono::nanoseconds silence, std::chrono::nanoseconds interval);
};

// What a snapshot shows of a count made of counters it cannot read at one
// moment (the heartbeats of ended silences and of the silence going on):
// never less than it showed before, so that it does not go down.
inline std::uint64_t shownAtLeast(std::atomic<std::uint64_t>& shown, std::uint64_t value) {
    std::uint64_t before = shown.load(std::memory_order_relaxed);
    while (before < value && !shown.compare_exchange_weak(before, value, std::memory_order_relaxed)) {}
    return std::max(before, value);
}

// The heartbeats a silence of `silence` missed: the whole intervals past the
// two within which a live peer of this transport is always heard from (a
// ping after one, its answer at the pinged side's next beat). None without
// heartbeats.
inline std::uint64_t heartbeatsMissedIn(std::chrono::nanoseconds silence, std::chrono::nanoseconds interval) {
    if (interval.count() <= 0 || silence < 3 * interval) return 0;
    return static_cast<std::uint64_t>(silence / interval) - 2;
}

inline void ConnectionCounters::silenceEnded(std::chrono::nanoseconds silence, std::chrono::nanoseconds interval) {
    const std::uint64_t missed = heartbeatsMissedIn(silence, interval);
    if (missed == 0) return;
    heartbeatsMissed.store(heartbeatsMissed.load(std::memory_order_relaxed) + missed, std::memory_order_release);
    service->heartbeatsMissed.fetch_add(missed, std::memory_order_release);
}

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_COUNTERS_H
