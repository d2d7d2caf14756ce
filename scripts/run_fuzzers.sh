#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each, starting from the committed
# seeds, and prints each target's executions. Fails when any target finds a crash or breaks one
# of its properties; the input is kept under BUILD_DIR/fuzz-work/artifacts/.
#   run_fuzzers.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$build/fuzz-work
mkdir -p "$work/artifacts"

status=0
printf '%-16s %14s  %s\n' target executions result
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  # New inputs go to a corpus in the build directory; the committed seeds stay as they are.
  mkdir -p "$work/corpus/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/artifacts/$name-")
  [[ -f $root/fuzz/$name.dict ]] && args+=(-dict="$root/fuzz/$name.dict")
  log=$work/$name.log
  if "$bin" "${args[@]}" "$work/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED: $log"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-16s %14s  %s\n' "$name" "${execs:-?}" "$result"
  if [[ $result != ok ]]; then grep -E 'property failed|ERROR|SUMMARY|Test unit written' "$log" || true; fi
done
exit "$status"
