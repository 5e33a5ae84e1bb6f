#!/usr/bin/env bash
# Benchmarks, each figure beside its peer's (OpenSSL, zlib or a plain copy) from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
# OpenSSL's capability bits (OPENSSL_ia32cap(3)): AES-NI is bit 57 of the first word, the SHA
# extensions bit 29 of the second; SSSE3 41 and AVX 60 of the first, BMI1 3, AVX2 5 and BMI2 8 of
# the second are its vector and bit-manipulation paths.
fair="~0x200000000000000:~0x20000000"
scalar="~0x1200020000000000:~0x20000128"
echo "== OpenSSL without SHA or AES instructions (the switch has neither): OPENSSL_ia32cap=$fair"
OPENSSL_ia32cap=$fair build/release/bench/bench "$@"
echo "== OpenSSL with every instruction this CPU offers"
build/release/bench/bench --benchmark_filter=VsOpenSsl "$@"
echo "== OpenSSL's scalar integer code (no SIMD, no BMI either): OPENSSL_ia32cap=$scalar"
OPENSSL_ia32cap=$scalar build/release/bench/bench --benchmark_filter=Sha256VsOpenSsl "$@"
build/release/bench/boot_bench "$@"
build/release/bench/flash_bench "$@"
build/release/bench/install_bench "$@"
echo "== SHA-256 on the switch's CPU (32-bit big-endian PowerPC) under qemu-ppc, beside natively"
bash scripts/build.sh build/ppc-release -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBOOTMGR_ALLOW_TEST_KEYS=ON -- hash_rate
ppc=$(qemu-ppc -L /usr/powerpc-linux-gnu build/ppc-release/hash_rate)
native=$(build/release/hash_rate)
awk -v p="$ppc" -v n="$native" 'BEGIN { split(p, a, " "); split(n, b, " ");
  printf "SHA-256 under qemu-ppc %s MB/s, natively %s MB/s (qemu-ppc takes %.2f times as long)\n", a[2], b[2], b[2] / a[2] }'
