// The counters' names and buckets.
#include "rpc/counters.h"

#include <algorithm>

namespace pelto::transport {

namespace {

// Builds the table of operation names at compile time, in the order that numbers the operations,
// and sorts finished calls into latency buckets.
template <class... Ops>
constexpr std::array<OperationName, sizeof...(Ops)> namesOf(lists::List<Ops...>) {
    return {OperationName{lists::ObjectTraits<typename Ops::Handle>::name, Ops::name}...};
}

constexpr auto kOperationNames = namesOf(AllOperations{});

}  // namespace

// Throws std::out_of_range for a number past the last operation.
const OperationName& operationName(std::size_t number) { return kOperationNames.at(number); }

void OperationCounters::ran(std::chrono::nanoseconds took, bool threw) {
    // A negative duration counts as 0 rather than wrapping to a huge one.
    const auto ns = static_cast<std::uint64_t>(std::max<std::chrono::nanoseconds::rep>(0, took.count()));
    // 25'000 ns falls in bucket 0, 25'001 in bucket 1, and anything over 10 s in the last, 13.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(std::begin(kLatencyBoundsNs), std::end(kLatencyBoundsNs), ns) - std::begin(kLatencyBoundsNs));
    add(latency[bucket]);
    add(latencySumNs, ns);
    if (threw) add(failed);
}

}  // namespace pelto::transport
