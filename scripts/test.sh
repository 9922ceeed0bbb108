#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the full suite, then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Debug information is kept to line tables (-g1): enough for sanitizer reports and backtraces, and
# it keeps the three builds affordable on a small machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
# Most tests wait on timers, sockets and child processes rather than the CPU.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
started=$SECONDS
phase() { echo "== $1 ($((SECONDS - started)) s since start)"; }

phase "build"
bash scripts/build.sh build -DRVPN_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase "tests"
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300

sanitized() {
  local dir=$1 kind=$2 label=$3
  phase "build under $kind sanitizer"
  # Only what the tests of that label need is built.
  BUILD_TYPE=Debug RVPN_BUILD_TARGET="${label}_tests" bash scripts/build.sh "$dir" -DRVPN_WERROR=ON \
    -DRVPN_SANITIZE="$kind" -DRVPN_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  phase "$label tests under $kind sanitizer"
  TSAN_OPTIONS="suppressions=$here/tests/tsan.supp ${TSAN_OPTIONS:-}" ctest --test-dir "$dir" --output-on-failure \
    -j "$test_jobs" --timeout 300 -L "$label"
}
# Every unit test under AddressSanitizer; those that use threads under ThreadSanitizer.
sanitized build-asan address unit
sanitized build-tsan thread threads
# The readers of outside input under libFuzzer, each for a bounded time.
phase "fuzzing"
bash scripts/fuzz.sh 10
phase "done"
