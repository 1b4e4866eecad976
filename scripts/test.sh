#!/usr/bin/env bash
# Installs what is missing, starts the Firebird server, builds and runs every test
# in three passes:
#   1. the normal build (RelWithDebInfo), every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (clang), every test;
#      skip it with VORLAK_NO_ASAN=1;
#   3. ThreadSanitizer (clang), every test; skip it with VORLAK_NO_TSAN=1.
# Each pass prints its wall time. VORLAK_JOBS overrides the parallelism
# (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
fb=$(bash scripts/firebird.sh); eval "$fb"
jobs=${VORLAK_JOBS:-$(nproc)}
root=$(pwd)
summary=()

# run_pass NAME DIR [WRAPPER...] -- CMAKE-ARGS...
run_pass() {
  local name=$1 dir=$2; shift 2
  local wrapper=()
  while [ "$1" != "--" ]; do wrapper+=("$1"); shift; done
  shift
  local start=$SECONDS
  echo "==== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  local built=$SECONDS
  echo "==== $name: tests"
  (cd "$dir" && "${wrapper[@]}" ctest --output-on-failure -j "$jobs" --timeout 300)
  summary+=("$name: build $((built - start)) s, tests $((SECONDS - built)) s, total $((SECONDS - start)) s")
  echo "==== ${summary[-1]}"
}

run_pass release build/release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${VORLAK_NO_ASAN:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
    run_pass asan build/asan -- -DCMAKE_BUILD_TYPE=Debug -DVORLAK_SANITIZE=ON -DVORLAK_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi

if [ "${VORLAK_NO_TSAN:-0}" != 1 ]; then
  # The ThreadSanitizer runtime of clang 14 needs the classic address-space
  # layout; newer kernels randomise mappings beyond what it expects, so the
  # tests run with address randomisation off for their process tree.
  TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1" \
    run_pass tsan build/tsan setarch "$(uname -m)" -R -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAK_TSAN=ON \
      -DVORLAK_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi

echo "==== all passes done"
printf '  %s\n' "${summary[@]}"
