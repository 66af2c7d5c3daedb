#!/usr/bin/env bash
# Configures and builds the project. BUILD_DIR (default build/release) and
# extra CMake arguments may be given; BUILD_JOBS bounds the compilers at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
# Share the compiler cache between checkouts in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# On a miss ccache preprocesses each source once to hash it and then
# compiles it: 16 % more CPU on a cold cache. Its depend mode hashes the
# compiler's own dependency list (-MD) instead.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# A root without its own /dev/shm (a bare chroot) gets no inode cache:
# ccache's failed assertions there clutter the build's output. (ccache 4.7
# takes CCACHE_NOINODECACHE; it refuses CCACHE_INODECACHE=false.)
mountpoint -q /dev/shm 2>/dev/null || export CCACHE_NOINODECACHE=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}"
