#!/usr/bin/env bash
# Builds the library and runs the demo programs end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)"
ran=0
for demo in build/normal/examples/*; do
  [ -x "$demo" ] && [ -f "$demo" ] || continue
  echo "== $(basename "$demo")"
  "$demo"
  ran=1
done
[ $ran -eq 1 ] || echo "no demo programs built yet"
