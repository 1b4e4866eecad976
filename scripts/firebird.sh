#!/usr/bin/env bash
# Starts the local Firebird 3 server when it is not running and prints the
# SYSDBA credentials as shell assignments (VORLAK_FB_USER, VORLAK_FB_PASSWORD).
# Callers take them with: fb=$(bash scripts/firebird.sh); eval "$fb"
# (a plain eval "$(...)" would go on after a failure here).
set -euo pipefail
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
conf=/etc/firebird/3.0/firebird.conf
# Whether a socket listens for 127.0.0.1:3050 (0BEA), read from the kernel's
# tables rather than by connecting: a connect can fail for reasons of its own
# (no local port free on a busy machine), and a running server must not be
# taken for a stopped one. IPv4 127.0.0.1 or any address; IPv6 any address
# (which takes IPv4 too) or 127.0.0.1 mapped. State 0A is LISTEN.
listening() {
  grep -qE '^ *[0-9]+: (0100007F|00000000):0BEA [0-9A-F]+:[0-9A-F]+ 0A ' /proc/net/tcp 2>/dev/null ||
    grep -qE '^ *[0-9]+: (0{32}|0{16}FFFF00000100007F):0BEA [0-9A-F]+:[0-9A-F]+ 0A ' /proc/net/tcp6 2>/dev/null
}
if ! listening; then
  # Debian's configuration binds the server to the name "localhost", and the
  # server listens on the first address that name resolves to. On a machine
  # with IPv6 that is ::1, while the services and these scripts reach the
  # database at 127.0.0.1: bind that address (still the loopback only).
  if $SUDO grep -Eq '^[[:space:]]*RemoteBindAddress[[:space:]]*=[[:space:]]*localhost[[:space:]]*$' "$conf"; then
    echo "Binding the Firebird server to 127.0.0.1 in $conf" >&2
    $SUDO sed -i -E 's/^([[:space:]]*RemoteBindAddress[[:space:]]*=[[:space:]]*)localhost[[:space:]]*$/\1127.0.0.1/' "$conf"
    if pidof fbguard > /dev/null; then
      $SUDO /etc/init.d/firebird3.0 restart >&2 || true
    else
      $SUDO /etc/init.d/firebird3.0 start >&2 || true
    fi
  else
    $SUDO /etc/init.d/firebird3.0 start >&2 || true
  fi
  for _ in $(seq 1 50); do listening && break; sleep 0.2; done
  listening || { echo "Firebird server did not start listening on 127.0.0.1:3050" >&2; exit 1; }
fi
pwfile=/etc/firebird/3.0/SYSDBA.password
pw=$($SUDO sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$pwfile")
[ -n "$pw" ] || { echo "No SYSDBA password in $pwfile" >&2; exit 1; }
echo "export VORLAK_FB_USER=SYSDBA"
printf 'export VORLAK_FB_PASSWORD=%q\n' "$pw"
