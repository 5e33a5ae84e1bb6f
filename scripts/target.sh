#!/usr/bin/env bash
# The emulated switch: QEMU's e500 PowerPC machine with a kernel and busybox built from Debian's sources
# and the release build of bootmgr as its boot program (docs/target.md).
#   target.sh build          kernel, busybox (each from a cache keyed by its inputs), bootmgr, root file system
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
  key=$({ cat "$script" "$@"; dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1 gcc-powerpc-linux-gnu \
            libc6-dev-powerpc-cross; apt-cache showsrc --only-source busybox 2>/dev/null | sed -n 's/^Version: //p' |
            sort -u; } | sha256sum | cut -c1-16)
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
  python3 target/mkinitramfs.py "$root" "$out/initramfs.cpio.gz"
  cp "$out/kernel/vmlinux" "$out/vmlinux"
  echo "root file system: $(stat -c %s "$out/initramfs.cpio.gz") bytes compressed"
  echo "target build: $((SECONDS - start)) s"
}

need_build() {
  [ -f "$out/vmlinux" ] && [ -f "$out/initramfs.cpio.gz" ] || { echo "target.sh: run 'bash scripts/target.sh build' first" >&2; exit 1; }
}

case ${1:-} in
  build) build ;;
  run) need_build; exec python3 target/switch.py run "$out/state" ;;
  usb) shift; exec python3 target/switch.py usb "$out/state" "$@" ;;
  test) shift; need_build; exec python3 target/switch.py test "$@" ;;
  soak) shift; need_build; exec python3 target/switch.py soak "$@" ;;
  *) sed -n '2,8s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
