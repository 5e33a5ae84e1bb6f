#!/usr/bin/env bash
# The whole test suite: natively (also in a shuffled order), the host tools' Debian package installed
# with apt-get, a Release and a clang build,
# under AddressSanitizer and UndefinedBehaviorSanitizer,
# bootmgr-sim's end-to-end runs under valgrind, a short pass of every fuzz target, and on
# the switch's CPU (32-bit big-endian PowerPC) under qemu-ppc, and the emulated switch's scenarios
# (the release bootmgr on a real kernel in qemu-system-ppc) with a short power-cut soak.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)

echo "== native"
bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/native && ctest --output-on-failure -j"$jobs")

echo "== the host tools' Debian package: built, installed with apt-get, run"
rm -rf build/native/package
(cd build/native && cpack -G DEB -B "$PWD/package" >/dev/null)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
(cd build/native/package && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq ./bootmgr-tools_*.deb </dev/null)
/usr/bin/imgtool --version
/usr/bin/bootmgr-sim --version
$sudo apt-get remove -y -qq bootmgr-tools </dev/null

# ctest runs the unit tests in one process in file order; this run shuffles them.
seed=$((RANDOM % 99999 + 1))
echo "== unit tests in a shuffled order, seed $seed (repeat with --gtest_shuffle --gtest_random_seed=$seed)"
BOOTMGR_SIM="$PWD/build/native/bootmgr-sim" build/native/tests/unit_tests --gtest_shuffle \
  --gtest_random_seed="$seed" --gtest_brief=1

echo "== Release (-O3) and clang builds, warnings as errors"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DBOOTMGR_WERROR=ON
CC=clang CXX=clang++ bash scripts/build.sh build/clang -DCMAKE_BUILD_TYPE=Debug -DBOOTMGR_WERROR=ON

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

echo "== the emulated switch: bootmgr on a PowerPC kernel in qemu-system-ppc"
bash scripts/target.sh build
bash scripts/target.sh test
echo "== the emulated switch: a short power-cut soak (its seed printed)"
bash scripts/target.sh soak 4
