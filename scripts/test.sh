#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the whole suite (unit, integration, end-to-end,
# page and shell tests) under AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests that use
# threads under ThreadSanitizer, then the readers of outside input under libFuzzer.
# Two sanitizer trees and no plain one, so that a small machine builds the code twice rather than
# three times. The sanitizer trees compile in unity batches, and debug information is kept to line
# tables (-g1): enough for sanitizer reports and backtraces. The benchmarks build in the first tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
# Most tests wait on timers, sockets and child processes rather than the CPU.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
started=$SECONDS
phase() { echo "== $1 ($((SECONDS - started)) s since start)"; }

# Builds DIR under sanitizer KIND (only TARGET when one is named), then runs its tests with the
# remaining arguments as ctest's selection.
sanitized() {
  local dir=$1 kind=$2 target=$3
  shift 3
  phase "build under $kind sanitizer"
  BUILD_TYPE=Debug RVPN_BUILD_TARGET="$target" bash scripts/build.sh "$dir" -DRVPN_WERROR=ON \
    -DRVPN_SANITIZE="$kind" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DRVPN_BENCH="$([ -z "$target" ] && echo ON || echo OFF)"
  phase "tests under $kind sanitizer"
  TSAN_OPTIONS="suppressions=$here/tests/tsan.supp ${TSAN_OPTIONS:-}" ctest --test-dir "$dir" --output-on-failure \
    -j "$test_jobs" --timeout 300 "$@"
}
# Everything, benchmarks included, and every test under AddressSanitizer; those that use threads
# under ThreadSanitizer.
sanitized build-asan address ""
sanitized build-tsan thread threads_tests -L threads
# The readers of outside input under libFuzzer, each for a bounded time.
phase "fuzzing"
bash scripts/fuzz.sh 10
phase "done"
