#!/usr/bin/env bash
# Installs what is missing, starts the Firebird server, builds and runs every test
# in three passes:
#   1. the normal build (RelWithDebInfo), every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (clang), every test;
#      skip it with VORLAK_NO_ASAN=1;
#   3. ThreadSanitizer (clang), every test; skip it with VORLAK_NO_TSAN=1.
# Each pass prints its wall time; a pass whose tests fail says whether the
# Firebird server process was restarted meanwhile. VORLAK_JOBS overrides the parallelism
# (default: the number of processors).
# The optimised passes carry line tables only (-g1): enough for the sanitizers' reports and
# for backtraces, and about a quarter less compiling than full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
fb=$(bash scripts/firebird.sh); eval "$fb"
jobs=${VORLAK_JOBS:-$(nproc)}
root=$(pwd)
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
fblog=/var/log/firebird/firebird3.0.log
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
  local server logged since
  server=$(pidof firebird || true)
  since=$(cut -d' ' -f1 /proc/uptime)
  logged=$(${SUDO:+$SUDO -n} stat -c %s "$fblog" 2>/dev/null || echo 0)
  if ! (cd "$dir" && "${wrapper[@]}" ctest --output-on-failure -j "$jobs" --timeout 300); then
    # A database test that lost its connection may have lost it to the server
    # itself: say so, with what the server logged about it.
    if [ "$(pidof firebird || true)" != "$server" ]; then
      echo "==== $name: the Firebird server process changed during the tests (was '$server', now '$(pidof firebird || true)')"
      ${SUDO:+$SUDO -n} tail -c +$((logged + 1)) "$fblog" 2>/dev/null | grep -B1 -E "terminated|guardian starting" | tail -n 8 || true
      ${SUDO:+$SUDO -n} dmesg 2>/dev/null | awk -F'[][]' -v t="$since" '$2 + 0 >= t + 0 && /firebird\[[0-9]+\].*fault/' | tail -n 2 || true
    else
      echo "==== $name: the Firebird server process was not restarted during the tests ('$server')"
    fi
    return 1
  fi
  summary+=("$name: build $((built - start)) s, tests $((SECONDS - built)) s, total $((SECONDS - start)) s")
  echo "==== ${summary[-1]}"
}

lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

run_pass release build/release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"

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
      "${lines_only[@]}" -DVORLAK_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi

echo "==== all passes done"
printf '  %s\n' "${summary[@]}"
