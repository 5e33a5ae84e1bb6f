#!/usr/bin/env bash
# Builds the emulated switch's boot loader from Debian's u-boot source package (apt-get source, as busybox):
# qemu-ppce500_defconfig, as Debian's u-boot-qemu, with target/uboot.env as its default environment, so that
# its boot command is the switch maker's. build-uboot.sh OUTDIR leaves OUTDIR/u-boot (the ELF that QEMU's
# -bios takes) and OUTDIR/config.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$out.work
rm -rf "$work"; mkdir -p "$work"
cd "$work"
apt-get source u-boot >source.log 2>&1 || { cat source.log >&2; exit 1; }
cd u-boot-*/
export ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-
# U-Boot polls its UART and never takes the receive interrupt, so the FIFO's trigger level is free: at 14
# bytes QEMU's 16550 passes up to 14 received bytes at a time instead of one, and a YMODEM download at the
# prompt takes about half the time.
sed -i 's/^#define UART_FCR_DEFVAL (UART_FCR_FIFO_EN | \\$/#define UART_FCR_DEFVAL (UART_FCR_TRIGGER_14 | UART_FCR_FIFO_EN | \\/' \
  include/ns16550.h
grep -q '^#define UART_FCR_DEFVAL (UART_FCR_TRIGGER_14 ' include/ns16550.h ||
  { echo "build-uboot.sh: the UART's FIFO trigger level was not set" >&2; exit 1; }
make qemu-ppce500_defconfig >"$work/config.log" 2>&1
cat >>.config <<EOF
CONFIG_USE_DEFAULT_ENV_FILE=y
CONFIG_DEFAULT_ENV_FILE="$here/uboot.env"
EOF
make olddefconfig >>"$work/config.log" 2>&1
grep -qx 'CONFIG_USE_DEFAULT_ENV_FILE=y' .config || { echo "build-uboot.sh: the default environment file was not taken" >&2; exit 1; }
make -j"${JOBS:-2}" u-boot >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
mkdir -p "$out"
cp u-boot "$out/u-boot"; cp .config "$out/config"
cd /; rm -rf "$work"
