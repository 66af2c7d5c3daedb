#!/usr/bin/env bash
# Installs what the tests need, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# The documents the build keeps true: the layer table, the libraries.
python3 "$root/scripts/check-docs.py"
export BUILD_DIR=${BUILD_DIR:-$root/build/ci}
BUILD_TYPE=Debug bash "$root/scripts/build.sh" -DSTRX_SANITIZE=ON
# Which lock guards which member is declared with basq/ThreadSafety.h;
# clang's thread-safety analysis checks every source that uses it (syntax
# only, with the build's flags).
python3 "$root/scripts/thread-safety.py" "$BUILD_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# BUILD_JOBS bounds the tests at once as it bounds the compilers.
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "${BUILD_JOBS:-$(nproc)}" --timeout 900)
# Optimised builds warn differently; a plain Release build (-O3) must build
# too. STRX_SKIP_RELEASE_BUILD=1 skips it in quick local loops.
if [ "${STRX_SKIP_RELEASE_BUILD:-0}" != 1 ]; then
  BUILD_TYPE=Release BUILD_DIR=${RELEASE_BUILD_DIR:-$root/build/release} bash "$root/scripts/build.sh"
fi
