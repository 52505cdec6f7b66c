#!/usr/bin/env bash
# The board alone on a Unix socket: stopped by SIGTERM or SIGINT it removes its
# socket; killed with SIGKILL it leaves it, and the next board takes it over.
# Every wait is bounded, and nothing is left running or on disk.
set -euo pipefail
program=$1
folder=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    rm -rf "$folder"
}
trap cleanup EXIT

start_board() {
    "$program" --serve "unix:$folder/board" --timeout 30 >"$folder/out" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
        if grep -q "serving at" "$folder/out" 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "the board did not start:"; cat "$folder/out"; exit 1
}

# Waits at most 5 s for the board to end.
wait_for_board() {
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then wait "$pid" || true; pid=; return 0; fi
        sleep 0.05
    done
    echo "the board did not end"; exit 1
}

for signal in TERM INT; do
    start_board
    kill -"$signal" "$pid"
    wait_for_board
    if [ -e "$folder/board" ]; then echo "SIG$signal left the socket behind"; exit 1; fi
    grep -q "stopped by a signal" "$folder/out" || { echo "SIG$signal: no word of the signal:"; cat "$folder/out"; exit 1; }
done

start_board
kill -9 "$pid"
wait_for_board
[ -S "$folder/board" ] || { echo "SIGKILL should leave the socket"; exit 1; }
start_board  # takes over the socket the killed board left
kill -TERM "$pid"
wait_for_board
[ ! -e "$folder/board" ] || { echo "the second board left its socket"; exit 1; }
echo "the board stops cleanly"
