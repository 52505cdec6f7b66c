#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds and runs a consumer
# against it twice: with find_package, and with the README's pkg-config lines
# exactly as they stand there (only the prefix is this install's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=$root/build/install-check
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_EXAMPLES=OFF
cmake --build "$build"
cmake --install "$build" --prefix "$prefix"

echo "== find_package"
cmake -S tests/package/consumer -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$build/consumer"
"$build/consumer/consumer"

echo "== pkg-config, the README's lines"
lines=$(awk '/<!-- pkg-config-command -->/ { found = 1; next } found && /^```/ { if (inside) exit; inside = 1; next } inside { print }' README.md)
if [ -z "$lines" ]; then
    echo "check_install: README.md has no pkg-config lines" >&2
    exit 1
fi
work=$build/pkg-config
rm -rf "$work" && mkdir -p "$work"
cp tests/package/consumer/main.cpp "$work/app.cpp"
printf '%s\n' "$lines"
(cd "$work" && bash -euo pipefail -c "${lines//\/opt\/pelto/$prefix}")
