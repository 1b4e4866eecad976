#!/usr/bin/env bash
# Creates the installation database from db/ when it does not exist, and the
# server alias "vorlak_serv" that the services use by default.
# Needs the credentials from scripts/firebird.sh in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
file=/var/lib/firebird/3.0/data/vorlak_serv.fdb
conf=/etc/firebird/3.0/databases.conf
if ! $SUDO grep -q '^[[:space:]]*vorlak_serv[[:space:]]*=' "$conf"; then
  echo "vorlak_serv = $file" | $SUDO tee -a "$conf" >/dev/null
fi
export ISC_USER="$VORLAK_FB_USER" ISC_PASSWORD="$VORLAK_FB_PASSWORD"
if ! $SUDO test -f "$file"; then
  echo "Creating the installation database $file"
  echo "CREATE DATABASE '127.0.0.1:$file' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1257;" | isql-fb -q
  for f in db/[0-9][0-9]-*.sql; do
    isql-fb -q -b -ch WIN1257 -i "$f" "127.0.0.1:vorlak_serv" || { echo "failed: $f" >&2; exit 1; }
  done
fi
