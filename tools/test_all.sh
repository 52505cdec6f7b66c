#!/usr/bin/env bash
# Builds and runs every test: the debug build with GCC and the release build
# with Clang, both with warnings as errors, a short run of the benchmarks
# (allocations checked, times not judged), then the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then a short run of each fuzz target and an install used by a consumer
# project (find_package and pkg-config).
set -euo pipefail
cd "$(dirname "$0")/.."

run_workflow() {
    echo "==== $1"
    cmake --workflow --preset "$1"
}

run_workflow ci-gcc
run_workflow ci-clang

echo "==== benchmarks, once each (figures not judged)"
build/ci-clang/bench/pelto_bench --rounds=1 --benchmark_min_time=0.01 \
    --benchmark_out=build/ci-clang/bench-smoke.json --benchmark_out_format=json >/dev/null
python3 bench/ratios.py build/ci-clang/bench-smoke.json --check-allocations
run_workflow asan
run_workflow tsan

echo "==== fuzz targets"
PELTO_FUZZ_SECONDS=${PELTO_FUZZ_SECONDS:-15} tools/run_fuzzers.sh

echo "==== install and use from another project"
tools/check_install.sh
