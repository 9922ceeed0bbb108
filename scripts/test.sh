#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the whole suite (unit, integration, end-to-end,
# page and shell tests) under AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests that use
# threads under ThreadSanitizer, then the readers of outside input under libFuzzer.
#
# Two sanitizer trees and no plain one, so that a small machine builds the code twice rather than
# three times. Both compile in unity batches, keep debug information to line tables (-g1: enough for
# sanitizer reports and backtraces) and link with lld. The AddressSanitizer tree compiles without
# optimisation, which halves the compile time of the test programs for little longer tests; the
# ThreadSanitizer tree keeps -O1, as its tests run several times slower without it. The benchmarks
# build in the first tree.
#
# Most tests wait on timers, sockets and child processes rather than the CPU, so the next build runs
# beside each test stage: the ThreadSanitizer build beside the AddressSanitizer tests, the fuzz targets
# beside the ThreadSanitizer tests. Those background jobs run at a lower priority, so that on a small
# machine the tests (the browser's page tests above all) get the processors first and the build takes
# what they leave.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
started=$SECONDS
phase() { echo "== $1 ($((SECONDS - started)) s since start)"; }

# Configures and builds DIR under sanitizer KIND at optimisation OPT (only TARGET when one is named).
build_tree() {
  local dir=$1 kind=$2 opt=$3 target=$4
  BUILD_TYPE=Debug RVPN_BUILD_TARGET="$target" bash scripts/build.sh "$dir" -DRVPN_WERROR=ON \
    -DRVPN_SANITIZE="$kind" -DCMAKE_CXX_FLAGS_DEBUG="$opt -g1" -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld" \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
    -DRVPN_BENCH="$([ -z "$target" ] && echo ON || echo OFF)"
}

# Runs a command (or a function of this script) beside a test stage, at the lowest priority; meant
# to be started with `&`, so that only its own subshell and children are lowered.
background() {
  renice -n 19 -p "$BASHPID" >/dev/null
  "$@"
}

# Runs the tests of DIR, the remaining arguments being ctest's selection.
run_tests() {
  local dir=$1
  shift
  TSAN_OPTIONS="suppressions=$here/tests/tsan.supp ${TSAN_OPTIONS:-}" ctest --test-dir "$dir" \
    --output-on-failure -j "$test_jobs" --timeout 300 "$@"
}

# Waits for the background job PID whose output went to LOG; shows the log and fails when it failed.
finish_background() {
  local pid=$1 log=$2 what=$3
  if wait "$pid"; then
    phase "$what done"
  else
    cat "$log" >&2
    echo "test.sh: $what failed (log above: $log)" >&2
    exit 1
  fi
}

phase "build under address sanitizer"
build_tree build-asan address -O0 ""

phase "tests under address sanitizer, thread sanitizer build beside them"
mkdir -p build-tsan
background build_tree build-tsan thread -O1 threads_tests >build-tsan/build.log 2>&1 &
tsan_build=$!
asan_status=0
run_tests build-asan || asan_status=$?
finish_background "$tsan_build" build-tsan/build.log "thread sanitizer build"
[ "$asan_status" -eq 0 ] || { echo "test.sh: tests under address sanitizer failed" >&2; exit 1; }

phase "tests under thread sanitizer, fuzz targets beside them"
mkdir -p build-fuzz
# The readers of outside input under libFuzzer, each for a bounded time.
background bash scripts/fuzz.sh 10 >build-fuzz/fuzz.log 2>&1 &
fuzzing=$!
tsan_status=0
run_tests build-tsan -L threads || tsan_status=$?
finish_background "$fuzzing" build-fuzz/fuzz.log "fuzzing"
sed -n '/^target /,$p' build-fuzz/fuzz.log
[ "$tsan_status" -eq 0 ] || { echo "test.sh: tests under thread sanitizer failed" >&2; exit 1; }
phase "done"
