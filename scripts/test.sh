#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer; then builds the fuzz targets
# with clang and gives each a short run with a fixed seed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${JOBS:-$(nproc)}  # JOBS=n: at most n jobs for building and testing
status=0
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
}
run build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DJEVMSGQ_SANITIZE=ON -DJEVMSGQ_BENCH=OFF
run build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJEVMSGQ_FUZZ=ON -DJEVMSGQ_TESTS=OFF -DJEVMSGQ_BENCH=OFF
exit $status
