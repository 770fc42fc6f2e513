#!/usr/bin/env bash
# Tests scripts/check-install.sh on a built tree: it passes on setup.sh's list as it is, fails
# naming the package when an entry the build needs is taken out, and fails on an entry that
# nothing the build used comes from.
# Usage: scripts/check-install_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# check CASE EXPECTED_STATUS EXPECTED_TEXT SETUP_SCRIPT
check() {
  local output status
  output=$(bash "$here/check-install.sh" --setup "$4" "$build" 2>&1); status=$?
  if [ $status -ne "$2" ] || ! grep -q -F -- "$3" <<<"$output"; then
    echo "FAILED: $1: expected exit $2 and a line with '$3'; got exit $status:"
    echo "$output" | head -5
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

check "the full list" 0 "come from the" "$here/setup.sh"
# Entries whose files the build uses directly: taking one out must name it as the line to add.
for package in libstdc++-arm-none-eabi-picolibc libpng-dev libgtest-dev cmake ninja-build make; do
  awk -v drop="$package" '/^packages=\(/ { inside = 1 } inside { for (i = 1; i <= NF; i++) if ($i == drop) $i = "" }
    /^\)/ { inside = 0 } { print }' "$here/setup.sh" > "$scratch/setup.sh"
  if cmp -s "$here/setup.sh" "$scratch/setup.sh"; then
    echo "FAILED: $package is not in setup.sh's list"; failures=$((failures + 1)); continue
  fi
  check "without $package" 1 "add this line to its packages list: $package" "$scratch/setup.sh"
done
# An entry nothing uses.
sed 's/^\(  cmake \)/\1cowsay /' "$here/setup.sh" > "$scratch/setup.sh"
check "with an unused package" 1 "cowsay is in setup.sh's list, but nothing the build used comes from it" "$scratch/setup.sh"

[ $failures -eq 0 ] && echo "check-install_test: all cases passed" || echo "check-install_test: $failures cases failed"
exit $((failures > 0))
