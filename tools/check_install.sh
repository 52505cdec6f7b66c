#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks what is there, and builds
# and runs a consumer against it twice, with the README's lines exactly as they
# stand there (only the prefix and the board's address are this check's own):
# its find_package and link lines in the consumer project, and its pkg-config
# lines. Both builds are clients of a board that the consumer project builds
# from the same install and that this check starts, bounded in time; the board
# is reaped and its folder removed, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=$root/build/install-check
prefix=$(mktemp -d)
board_folder=$(mktemp -d)
board_pid=
cleanup() {
    if [ -n "$board_pid" ]; then
        kill -KILL "$board_pid" 2>/dev/null || true
        wait "$board_pid" 2>/dev/null || true
    fi
    rm -rf "$prefix" "$board_folder"
}
trap cleanup EXIT

fail() {
    echo "check_install: $*" >&2
    exit 1
}

# The lines of the code block after "<!-- <marker> -->" in README.md.
readme_lines() {
    awk -v marker="<!-- $1 -->" '
        index($0, marker) == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' README.md
}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_EXAMPLES=OFF
cmake --build "$build"
cmake --install "$build" --prefix "$prefix"

echo "== what is installed"
stray=$(cd "$prefix" && find . -name '.*' ! -name .)
[ -z "$stray" ] || fail "files that are not the package's: $stray"
for file in lib/pkgconfig/vrel_iface_pelto.pc lib/pkgconfig/pelto_common.pc lib/pkgconfig/pelto_transport.pc \
    share/pelto_transport/wire.capnp; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
capnp compile -o- "$prefix/share/pelto_transport/wire.capnp" >/dev/null || fail "the installed wire schema does not compile"
echo "the headers, libraries, CMake package, pkg-config files and wire schema; nothing else"

cmake_lines=$(readme_lines cmake-lines)
pkg_config_lines=$(readme_lines pkg-config-command)
[ -n "$cmake_lines" ] || fail "README.md has no find_package lines"
[ -n "$pkg_config_lines" ] || fail "README.md has no pkg-config lines"

echo "== the consumer project with the README's find_package lines"
printf '%s\n' "$cmake_lines"
printf '%s\n' "$cmake_lines" >"$build/readme-lines.cmake"
cmake -S tests/package/consumer -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DREADME_LINES="$build/readme-lines.cmake"
cmake --build "$build/consumer"

# Serves the two clients below, for a minute at most.
address=unix:$board_folder/board
timeout 60 "$build/consumer/board" "$address" 2 &
board_pid=$!
for _ in $(seq 100); do
    if [ -S "$board_folder/board" ]; then break; fi
    kill -0 "$board_pid" 2>/dev/null || fail "the board ended before it served"
    sleep 0.1
done
[ -S "$board_folder/board" ] || fail "the board did not serve within 10 s"

"$build/consumer/app" "$address"

echo "== pkg-config, the README's lines"
work=$build/pkg-config
rm -rf "$work" && mkdir -p "$work"
cp tests/package/consumer/main.cpp "$work/app.cpp"
printf '%s\n' "$pkg_config_lines"
lines=${pkg_config_lines//\/opt\/pelto/$prefix}
lines=${lines//unix:\/run\/board\/socket/$address}
(cd "$work" && bash -euo pipefail -c "$lines")
runpath=$(readelf -d "$work/app" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
echo "the app's RUNPATH: $runpath"
case "$runpath" in
"$prefix/lib") ;;
*) fail "the README's lines give the app the RUNPATH '$runpath', not '$prefix/lib'" ;;
esac

echo "== the board"
status=0
wait "$board_pid" || status=$?
board_pid=
[ "$status" -eq 0 ] || fail "the board ended with exit status $status"
echo "check_install: every check passed"
