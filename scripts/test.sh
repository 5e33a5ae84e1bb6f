#!/usr/bin/env bash
# The whole test suite: natively, under AddressSanitizer and UndefinedBehaviorSanitizer,
# bootmgr-sim's end-to-end runs under valgrind, a short pass of every fuzz target, and on
# the switch's CPU (32-bit big-endian PowerPC) under qemu-ppc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)

echo "== native"
bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/native && ctest --output-on-failure -j"$jobs")

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DBOOTMGR_SANITIZE=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")

echo "== valgrind memcheck: end-to-end runs of bootmgr-sim"
bash scripts/valgrind.sh

echo "== libFuzzer targets, a short pass each"
bash scripts/fuzz.sh 15

echo "== powerpc-linux-gnu under qemu-ppc"
bash scripts/build.sh build/ppc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/ppc && ctest --output-on-failure -j"$jobs")
