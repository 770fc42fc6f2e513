#!/usr/bin/env bash
# Checks that a new machine gets everything a build used: every file the build read or ran that
# lies outside the source and build trees must come from a Debian package that scripts/setup.sh
# installs, or from one that those packages depend on (or from the base system, Essential or
# Priority: required). A machine with extras installed by hand cannot hide a missing entry,
# because the check goes from the files actually used to their packages.
#
# Files looked at, in both build trees (host and firmware):
#   - every header in the compilers' dependency records (ninja -t deps);
#   - every library and object on the link lines, -lNAME resolved by the compiler, and every
#     archive the firmware's linker map loaded (libc.a, libgcc.a, libstdc++.a...);
#   - the shared libraries the linked programs load at run time (ldd);
#   - every program in the build's commands, the tools CMake found (its cache: compilers,
#     objcopy, ninja, pkg-config, and any find_program() result, which is how the tests locate
#     the outside programs they run), the compilers' own passes (cc1plus, as, ld), and make.
# It also fails on a listed package that nothing used comes from, directly or through its
# dependencies.
#
# Usage: scripts/check-install.sh [--setup SCRIPT] [--used-list FILE] [BUILD_DIR]
#   (default: scripts/setup.sh, build). With --used-list, the files used are read from FILE when
#   it exists, else gathered and written there: checks of several package lists against one build
#   (the self-test) gather them once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup=$root/scripts/setup.sh
build=$root/build
used_list=
while [ $# -gt 0 ]; do
  case $1 in
    --setup) setup=$2; shift 2 ;;
    --used-list) used_list=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
for tree in "$build" "$build/firmware"; do
  [ -f "$tree/build.ninja" ] || { echo "check-install: $tree is not a built tree (no build.ninja); build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# --- The files used: absolute paths, one a line, outside the project's own trees.
used=$work/used
if [ -n "$used_list" ] && [ -f "$used_list" ]; then
  cp "$used_list" "$used"
else
{
  for tree in "$build" "$build/firmware"; do
    ninja -C "$tree" -t deps | awk '/^    \// { print $1 }'
    ninja -C "$tree" -t commands > "$work/commands"
    # Link inputs given as paths, and the programs that begin each command.
    tr ' ' '\n' < "$work/commands" | grep -E '^/.*\.(a|so(\.[0-9]+)*|o|obj|specs|ld)$' || true
    sed -e 's/&&/\n/g; s/;/\n/g; s/|/\n/g' "$work/commands" | awk '{ print $1 }' |
      grep -v -E '^(:|cd|)$' || true
    # The programs CMake found, and the compilers' own passes and libraries.
    sed -n -e 's/^[A-Za-z0-9_]*:FILEPATH=//p' -e 's/^CMAKE_\(COMMAND\|CTEST_COMMAND\):INTERNAL=//p' \
      "$tree/CMakeCache.txt" | grep -v -e '-NOTFOUND$' -e '\.cmake$' || true
    for compiler in $(sed -n 's/^CMAKE_\(C\|CXX\|ASM\)_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt"); do
      for pass in cc1 cc1plus as ld collect2; do "$compiler" -print-prog-name=$pass; done
      for lib in $(grep -o -E '(^| )-l[A-Za-z0-9_+-]+' "$work/commands" | sed 's/^ *-l//' | sort -u); do
        for file in "lib$lib.so" "lib$lib.a"; do
          found=$("$compiler" -print-file-name="$file")
          [ "$found" != "$file" ] && { echo "$found"; break; }
        done
      done
      "$compiler" -print-file-name=picolibc.specs 2>/dev/null | grep '^/' || true
    done
    # The linked programs' run-time libraries.
    for program in $(grep -o -E ' -o [^ ]+' "$work/commands" | awk '{ print $2 }'); do
      [ -x "$tree/$program" ] && [ ! -d "$tree/$program" ] &&
        { ldd "$tree/$program" 2>/dev/null | grep -o -E '(^|=> )/[^ ]+' | sed 's/^=> //' || true; }
    done
  done
  awk '/^LOAD \// { print $2 }' "$build"/firmware/*.map
  # Builds run by the kernel's own make (Kbuild) record each command in a .cmd file beside
  # its output: the programs that begin them, and the system files they name.
  find "$build" -name '.*.cmd' -type f -exec sed -n 's/^cmd_[^ ]* := //p' {} + > "$work/kbuild"
  sed -e 's/&&/\n/g; s/;/\n/g; s/|/\n/g; s/[()]/\n/g' "$work/kbuild" | awk '{ print $1 }' | sort -u
  grep -o -E '(^| )/usr/[^ ]+' "$work/kbuild" | sort -u || true
  echo make
} | sort -u | while read -r file; do
  # Programs named without a path are looked up as the build would; an option word that the
  # split of a recorded command left at the start of a line names no program.
  case $file in /*) ;; -*) continue ;; *) file=$(command -v "$file" || true) ;; esac
  case $file in /*) printf '%s\0' "$file" ;; esac  # else not found, or a shell builtin
done | xargs -0 -r realpath -s -m -- | while read -r file; do
  case $file in "$root"/*|"$build"/*|/tmp/*) ;; *) echo "$file" ;; esac
done | sort -u > "$work/paths"
# A path and each link it leads through (alternatives, usr-merge): the owner of any one counts.
# Then the file it resolves to, with and without /usr (usr-merge). One realpath for them all.
while read -r file; do
  chain=$file
  while [ -L "$file" ]; do
    target=$(readlink "$file")
    case $target in /*) file=$target ;; *) file=$(realpath -s -m "$(dirname "$file")/$target") ;; esac
    chain="$chain $file"
  done
  echo "$chain" >> "$work/chains"
  printf '%s\0' "$file"
done < "$work/paths" | xargs -0 -r realpath -m -- > "$work/resolved"
touch "$work/chains"
paste -d ' ' "$work/chains" "$work/resolved" | awk '{ bare = $NF; sub(/^\/usr/, "", bare); print $0 " " bare }' |
  sort -u > "$used"
[ -n "$used_list" ] && cp "$used" "$used_list"
fi

# --- Who owns each: dpkg's file lists, read once.
owners=$work/owners
awk 'NR == FNR { for (i = 1; i <= NF; i++) want[$i] = 1; next }
     FNR == 1 { pkg = FILENAME; sub(/.*\//, "", pkg); sub(/\.list$/, "", pkg); sub(/:.*/, "", pkg) }
     ($0 in want) { print $0 "\t" pkg }' "$used" /var/lib/dpkg/info/*.list | sort -u > "$owners"

# --- What the list installs: the listed packages, the base system, and their dependencies as apt
# chooses them on a new machine: of alternatives (a | b) the first, unless the base system has one;
# a virtual package through its installed providers.
mapfile -t listed < <(bash "$setup" --list)
dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n' > "$work/status"
# The closure in awk, over $work/status: closure(start, with_base, set) fills `set` with the packages
# in `start` (space-separated), what they depend on, and the base system when `with_base` is 1.
closure_awk='
  function package_of(alternative,    word) { split(alternative, word, /[ (]/); sub(/:.*/, "", word[1]); return word[1] }
  function closure(start, with_base, set,    queue, head, tail, n, wanted, i, m, clause, k, alternative, chosen, j, p, provider, name) {
    for (name in set) delete set[name]
    tail = 0
    n = split(start, wanted, / /)
    for (i = 1; i <= n; i++) if (wanted[i] != "" && !(wanted[i] in set)) { set[wanted[i]] = 1; queue[++tail] = wanted[i] }
    if (with_base) for (name in base) if (!(name in set)) { set[name] = 1; queue[++tail] = name }
    for (head = 1; head <= tail; head++) {
      m = split(deps[queue[head]], clause, /, */)
      for (i = 1; i <= m; i++) {
        k = split(clause[i], alternative, / *\| */)
        chosen = package_of(alternative[1])
        for (j = 1; j <= k; j++) if (package_of(alternative[j]) in base) chosen = package_of(alternative[j])
        if (chosen == "") continue
        if (chosen in installed) { if (!(chosen in set)) { set[chosen] = 1; queue[++tail] = chosen } }
        else {
          p = split(providers[chosen], provider, / /)
          for (j = 1; j <= p; j++)
            if (provider[j] != "" && !(provider[j] in set)) { set[provider[j]] = 1; queue[++tail] = provider[j] }
        }
      }
    }
  }
  $2 ~ /^ii/ {
    installed[$1] = 1; deps[$1] = $6
    if ($3 == "yes" || $4 == "required") base[$1] = 1
    n = split($5, provided, /, */)
    for (i = 1; i <= n; i++) { split(provided[i], word, / /); providers[word[1]] = providers[word[1]] " " $1 }
  }'
# Prints the closure of the packages in `start` (and of the base system when `with_base` is 1).
closure_of() {
  awk -F '\t' -v start="$1" -v with_base="$2" "$closure_awk"'
    END { closure(start, with_base, set); for (name in set) print name }' "$work/status"
}
closure_of "${listed[*]}" 1 | sort -u > "$work/closure"

# --- Every used file needs an owner in the closure.
status=0
awk -F '\t' -v setup="$(basename "$setup")" -v used_owners="$work/owners-used" '
  FILENAME == ARGV[1] { owner[$1] = $2; next }
  FILENAME == ARGV[2] { installs[$1] = 1; next }
  {
    n = split($0, path, / /); found = ""
    for (i = 1; i <= n && found == ""; i++) if (path[i] in owner) found = owner[path[i]]
    if (found == "") {
      print "check-install: " path[1] " comes from no Debian package (installed by hand?): a new machine will not have it"
      missing = 1
    } else {
      print found > used_owners
      if (!(found in installs)) {
        if (!(found in first)) { first[found] = path[1]; order[++packages] = found }
        count[found]++
        missing = 1
      }
    }
  }
  END {
    for (i = 1; i <= packages; i++) {
      p = order[i]; others = count[p] > 1 ? " and " count[p] - 1 " more files come" : " comes"
      print "check-install: " first[p] others " from " p ", which " setup " does not install; add this line to its packages list: " p
    }
    exit missing
  }' "$owners" "$work/closure" "$used" || status=1

# --- Every listed package is used: something used comes from it, or from a dependency that only
# it brings (not the base system nor the other entries). One awk for every entry.
sort -u -o "$work/owners-used" "$work/owners-used"
awk -F '\t' -v listed="${listed[*]}" -v setup="$(basename "$setup")" -v used_owners="$work/owners-used" "$closure_awk"'
  END {
    while ((getline owner < used_owners) > 0) used[owner] = 1
    n = split(listed, entry, / /)
    for (i = 1; i <= n; i++) {
      others = ""
      for (j = 1; j <= n; j++) if (entry[j] != entry[i]) others = others " " entry[j]
      closure(entry[i], 0, alone)
      closure(others, 1, rest)
      found = 0
      for (name in alone) if ((name == entry[i] || !(name in rest)) && name in used) found = 1
      if (found) continue
      print "check-install: " entry[i] " is in " setup "\047s list, but nothing the build used comes from it or from what only it brings; remove it"
      unused = 1
    }
    exit unused
  }' "$work/status" || status=1

# --- The view's npm packages (embedded in the program, run by the browser tests): each one the
# lockfile names is installed at its version, and no other is.
node - "$root/vboard/view/page" <<'NODE' || status=1
const fs = require('fs'), path = require('path');
const page = process.argv[2], lock = JSON.parse(fs.readFileSync(path.join(page, 'package-lock.json'), 'utf8'));
const wanted = Object.entries(lock.packages).filter(([where]) => where !== '');
let bad = 0;
for (const [where, entry] of wanted) {
  let version = null;
  try { version = JSON.parse(fs.readFileSync(path.join(page, where, 'package.json'), 'utf8')).version; } catch {}
  if (version !== entry.version) {
    console.log(`check-install: ${where} is ${version ?? 'missing'}, the lockfile names ${entry.version}: run scripts/setup.sh`);
    bad = 1;
  }
}
const modules = path.join(page, 'node_modules'), names = new Set(wanted.map(([where]) => where));
for (const name of fs.existsSync(modules) ? fs.readdirSync(modules) : []) {
  if (name.startsWith('.')) continue;
  const entries = name.startsWith('@') ? fs.readdirSync(path.join(modules, name)).map((n) => name + '/' + n) : [name];
  for (const entry of entries)
    if (!names.has('node_modules/' + entry)) {
      console.log(`check-install: node_modules/${entry} is installed but not in the lockfile (installed by hand?)`);
      bad = 1;
    }
}
process.exit(bad);
NODE

[ $status -eq 0 ] && echo "check-install: all $(wc -l < "$used") files the build used come from the ${#listed[@]} packages scripts/setup.sh installs and their dependencies"
exit $status
