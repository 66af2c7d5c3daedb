#!/usr/bin/env bash
# Installs what the tests need, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest, while a
# plain Release build runs beside it on the cycles the tests leave idle.
# Prints how long each step took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${BUILD_JOBS:-$(nproc)}
export BUILD_JOBS=$jobs
times=()
step() {  # step NAME COMMAND...: runs it and keeps its time
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  times+=("$name $((SECONDS - start))")
  return $status
}
report_times() {
  local line total=$SECONDS
  echo "test.sh: step times (s, of $total in all):"
  for line in "${times[@]}"; do echo "  $line"; done
}
# A step that fails ends the script: the Release build beside it goes too.
stop_tree() {  # stop_tree PID: the process and everything it started
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
on_exit() {
  [ -n "${release_pid:-}" ] && [ -d /proc/"$release_pid" ] && stop_tree "$release_pid"
  report_times
}
trap on_exit EXIT

step install bash "$root/scripts/install-deps.sh"
# The documents the build keeps true: the layer table, the libraries.
step docs python3 "$root/scripts/check-docs.py"
export BUILD_DIR=${BUILD_DIR:-$root/build/ci}
# Optimised builds warn differently; a plain Release build (-O3) of the
# programs and libraries must build too (the test binaries run from the
# sanitizer build). It starts with the sanitizer build and runs beside it
# and CTest as an idle-class process (nice 19 where chrt is missing): they
# keep every core they ask for, and it takes what they leave, from the
# sanitizer build's last links on. STRX_SKIP_RELEASE_BUILD=1 skips it in
# quick local loops.
release_pid=
release_log=$BUILD_DIR/release-build.log
mkdir -p "$BUILD_DIR"
if [ "${STRX_SKIP_RELEASE_BUILD:-0}" != 1 ]; then
  idle=(nice -n 19)
  chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
  # scripts/run.sh builds the same tree with the same type and options.
  release_time=$BUILD_DIR/release-build.time
  echo "?" >"$release_time"
  (start=$SECONDS; status=0
   BUILD_TYPE=Release BUILD_DIR=${RELEASE_BUILD_DIR:-$root/build/release} \
     "${idle[@]}" bash "$root/scripts/build.sh" -DSTRX_TESTS=OFF >"$release_log" 2>&1 || status=$?
   echo $((SECONDS - start)) >"$release_time"; exit $status) &
  release_pid=$!
fi

# The test sources compile eight to a batch (cmake/Strx.cmake says why).
step sanitizer-build env BUILD_TYPE=Debug bash "$root/scripts/build.sh" -DSTRX_SANITIZE=ON -DSTRX_UNITY_TESTS=8
# Which lock guards which member is declared with basq/ThreadSafety.h;
# clang's thread-safety analysis checks every source of the build's
# compilation database that uses it (syntax only, with the build's flags).
# It needs only the build's compilation database and dependency files, so it
# runs beside CTest.
safety_log=$BUILD_DIR/thread-safety.log
safety_time=$BUILD_DIR/thread-safety.time
(start=$SECONDS; status=0
 python3 "$root/scripts/thread-safety.py" "$BUILD_DIR" >"$safety_log" 2>&1 || status=$?
 echo $((SECONDS - start)) >"$safety_time"; exit $status) &
safety_pid=$!


# The tests' scratch folders go into a folder of this run (open to all like
# /tmp: some tests drop to another user), and their processes carry its
# name, so that whatever of theirs outlives the run can be found.
scratch=$(mktemp -d /tmp/strx-XXXXXX)
chmod 1777 "$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A fresh build has no test times of its own: CTest then starts the tests
# that took longest in an earlier run first (scripts/ctest-costs.txt: name,
# runs, seconds), so that none of them begins when the others are done.
costs=$BUILD_DIR/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp "$root/scripts/ctest-costs.txt" "$costs"
fi
# Up to twice as many tests as cores at once (TEST_JOBS sets it): many wait
# on their servers, time-outs and child programs, and the suite holds under
# a load of twice the cores; on 8 cores this took CTest from about 1,600 s
# to 990 s, the cores still 80-99 % busy. A sanitizer test with its child
# programs holds up to about 1.5 GiB, so memory bounds it too, never below
# one test per core.
if [ -z "${TEST_JOBS:-}" ]; then
  available_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
  TEST_JOBS=$((available_mib * 2 / 3 / 1024))
  [ "$TEST_JOBS" -gt $((2 * jobs)) ] && TEST_JOBS=$((2 * jobs))
  [ "$TEST_JOBS" -lt "$jobs" ] && TEST_JOBS=$jobs
fi
export TEST_JOBS
# A test's time-out only catches a hung one: the cloud tables took 710-790 s
# with twice the cores' tests at once on 8 cores, and 900 s under more load.
ctest_status=0
step ctest env TMPDIR="$scratch" STRX_TEST_RUN="$scratch" \
  bash -c 'cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$TEST_JOBS" --timeout 1800' || ctest_status=$?
leftover_status=0
step leftovers python3 "$root/scripts/test-leftovers.py" "$scratch" || leftover_status=$?

safety_status=0
wait "$safety_pid" || safety_status=$?
times+=("thread-safety $(cat "$safety_time" 2>/dev/null) (beside ctest)")
if [ "$safety_status" != 0 ]; then
  cat "$safety_log"
  echo "test.sh: the thread-safety check failed (output: $safety_log)" >&2
fi

release_status=0
if [ -n "$release_pid" ]; then
  release_wait=$SECONDS
  wait "$release_pid" || release_status=$?
  # Its own time, and how long it ran on after the rest.
  times+=("release-build $(cat "$release_time" 2>/dev/null) (beside the rest; $((SECONDS - release_wait)) of it after)")
  if [ "$release_status" != 0 ]; then
    tail -50 "$release_log"
    echo "test.sh: the Release build failed (whole output: $release_log)" >&2
  fi
fi
[ "$ctest_status" = 0 ] && [ "$leftover_status" = 0 ] && [ "$safety_status" = 0 ] && [ "$release_status" = 0 ]
