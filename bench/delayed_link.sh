#!/bin/bash
# Round trips per call over a link with a delay:
#   bench/delayed_link.sh [<build folder>] [<one-way delay ms>]
# (build/bench/bench and 10 by default: a 20 ms round trip). The board and the
# client run in two network namespaces joined by a veth pair with netem's delay
# on both ends; where the kernel has no netem, in one namespace, through
# delaying_proxy.py on its loopback. As root; the namespaces and the processes
# are removed however the script ends.
set -euo pipefail
bin=${1:-build/bench/bench}
delay=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "delayed_link.sh: needs root, for the network namespaces" >&2; exit 77; }
for program in pelto_bench_peer pelto_round_trips; do
    [ -x "$bin/$program" ] || { echo "delayed_link.sh: no $bin/$program; build the bench preset" >&2; exit 2; }
done
board=pelto-delay-board client=pelto-delay-client
folder=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$board" 2>/dev/null || true
    ip netns del "$client" 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT
await() {  # a line "ready" in the file
    for _ in $(seq 100); do grep -q ready "$1" && return 0; sleep 0.1; done
    cat "$1" >&2
    exit 1
}
ip netns add "$board"
ip netns add "$client"
ip link add pelto-delay0 netns "$board" type veth peer name pelto-delay1 netns "$client"
ip -n "$board" addr add 10.231.0.1/24 dev pelto-delay0
ip -n "$client" addr add 10.231.0.2/24 dev pelto-delay1
for namespace in "$board" "$client"; do ip -n "$namespace" link set lo up; done
ip -n "$board" link set pelto-delay0 up
ip -n "$client" link set pelto-delay1 up
if ip netns exec "$board" tc qdisc add dev pelto-delay0 root netem delay "${delay}ms" 2>/dev/null &&
    ip netns exec "$client" tc qdisc add dev pelto-delay1 root netem delay "${delay}ms"; then
    how="netem on a veth pair between two namespaces"
    serve=tcp:10.231.0.1:7411 connect=tcp:10.231.0.1:7411 near=$client
else
    how="delaying_proxy.py on a namespace's loopback (this kernel has no netem)"
    serve=tcp:127.0.0.1:7411 connect=tcp:127.0.0.1:7412 near=$board
    ip netns exec "$board" python3 "$here/delaying_proxy.py" 7412 127.0.0.1 7411 "$delay" >"$folder/proxy" 2>&1 &
    pids+=($!)
    await "$folder/proxy"
fi
mkfifo "$folder/input"
ip netns exec "$board" "$bin/pelto_bench_peer" --serve "$serve" <"$folder/input" >"$folder/board" 2>&1 &
pids+=($!)
sleep 600 >"$folder/input" &
pids+=($!)
await "$folder/board"
echo "a link of $((2 * delay)) ms round trip, by $how:"
ip netns exec "$near" "$bin/pelto_round_trips" "$connect" "$((2 * delay))"
