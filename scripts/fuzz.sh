#!/usr/bin/env bash
# Runs one fuzz target for longer than the tests do:
#     bash scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
# The target is fuzz/<target>.cpp; it is built with clang in build/fuzz.
# It starts from its committed seeds (fuzz/corpus/<target>/, only read) and
# what earlier runs found (build/fuzz/corpus/<target>/, where new inputs
# go).  A crash leaves its input as build/fuzz/<target>-crash-*; reproduce
# it with build/fuzz/fuzz/<target> <that file>.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=$(cd fuzz && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||')
if [ $# -lt 2 ] || [ ! -f "fuzz/$1.cpp" ] || [ -z "${2##*[!0-9]*}" ]; then
  echo "usage: $0 <target> <seconds> [libFuzzer options...]" >&2
  echo "targets:" $targets >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
bash scripts/deps.sh
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DJEVMSGQ_FUZZ=ON -DJEVMSGQ_TESTS=OFF -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/fuzz -j 8 --target "$target"
mkdir -p "build/fuzz/corpus/$target"
exec "build/fuzz/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="build/fuzz/$target-" "$@" \
  "build/fuzz/corpus/$target" "fuzz/corpus/$target"
