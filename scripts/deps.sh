#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, when missing.
set -euo pipefail
# clang and libclang-rt-14-dev: the sanitizer builds (AddressSanitizer, UBSan,
# ThreadSanitizer runtimes) and the fuzzers; util-linux: setarch for the
# ThreadSanitizer pass; tmux: the terminal tests; libsystemd-dev and
# pkg-config: the service manager's notify protocol; systemd: systemd-analyze,
# which checks the unit INSTALL writes; passwd: useradd for the service user.
pkgs=(build-essential cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
      libssl-dev libncurses-dev libsystemd-dev systemd passwd tmux util-linux)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
