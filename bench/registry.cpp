/*
 * Collects benchmark entries and locked-count steps in function-local statics, then hands the
 * entries to Google Benchmark in group order. Entries have to be added before registerAll runs,
 * since it walks the list as it stands at that moment. A separate pinning state, filled once by
 * enablePinning, is read by each PinnedThread to choose a CPU for its thread.
 */
#include "registry.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace pelto_bench {
namespace {

struct Entry {
    int group;
    std::string name;
    std::function<void(benchmark::State&)> run;
    std::vector<int> threads;
    bool realTime;
    int iterations;
};

// Built on first call, so a namespace-scope initializer in another source file can add entries
// whatever the order in which files are initialized.
std::vector<Entry>& entries() {
    static std::vector<Entry> instance;
    return instance;
}

struct Pinning {
    bool on = false;
    std::vector<std::size_t> cpus;  // the CPUs the process may use, last first
};

Pinning& pinning() {
    static Pinning instance;
    return instance;
}

std::vector<std::pair<std::string, MakeStep>>& lockedCounts() {
    static std::vector<std::pair<std::string, MakeStep>> instance;
    return instance;
}

}  // namespace

void enablePinning() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    auto& state = pinning();
    state.cpus.clear();
    // The test compares before it decrements, so the body sees CPU_SETSIZE - 1 down to 0 and the
    // unsigned index never wraps inside it.
    for (std::size_t cpu = CPU_SETSIZE; cpu-- > 0;) {
        if (CPU_ISSET(cpu, &allowed)) state.cpus.push_back(cpu);
    }
    // An empty list leaves pinning off, which keeps the modulo in PinnedThread from dividing by
    // zero.
    state.on = !state.cpus.empty();
}

std::string pinnedCpus() {
    const auto& state = pinning();
    if (!state.on) return {};
    return "thread i on CPU " + std::to_string(state.cpus.front()) + " - i (of " + std::to_string(state.cpus.size()) +
           " allowed)";
}

// Pid 0 means the calling thread, so construct and destroy this on the thread to be pinned. If
// either affinity call fails, the thread runs unpinned and the destructor restores nothing.
PinnedThread::PinnedThread(int threadIndex) {
    const auto& state = pinning();
    if (!state.on) return;
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t only;
    CPU_ZERO(&only);
    // With CPUs {7, 6, 5, 4}, thread 1 gets CPU 6, and thread 5 wraps to index 1 and shares it.
    CPU_SET(state.cpus[static_cast<std::size_t>(threadIndex) % state.cpus.size()], &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0) return;
    saved_ = before;
    pinned_ = true;
}

PinnedThread::~PinnedThread() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
}

void addLockedCount(std::string name, MakeStep make) { lockedCounts().emplace_back(std::move(name), std::move(make)); }

std::vector<std::pair<std::string, long>> countLockedOperations() {
    std::vector<std::pair<std::string, long>> counts;
    for (const auto& [name, make] : lockedCounts()) counts.emplace_back(name, lockedOperations(make));
    return counts;
}

void add(int group, std::string name, std::function<void(benchmark::State&)> run, std::vector<int> threads,
         bool realTime, int iterations) {
    entries().push_back({group, std::move(name), std::move(run), std::move(threads), realTime, iterations});
}

void registerAll(int rounds) {
    auto& all = entries();
    // Stability keeps the order of addition within a group, on which the pairing of neighbours
    // below depends.
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.group < b.group; });
    for (auto first = all.begin(); first != all.end();) {
        const auto last = std::find_if(first, all.end(), [&](const Entry& e) { return e.group != first->group; });
        for (int round = 0; round < rounds; ++round) {
            const auto registerOne = [](const Entry& entry) {
                auto* const benchmark = benchmark::RegisterBenchmark(entry.name.c_str(), entry.run);
                if (entry.realTime) benchmark->UseRealTime();
                if (entry.iterations > 0) benchmark->Iterations(entry.iterations);
                return benchmark;
            };
            // In order; consecutive benchmarks with the same thread counts run at
            // each count in turn, so that a variant and its floor at one count
            // run one after the other.
            for (auto entry = first; entry != last;) {
                const auto sameThreads = [&](const Entry& e) { return e.threads == entry->threads; };
                // The run includes at least the entry itself, so the loop advances. Two neighbours
                // A and B with threads {1, 4} register as A/1, B/1, A/4, B/4.
                const auto runEnd =
                    entry->threads.empty() ? std::next(entry) : std::find_if_not(entry, last, sameThreads);
                if (entry->threads.empty()) {
                    registerOne(*entry);
                } else {
                    for (const int threads : entry->threads) {
                        for (auto member = entry; member != runEnd; ++member) registerOne(*member)->Threads(threads);
                    }
                }
                entry = runEnd;
            }
        }
        first = last;
    }
}

}  // namespace pelto_bench
