#!/usr/bin/env bash
# The main job: the demo application is packed and signed into a container, which a
# simulated switch installs from its USB stick, reboots, and boots; the console shows here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -- bootmgr-sim imgtool >/dev/null
bash scripts/demo-container.sh
exec build/native/bootmgr-sim demo build/demo/TQL5520_Boot.img
