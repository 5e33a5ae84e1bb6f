#!/usr/bin/env bash
# Benchmarks, each figure beside its peer's (OpenSSL, zlib or a plain copy) from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
build/release/bench/bench "$@"
build/release/bench/boot_bench "$@"
build/release/bench/install_bench "$@"
