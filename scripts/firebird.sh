#!/usr/bin/env bash
# Starts the local Firebird 3 server when it is not running and prints the
# SYSDBA credentials as shell assignments (VORLAK_FB_USER, VORLAK_FB_PASSWORD).
set -euo pipefail
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
listening() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }
if ! listening; then
  $SUDO /etc/init.d/firebird3.0 start >&2 || true
  for _ in $(seq 1 50); do listening && break; sleep 0.2; done
  listening || { echo "Firebird server did not start" >&2; exit 1; }
fi
pwfile=/etc/firebird/3.0/SYSDBA.password
pw=$($SUDO sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$pwfile")
echo "export VORLAK_FB_USER=SYSDBA"
echo "export VORLAK_FB_PASSWORD='$pw'"
