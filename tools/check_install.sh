#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks what is there, and builds
# and runs a consumer against it twice, with the README's lines exactly as they
# stand there (only the prefix and the board's address are this check's own):
# its find_package and link lines in the consumer project, and its pkg-config
# lines. Both builds are clients of a board that the consumer project builds
# from the same install and that this check starts; the pkg-config build is
# then a client of the installed example's board (pelto_example --serve) as
# well. The pkg-config line with -std=c++20 builds a C++20 program: the flags
# it gives leave the language as the user chose it. Every board is bounded in
# time, reaped and its folder removed, whatever happens.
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

# start_board <socket> <program...>: a board for a minute at most, once it serves.
start_board() {
    local socket=$1
    shift
    timeout 60 "$@" &
    board_pid=$!
    for _ in $(seq 100); do
        if [ -S "$socket" ]; then return 0; fi
        kill -0 "$board_pid" 2>/dev/null || fail "the board ended before it served"
        sleep 0.1
    done
    fail "the board did not serve within 10 s"
}

# end_board: waits for the board, which must end as it should.
end_board() {
    local status=0
    wait "$board_pid" || status=$?
    board_pid=
    [ "$status" -eq 0 ] || fail "the board ended with exit status $status"
}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_EXAMPLES=ON
cmake --build "$build"
cmake --install "$build" --prefix "$prefix"

echo "== what is installed"
stray=$(cd "$prefix" && find . -name '.*' ! -name .)
[ -z "$stray" ] || fail "files that are not the package's: $stray"
for file in lib/pkgconfig/vrel_iface_pelto.pc lib/pkgconfig/pelto_common.pc lib/pkgconfig/pelto_transport.pc \
    share/pelto_transport/wire.capnp bin/pelto_example; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
capnp compile -o- "$prefix/share/pelto_transport/wire.capnp" >/dev/null || fail "the installed wire schema does not compile"
if grep -q -- '-std=' "$prefix"/lib/pkgconfig/*.pc; then fail "a .pc file chooses the language standard"; fi
echo "the headers, libraries, CMake package, pkg-config files, wire schema and example; nothing else"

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

# The user's own board serves the two clients below.
address=unix:$board_folder/board
start_board "$board_folder/board" "$build/consumer/board" "$address" 2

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

echo "== the user's board"
end_board

echo "== the installed example's board, with the pkg-config build as its client"
example_address=unix:$board_folder/example-board
start_board "$board_folder/example-board" "$prefix/bin/pelto_example" --serve "$example_address" --clients 1 \
    --timeout 50
"$work/app" "$example_address"
end_board

echo "== pkg-config with -std=c++20"
work20=$build/pkg-config-c++20
rm -rf "$work20" && mkdir -p "$work20"
cp tests/package/consumer/cxx20.cpp "$work20/app.cpp"
lines20=${lines//c++ app.cpp/c++ -std=c++20 app.cpp}
[ "$lines20" != "$lines" ] || fail "the README's pkg-config lines do not build app.cpp with c++"
printf '%s\n' "$lines20"
(cd "$work20" && bash -euo pipefail -c "$lines20")
echo "check_install: every check passed"
