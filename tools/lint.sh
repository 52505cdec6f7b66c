#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on every tracked source of the project that
# the build compiles (the component, the platform stand-ins, the transport, the
# tests, the examples and the benchmarks), with the compile commands of an
# existing build:
#   tools/lint.sh [build directory, default build/ci-clang]
# A source the build leaves out (a benchmark floor whose library this machine
# lacks, the fuzz targets of another preset) is not linted. The project's own
# headers are checked where they are included. Exits 1 when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/ci-clang}
if ! command -v clang-tidy >/dev/null 2>&1; then
    echo "lint: clang-tidy is not installed" >&2
    exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing; configure that build first" >&2
    exit 1
fi

# The tracked sources that the compile commands name.
mapfile -t sources < <(python3 -c '
import json, os, subprocess, sys
compiled = {os.path.realpath(entry["file"]) for entry in json.load(open(sys.argv[1]))}
tracked = subprocess.run(["git", "ls-files", "--", "*.cpp"], capture_output=True, text=True, check=True)
for path in tracked.stdout.splitlines():
    if os.path.realpath(path) in compiled:
        print(path)
' "$build/compile_commands.json")
if ((${#sources[@]} == 0)); then
    echo "lint: $build/compile_commands.json names no tracked source" >&2
    exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1; then
    echo "lint: ${#sources[@]} sources clean"
else
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" >&2
    echo "lint: clang-tidy found faults" >&2
    exit 1
fi
