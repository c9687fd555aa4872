#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a while, JOBS at a time, each from its seed
# corpus plus what earlier runs found (kept in the build folder), inputs no longer than the
# target's max_len (targets.txt). Prints each target's inputs per second and what that makes in
# ten minutes. Fails on any finding.
#   scripts/fuzz.sh BUILD_DIR SECONDS [JOBS] [TARGET...]
set -euo pipefail
build=${1:?build folder}
seconds=${2:?seconds per target}
jobs=${3:-2}
shift 3 || shift $#
fuzzdir="$build/tests/fuzz"
seeds="$fuzzdir/corpus"
work="$build/fuzz-corpus"
logs="$build/fuzz-logs"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$logs" "$artifacts"

"$fuzzdir/orbitrack-fuzz-seeds" "$seeds" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(awk 'NF {print $1}' "$fuzzdir/targets.txt")
fi

run_one() {
  local t=$1
  local max_len
  max_len=$(awk -v t="$t" '$1 == t {print $2}' "$fuzzdir/targets.txt")
  mkdir -p "$work/$t"
  # New findings go to the work corpus; the seeds are only read.
  if "$fuzzdir/${t}_fuzz" "$work/$t" "$seeds/$t" -max_len="${max_len:-4096}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" >"$logs/$t.log" 2>&1; then
    echo "ok"
  else
    echo "FAILED"
  fi
}
export -f run_one
export fuzzdir seeds work logs artifacts seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'echo "{} $(run_one {})"' >"$logs/summary.txt"

status=0
printf '%-20s %-6s %11s %7s %9s %6s %8s\n' target result executions exec/s 10min cov features
for t in "${targets[@]}"; do
  result=$(awk -v t="$t" '$1 == t {print $2}' "$logs/summary.txt")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$t.log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$logs/$t.log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$logs/$t.log" | tail -1 | cut -d' ' -f2)
  # What the rate makes in ten minutes, in millions (the aim: 10).
  ten=$(awk -v r="${rate:-0}" 'BEGIN {printf "%.1fM", r * 600 / 1e6}')
  printf '%-20s %-6s %11s %7s %9s %6s %8s\n' "$t" "$result" "${execs:--}" "${rate:--}" "$ten" "${cov:--}" "${ft:--}"
  if [ "$result" != ok ]; then
    status=1
    echo "---- $t: last lines of $logs/$t.log" >&2
    tail -40 "$logs/$t.log" >&2
  fi
done
[ $status -eq 0 ] || echo "Findings are in $artifacts; run one again with: $fuzzdir/<target>_fuzz <file>" >&2
exit $status
