#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says
# (clang-format 14, as the test command installs it). Lists the files that are
# not and exits 1 then; --fix formats them in place instead.
#
# Left out: generated Cap'n Proto sources.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
if [ "${1:-}" = "--fix" ]; then fix=true; fi

if ! command -v clang-format >/dev/null 2>&1; then
    echo "check_format: clang-format is not installed" >&2
    exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' ':!:*.capnp.h' ':!:*.capnp.c++')

if $fix; then
    clang-format -i "${files[@]}"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then unformatted+=("$file"); fi
done
if ((${#unformatted[@]} > 0)); then
    echo "check_format: not formatted as .clang-format says (tools/check_format.sh --fix formats them):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "check_format: ${#files[@]} files formatted"
