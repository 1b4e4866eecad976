#!/usr/bin/env bash
# The installation database build of scripts/installdb.sh, stopped part way
# by a script that fails after the first one has committed the version rows:
# it must leave no database that the services would take for a finished one,
# and the next run must build it whole. Needs the Firebird credentials in the
# environment (scripts/firebird.sh), as the other database tests do.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# A name of its own (not the process id: a run killed before its clean-up
# leaves its file, and a later run with the same id would take it for its own).
file=$(mktemp -u /tmp/vorlak-test-install-XXXXXXXX.fdb)
export ISC_USER="$VORLAK_FB_USER" ISC_PASSWORD="$VORLAK_FB_PASSWORD"
cleanup() {
  for f in "$file" "$file.part"; do
    if [ -f "$f" ]; then
      echo "DROP DATABASE;" | isql-fb -q "127.0.0.1:$f" >/dev/null 2>&1 || rm -f "$f"
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
install() {  # SCRIPT-DIR
  VORLAK_DB_FILE="$file" VORLAK_DB_SCRIPTS="$1" VORLAK_DB_ALIAS="" bash "$root/scripts/installdb.sh"
}
query() {  # SQL: prints the rows
  echo "$1" | isql-fb -q -b "127.0.0.1:$file" 2>&1
}

mkdir -p "$work/db"
cp "$root/db/01-core.sql" "$root/db/02-panic-alarm.sql" "$work/db/"
echo "CREATE TABLE BROKEN (;" > "$work/db/03-broken.sql"

if install "$work/db" > "$work/first.log" 2>&1; then
  fail "a build with a failing script reported success"
fi
grep -q "failed: $work/db/03-broken.sql" "$work/first.log" || fail "the failing script is not named: $(cat "$work/first.log")"
[ -e "$file" ] && fail "a half-built database was left at $file"

if ! install "$root/db" > "$work/second.log" 2>&1; then
  fail "the next build failed: $(cat "$work/second.log")"
fi
[ -f "$file" ] || fail "the next build left no database"
[ -e "$file.part" ] && fail "the next build left $file.part behind"
versions=$(query "SELECT COUNT(*) FROM SYS_PROPERTIES WHERE VAR = 'Database version';")
echo "$versions" | grep -Eq '^[[:space:]]*3[[:space:]]*$' || fail "version rows: $versions"
trigger=$(query "SELECT COUNT(*) FROM RDB\$TRIGGERS WHERE RDB\$TRIGGER_NAME = 'SYS_OBJECTS_KIND_BU';")
echo "$trigger" | grep -Eq '^[[:space:]]*1[[:space:]]*$' || fail "the last script's trigger: $trigger"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installdb: all checks passed"
