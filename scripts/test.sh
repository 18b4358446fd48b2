#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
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
# The libFuzzer targets (clang), each for a short fixed-seed run.
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DJEVMSGQ_FUZZ=ON \
  -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
(cd build/fuzz && ctest -L fuzz --output-on-failure --timeout 300) || status=1
exit $status
