#!/usr/bin/env bash
# Builds and runs every test: the format check, the debug build with GCC and
# the release build with Clang, both with warnings as errors, the lint check
# on the Clang build's compile commands, a short run of the benchmarks
# (allocations checked, times not judged), then the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then a short run of each fuzz target and an install used by a consumer
# project (find_package and pkg-config).
#
# Every suite runs, also after one has failed; the last line gives the verdict:
# how many suites and tests passed and failed, and how many tests were
# skipped, which the line before it names (a test that needs root or a tool
# this machine lacks). A CTest suite counts its tests; any other suite counts
# as one test. Each suite ends with a line that gives its time, and the
# verdict gives the whole run's. Exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."

log_dir=build/test-all
mkdir -p "$log_dir"

suites_passed=0
suites_failed=0
tests_passed=0
tests_failed=0
tests_skipped=0
failed_names=()
skipped_names=()
started=$SECONDS

# "1 h 02 min 05 s", "3 min 07 s", "12 s"
duration() {
    local seconds=$1
    if ((seconds >= 3600)); then
        printf '%d h %02d min %02d s' $((seconds / 3600)) $((seconds % 3600 / 60)) $((seconds % 60))
    elif ((seconds >= 60)); then
        printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
    else
        printf '%d s' "$seconds"
    fi
}

# suite <name> <command...>: runs the command, shows its output and counts it.
suite() {
    local name=$1
    shift
    echo "==== $name"
    local log=$log_dir/$name.log
    local began=$SECONDS
    "$@" 2>&1 | tee "$log"
    local status=${PIPESTATUS[0]}
    local took
    took=$(duration $((SECONDS - began)))

    # "100% tests passed, 0 tests failed out of 221" is CTest's summary line;
    # the skipped tests are among those it counts as passed, and it names
    # each after it: "  53 - Synchronize.ThreadSanitizer... (Skipped)".
    local summary passed failed skipped=()
    summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        mapfile -t skipped < <(sed -n -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
        failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
        passed=$(($(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary") - failed - ${#skipped[@]}))
    elif [ "$status" -eq 0 ]; then
        passed=1 failed=0
    else
        passed=0 failed=1
    fi
    tests_passed=$((tests_passed + passed))
    tests_failed=$((tests_failed + failed))
    tests_skipped=$((tests_skipped + ${#skipped[@]}))
    local test
    for test in "${skipped[@]}"; do skipped_names+=("$name: $test"); done
    if [ "$status" -eq 0 ]; then
        suites_passed=$((suites_passed + 1))
        echo "==== $name passed in $took"
    else
        suites_failed=$((suites_failed + 1))
        failed_names+=("$name")
        echo "==== $name FAILED (exit status $status) in $took"
    fi
}

# Every benchmark once, very short, but the 1,000,000-object population, and
# the client processes' script; times are not judged, allocations and locked
# operations are.
benchmark_smoke() {
    build/ci-clang/bench/pelto_bench --rounds=1 --benchmark_min_time=0.01 --benchmark_filter="-/1000000/|transport/idle" \
        --benchmark_out=build/ci-clang/bench-smoke.json --benchmark_out_format=json >/dev/null &&
        python3 bench/ratios.py build/ci-clang/bench-smoke.json --check-allocations --check-locked --check-handoffs &&
        bench/client_processes.sh build/ci-clang/bench "" 480 >/dev/null
}

suite format tools/check_format.sh
suite ci-gcc cmake --workflow --preset ci-gcc
suite ci-clang cmake --workflow --preset ci-clang
suite lint tools/lint.sh build/ci-clang
suite benchmarks benchmark_smoke
suite asan cmake --workflow --preset asan
suite tsan cmake --workflow --preset tsan
suite fuzz env PELTO_FUZZ_SECONDS="${PELTO_FUZZ_SECONDS:-15}" tools/run_fuzzers.sh
suite install tools/check_install.sh

if ((suites_failed > 0)); then echo "failed suites: ${failed_names[*]}"; fi
if ((tests_skipped > 0)); then
    echo "skipped tests:"
    printf '  %s\n' "${skipped_names[@]}"
fi
echo "test_all: suites $suites_passed passed, $suites_failed failed; tests $tests_passed passed, $tests_failed failed," \
    "$tests_skipped skipped; $(duration $((SECONDS - started))) in all"
((suites_failed == 0))
