#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs one of them, or all one after the other, for a number of seconds each.
#
#   bash tools/fuzz.sh [TARGET|all] [SECONDS]      (defaults: all, 60)
#   bash tools/fuzz.sh list
#
# Targets and their seed folders are declared once, by kyt_fuzz_target() in
# tests/fuzz/CMakeLists.txt; this script reads the list the build writes (fuzz/targets.tsv).
# Per target, in the build folder: corpus/<target>/ (grows from run to run; the seed folders
# are only read), crashes/<target>/ (inputs that failed) and logs/<target>.log.
# Exit status 1 when any target found a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

WHICH=${1:-all}
SECONDS_EACH=${2:-60}
BUILD=${KYT_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${KYT_JOBS:-3}

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (bash tools/setup.sh)" >&2; exit 1; }
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKYT_FUZZ=ON -DKYT_QVL_EMULATION=OFF >/dev/null
MANIFEST="$BUILD/fuzz/targets.tsv"

if [ "$WHICH" = list ]; then
  cut -f1 "$MANIFEST"
  exit 0
fi

selected=()
while IFS=$'\t' read -r name seeds options; do
  if [ "$WHICH" = all ] || [ "$WHICH" = "$name" ]; then selected+=("$name"$'\t'"$seeds"$'\t'"$options"); fi
done < "$MANIFEST"
if [ ${#selected[@]} -eq 0 ]; then
  echo "fuzz: no target '$WHICH'; the targets are:" >&2
  cut -f1 "$MANIFEST" >&2
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=()
for entry in "${selected[@]}"; do
  IFS=$'\t' read -r name seeds options <<<"$entry"
  cmake --build "$BUILD" -j "$JOBS" --target "fuzz_$name" >/dev/null
  corpus="$BUILD/corpus/$name"
  crashes="$BUILD/crashes/$name"
  log="$BUILD/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  read -r -a seed_dirs <<<"$seeds"
  read -r -a extra <<<"$options"
  echo "fuzz: $name for ${SECONDS_EACH}s (log $log)"
  status=0
  "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${extra[@]}" "$corpus" "${seed_dirs[@]}" >"$log" 2>&1 || status=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
  speed=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -1)
  rss=$(sed -nE 's/^stat::peak_rss_mb: *([0-9]+).*/\1/p' "$log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/.*/cov \1, features \2, corpus \3/p' <<<"$done_line")
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (status $status; see $log and $crashes/)"
    failed=1
  fi
  summary+=("$name: $result; ${execs:-?} executions, ${speed:-?}/s, ${cov:-no final stats}, peak RSS ${rss:-?} MB")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
