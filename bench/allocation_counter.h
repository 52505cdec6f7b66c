// Heap allocations made by the calling thread, counted by the replaced global
// operator new of this program (which the component and the stand-ins call too).
#ifndef PELTO_BENCH_ALLOCATION_COUNTER_H
#define PELTO_BENCH_ALLOCATION_COUNTER_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace pelto_bench {

std::uint64_t threadAllocations();

// Reports the allocations of the timed loop as the counter "allocs" (per
// iteration; summed over threads, divided by all their iterations).
class AllocationScope {
public:
    explicit AllocationScope(benchmark::State& state) : state_(state), before_(threadAllocations()) {}
    ~AllocationScope() {
        state_.counters["allocs"] =
            benchmark::Counter(static_cast<double>(threadAllocations() - before_), benchmark::Counter::kAvgIterations);
    }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

private:
    benchmark::State& state_;
    std::uint64_t before_;
};

}  // namespace pelto_bench

#endif  // PELTO_BENCH_ALLOCATION_COUNTER_H
