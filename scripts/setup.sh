#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# `setup.sh --list` prints the list, one package a line (scripts/check-install.sh reads it).
set -euo pipefail
packages=(
  cmake ninja-build g++ make pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libelf-dev libpng-dev libcli11-dev libgtest-dev libre2-dev
  linux-source-6.1 gcc-arm-linux-gnueabi bc bison flex xz-utils patch
  gdb-multiarch
)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run as root or install them with apt-get" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Two builds set up at once (two clones, two shells) take turns instead of failing on the lock.
  exec 9>/var/lock/s3c2440-board-setup.lock
  flock 9
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null
fi
