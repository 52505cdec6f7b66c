// The benchmark main: registers every benchmark --rounds=N times (5 by
// default; see registry.h), runs the selected ones, then checks that every flat
// object they made is gone again. Other arguments are Google Benchmark's.
#include <benchmark/benchmark.h>
#include <pelto/testing.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "objects.h"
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
