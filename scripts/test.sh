#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the full suite, then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh build -DRVPN_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

BUILD_TYPE=Debug bash scripts/build.sh build-asan -DRVPN_WERROR=ON -DRVPN_SANITIZE=address -DRVPN_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -L unit

BUILD_TYPE=Debug bash scripts/build.sh build-tsan -DRVPN_WERROR=ON -DRVPN_SANITIZE=thread -DRVPN_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -L unit
