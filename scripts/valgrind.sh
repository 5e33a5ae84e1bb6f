#!/usr/bin/env bash
# bootmgr-sim's end-to-end runs under valgrind's memcheck: any memory error or definite
# leak, in the simulator or in a boot program it forks, fails. Needs build/native.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/bootmgr-valgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
# One report per process (forked boots included); with -q a clean process writes nothing.
memcheck=(valgrind -q --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite
          "--log-file=$work/memcheck.%p")
sim=build/native/bootmgr-sim

# run WHAT STATUS ARGS...: STATUS is the exit status the run must end with (run's 7: the rescue menu left, rebooted with nothing booted).
run() {
  echo "-- $1"; local want=$2; shift 2
  local status=0
  "${memcheck[@]}" "$sim" "$@" </dev/null >"$work/out" 2>&1 || status=$?
  [ "$status" = "$want" ] || { cat "$work/out"; echo "exit status $status, not $want"; exit 1; }
}
run "a new board" 0 init "$work/board" --size kernel=256K --size rfs=256K --size rescue=256K
run "two boots of it" 7 run "$work/board" --fast --boots 2
bash scripts/demo-container.sh >/dev/null
run "the demo: install from the USB stick, reboot, boot" 0 demo build/demo/TQL5520_Boot.img
run "the fault campaign" 0 campaign faults
# Every 25th cut of the power-cut campaign: each kind of point on each starting board, in minutes.
run "the power-cut campaign, a sample" 0 campaign power-cut --every 25

reports=$(find "$work" -name 'memcheck.*' -size +0 | sort)
if [ -n "$reports" ]; then
  cat $reports
  echo "memcheck: errors in $(echo "$reports" | wc -l) process(es)"
  exit 1
fi
echo "memcheck: clean ($(find "$work" -name 'memcheck.*' | wc -l) processes)"
