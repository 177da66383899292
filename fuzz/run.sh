#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, a few at once, each from its seeds
# and the corpus it grew before. Exits non-zero when any target finds an input that crashes,
# breaks a property, leaks, takes too long or asks for too much memory; the input is kept as
# <build>/fuzz/findings/<target>-*.
#
# usage: fuzz/run.sh <fuzz build folder> <seconds per target> [targets at once] [target...]
# FUZZ_RUNS=<n> also ends each target after n runs, whichever comes first.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-3}
shift $(($# < 3 ? $# : 3))
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(schema_blob_fuzz index_blob_fuzz header_fuzz record_schema_fuzz decompress_fuzz
    record_view_fuzz database_fuzz pickle_payload_fuzz flat_retrieval_fuzz)
fi

bin=$build/fuzz
checked_in=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$bin/findings" "$bin/logs"

run_one() {
  local target=$1
  if [[ ! -x $bin/$target ]]; then
    echo "$target: not built in $bin"
    return 1
  fi
  local seeds=("$bin/seeds/$target")
  [[ -d $checked_in/${target%_fuzz} ]] && seeds+=("$checked_in/${target%_fuzz}")
  mkdir -p "$bin/corpus/$target" "$bin/seeds/$target"
  if "$bin/$target" -max_total_time="$seconds" -malloc_limit_mb=1024 -rss_limit_mb=2048 \
    -timeout=10 -runs="${FUZZ_RUNS:--1}" -print_final_stats=1 -artifact_prefix="$bin/findings/$target-" \
    "$bin/corpus/$target" "${seeds[@]}" >"$bin/logs/$target.log" 2>&1; then
    echo "$target: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$bin/logs/$target.log" |
      grep -Eo '[0-9]+$') runs, no finding"
  else
    echo "$target: FINDING (log: $bin/logs/$target.log)"
    tail -n 40 "$bin/logs/$target.log"
    return 1
  fi
}

status=0
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
