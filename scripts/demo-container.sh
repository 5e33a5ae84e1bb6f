#!/usr/bin/env bash
# Packs the demo application and signs it into a container with the test keys: build/demo/TQL5520_Boot.img.
# Needs build/native/tools/imgtool.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/demo
tar czf build/demo/app.tar.gz -C demo/app home
rm -f build/demo/TQL5520_Boot.img
build/native/tools/imgtool/imgtool create -o build/demo/TQL5520_Boot.img --type app --version 1.0.0.1 \
  --sign keys/test-only-do-not-ship/production_key.private.pem build/demo/app.tar.gz
