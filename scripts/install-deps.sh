#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages; does nothing
# for what is already there. Run as root (or with sudo available).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

NATIVE=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev liblz4-dev pkgconf)
want=()
for pkg in "${NATIVE[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || want+=("$pkg")
done
[ ${#want[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
