#!/bin/bash
# Calls per second from 1, 4 and 16 client processes against one board:
#   bench/client_processes.sh [<build folder>] [<CPU list>] [<calls>]
# (build/bench/bench, the CPUs this shell may use, and 12000 by default). The
# board (pelto_bench_peer --serve on a Unix socket) and every client
# (pelto_round_trips) run on the CPU list; the clients share <calls> among
# them, half nested writeChunk and half createBitmap with a full BitmapInfo,
# and the figure is the calls over the time from the first client's start to
# the last one's end (connecting included). The board, the clients and the
# socket folder are removed however the script ends; a client has two minutes.
set -euo pipefail
bin=${1:-build/bench/bench}
cpus=${2:-$(taskset -pc $$ | sed 's/.*: //')}
calls=${3:-12000}
for program in pelto_bench_peer pelto_round_trips; do
    [ -x "$bin/$program" ] || { echo "client_processes.sh: no $bin/$program; build the bench preset" >&2; exit 2; }
done
folder=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT
mkfifo "$folder/input"
taskset -c "$cpus" "$bin/pelto_bench_peer" --serve "unix:$folder/board.sock" <"$folder/input" >"$folder/board" 2>&1 &
pids+=($!)
sleep 600 >"$folder/input" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$folder/board" && break; sleep 0.1; done
grep -q ready "$folder/board" || { cat "$folder/board" >&2; exit 1; }
echo "one board and 1, 4, 16 client processes on CPUs $cpus, $calls calls each time:"
one=0
for clients in 1 4 16; do
    each=$((calls / clients / 2))  # of each of the two kinds
    start=$(date +%s%N)
    clientPids=()
    for _ in $(seq "$clients"); do
        timeout 120 taskset -c "$cpus" "$bin/pelto_round_trips" "unix:$folder/board.sock" 1 "$each" >/dev/null &
        clientPids+=($!)
        pids+=($!)
    done
    for pid in "${clientPids[@]}"; do wait "$pid"; done
    elapsed=$(($(date +%s%N) - start))
    rate=$((2 * each * clients * 1000000000 / elapsed))
    [ "$clients" = 1 ] && one=$rate
    printf '%3d client%s %7d calls/s  (%s times one)\n' "$clients" "$([ "$clients" = 1 ] && echo ': ' || echo 's:')" \
        "$rate" "$(awk -v r="$rate" -v o="$one" 'BEGIN { printf "%.2f", r / o }')"
done
