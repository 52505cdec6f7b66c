#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds and runs a consumer
# against it twice: with find_package and with pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/install-check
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

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir vrel_iface_pelto)
# shellcheck disable=SC2046 # pkg-config prints several words
c++ -std=c++17 tests/package/consumer/main.cpp -o "$build/consumer-pkg-config" \
    $(pkg-config --cflags --libs vrel_iface_pelto) -Wl,-rpath,"$libdir"
"$build/consumer-pkg-config"
