#!/usr/bin/env bash
# The board alone with --clients 1 waits for a client that does its job:
# another board that finds the socket taken, and a connection that closes
# without a word, are no clients. Every wait is bounded, and nothing is left
# running or on disk.
set -euo pipefail
program=$1
folder=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    rm -rf "$folder"
}
trap cleanup EXIT

"$program" --serve "unix:$folder/board" --clients 1 --timeout 30 >"$folder/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
    if grep -q "serving at" "$folder/out" 2>/dev/null; then break; fi
    sleep 0.05
done
grep -q "serving at" "$folder/out" || { echo "the board did not start:"; cat "$folder/out"; exit 1; }

if "$program" --serve "unix:$folder/board" --timeout 5 >"$folder/second" 2>&1; then
    echo "a second board served at the same socket:"; cat "$folder/second"; exit 1
fi
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()' "$folder/board"
sleep 0.5
if ! kill -0 "$pid" 2>/dev/null; then
    echo "the board stopped before any client came:"; cat "$folder/out"; exit 1
fi

"$program" --connect "unix:$folder/board" --client c --timeout 30 >"$folder/client" 2>&1 ||
    { echo "the client failed:"; cat "$folder/client"; exit 1; }
for _ in $(seq 200); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { echo "the board ended with $status:"; cat "$folder/out"; exit 1; }
grep -q "1 client(s) came and went" "$folder/out" || { echo "the board did not count its client:"; cat "$folder/out"; exit 1; }
echo "the board counted its one client, and nothing else"
