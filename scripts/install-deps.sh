#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need. Idempotent: when all of
# them are present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-log1.81-dev libboost-thread1.81-dev
  libboost-filesystem1.81-dev
  libsqlite3-dev libssl-dev libsystemd-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  libmodbus-dev mbpoll python3-pymodbus python3-serial socat curl openssl python3-websocket
  python3-serial-asyncio
  sqlite3 systemd
  iproute2 nftables
  util-linux mount
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
