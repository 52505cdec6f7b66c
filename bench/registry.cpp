#include "registry.h"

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

std::vector<Entry>& entries() {
    static std::vector<Entry> instance;
    return instance;
}

}  // namespace

void add(int group, std::string name, std::function<void(benchmark::State&)> run, std::vector<int> threads,
         bool realTime, int iterations) {
    entries().push_back({group, std::move(name), std::move(run), std::move(threads), realTime, iterations});
}

void registerAll(int rounds) {
    auto& all = entries();
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.group < b.group; });
    for (auto first = all.begin(); first != all.end();) {
        const auto last = std::find_if(first, all.end(), [&](const Entry& e) { return e.group != first->group; });
        for (int round = 0; round < rounds; ++round) {
            for (auto entry = first; entry != last; ++entry) {
                const auto configure = [&](benchmark::internal::Benchmark* benchmark) {
                    if (entry->realTime) benchmark->UseRealTime();
                    if (entry->iterations > 0) benchmark->Iterations(entry->iterations);
                    return benchmark;
                };
                if (entry->threads.empty()) {
                    configure(benchmark::RegisterBenchmark(entry->name.c_str(), entry->run));
                    continue;
                }
                for (const int threads : entry->threads) {
                    configure(benchmark::RegisterBenchmark(entry->name.c_str(), entry->run))->Threads(threads);
                }
            }
        }
        first = last;
    }
}

}  // namespace pelto_bench
