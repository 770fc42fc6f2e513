#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing, then the live
# view's npm packages as its lockfile names them.
# `setup.sh --list` prints the list, one package a line (scripts/check-install.sh reads it).
set -euo pipefail
packages=(
  cmake ninja-build g++ make
  gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libelf-dev libpng-dev libcli11-dev libgtest-dev libre2-dev libzstd-dev libxxhash-dev libslirp-dev libglib2.0-dev
  linux-source-6.1 gcc-arm-linux-gnueabi bc bison flex xz-utils patch
  gdb-multiarch tcpdump
  libboost-dev nlohmann-json3-dev nodejs chromium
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

# The live view's page packages from the npm registry (the terminal it shows, playwright-core for
# its browser tests), exactly as vboard/view/page/package-lock.json names them. Once installed
# from this lockfile nothing is fetched again, so a set-up machine builds offline.
page=$(cd "$(dirname "$0")/.." && pwd)/vboard/view/page
if ! cmp -s "$page/package-lock.json" "$page/node_modules/.installed-from-lockfile"; then
  echo "setup: installing the view's npm packages (npm ci)"
  (cd "$page" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
  cp "$page/package-lock.json" "$page/node_modules/.installed-from-lockfile"
fi
