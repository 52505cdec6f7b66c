#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target for a fixed time on a
# copy of its seed corpus (tests/fuzz/corpus/<target>), so the tree is never
# written. Exits non-zero when a target finds a crash, a leak or a broken
# invariant; the reproducer is kept under build/fuzz/artifacts/<target>/.
#
#   PELTO_FUZZ_SECONDS   seconds per target (default 20)
#   PELTO_FUZZ_JOBS      build jobs (default: the build tool's choice)
#
# Where Clang's fuzzer runtime is missing, it says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${PELTO_FUZZ_SECONDS:-20}
targets=(transfer_result_fuzzer value_fuzzer bridge_fuzzer transport_receive_fuzzer)

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe_dir/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
    ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    echo "run_fuzzers: clang++ with the libFuzzer runtime is not available here; no fuzzing done"
    exit 0
fi

echo "==== build (fuzz preset)"
cmake --preset fuzz >/dev/null
build=(cmake --build --preset fuzz)
if [ -n "${PELTO_FUZZ_JOBS:-}" ]; then build+=(--parallel "$PELTO_FUZZ_JOBS"); fi
"${build[@]}"

# A target's own flags. The transport's threads give back what an input made
# after the input has run, so libFuzzer's check for leaks after every input
# with more mallocs than frees would scan the heap after each one, ten times
# slower; the target checks itself that each input's objects are given back,
# and leaks are still looked for at the end.
flags_of() {
    case $1 in
    transport_receive_fuzzer) echo "-detect_leaks=0" ;;
    esac
}

status=0
for target in "${targets[@]}"; do
    binary=build/fuzz/tests/fuzz/$target
    seeds=tests/fuzz/corpus/${target%_fuzzer}
    work=build/fuzz/corpus/$target
    artifacts=build/fuzz/artifacts/$target/
    mkdir -p "$work" "$artifacts"
    echo "==== $target: ${seconds} s"
    # New inputs go to the working corpus; the seeds are read only.
    read -r -a flags <<<"$(flags_of "$target")"
    if "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" "${flags[@]}" \
        "$work" "$seeds" 2>"build/fuzz/$target.log"; then
        grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/$target.log" || true
    else
        status=1
        echo "run_fuzzers: $target failed; its log follows" >&2
        tail -n 60 "build/fuzz/$target.log" >&2
    fi
done
exit "$status"
