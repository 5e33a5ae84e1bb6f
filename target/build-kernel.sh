#!/usr/bin/env bash
# Builds the emulated switch's kernel from Debian's linux-source-6.1 with the powerpc cross compiler:
# allnoconfig plus target/kernel.config, merged by the kernel's own script. build-kernel.sh OUTDIR
# leaves OUTDIR/vmlinux (build #1), OUTDIR/vmlinux-2 (the same sources linked again as build #2: the kernel
# that an update installs, told apart by uname -v) and OUTDIR/config.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$out.work
rm -rf "$work"; mkdir -p "$work"
tar xf /usr/src/linux-source-6.1.tar.xz -C "$work"
cd "$work"/linux-source-6.1
export ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-
scripts/kconfig/merge_config.sh -n "$here/kernel.config" >"$work/merge.log" 2>&1
# Every line of the fragment must survive the merge: a dependency left out shows here, not at boot.
if grep -q 'not in final' "$work/merge.log"; then
  grep -A3 'not in final' "$work/merge.log" >&2; exit 1
fi
make -j"${JOBS:-2}" KBUILD_BUILD_VERSION=1 vmlinux >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
mkdir -p "$out"
cp vmlinux "$out/vmlinux"; cp .config "$out/config"
make -j"${JOBS:-2}" KBUILD_BUILD_VERSION=2 vmlinux >>"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
cp vmlinux "$out/vmlinux-2"
cd /; rm -rf "$work"
