#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer; then the multi-threaded cases
# under ThreadSanitizer; then the fuzz targets (clang)
# with a short fixed-seed run each; then builds the libraries in
# every build type with both compilers, installs one and builds an outside
# program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${JOBS:-$(nproc)}  # JOBS=n: at most n jobs for building and testing
status=0
# Our own builds treat warnings as errors.
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DJEVMSGQ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
}
run build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEVMSGQ_UCX=ON
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DJEVMSGQ_SANITIZE=ON -DJEVMSGQ_BENCH=OFF -DJEVMSGQ_UCX=ON

# ThreadSanitizer build of the multi-threaded test cases (the cases that
# start threads of their own); a report fails the run.
tsan_msgq='MsgqThreads.*:MsgqProcess.EndStopsAndJoinsTheHelperBeforeFreeing:MsgqJournal.StepIsVisibleBeforeItsChange'
tsan_msgq+=':MsgqProcessLock.*:MsgqRingLock.*:MsgqSegBlocks.ConcurrentReleasesDetachExactlyOnce'
tsan_msgq+=':MsgqTraceText.KeyTextsAreSafeAcrossThreads:MsgqTraceLine.ConcurrentThreadsKeepTheirText'
tsan_msgq+=':WaitTest.*:WaiterTest.*:WriteTest.EveryTwentiethWriteAndReadOfAThreadMakesATransportPass'
tsan_msgq+=':StoreRing.AClaimWaitingOnASlowWriterNeverTakesItsCommittedSlot:StoreRing.ConcurrentWritersAndReaders'
tsan_msgq+=':StoreOpen.ConcurrentThreadsShareTheHandleTable:StoreOpen.LookupsOfAnOpenHandleGoOnWhileAnotherThreadGrowsTheTable'
tsan_msgq+=':MsgqHelper.*:MsgqDaemonLoop.*:MsgqLiveness.AThreadThatEndedIsDead:MsgqResolve.WaitsForALiveThreadInsideAQueue'
tsan_msgq+=':MsgqProcess.AClientWithoutItsDaemonBegins:MsgqDaemonTcp.AStartingProcessLearnsTheDaemon'
tsan_msgq+=':Served.*:ProcsWait.*:ServedClose.*:MemReg.*'
tsan_platform='CacheTest.ThreadsClaimingOneNewKeyGetOneSlot:HorvuCtxTest.ThreadIndicesAreDistinctAndReused'
tsan_platform+=':InstrumentTest.ConcurrentCallersAreAllCounted:InstrumentTest.ForkWhileAnotherThreadLogs'
tsan_platform+=':TrelkMsg.UnsolicitedDispatchBetweenThreadsOfOneProcess:TrelkMsg.WaitInterruptedBySignalAnswersRetry16'
cmake -S . -B build/tsan -DJEVMSGQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEVMSGQ_TSAN=ON -DJEVMSGQ_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target msgq_tests msgq_peer platform_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# UCX's hooks of mmap (loaded with libucp) break ThreadSanitizer's own: off.
export UCX_MEM_MMAP_HOOK_MODE=none
build/tsan/tests/msgq_tests --gtest_filter="$tsan_msgq" || status=1
build/tsan/tests/platform_tests --gtest_filter="$tsan_platform" || status=1
unset TSAN_OPTIONS UCX_MEM_MMAP_HOOK_MODE

# The libFuzzer targets (clang), each for a short fixed-seed run.
run build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DJEVMSGQ_FUZZ=ON -DJEVMSGQ_TESTS=OFF -DJEVMSGQ_BENCH=OFF

# Every build type builds with both compilers: the libraries and the demos,
# warnings as errors (the tests are built above, by g++).
build_types() {
  local pair type
  for pair in gcc:g++ clang-14:clang++-14; do
    for type in Release RelWithDebInfo Debug MinSizeRel; do
      echo "== ${pair%%:*} $type"
      cmake -S . -B "build/types/${pair%%:*}-$type" -DJEVMSGQ_WERROR=ON -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_COMPILER="${pair%%:*}" -DCMAKE_CXX_COMPILER="${pair##*:}" \
        -DJEVMSGQ_TESTS=OFF -DJEVMSGQ_BENCH=OFF -DJEVMSGQ_UCX=ON -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
      cmake --build "build/types/${pair%%:*}-$type" -j "$jobs" >/dev/null
    done
  done
}
build_types

# An outside consumer: the clang Release build is installed into a scratch
# prefix; tests/consumer/consumer.c is built against it through pkg-config
# and through find_package(jevmsgq) and run. A failure stops here.
consumer() {
  local dir=build/types/clang-14-Release
  local prefix=$PWD/build/consumer/prefix
  rm -rf build/consumer
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  echo "== consumer through pkg-config"
  local flags
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs jevmsgq)
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -pedantic -Werror tests/consumer/consumer.c $flags \
    -Wl,-rpath,"$prefix/lib" -o build/consumer/consumer-pkgconfig
  build/consumer/consumer-pkgconfig
  echo "== consumer through find_package"
  cmake -S tests/consumer -B build/consumer/cmake -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build build/consumer/cmake >/dev/null
  build/consumer/cmake/consumer
}
consumer

exit $status
