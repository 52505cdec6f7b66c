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
};

std::vector<Entry>& entries() {
    static std::vector<Entry> instance;
    return instance;
}

}  // namespace

void add(int group, std::string name, std::function<void(benchmark::State&)> run, std::vector<int> threads) {
    entries().push_back({group, std::move(name), std::move(run), std::move(threads)});
}

void registerAll(int rounds) {
    auto& all = entries();
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.group < b.group; });
    for (auto first = all.begin(); first != all.end();) {
        const auto last = std::find_if(first, all.end(), [&](const Entry& e) { return e.group != first->group; });
        for (int round = 0; round < rounds; ++round) {
            for (auto entry = first; entry != last; ++entry) {
                if (entry->threads.empty()) {
                    benchmark::RegisterBenchmark(entry->name.c_str(), entry->run);
                    continue;
                }
                for (const int threads : entry->threads) {
                    benchmark::RegisterBenchmark(entry->name.c_str(), entry->run)->Threads(threads);
                }
            }
        }
        first = last;
    }
}

}  // namespace pelto_bench
