#!/usr/bin/env bash
# The board alone on a Unix socket: stopped by SIGTERM or SIGINT it removes its
# socket; killed with SIGKILL it leaves it, and the next board takes it over;
# and a client that goes away mid-job makes the board's verdict a failure.
# Every wait is bounded, and nothing is left running or on disk.
set -euo pipefail
program=$1
folder=$(mktemp -d)
pid=
client=
cleanup() {
    for part in $pid $client; do kill -9 "$part" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT

start_board() {
    "$program" --serve "unix:$folder/board" --timeout 30 "$@" >"$folder/out" 2>&1 &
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

# A client killed mid-job, at the fault run's point: the board serves its one
# client to the end, and its verdict counts what that client left.
start_board --clients 1
"$program" --connect "unix:$folder/board" --client c --halt-mid-job --timeout 30 >"$folder/client" 2>&1 &
client=$!
for _ in $(seq 200); do
    if grep -q "halted mid-job" "$folder/client" 2>/dev/null; then break; fi
    sleep 0.05
done
kill -9 "$client"
{ wait "$client" || true; } 2>/dev/null
client=
grep -q "halted mid-job" "$folder/client" || { echo "the client did not halt mid-job:"; cat "$folder/client"; exit 1; }
status=0
for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; pid=; break; fi
    sleep 0.05
done
[ -z "$pid" ] || { echo "the board did not end after its client went away"; exit 1; }
[ "$status" -eq 1 ] || { echo "the board's verdict: exit status $status, not 1"; cat "$folder/out"; exit 1; }
grep -q "FAILED: c-client did not finish its job: the board let go of its 1 open session(s), 1 unfinished bitmap(s) and 1 status listener(s)" "$folder/out" ||
    { echo "the board did not say what the client left:"; cat "$folder/out"; exit 1; }
grep -q "^1 check(s) failed" "$folder/out" || { echo "the board's verdict did not count it:"; cat "$folder/out"; exit 1; }
echo "the board stops cleanly, and counts a client that went away mid-job"
