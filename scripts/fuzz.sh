#!/usr/bin/env bash
# Builds the fuzz harnesses of fuzz/ with clang and libFuzzer (AddressSanitizer
# and UndefinedBehaviorSanitizer) in a build folder of their own and runs
# each for SECONDS (default 60), FUZZ_JOBS at a time (default 6). New inputs
# go to <build>/corpus/<name>, crashes and hangs to <build>/findings/<name>;
# the committed seeds under fuzz/corpus/ are only read. FUZZ_TARGETS names
# a subset; FUZZ_TIMEOUT is the seconds one input may take (default 30; more
# on a machine so loaded that it stalls). Exits non-zero when any harness
# found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${FUZZ_JOBS:-6}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
bash "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target strx_fuzzers --parallel "$jobs"

targets=${FUZZ_TARGETS:-$(cd "$root/fuzz/harnesses" && ls *.cpp | sed 's/\.cpp$//')}
mkdir -p "$build/logs"
# Inputs may name hosts (a share in a stored state, a server in an answer):
# each fuzzer gets a network of its own with only a loopback where the
# machine allows it, so nothing leaves the machine or waits out a connection
# timeout; scratch files go to memory, where a storage's syncs cost nothing.
isolate=0
if unshare -n true 2>/dev/null; then isolate=1; fi
scratch=
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/strx-fuzz.XXXXXX)
  trap 'case $scratch in /dev/shm/strx-fuzz.*) rm -rf -- "$scratch" ;; esac' EXIT
fi
run() {
  local name=$1 prefix=()
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  if [ "$isolate" = 1 ]; then prefix=(unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh); fi
  TMPDIR=${scratch:-${TMPDIR:-/tmp}} "${prefix[@]}" "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$root/fuzz/corpus/$name" \
    >"$build/logs/$name.log" 2>&1 || true
}
export -f run
timeout=${FUZZ_TIMEOUT:-30}
export build root seconds timeout isolate scratch
# Leaks of outside libraries are not the harnesses' findings.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run {}'

status=0
printf '%-20s %14s %8s %9s\n' harness executions corpus findings
for name in $targets; do
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || echo 0)
  found=$(find "$build/findings/$name" -type f | wc -l)
  size=$(find "$build/corpus/$name" -type f | wc -l)
  printf '%-20s %14s %8s %9s\n' "$name" "${execs:-0}" "$size" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
