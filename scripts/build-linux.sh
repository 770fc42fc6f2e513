#!/usr/bin/env bash
# Builds the Linux kernel that the Linux tests start with --kernel: Debian's linux-source-6.1 with
# the fixes in tests/linux/patches, from mini2440_defconfig with every module (=m) left out, as a
# defconfig user who loads no modules has it, plus tests/linux/kernel.config (early console on
# UART0, a built-in command line the boot loader's extends, printk times, built-in initramfs).
# The initramfs holds tests/linux/initramfs.list's nodes, /init (tests/linux/init.c) and every
# guest program tests/linux/programs/NAME.c as /bin/NAME: static ARMv4T programs on the kernel's
# own minimal C library (tools/include/nolibc), which /init runs as the command line asks.
#   scripts/build-linux.sh OUT_DIR [JOBS]
# JOBS defaults to $JOBS from the environment (`make build JOBS=4` passes it on), else nproc.
# Everything lives under OUT_DIR (source, objects, /init): a second run with nothing changed only
# lets the kernel's own make find that out. Gives OUT_DIR/zImage and OUT_DIR/Image.
set -euo pipefail
out=$(realpath -m "${1:?usage: build-linux.sh OUT_DIR [JOBS]}")
jobs=${2:-${JOBS:-$(nproc)}}
here=$(cd "$(dirname "$0")/.." && pwd)
tarball=/usr/src/linux-source-6.1.tar.xz
cross=arm-linux-gnueabi-
[ -r "$tarball" ] || { echo "build-linux: $tarball missing; run scripts/setup.sh" >&2; exit 1; }
command -v ${cross}gcc >/dev/null || { echo "build-linux: ${cross}gcc missing; run scripts/setup.sh" >&2; exit 1; }
mkdir -p "$out"

# The source, unpacked once (into a temporary directory first, so an interrupted unpack is redone)
# and patched; a change of the patches unpacks it again (the files keep the tarball's times, so
# make rebuilds only what the patches touch).
src=$out/linux-source-6.1
patches=("$here"/tests/linux/patches/*.patch)
applied=$(cat "${patches[@]}")
if [ ! -f "$src/Makefile" ] || [ "$(cat "$src/.vboard-patches" 2>/dev/null)" != "$applied" ]; then
  rm -rf "$out/unpack"
  mkdir -p "$out/unpack"
  xz -dc "$tarball" | tar -x -C "$out/unpack"
  for p in "${patches[@]}"; do patch -s -p1 -d "$out/unpack/linux-source-6.1" <"$p"; done
  printf '%s' "$applied" >"$out/unpack/linux-source-6.1/.vboard-patches"
  rm -rf "$src"
  mv "$out/unpack/linux-source-6.1" "$src"
  rmdir "$out/unpack"
fi

# What this script runs itself, recorded as the kernel's make records its commands (.cmd files),
# so that scripts/check-install.sh sees these programs and files too; bc is what the kernel's make
# runs for kernel/time/timeconst.h without recording it.
cat >"$out/.build-linux.cmd" <<CMD
cmd_source := xz -dc $tarball | tar -x; patch -p1
cmd_timeconst := bc -q
CMD

# Replaces $1 by $2 only when they differ, so that make sees no change otherwise.
install_if_changed() { if cmp -s "$2" "$1"; then rm -f "$2"; else mv "$2" "$1"; fi; }

# The configuration: the defconfig, then the test's additions, resolved by the kernel's own tools.
obj=$out/obj
kmake() {
  make -C "$src" O="$obj" ARCH=arm CROSS_COMPILE=$cross KBUILD_BUILD_USER=vboard KBUILD_BUILD_HOST=vboard \
    KBUILD_BUILD_TIMESTAMP="2024-01-01" "$@"
}
mkdir -p "$obj"
sed "s|@INITRAMFS@|$out/initramfs.list|" "$here/tests/linux/kernel.config" >"$out/kernel.config"
kmake -s mini2440_defconfig KCONFIG_CONFIG=.config.defconfig >/dev/null
sed -i 's/^\(CONFIG_[A-Za-z0-9_]*\)=m$/# \1 is not set/' "$obj/.config.defconfig"
(cd "$obj" && KCONFIG_CONFIG=.config.merged "$src/scripts/kconfig/merge_config.sh" -m -O "$obj" \
  .config.defconfig "$out/kernel.config" >/dev/null)
kmake -s olddefconfig KCONFIG_CONFIG=.config.merged >/dev/null
rm -f "$obj/.config.merged.old" "$obj/.config.defconfig.old"
# Every addition must have survived the dependency resolution.
while IFS= read -r line; do
  case "$line" in
    CONFIG_*) grep -qxF "$line" "$obj/.config.merged" || { echo "build-linux: '$line' not accepted" >&2; exit 1; } ;;
    "# CONFIG_"*" is not set")
      name=${line#\# }; name=${name%% *}
      ! grep -q "^$name=" "$obj/.config.merged" || { echo "build-linux: '$line' not accepted" >&2; exit 1; } ;;
  esac
done <"$out/kernel.config"
install_if_changed "$obj/.config" "$obj/.config.merged"

# The guest programs, on the kernel's UAPI headers and nolibc only, then the initramfs's list.
kmake -s headers
programs=$out/programs
mkdir -p "$programs"
guest_cc() {
  ${cross}gcc -march=armv4t -marm -O2 -static -nostdlib -nostdinc -isystem "$(${cross}gcc -print-file-name=include)" \
    -I "$obj/usr/include" -I "$src/tools/include/nolibc" -include nolibc.h -fno-stack-protector \
    -fno-asynchronous-unwind-tables -Wall -Werror -Wl,--build-id=none -o "$1.new" "$2" -lgcc
  install_if_changed "$1" "$1.new"
}
guest_cc "$programs/init" "$here/tests/linux/init.c"
sed "s|@PROGRAMS@|$programs|" "$here/tests/linux/initramfs.list" >"$out/initramfs.list.new"
for c in "$here"/tests/linux/programs/*.c; do
  [ -e "$c" ] || continue
  name=$(basename "$c" .c)
  guest_cc "$programs/$name" "$c"
  echo "file /bin/$name $programs/$name 0755 0 0" >>"$out/initramfs.list.new"
done
install_if_changed "$out/initramfs.list" "$out/initramfs.list.new"

kmake -j "$jobs" zImage
cp "$obj/arch/arm/boot/zImage" "$out/zImage.new"
install_if_changed "$out/zImage" "$out/zImage.new"
cp "$obj/arch/arm/boot/Image" "$out/Image.new"
install_if_changed "$out/Image" "$out/Image.new"
touch "$out/zImage" "$out/Image"  # newer than the inputs, for the build system that calls this
