#!/usr/bin/env bash
# Benchmarks, each figure beside its peer's (OpenSSL, zlib or a plain copy) from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
if [ ! -x build/release/bench/bench ]; then
  echo "no benchmarks are built yet"
  exit 0
fi
exec build/release/bench/bench "$@"
