#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${JEVMSGQ_JOBS:-$(nproc)}
status=0
# Our own builds treat warnings as errors.
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DJEVMSGQ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
}
run build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DJEVMSGQ_SANITIZE=ON -DJEVMSGQ_BENCH=OFF
exit $status
