#!/usr/bin/env bash
# Runs the run command twice, without a terminal, and checks what it showed:
#   1. with --seconds: the three services worked (desktop clients received the
#      alarm, a client of the Dynamic-mode panic alarm service logged in, an operator's acceptance ended it, 1-Wire readings arrived, both
#      sync clients were served and the cycle's rows reached the event log),
#      it ended by itself with status 0 and left no program running;
#   2. stopped by SIGINT, as Ctrl+C does: everything stopped, nothing left.
# Needs what the run command needs (root or sudo, the network for apt-get on
# a fresh machine). Usage: bash tests/Demo/demo_smoke.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # FILE PATTERN WHAT
  grep -aEq "$2" "$1" || fail "$3"
}
left_behind() {  # programs of this tree's demo still running
  ps -eo pid=,args= | grep -aF -e "$root/build/release/Services/" -e "$root/build/release/tests/peers/" \
    -e "$root/build/demo/" | grep -v grep || true
}

echo "run 1: --seconds 30"
bash scripts/run.sh --seconds 30 > "$out/run1.log" 2>&1
rc=$?
[ $rc = 0 ] || fail "run 1 ended with status $rc"
check "$out/run1.log" '^desktop reception .* 201 Help needed in the lobby=Visitor fell' "Reception did not receive the alarm"
check "$out/run1.log" '^desktop vault .* 201 Help needed in the lobby=Visitor fell' "Vault did not receive the alarm"
check "$out/run1.log" 'the service ended the alarm' "the accepted alarm did not end"
check "$out/run1.log" '^desktop client jonas: +[1-9][0-9]* logins \(station 1001, Dynamic\)' "the dynamic-mode client did not log in"
check "$out/run1.log" '^  [0-9]+ 9700 [0-9]+ -1 .* Help needed in the lobby' "no event-log row of the raised alarm"
check "$out/run1.log" '^  [0-9]+ 9701 .* 1 [0-9:.]+ *$' "no event-log row of the alarm ended by operator 1"
for node in '101 Temperature' '102 Humidity' '103 Counter'; do
  check "$out/run1.log" "^  $node -?[0-9.]+ [0-9:.]+ ([2-9]|[1-9][0-9]+) *\$" "fewer than two readings of node $node"
done
check "$out/run1.log" 'client A served [1-9][0-9]*, client B [1-9][0-9]* conversations' "a sync client was not served"
check "$out/run1.log" '^  [0-9]+ 301 10 ' "no event-log row of sync system 10's conversation"
check "$out/run1.log" '^  [0-9]+ 302 11 ' "no event-log row of sync system 11's conversation (with its error)"
check "$out/run1.log" 'Padalinys "Kaunas"' "the department added by client A is not in the event log"
check "$out/run1.log" '^Stopped\.' "run 1 did not stop in order"
grep -aq 'did not stop in 10 s' "$out/run1.log" && fail "run 1 had to kill a program"
[ -z "$(left_behind)" ] || fail "run 1 left programs behind: $(left_behind)"

echo "run 2: SIGINT after 15 s"
timeout -s INT 15 bash scripts/run.sh > "$out/run2.log" 2>&1
rc=$?
[ $rc = 124 ] || fail "run 2 did not run until the SIGINT (status $rc)"
check "$out/run2.log" '^Stopped\.' "run 2 did not stop in order"
grep -aq 'did not stop in 10 s' "$out/run2.log" && fail "run 2 had to kill a program"
[ -z "$(left_behind)" ] || fail "run 2 left programs behind: $(left_behind)"

if [ $failures -gt 0 ]; then
  echo "--- run 1 output ---"; grep -av '^\[[0-9]*/[0-9]*\]' "$out/run1.log" | tail -80
  echo "--- run 2 output (end) ---"; tail -20 "$out/run2.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "demo smoke test passed"
