#!/bin/bash
# Calls per second from 1, 4 and 16 client processes against one board:
#   bench/client_processes.sh [<build folder>] [<CPU list>] [<calls>] [<rounds>]
# (build/bench/bench, the CPUs this shell may use, 12000 and 3 by default). The
# board (pelto_bench_peer --serve on a Unix socket) and every client
# (pelto_round_trips) run on the CPU list; the clients share <calls> among
# them, half nested writeChunk and half createBitmap with a full BitmapInfo,
# and the figure is the calls over the time from the first client's start to
# the last one's end (connecting included), beside the CPU time per call of
# the clients and the board together. Each round runs 1, 4 and 16 clients in
# turn; the last lines give the medians over the rounds of each count's calls
# per second over one client's in the same round, and judge 16 clients' against
# the target for the number of CPUs (at least 2 times one client's on 2 CPUs,
# 1.5 times on 6, 3 times on 15). The board, the clients and the socket folder
# are removed however the script ends; a client has two minutes.
set -euo pipefail
bin=${1:-build/bench/bench}
cpus=${2:-$(taskset -pc $$ | sed 's/.*: //')}
calls=${3:-12000}
rounds=${4:-3}
for program in pelto_bench_peer pelto_round_trips; do
    [ -x "$bin/$program" ] || { echo "client_processes.sh: no $bin/$program; build the bench preset" >&2; exit 2; }
done
[[ $calls =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "client_processes.sh: <calls> and <rounds> are counts" >&2; exit 2; }
# How many CPUs a list such as 8-13 or 0,2,4-6 names.
count=0
IFS=, read -ra parts <<<"$cpus"
for part in "${parts[@]}"; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
        count=$((count + BASH_REMATCH[2] - BASH_REMATCH[1] + 1))
    elif [[ $part =~ ^[0-9]+$ ]]; then
        count=$((count + 1))
    else
        echo "client_processes.sh: $cpus is not a CPU list" >&2
        exit 2
    fi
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
board=$!
pids+=("$board")
sleep 600 >"$folder/input" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$folder/board" && break; sleep 0.1; done
grep -q ready "$folder/board" || { cat "$folder/board" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
# The board's CPU time so far, in milliseconds (utime and stime of /proc/<pid>/stat).
boardMs() { awk -v t="$ticks" '{ sub(/.*\) /, ""); print ($12 + $13) * 1000 / t }' "/proc/$board/stat"; }
echo "one board and 1, 4, 16 client processes on CPUs $cpus ($count), $calls calls each time, $rounds round(s):"
echo
echo "| round | clients | calls/s | times one | CPU µs per call, clients and board |"
echo "|---:|---:|---:|---:|---:|"
declare -A ratios
for round in $(seq "$rounds"); do
    one=0
    for clients in 1 4 16; do
        each=$((calls / clients / 2))  # of each of the two kinds
        boardBefore=$(boardMs)
        start=$(date +%s%N)
        clientPids=()
        for client in $(seq "$clients"); do
            timeout 120 taskset -c "$cpus" "$bin/pelto_round_trips" "unix:$folder/board.sock" 1 "$each" \
                >"$folder/client$client" &
            clientPids+=($!)
            pids+=($!)
        done
        for pid in "${clientPids[@]}"; do wait "$pid"; done
        elapsed=$(($(date +%s%N) - start))
        made=$((2 * each * clients))
        rate=$((made * 1000000000 / elapsed))
        [ "$clients" = 1 ] && one=$rate
        cpu=$(cat "$folder"/client* | awk -v board="$(boardMs)" -v before="$boardBefore" -v made="$made" \
            '/^CPU time of this client/ { ms += $(NF - 1) } END { printf "%.0f", (ms + board - before) * 1000 / made }')
        ratio=$(awk -v r="$rate" -v o="$one" 'BEGIN { printf "%.2f", r / o }')
        ratios[$clients]+="$ratio "
        printf '| %d | %d | %d | %s | %s |\n' "$round" "$clients" "$rate" "$ratio" "$cpu"
        rm -f "$folder"/client*
    done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
case $count in
    2) target=2 ;;
    6) target=1.5 ;;
    15) target=3 ;;
    *) target= ;;
esac
echo
echo "medians over the rounds: 4 clients $(median "${ratios[4]}") times one client's calls per second," \
    "16 clients $(median "${ratios[16]}") times"
sixteen=$(median "${ratios[16]}")
if [ -n "$target" ]; then
    verdict=$(awk -v r="$sixteen" -v t="$target" 'BEGIN { print (r >= t ? "ok" : "MISSED") }')
    echo "16 clients over one on $count CPUs: $sixteen, target ≥ $target: $verdict"
else
    echo "16 clients over one on $count CPUs: $sixteen, not judged (targets on 2, 6 and 15 CPUs)"
fi
