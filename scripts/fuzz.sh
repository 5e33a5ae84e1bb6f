#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for a while on its corpus, printing executions and coverage.
# Usage: fuzz.sh [SECONDS] [TARGET...]   (default 60 s each; targets as in fuzz/corpus, e.g. der)
# A finding stops its target with the sanitizer's report; the input is saved as
# build/fuzz/findings/<target>/crash-* (add it to fuzz/corpus/<target>/ once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
(($#)) && shift
targets=("$@")
((${#targets[@]})) || targets=(container der rsa bootenv line-editor keyfile)

CC=clang CXX=clang++ bash scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTMGR_FUZZ=ON \
  -- "${targets[@]/#/fuzz-}"

failed=0
for t in "${targets[@]}"; do
  # New inputs go to the first directory, outside the repository; the seeds are only read.
  work=build/fuzz/corpus/$t findings=build/fuzz/findings/$t log=build/fuzz/fuzz-$t.log
  mkdir -p "$work" "$findings"
  status=0
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz/fuzz-"$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  # A target that dies before its first report leaves no statistics: the log says why.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  if ((status)); then
    echo "fuzz-$t: FINDING after ${runs:-?} executions, status $status (log: $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY)|runtime error' "$log" | head -5 || true
    failed=1
  else
    printf 'fuzz-%s: %s executions in %s s, coverage %s edges, %s features, corpus %s inputs\n' \
      "$t" "${runs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  fi
done
exit $failed
