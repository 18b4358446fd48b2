#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer; then installs a clang
# Release build and builds an outside program against it.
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

# An outside consumer: the library, built by clang 14 in Release, is installed
# into a scratch prefix; tests/consumer/consumer.c is built against it through
# pkg-config and through find_package(jevmsgq) and run. A failure stops here.
consumer() {
  local dir=build/clang-release
  local prefix=$PWD/$dir/prefix
  cmake -S . -B "$dir" -DJEVMSGQ_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DJEVMSGQ_TESTS=OFF -DJEVMSGQ_BENCH=OFF -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -rf "$prefix"
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  echo "== consumer through pkg-config"
  local flags
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs jevmsgq)
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -pedantic -Werror tests/consumer/consumer.c $flags \
    -Wl,-rpath,"$prefix/lib" -o "$dir/consumer-pkgconfig"
  "$dir/consumer-pkgconfig"
  echo "== consumer through find_package"
  cmake -S tests/consumer -B "$dir/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir/consumer" >/dev/null
  "$dir/consumer/consumer"
}
consumer

exit $status
