#!/usr/bin/env bash
# Configures and builds the project. BUILD_DIR (default build/release) and
# extra CMake arguments may be given; BUILD_JOBS bounds the compilers at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
# Share the compiler cache between checkouts in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}"
