#!/usr/bin/env bash
# Longer runs of the libFuzzer targets: bash scripts/fuzz.sh [seconds per
# target, default 300]. Findings are written to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DJEVMSGQ_FUZZ=ON \
  -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/fuzz -j 8 --target fuzzers
mkdir -p build/fuzz/findings
status=0
for f in build/fuzz/tests/fuzz_*; do
  [ -x "$f" ] || continue
  n=$(basename "$f")
  mkdir -p "build/fuzz/corpus/$n"
  echo "== $n: ${secs}s"
  "$f" -max_total_time="$secs" -artifact_prefix="build/fuzz/findings/$n-" "build/fuzz/corpus/$n" || status=1
done
exit $status
