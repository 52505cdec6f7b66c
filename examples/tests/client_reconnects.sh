#!/usr/bin/env bash
# The C++ client alone with --reconnect: started before its board, it waits
# for one (without --reconnect it fails at once); its board is killed with
# SIGKILL mid-job, a new board starts at the same address (taking over the
# socket the killed one left), and the client goes on there and finishes its
# job: every bitmap finished once, on one board or the other, and the new
# board counted the ones the client says it sent there. Every wait is bounded,
# and nothing is left running or on disk.
set -euo pipefail
program=$1
folder=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT

bitmaps=20
job=(--bitmaps "$bitmaps" --chunks 100 --timeout 30)
address="unix:$folder/board"

fail() {
    echo "FAILED: $1"
    for part in board1 client board2; do
        if [ -f "$folder/$part" ]; then echo "--- $part:"; cat "$folder/$part"; fi
    done
    exit 1
}

# Waits at most 10 s for a line of a part's output.
wait_for() {
    for _ in $(seq 200); do
        if grep -q -- "$2" "$folder/$1" 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    fail "$1 did not say '$2'"
}

# Waits at most 30 s for a part to end; its exit status in `status`.
wait_for_end() {
    for _ in $(seq 600); do
        if ! kill -0 "$1" 2>/dev/null; then
            status=0
            wait "$1" || status=$?
            return 0
        fi
        sleep 0.05
    done
    fail "$2 did not end"
}

# A value of a counts line: count FILE WHO KEY (empty when absent).
count() {
    grep "^counts $2 " "$folder/$1" | tr ' ' '\n' | sed -n "s/^$3=//p"
}

# Without --reconnect, no board is a failure at once, that says where it looked.
status=0
timeout 5 "$program" --connect "$address" --client cpp "${job[@]}" >"$folder/alone" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a client without a board ended with exit status $status, not 1"
grep -q "no socket at $folder/board: is the server running" "$folder/alone" ||
    fail "a client without a board did not say why: $(cat "$folder/alone")"

"$program" --connect "$address" --client cpp --reconnect 10 "${job[@]}" >"$folder/client" 2>&1 &
client=$!
pids+=("$client")
wait_for client "no board at $address yet; waiting up to 10 s for a board there"

"$program" --serve "$address" --clients 1 "${job[@]}" >"$folder/board1" 2>&1 &
board1=$!
pids+=("$board1")
wait_for client "found a board at $address after"
wait_for client "bitmaps transferred: 2/$bitmaps"
kill -9 "$board1"
{ wait "$board1" || true; } 2>/dev/null  # reaped at once, without bash's word of a killed child
wait_for client "lost the board at $address; waiting up to 10 s for a board there"

"$program" --serve "$address" --clients 1 "${job[@]}" >"$folder/board2" 2>&1 &
board2=$!
pids+=("$board2")
wait_for_end "$client" "the client"
[ "$status" -eq 0 ] || fail "the client ended with exit status $status"
wait_for_end "$board2" "the second board"
[ "$status" -eq 0 ] || fail "the second board ended with exit status $status"

grep -q "connected to $address again after" "$folder/client" || fail "the client did not say it connected again"
# "reconnected once: 3 bitmap(s) in session 1, then 17 in session 1 of the new board"
summary=$(grep "^reconnected once: " "$folder/client") || fail "the client did not say it reconnected once"
[[ $summary =~ ^reconnected\ once:\ ([0-9]+)\ bitmap\(s\)\ in\ session\ 1,\ then\ ([0-9]+)\ in\ session\ 1\ of\ the\ new\ board$ ]] ||
    fail "unexpected account of the boards: $summary"
first=${BASH_REMATCH[1]}
second=${BASH_REMATCH[2]}
[ "$first" -ge 2 ] && [ "$second" -ge 1 ] && [ $((first + second)) -eq "$bitmaps" ] ||
    fail "$first and $second bitmap(s) on the two boards, for a job of $bitmaps"

# The client's own counts add up: each bitmap created once, but those a lost
# board cut short, which went again.
[ "$(count client cpp-client failures)" = 0 ] || fail "the client counted failures"
[ "$(count client cpp-client reconnects)" = 1 ] || fail "the client did not count one reconnect"
[ -z "$(count client cpp-client lost_board)" ] || fail "the client says it stopped at a lost board"
[ "$(count client cpp-client sessions)" = 2 ] || fail "the client did not open two sessions"
[ "$(count client cpp-client alive)" = 0 ] || fail "the client left flat objects alive"
lost=$(count client cpp-client bitmaps_lost)
lost=${lost:-0}
[ "$(count client cpp-client bitmaps)" = $((bitmaps + lost)) ] ||
    fail "the client created $(count client cpp-client bitmaps) bitmap(s), $lost of them cut short"

# The new board counted what the client sent it, and let go of everything.
[ "$(count board2 board:cpp-client transfers_ok)" = "$second" ] ||
    fail "the new board transferred $(count board2 board:cpp-client transfers_ok) bitmap(s), the client says $second"
[ "$(count board2 board:cpp-client sessions_closed)" = 1 ] || fail "the new board's session was not closed"
[ "$(count board2 board:cpp-client bitmaps_unfinished)" = 0 ] || fail "the new board holds unfinished bitmaps"
[ "$(count board2 board alive)" = 0 ] || fail "the new board left flat objects alive"
[ ! -e "$folder/board" ] || fail "the new board left its socket"
echo "the client went on with the new board: $first bitmap(s) on the first, $second on the second"
