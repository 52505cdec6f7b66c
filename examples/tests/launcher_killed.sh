#!/usr/bin/env bash
# The launcher killed with SIGKILL mid-job: its three parts end with it (the
# kernel sends each SIGTERM as its parent dies), the board removes its socket,
# and the launcher's private folder goes with the last of them. Every wait is
# bounded, and nothing is left running or on disk.
#   launcher_killed.sh <pelto_example>
set -euo pipefail
program=$1
folder=$(mktemp -d)
mkdir "$folder/tmp"  # the launcher's TMPDIR: its pelto-job-* folder is made there
launcher=
parts=()
cleanup() {
    for pid in $launcher "${parts[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $1"
    echo "--- the launcher's output:"
    cat "$folder/out"
    exit 1
}

# Whether a process still runs: a zombie that waits for whoever adopted it
# runs no more.
running() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

TMPDIR=$folder/tmp "$program" --bitmaps 1000 --chunks 100 --timeout 60 >"$folder/out" 2>&1 &
launcher=$!

# Waits at most 10 s for the three parts, and for the clients to be at work.
for _ in $(seq 200); do
    mapfile -t parts < <(pgrep -P "$launcher" || true)
    if [ "${#parts[@]}" -eq 3 ] && grep -q "c-client *| connected to" "$folder/out" &&
        grep -q "cpp-client *| connected to" "$folder/out"; then
        break
    fi
    sleep 0.05
done
[ "${#parts[@]}" -eq 3 ] || fail "the launcher did not start its three parts"
[ -n "$(ls -A "$folder/tmp")" ] || fail "the launcher made no folder in its TMPDIR"

kill -9 "$launcher"
wait "$launcher" 2>/dev/null || true
launcher=

# Waits at most 10 s for every part to end and the folder to go.
for _ in $(seq 200); do
    left=()
    for pid in "${parts[@]}"; do
        if running "$pid"; then left+=("$pid"); fi
    done
    if [ "${#left[@]}" -eq 0 ] && [ -z "$(ls -A "$folder/tmp")" ]; then
        echo "the parts ended with their launcher and left nothing on disk"
        exit 0
    fi
    sleep 0.05
done
[ "${#left[@]}" -eq 0 ] || fail "parts still running 10 s after the launcher was killed: ${left[*]}"
fail "left on disk: $(cd "$folder/tmp" && find . -mindepth 1)"
