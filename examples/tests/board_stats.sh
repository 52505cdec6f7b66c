#!/usr/bin/env bash
# The board alone with --stats 1 prints a line of its transport's stats each
# second, and all of them on SIGUSR1, in the exposition format: a client
# halted mid-job shows as the board's one client, its process named. Every
# wait is bounded, and nothing is left running or on disk.
set -euo pipefail
program=$1
folder=$(mktemp -d)
board=
client=
cleanup() {
    for pid in $board $client; do kill -9 "$pid" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT

# Waits up to 10 s for a line matching the pattern in the file.
await() {
    for _ in $(seq 200); do
        if grep -qE "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "no line matching '$2' in $1:"; cat "$1"; exit 1
}

"$program" --serve "unix:$folder/board" --clients 1 --stats 1 --timeout 30 >"$folder/out" 2>&1 &
board=$!
await "$folder/out" "serving at"
"$program" --connect "unix:$folder/board" --client c --halt-mid-job --timeout 30 >"$folder/client" 2>&1 &
client=$!
await "$folder/client" "halted mid-job"

await "$folder/out" "^stats: 1 client\(s\) on 1 connection\(s\); calls 0 in progress, .* 0 refused, 0 heartbeat\(s\) missed$"
kill -USR1 "$board"
await "$folder/out" "^pelto_transport_connection_info\{side=\"server\",address=\"unix:$folder/board\",connection=\"client 1 of unix:$folder/board\",.*peer_pid=\"$client\"\} 1$"
for line in '^stats of unix:.*, as a site would serve them:$' \
            '^# TYPE pelto_transport_operation_latency_seconds histogram$' \
            '^pelto_transport_operation_latency_seconds_count\{.*operation="write_chunk"\} [1-9]'; do
    grep -qE "$line" "$folder/out" || { echo "no line matching '$line':"; cat "$folder/out"; exit 1; }
done

kill -9 "$client"
wait "$client" 2>/dev/null || true
client=
status=0
wait "$board" || status=$?
board=
# Alone, the board fails its verdict for a client gone mid-job.
[ "$status" -eq 1 ] || { echo "the board ended with $status:"; cat "$folder/out"; exit 1; }
grep -q "c-client did not finish its job" "$folder/out" || { echo "the board's verdict:"; cat "$folder/out"; exit 1; }
echo "the board printed its stats each second, and all of them on SIGUSR1"
