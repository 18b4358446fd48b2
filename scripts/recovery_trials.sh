#!/usr/bin/env bash
# Recovery trials (not part of the test command): a writer process killed
# with SIGKILL at a random point of its writes, N times (default 1,000),
# each checked for lost, doubled or foreign messages and a queue that keeps
# working, the same for a writer into a shared queue of the daemon's segment
# and for the daemon killed while kept queues hold messages; then the
# fault-injection table over every journal step, and the
# recovery benchmark. Usage: bash scripts/recovery_trials.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000}
jobs=${JOBS:-8}
cmake -S . -B build/normal -DJEVMSGQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$jobs" --target msgq_tests msgq_peer msgq_shpeer msgqd msgq_recover_bench
MSGQ_RECOVERY_TRIALS=$n build/normal/tests/msgq_tests \
  --gtest_filter='RecoverKill.*:RecoverShared.*:Ops/RecoverInject.*:RecoverInjectCoverage.*:RecoverBrq.*'
build/normal/bench/msgq_recover_bench
