#!/usr/bin/env bash
# The main job: the demo application is packed and signed into a container, which a
# simulated switch installs from its USB stick, reboots, and boots; the console shows here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -- bootmgr-sim imgtool >/dev/null
mkdir -p build/demo
tar czf build/demo/app.tar.gz -C demo/app home
rm -f build/demo/TQL5520_Boot.img
build/native/tools/imgtool/imgtool create -o build/demo/TQL5520_Boot.img --type app --version 1.0.0.1 \
  --sign keys/test-only-do-not-ship/production_key.private.pem build/demo/app.tar.gz
exec build/native/bootmgr-sim demo build/demo/TQL5520_Boot.img
