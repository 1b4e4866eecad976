#!/usr/bin/env bash
# Creates the installation database from db/ when it does not exist, and the
# server alias "vorlak_serv" that the services use by default.
# Needs the credentials from scripts/firebird.sh in the environment.
# VORLAK_DB_FILE, VORLAK_DB_SCRIPTS and VORLAK_DB_ALIAS (empty: no alias)
# build another database the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
file=${VORLAK_DB_FILE:-/var/lib/firebird/3.0/data/vorlak_serv.fdb}
scripts=${VORLAK_DB_SCRIPTS:-db}
alias=${VORLAK_DB_ALIAS-vorlak_serv}
conf=/etc/firebird/3.0/databases.conf
if [ -n "$alias" ] && ! $SUDO grep -q "^[[:space:]]*$alias[[:space:]]*=" "$conf"; then
  echo "$alias = $file" | $SUDO tee -a "$conf" >/dev/null
fi
export ISC_USER="$VORLAK_FB_USER" ISC_PASSWORD="$VORLAK_FB_PASSWORD"
if ! $SUDO test -f "$file"; then
  # Built under another name and moved into place once every script has run:
  # a build that stops part way leaves no database that the services would
  # take for a finished one, and the next start builds it again.
  part="$file.part"
  $SUDO rm -f "$part"
  echo "Creating the installation database $file"
  echo "CREATE DATABASE '127.0.0.1:$part' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1257;" | isql-fb -q
  for f in "$scripts"/[0-9][0-9]-*.sql; do
    isql-fb -q -b -ch WIN1257 -i "$f" "127.0.0.1:$part" || { echo "failed: $f" >&2; exit 1; }
  done
  $SUDO mv "$part" "$file"
fi
