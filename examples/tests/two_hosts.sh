#!/usr/bin/env bash
# The main job on two "machines": two network namespaces joined by a veth
# pair, each with its own address, the board in one and both clients in the
# other, over tls: with mutual TLS and certificates from tools/make_certs.sh.
# The job's own checks decide; the board must also have named each client by
# its certificate. Needs root, ip and openssl; exits 77 (skipped) without them.
# Everything it makes (namespaces, certificates) goes when it ends.
#   two_hosts.sh <pelto_example> <make_certs.sh>
set -uo pipefail
program=$1
make_certs=$2
export PATH=$PATH:/usr/sbin:/sbin

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v openssl >/dev/null; then
    echo "skipped: needs root, ip and openssl, to make two network namespaces and the certificates"
    exit 77
fi

id=$$
board_ns=pelto-board-$id
clients_ns=pelto-clients-$id
folder=$(mktemp -d)
cleanup() {
    ip netns del "$board_ns" 2>/dev/null
    ip netns del "$clients_ns" 2>/dev/null
    rm -rf "$folder"
}
trap cleanup EXIT

if ! { ip netns add "$board_ns" && ip netns add "$clients_ns" &&
    ip link add "vb$id" netns "$board_ns" type veth peer name "vc$id" netns "$clients_ns" &&
    ip -n "$board_ns" addr add 10.78.0.1/24 dev "vb$id" && ip -n "$clients_ns" addr add 10.78.0.2/24 dev "vc$id" &&
    ip -n "$board_ns" link set "vb$id" up && ip -n "$clients_ns" link set "vc$id" up &&
    ip -n "$board_ns" link set lo up && ip -n "$clients_ns" link set lo up; } 2>/dev/null; then
    echo "skipped: cannot make network namespaces here"
    exit 77
fi

# The board's certificate names it "board"; the clients reach it by address.
"$make_certs" --host board "$folder/certs" || exit 1
output=$(timeout 100 "$program" --address tls:10.78.0.1:7000 --server-name board --certs "$folder/certs" \
    --board-netns "$board_ns" --clients-netns "$clients_ns" 2>&1)
status=$?
echo "$output"
[ "$status" -eq 0 ] || { echo "two_hosts: the job exited with $status"; exit 1; }
for client in cpp-client c-client; do
    grep -q "board *| client $client connected as CN=$client$" <<<"$output" ||
        { echo "two_hosts: the board did not name $client by its certificate"; exit 1; }
done
