#!/usr/bin/env bash
# Builds busybox for the emulated switch from Debian's source package (apt-get source, which needs a
# deb-src entry: scripts/setup.sh target adds one): defconfig plus target/busybox.config, static.
# build-busybox.sh OUTDIR leaves OUTDIR/busybox, OUTDIR/busybox.links (where each applet goes) and OUTDIR/config.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$out.work
rm -rf "$work"; mkdir -p "$work"
cd "$work"
apt-get source busybox >source.log 2>&1 || { cat source.log >&2; exit 1; }
cd busybox-*/
export ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-
make defconfig >"$work/config.log" 2>&1
while IFS= read -r line; do
  case $line in
    CONFIG_*=*) name=${line%%=*} ;;
    "# CONFIG_"*" is not set") name=${line#\# }; name=${name%% *} ;;
    *) continue ;;
  esac
  sed -i "/^$name=/d; /^# $name is not set/d" .config
  echo "$line" >>.config
done <"$here/busybox.config"
{ yes "" || true; } | make oldconfig >>"$work/config.log" 2>&1
make -j"${JOBS:-2}" busybox busybox.links >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
mkdir -p "$out"
cp busybox busybox.links "$out/"; cp .config "$out/config"
cd /; rm -rf "$work"
