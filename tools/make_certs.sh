#!/usr/bin/env bash
# Makes a throwaway certificate authority and the certificates of a board and
# its clients for the transport's tls: addresses, with the openssl command:
#
#   tools/make_certs.sh [--host NAME]... [--client NAME]... [--ca DIR] [--days N] DIR
#
# DIR (made mode 0700 if it is missing) then holds, each key mode 0600:
#   ca.pem, ca.key          the authority; ca.pem goes to every host, ca.key
#                           stays where the certificates are made
#   server.pem, server.key  the board's, with every --host as subjectAltName
#                           (a name, or an IPv4 or IPv6 address; default:
#                           localhost and 127.0.0.1)
#   NAME.pem, NAME.key      a client's, with common name NAME, for every
#                           --client (default: cpp-client and c-client)
# --ca DIR signs with the authority in DIR (its ca.pem and ca.key, copied)
# instead of making one. --days N: how long the certificates are valid (30); a
# negative N gives certificates that have already expired, for tests. Keys are
# EC P-256, unencrypted; certificates are signed with SHA-256.
set -euo pipefail

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

hosts=()
clients=()
authority=""
days=30
while (($# > 1)); do
    case "$1" in
        --host) hosts+=("$2"); shift 2 ;;
        --client) clients+=("$2"); shift 2 ;;
        --ca) authority=$2; shift 2 ;;
        --days) days=$2; shift 2 ;;
        *) usage ;;
    esac
done
(($# == 1)) || usage
[[ $1 != -* ]] || usage
out=$1
[[ $days =~ ^-?[0-9]+$ ]] || { echo "make_certs: --days '$days' is not a whole number" >&2; exit 2; }
((${#hosts[@]} > 0)) || hosts=(localhost 127.0.0.1)
((${#clients[@]} > 0)) || clients=(cpp-client c-client)
command -v openssl >/dev/null || { echo "make_certs: the openssl command is missing (apt-get install openssl)" >&2; exit 1; }

umask 077
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# A name is an address when it parses as one.
alt_names=()
for host in "${hosts[@]}"; do
    if [[ $host =~ ^[0-9]+(\.[0-9]+){3}$ || $host == *:* ]]; then
        alt_names+=("IP:$host")
    else
        alt_names+=("DNS:$host")
    fi
done
san=$(IFS=,; echo "${alt_names[*]}")

if [[ -n $authority ]]; then
    [[ -f $authority/ca.pem && -f $authority/ca.key ]] || { echo "make_certs: $authority has no ca.pem and ca.key" >&2; exit 1; }
    if [[ $(realpath "$authority") != $(realpath "$out") ]]; then
        cp "$authority/ca.pem" "$authority/ca.key" "$out/"
    fi
else
    key "$out/ca.key"
    openssl req -new -x509 -key "$out/ca.key" -sha256 -days 3650 -subj "/O=pelto example/CN=pelto example CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$out/ca.pem"
fi

# sign <name> <subject> <extensions>
sign() {
    local name=$1 subject=$2 extensions=$3
    key "$out/$name.key"
    openssl req -new -key "$out/$name.key" -subj "$subject" -out "$work/$name.csr"
    printf '%s\n' "$extensions" >"$work/$name.ext"
    openssl x509 -req -in "$work/$name.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
        -CAserial "$work/ca.srl" -sha256 -days "$days" -extfile "$work/$name.ext" -out "$out/$name.pem" 2>/dev/null
}

common="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature"
sign server "/O=pelto example/CN=${hosts[0]}" "$common
extendedKeyUsage=serverAuth
subjectAltName=$san"
for client in "${clients[@]}"; do
    [[ $client =~ ^[A-Za-z0-9._-]+$ && $client != ca && $client != server ]] ||
        { echo "make_certs: '$client' is not a client name (letters, digits, '.', '_', '-')" >&2; exit 2; }
    sign "$client" "/O=pelto example/CN=$client" "$common
extendedKeyUsage=clientAuth"
done
chmod 0644 "$out"/*.pem
echo "make_certs: in $out: ca.pem; server.pem for $san; ${clients[*]/%/.pem}; valid for $days days"
