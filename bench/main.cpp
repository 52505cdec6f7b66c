// The benchmark main: registers every benchmark --rounds=N times (5 by
// default; see registry.h), counts the locked operations of the crossings,
// runs the selected benchmarks, then checks that every flat object they made is
// gone again. --pin pins the step benchmarks (registry.h); other arguments are
// Google Benchmark's.
#include <benchmark/benchmark.h>
#include <pelto/testing.h>
#include <sched.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "registry.h"

namespace {

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

#ifdef NDEBUG
constexpr const char* kBuild = "release (NDEBUG)";
#else
constexpr const char* kBuild = "debug: figures are not meaningful";
#endif

// The CPU's name as the kernel gives it, for the table.
std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

// The CPUs this process may run on, as taskset lists them ("8-13"), and how many.
std::pair<std::string, std::size_t> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return {"unknown", 0};
    std::string list;
    std::size_t count = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        std::size_t last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        count += last - cpu + 1;
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return {list, count};
}

}  // namespace

int main(int argc, char** argv) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();

    // Until a process starts its first thread, libstdc++ counts std::shared_ptr
    // references without atomic instructions (glibc's __libc_single_threaded).
    // A program that uses the component has threads, and the benchmarks of item
    // 5 start some: one thread here makes every benchmark, whatever ran before
    // it, count as such a program does.
    std::thread([] {}).join();

    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::atoi(argv[i] + 9);
            if (rounds < 1) {
                std::cerr << "pelto_bench: --rounds wants a positive count\n";
                return 1;
            }
        } else if (std::strcmp(argv[i], "--pin") == 0) {
            pelto_bench::enablePinning();
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    pelto_bench::registerAll(rounds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("compiler", kCompiler);
    benchmark::AddCustomContext("build", kBuild);
    benchmark::AddCustomContext("rounds", std::to_string(rounds));
    benchmark::AddCustomContext("cpu_model", cpuModel());
    const auto [cpuList, cpuCount] = allowedCpus();
    benchmark::AddCustomContext("cpu_list", cpuList);
    benchmark::AddCustomContext("cpu_count", std::to_string(cpuCount));
    benchmark::AddCustomContext("pinned", pelto_bench::pinnedCpus().empty() ? "no" : pelto_bench::pinnedCpus());
    // Before any benchmark has made a thread or a population, so that each
    // child starts from this one thread.
    for (const auto& [name, count] : pelto_bench::countLockedOperations()) {
        benchmark::AddCustomContext("locked_operations " + name, std::to_string(count));
    }
    benchmark::RunSpecifiedBenchmarks();
    pelto_bench::tearDown();
    benchmark::Shutdown();

    const pelto::testing::LiveCounts after = pelto::testing::liveCounts();
    if (after != before) {
        std::cerr << "pelto_bench: live flat objects changed: before {" << before << "}, after {" << after << "}\n";
        return 1;
    }
    return 0;
}
