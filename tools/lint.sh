#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on the sources of the component and of the
# platform stand-ins, with the compile commands of an existing build:
#   tools/lint.sh [build directory, default build/ci-clang]
# Headers of src/, the stand-ins and include/vrel are checked where they are
# included. Exits 1 when a check fails.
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

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'platform/*.cpp')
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
