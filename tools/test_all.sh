#!/usr/bin/env bash
# Builds and runs every test: the debug build with GCC and the release build
# with Clang, both with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

run_workflow() {
    echo "==== $1"
    cmake --workflow --preset "$1"
}

run_workflow ci-gcc
run_workflow ci-clang
