#!/usr/bin/env bash
# Installs what is missing, starts the Firebird server, builds and runs every test:
# first the normal build, then the AddressSanitizer/UBSan build (skip it with VORLAK_NO_ASAN=1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
eval "$(bash scripts/firebird.sh)"
jobs=$(nproc)

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

run_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${VORLAK_NO_ASAN:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp" \
    run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVORLAK_SANITIZE=ON -DVORLAK_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
