#!/usr/bin/env bash
# Tests scripts/check-install.sh on a built tree: it passes on setup.sh's list as it is, fails
# naming the package when an entry the build needs is taken out, and fails on an entry that
# nothing the build used comes from. The first case gathers the files the build used; the others
# check their lists against that same gathering, side by side.
# Usage: scripts/check-install_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cases=0

# start CASE EXPECTED_STATUS EXPECTED_TEXT SETUP_SCRIPT: runs the check in the background.
start() {
  cases=$((cases + 1))
  printf '%s\n%s\n%s\n' "$1" "$2" "$3" > "$scratch/case$cases"
  { bash "$here/check-install.sh" --setup "$4" --used-list "$scratch/used" "$build" > "$scratch/out$cases" 2>&1
    echo $? > "$scratch/status$cases"; } &
}

# setup.sh with `package` taken out of its list, in `directory` (its messages name it setup.sh).
without() {
  mkdir -p "$2"
  awk -v drop="$1" '/^packages=\(/ { inside = 1 } inside { for (i = 1; i <= NF; i++) if ($i == drop) $i = "" }
    /^\)/ { inside = 0 } { print }' "$here/setup.sh" > "$2/setup.sh"
}

start "the full list" 0 "come from the" "$here/setup.sh"
wait  # it gathers the files used for the others
failures=0
# Entries whose files the build uses directly: taking one out must name it as the line to add.
for package in libstdc++-arm-none-eabi-picolibc libpng-dev libgtest-dev cmake ninja-build make; do
  without "$package" "$scratch/without-$package"
  if cmp -s "$here/setup.sh" "$scratch/without-$package/setup.sh"; then
    echo "FAILED: $package is not in setup.sh's list"; failures=$((failures + 1)); continue
  fi
  start "without $package" 1 "add this line to its packages list: $package" "$scratch/without-$package/setup.sh"
done
# An entry nothing uses.
mkdir -p "$scratch/unused"
sed 's/^\(  cmake \)/\1cowsay /' "$here/setup.sh" > "$scratch/unused/setup.sh"
start "with an unused package" 1 "cowsay is in setup.sh's list, but nothing the build used comes from it" \
  "$scratch/unused/setup.sh"
wait

for n in $(seq 1 $cases); do
  { read -r name; read -r expected; read -r text; } < "$scratch/case$n"
  status=$(cat "$scratch/status$n")
  if [ "$status" -ne "$expected" ] || ! grep -q -F -- "$text" "$scratch/out$n"; then
    echo "FAILED: $name: expected exit $expected and a line with '$text'; got exit $status:"
    head -5 "$scratch/out$n"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done
[ $failures -eq 0 ] && echo "check-install_test: all cases passed" || echo "check-install_test: $failures cases failed"
exit $((failures > 0))
