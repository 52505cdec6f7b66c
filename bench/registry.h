// The benchmarks are collected at start-up and registered by main, each one
// `rounds` times. The rounds of a group are interleaved (round 1 of every
// benchmark of the group, then round 2, ...), so that a burst of load elsewhere
// on the machine lands on one sample of a benchmark and of its floor rather
// than on all samples of one of them; ratios.py takes the median of each.
// Groups run in order; the conversions of each population size form a group of
// their own, so that only one population is alive at a time.
#ifndef PELTO_BENCH_REGISTRY_H
#define PELTO_BENCH_REGISTRY_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace pelto_bench

#endif  // PELTO_BENCH_REGISTRY_H
