#!/usr/bin/env bash
# The faults a user of the example meets first, told in the example's own
# words: over tls:, a client without a certificate, a tcp: client on the tls:
# port and a client that expects another name; and a host name that cannot be
# looked up (as root, in a network namespace of its own, so that no lookup
# leaves the machine). Each side says what went wrong and what to do, naming
# the flags (--cert, --client-ca, --server-name), not the transport's C
# fields, and no line holds a source position or KJ's own text. The board
# then serves a good client to the end. Every wait is bounded, and nothing is
# left running or on disk. Only the good client, which asked for the board's
# transfer object, counts as a client that came and went.
#   user_faults.sh <pelto_example> <make_certs.sh>
set -euo pipefail
program=$1
make_certs=$2
if ! command -v openssl >/dev/null; then
    echo "skipped: needs openssl to make the certificates"
    exit 77
fi
folder=$(mktemp -d)
board=
cleanup() {
    if [ -n "$board" ]; then kill -9 "$board" 2>/dev/null || true; fi
    rm -rf "$folder"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $1"
    for part in board client; do
        if [ -f "$folder/$part" ]; then echo "--- $part:"; cat "$folder/$part"; fi
    done
    exit 1
}

"$make_certs" "$folder/certs" >/dev/null 2>&1 || fail "make_certs.sh failed"
certs=$folder/certs
"$program" --serve tls:0 --clients 1 --bitmaps 1 --chunks 1 --timeout 30 --cert "$certs/server.pem" \
    --key "$certs/server.key" --client-ca "$certs/ca.pem" >"$folder/board" 2>&1 &
board=$!
for _ in $(seq 200); do
    if grep -q "^serving at" "$folder/board"; then break; fi
    sleep 0.05
done
port=$(sed -n 's/^serving at tls:127.0.0.1:\([0-9]*\) .*/\1/p' "$folder/board")
[ -n "$port" ] || fail "the board did not serve"

# client <expected line of the client> <expected line of the board> <arguments...>
client() {
    local client_says=$1 board_says=$2
    shift 2
    local status=0
    timeout 20 "$program" --bitmaps 1 --chunks 1 --timeout 20 "$@" >"$folder/client" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "the client ended with exit status $status, not 1"
    grep -qF "$client_says" "$folder/client" || fail "the client did not say: $client_says"
    for _ in $(seq 100); do
        if grep -qF "$board_says" "$folder/board"; then return 0; fi
        sleep 0.05
    done
    fail "the board did not say: $board_says"
}

client "The transport reports: cannot connect to tls:$port: the server refused the TLS handshake: it requires a certificate, and this client presented none (--cert and --key) (tlsv13 alert certificate required) (report 11602)." \
    "refused client 1 of tls:127.0.0.1:$port: TLS handshake failed: the client presented no certificate, and this server requires one signed by an authority it trusts (--client-ca) (report 11601)." \
    --connect "tls:$port" --client cpp --ca "$certs/ca.pem"
client "cannot connect to tcp:$port: the server speaks TLS: connect to it with a tls: address (report 11602)." \
    "refused client 2 of tls:127.0.0.1:$port: TLS handshake failed: the client does not speak TLS: it connected to this tls: address as to a tcp: one (report 11601)." \
    --connect "tcp:$port" --client cpp

client "cannot connect to tls:127.0.0.1:$port: TLS handshake failed: the server's certificate does not name board.example (hostname mismatch): connect by a name it carries, or give that name in --server-name (report 11602)." \
    "connection to client 3 of tls:127.0.0.1:$port lost" \
    --connect "tls:127.0.0.1:$port" --client c --server-name board.example --ca "$certs/ca.pem" \
    --cert "$certs/c-client.pem" --key "$certs/c-client.key"
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    status=0
    unshare -n "$program" --connect tcp:board.invalid:7000 --client cpp --timeout 5 >"$folder/lookup" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "a client of an unknown host ended with exit status $status, not 1"
    grep -qE "^The transport reports: cannot connect to tcp:board.invalid:7000: the host name board.invalid (is not known|could not be looked up) \(.*\) \(report 11602\)\.$" "$folder/lookup" ||
        fail "a client of an unknown host did not say so: $(cat "$folder/lookup")"
else
    echo "the unknown host's case needs root, for a network namespace of its own: left out"
    touch "$folder/lookup"
fi

"$program" --connect "tls:$port" --client cpp --ca "$certs/ca.pem" --cert "$certs/cpp-client.pem" \
    --key "$certs/cpp-client.key" --bitmaps 1 --chunks 1 --timeout 20 >"$folder/client" 2>&1 ||
    fail "a good client failed"
status=0
for _ in $(seq 200); do
    if ! kill -0 "$board" 2>/dev/null; then wait "$board" || status=$?; board=; break; fi
    sleep 0.05
done
[ -z "$board" ] || fail "the board did not end after its good client"
[ "$status" -eq 0 ] || fail "the board ended with exit status $status"
# No source position, no C field, no text of KJ's own.
if grep -E '\.(cpp|c|h):[0-9]|tls_[a-z_]+|expected |params\.|::[a-z_]+\(' "$folder/board" "$folder/client" "$folder/lookup"; then
    fail "raw text in the parts' lines (above)"
fi
echo "each fault said what to do, in the example's words"
