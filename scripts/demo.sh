#!/usr/bin/env bash
# The main job: a simulated switch powers on on a fresh board and boots; its console shows here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -- bootmgr-sim
exec build/native/bootmgr-sim demo
