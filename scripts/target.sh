#!/usr/bin/env bash
# The emulated switch: QEMU's e500 PowerPC machine with U-Boot, a kernel and busybox built from Debian's
# sources and the release build of bootmgr as its boot program (docs/target.md).
#   target.sh build          kernel, busybox, U-Boot (each from a cache keyed by its inputs), bootmgr, root
#                            file system, the kernel and rfs records of a new switch's flash
#   target.sh run            boots the switch with its console on this terminal; state in build/target/state
#   target.sh usb FILE...    puts FILEs on the switch's USB stick for the next boot (no FILE: takes it out)
#   target.sh test [N...]    runs the scenarios (all, or those numbered), one line each
#   target.sh soak [CUTS] [SEED]  installs with the power cut at random moments, one line per cut (soak.py)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/target
cache=${BOOTMGR_TARGET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bootmgr-target}

# cached NAME SCRIPT FILE...: runs SCRIPT DIR unless DIR, keyed by the script, FILEs and the Debian
# packages it builds from, is in the cache already; prints what it did and how long it took.
cached() {
  local name=$1 script=$2; shift 2
  local key
  local sources=busybox
  if [ "$name" = uboot ]; then sources="busybox u-boot"; fi
  key=$({ cat "$script" "$@"; dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1 gcc-powerpc-linux-gnu \
            libc6-dev-powerpc-cross; for src in $sources; do
              apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -u; done; } |
        sha256sum | cut -c1-16)
  local dir=$cache/$name-$key
  if [ -d "$dir" ]; then
    echo "$name: from the cache ($dir)"
  else
    local start=$SECONDS
    echo "$name: building (logs in $dir.new.work/)"
    rm -rf "$dir.new"
    bash "$script" "$dir.new"
    mv "$dir.new" "$dir"
    echo "$name: built in $((SECONDS - start)) s"
  fi
  ln -sfn "$dir" "$out/$name"
}

build() {
  local start=$SECONDS
  bash scripts/setup.sh target
  mkdir -p "$out" "$cache"
  cached kernel target/build-kernel.sh target/kernel.config
  cached busybox target/build-busybox.sh target/busybox.config
  cached uboot target/build-uboot.sh target/uboot.env

  # bootmgr as the README's release recipe makes it (the repository's test keys need the flag).
  local b=$SECONDS
  bash scripts/build.sh build/switch -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBOOTMGR_ALLOW_TEST_KEYS=ON -- bootmgr >/dev/null
  powerpc-linux-gnu-strip -o "$out/bootmgr" build/switch/bootmgr
  echo "bootmgr: built in $((SECONDS - b)) s, static and stripped: $(stat -c %s "$out/bootmgr") bytes"
  # The host tools the scenarios use: imgtool signs their images, bootmgr-sim makes the key files to compare.
  bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -- imgtool bootmgr-sim >/dev/null

  # The root file system: busybox and its applet links, the switch's files, bootmgr.
  local root=$out/rootfs
  rm -rf "$root"; mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,tmp,user,mnt/usb}
  cp "$out/busybox/busybox" "$root/bin/busybox"
  while read -r applet; do
    [ "$applet" = /bin/busybox ] && continue
    mkdir -p "$root$(dirname "$applet")"
    ln -sf /bin/busybox "$root$applet"
  done <"$out/busybox/busybox.links"
  cp -a target/rootfs/. "$root/"
  cp "$out/bootmgr" "$root/sbin/bootmgr"
  # Two root file systems, told apart by /etc/rfs-version: a new switch's, and the one an update installs.
  echo "rfs 1" >"$root/etc/rfs-version"
  python3 target/mkinitramfs.py "$root" "$out/initramfs.cpio.gz"
  echo "rfs 2" >"$root/etc/rfs-version"
  python3 target/mkinitramfs.py "$root" "$out/initramfs-2.cpio.gz"
  cp "$out/uboot/u-boot" "$out/u-boot"
  echo "root file system: $(stat -c %s "$out/initramfs.cpio.gz") bytes compressed"

  # The switch maker's payloads, as U-Boot's bootm takes them: legacy uImages, the kernel compressed.
  local suffix
  for suffix in "" -2; do
    powerpc-linux-gnu-objcopy -O binary "$out/kernel/vmlinux$suffix" "$out/vmlinux.bin"
    gzip -9nf "$out/vmlinux.bin"
    mkimage -A ppc -O linux -T kernel -C gzip -a 0 -e 0 -n "switch kernel$suffix" -d "$out/vmlinux.bin.gz" \
      "$out/uImage$suffix" >/dev/null
    mkimage -A ppc -O linux -T ramdisk -C none -n "switch rfs$suffix" -d "$out/initramfs$suffix.cpio.gz" \
      "$out/uRamdisk$suffix" >/dev/null
  done
  rm -f "$out/vmlinux.bin.gz"
  # A new switch's kernel and rfs records, made and signed as an install's (switch.py writes them into its flash).
  local imgtool=build/native/tools/imgtool/imgtool key=keys/test-only-do-not-ship/production_key.private.pem
  "$imgtool" create -o "$out/kernel.record" --type kernel --version 1.0.0.1 --sign "$key" "$out/uImage" >/dev/null
  "$imgtool" create -o "$out/rfs.record" --type rfs --version 1.0.0.1 --sign "$key" "$out/uRamdisk" >/dev/null
  echo "kernel record: $(stat -c %s "$out/kernel.record") bytes, rfs record: $(stat -c %s "$out/rfs.record") bytes"
  echo "target build: $((SECONDS - start)) s"
}

need_build() {
  [ -f "$out/u-boot" ] && [ -f "$out/kernel.record" ] && [ -f "$out/rfs.record" ] ||
    { echo "target.sh: run 'bash scripts/target.sh build' first" >&2; exit 1; }
}

case ${1:-} in
  build) build ;;
  run) need_build; exec python3 target/switch.py run "$out/state" ;;
  usb) shift; exec python3 target/switch.py usb "$out/state" "$@" ;;
  test) shift; need_build; exec python3 target/switch.py test "$@" ;;
  soak) shift; need_build; exec python3 target/switch.py soak "$@" ;;
  *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
