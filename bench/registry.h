// The benchmarks are collected at start-up and registered by main, each one
// `rounds` times. The rounds of a group are interleaved (round 1 of every
// benchmark of the group, then round 2, ...), and within a round a benchmark
// and its floor run one after the other (with threads, at each thread count in
// turn), so that a burst of load elsewhere on the machine lands on one sample
// of a benchmark and of its floor rather than on all samples of one of them;
// ratios.py takes the medians.
// Groups run in order; the conversions of each population size form a group of
// their own, so that only one population is alive at a time.
#ifndef PELTO_BENCH_REGISTRY_H
#define PELTO_BENCH_REGISTRY_H

#include <benchmark/benchmark.h>
#include <sched.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "locked_operations.h"

namespace pelto_bench {

enum Group : int {
    kCrossings = 0,
    kValues = 1,
    kLocks = 2,
    kThreads = 3,
    kTransport = 4,
    kConversions = 10,  // plus the index of the population size
};

// threads: the thread counts to run it with; empty for a single thread.
// realTime: measured in wall-clock time (for work that waits on other threads
// or processes). iterations: a fixed count instead of Google Benchmark's own.
void add(int group, std::string name, std::function<void(benchmark::State&)> run, std::vector<int> threads = {},
         bool realTime = false, int iterations = 0);

void registerAll(int rounds);

// Pinning: with it on, each thread of a step benchmark runs on a CPU of its own
// for the timed loop, the first thread on the last CPU the process may use, the
// next on the one before, and so on (wrapping around).
void enablePinning();
// The CPUs pinned to, for the record; empty when pinning is off.
std::string pinnedCpus();

class PinnedThread {
public:
    explicit PinnedThread(int threadIndex);
    ~PinnedThread();
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    bool pinned_ = false;
    cpu_set_t saved_{};  // the thread's CPUs before
};

struct StepOptions {
    std::vector<int> threads;  // as for add
    // Count the locked operations of one step (locked_operations.h): for the
    // crossings and their floors, at one population size.
    bool countLocked = false;
};

void addLockedCount(std::string name, MakeStep make);
// Counts every step registered with countLocked; name and count of each.
std::vector<std::pair<std::string, long>> countLockedOperations();

// A benchmark given as its step: make() (or make(threadIndex)) builds what it
// needs, once per run and outside the timed loop, and returns the callable that
// does one operation. The timed loop calls it once per iteration, pinned, and
// counts allocations; the locked-operation count calls the same step.
template <class Make>
auto makeStep(const Make& make, int threadIndex) {
    if constexpr (std::is_invocable_v<const Make&, int>) {
        return make(threadIndex);
    } else {
        static_cast<void>(threadIndex);
        return make();
    }
}

template <class Make>
void addStep(int group, const std::string& name, Make make, StepOptions options = {}) {
    add(
        group, name,
        [make](benchmark::State& state) {
            const PinnedThread pinned(state.thread_index());
            auto step = makeStep(make, state.thread_index());
            const AllocationScope allocations(state);
            for (auto _ : state) step();
        },
        options.threads);
    if (options.countLocked) addLockedCount(name, [make]() -> Step { return makeStep(make, 0); });
}

}  // namespace pelto_bench

#endif  // PELTO_BENCH_REGISTRY_H
