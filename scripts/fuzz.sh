#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in a
# build tree of their own and runs each for a bounded time. Fails when a target crashes, leaks, times
# out or cannot be built; prints the executions each target ran.
# Usage: fuzz.sh [SECONDS per target, default 15] [BUILD DIR, default build-fuzz; relative to the repository]
# Environment: FUZZ_JOBS, how many targets run at once (default 1); BUILD_JOBS, parallel compile jobs
# (default: every core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
dir=${2:-build-fuzz}
jobs=${FUZZ_JOBS:-1}
case $seconds in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac
[ "$seconds" -gt 0 ] || { echo "fuzz.sh: SECONDS must be above 0" >&2; exit 2; }
cd "$here"

# Only the fuzz targets are built, so the rest of the project never meets clang. The benchmarks are
# left out of the configuration (they need nothing here).
mkdir -p "$dir"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVPN_FUZZ=ON \
  -DRVPN_FUZZ_SECONDS="$seconds" -DRVPN_BENCH=OFF -DRVPN_PCH=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log" >&2; exit 1; }
mapfile -t tests < <(ctest --test-dir "$dir" -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
[ ${#tests[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz tests registered in $dir" >&2; exit 1; }
# Every fuzz test is named after the target that builds its program.
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target "${tests[@]}"

logs="$dir/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"
run_one() {
  local name=$1
  # Crash inputs (crash-*, leak-*, timeout-*) land in the test's working folder.
  if ctest --test-dir "$dir" -R "^${name}\$" -V >"$logs/$name.log" 2>&1; then
    echo ok >"$logs/$name.result"
  else
    echo FAILED >"$logs/$name.result"
  fi
}
export -f run_one
export dir logs
printf '%s\n' "${tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

failed=0
printf '%-36s %-7s %14s %10s\n' target result executions exec/s
for name in "${tests[@]}"; do
  result=$(cat "$logs/$name.result")
  # libFuzzer ends with "Done N runs in S second(s)".
  runs=$(sed -n 's/^.*Done \([0-9]*\) runs in [0-9]* second.*/\1/p' "$logs/$name.log" | tail -n 1)
  rate=?
  [ -n "$runs" ] && rate=$((runs / seconds))
  printf '%-36s %-7s %14s %10s\n' "$name" "$result" "${runs:-?}" "$rate"
  if [ "$result" != ok ]; then
    failed=1
    echo "---- $name (full log: $logs/$name.log)" >&2
    grep -E 'ERROR|SUMMARY|Working Directory|Test unit written|Failed|Timeout' "$logs/$name.log" | tail -n 20 >&2 || true
  fi
done
exit $failed
