#!/usr/bin/env bash
# A long fuzzing campaign over every target of tests/fuzz: builds them with clang (build-fuzz),
# runs each for the given time on its seeds plus what earlier campaigns found, and prints the
# executions and findings per target. Findings (crashes, time-outs, leaks, failed checks) are
# kept under <build dir>/tests/fuzz/<target>/findings; the grown corpus beside them.
#
#   scripts/fuzz-campaign.sh [seconds per target] [target...]   (default 600 s, all targets)
#   FUZZ_JOBS=4 scripts/fuzz-campaign.sh 3600 cloud_replies      parallel workers per target
#   scripts/fuzz-campaign.sh --short   CI: the ctest runs of every target (label "fuzz"),
#                                      ORVANTIS_FUZZ_SECONDS (20) each
#
# Exits 1 when any target has a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh
ROOT=$(pwd)

if [ "${1:-}" = "--short" ]; then
  dir=${FUZZ_BUILD_DIR:-build-fuzz}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DORVANTIS_FUZZ=ON -DORVANTIS_BUILD_TESTS=OFF \
    -DORVANTIS_FUZZ_SECONDS="${ORVANTIS_FUZZ_SECONDS:-20}"
  cmake --build "$dir"
  exec ctest --test-dir "$dir" -L fuzz --output-on-failure -j "${TEST_JOBS:-$(nproc)}"
fi

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(env_file base64 lpstat job_record cloud_replies setup_request pdf_route)
fi
dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORVANTIS_FUZZ=ON -DORVANTIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target $(printf '%s_fuzz ' "${targets[@]}")

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
rows=()
found=0
for t in "${targets[@]}"; do
  work="$dir/tests/fuzz/$t"
  mkdir -p "$work/corpus" "$work/findings" "$work/logs"
  before=$(find "$work/findings" -type f | wc -l)
  touch "$work/logs/.start"
  log="$work/logs/campaign-$(date +%Y%m%d-%H%M%S).log"
  echo "fuzz-campaign: $t for ${seconds} s ($jobs worker(s)), log $log"
  # -fork keeps going after a finding, so one crash does not end the campaign.
  "$dir/${t}_fuzz" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" "$ROOT/tests/fuzz/corpus/$t" \
    >"$log" 2>&1 || true
  # Fork mode reports its progress as "#N: cov: ... exec/s: ..." lines; the last has the total.
  execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  if [ -z "$execs" ]; then
    execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{s+=$2} END {print s+0}')
  fi
  after=$(find "$work/findings" -type f | wc -l)
  new=$((after - before))
  corpus=$(find "$work/corpus" -type f | wc -l)
  rows+=("$(printf '%-14s %14s %9s %8s' "$t" "${execs:-0}" "$new" "$corpus")")
  if [ "$new" -gt 0 ]; then
    found=1
    find "$work/findings" -type f -newer "$work/logs/.start" | sed 's/^/  finding: /'
  fi
done

printf '%-14s %14s %9s %8s\n' target executions findings corpus
printf '%s\n' "${rows[@]}"
exit $found
