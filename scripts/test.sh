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

# ThreadSanitizer build of the multi-threaded test cases (the cases that
# start threads of their own); a report fails the run.
tsan_msgq='MsgqThreads.*:MsgqProcess.EndStopsAndJoinsTheHelperBeforeFreeing:MsgqJournal.StepIsVisibleBeforeItsChange'
tsan_msgq+=':MsgqProcessLock.*:MsgqRingLock.*:MsgqSegBlocks.ConcurrentReleasesDetachExactlyOnce'
tsan_msgq+=':MsgqTraceText.KeyTextsAreSafeAcrossThreads:MsgqTraceLine.ConcurrentThreadsKeepTheirText'
tsan_msgq+=':WaitTest.*:WaiterTest.*:WriteTest.EveryTwentiethWriteAndReadOfTheProcessMakesATransportPass'
tsan_msgq+=':StoreRing.AClaimWaitingOnASlowWriterNeverTakesItsCommittedSlot:StoreRing.ConcurrentWritersAndReaders'
tsan_msgq+=':StoreOpen.ConcurrentThreadsShareTheHandleTable:StoreOpen.LookupsOfAnOpenHandleGoOnWhileAnotherThreadGrowsTheTable'
tsan_platform='CacheTest.ThreadsClaimingOneNewKeyGetOneSlot:HorvuCtxTest.ThreadIndicesAreDistinctAndReused'
tsan_platform+=':InstrumentTest.ConcurrentCallersAreAllCounted:InstrumentTest.ForkWhileAnotherThreadLogs'
tsan_platform+=':TrelkMsg.UnsolicitedDispatchBetweenThreadsOfOneProcess:TrelkMsg.WaitInterruptedBySignalAnswersRetry16'
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEVMSGQ_TSAN=ON -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target msgq_tests platform_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build/tsan/tests/msgq_tests --gtest_filter="$tsan_msgq" || status=1
build/tsan/tests/platform_tests --gtest_filter="$tsan_platform" || status=1
unset TSAN_OPTIONS

# The libFuzzer targets (clang), each for a short fixed-seed run.
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DJEVMSGQ_FUZZ=ON \
  -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
(cd build/fuzz && ctest -L fuzz --output-on-failure --timeout 300) || status=1
exit $status
