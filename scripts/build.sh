#!/usr/bin/env bash
# Configures and builds one configuration: build.sh DIR [cmake options...] [-- targets...]
set -euo pipefail
dir=$1; shift
options=(); targets=()
while (($#)); do
  if [ "$1" = -- ]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
cmake -S . -B "$dir" -G Ninja -Wno-dev "${options[@]}" >/dev/null
cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"}
