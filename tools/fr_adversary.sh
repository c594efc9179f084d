#!/usr/bin/env bash
# A long run of the file restore adversary test: seeded trees of root's and two users'
# directories and links, restored in-process by sequences of exchanges over one host (what one
# exchange restored, links included, is there for the next), with the users' renames and links
# between items and between exchanges, every change judged by the reference walk. Builds the
# test in the given build folder (default build/, configured as the test command configures
# it), runs as root, and prints the figures: exchanges and sequences, items, links of earlier
# exchanges met, adversary moves, failed exchanges, time. With JOBS > 1 the exchanges are
# shared among that many runs side by side (seeds SEED, SEED+1, ...).
# Logs: <build>/fr-adversary-<n>.log, one per run.
#
#   sudo bash tools/fr_adversary.sh [EXCHANGES] [SEED] [JOBS]     (defaults: 20000, random, 2)
#   KYT_FRADV_EXCHANGES / KYT_FRADV_SEED / KYT_FRADV_JOBS do the same; KYT_BUILD_DIR names the build.
# Exit status 1 when an exchange failed (the log names the seed and the exchange).
set -euo pipefail
cd "$(dirname "$0")/.."

EXCHANGES=${1:-${KYT_FRADV_EXCHANGES:-20000}}
SEED=${2:-${KYT_FRADV_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
JOBS=${3:-${KYT_FRADV_JOBS:-2}}
BUILD=${KYT_BUILD_DIR:-build}

[ "$(id -u)" = 0 ] || { echo "fr_adversary: needs root (other users' files, chown)" >&2; exit 1; }
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_QVL_EMULATION=ON >/dev/null
fi
cmake --build "$BUILD" -j"${KYT_JOBS:-3}" --target test_file_restore_adversary >/dev/null
BUILD_ABS=$(cd "$BUILD" && pwd)

EACH=$(( (EXCHANGES + JOBS - 1) / JOBS ))
echo "fr_adversary: $EXCHANGES exchanges in $JOBS run(s) of $EACH, seeds from $SEED; logs in $BUILD/fr-adversary-*.log"
start=$(date +%s)
pids=()
for ((j = 0; j < JOBS; j++)); do
  KYT_BUILD_DIR="$BUILD_ABS" KYT_SOURCE_DIR="$(pwd)" KYT_PROP_SEED=$((SEED + j)) KYT_PROP_EXCHANGES="$EACH" \
    "$BUILD/tests/requests/test_file_restore_adversary" --gtest_filter=FileRestoreAdversary.RandomExchanges \
    >"$BUILD/fr-adversary-$j.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((j = 0; j < JOBS; j++)); do
  wait "${pids[$j]}" || failed=1
done
end=$(date +%s)

for ((j = 0; j < JOBS; j++)); do
  log="$BUILD/fr-adversary-$j.log"
  grep -q '^file restore adversary figures:' "$log" ||
    echo "fr_adversary: run $j gave no figures: $(grep -m1 -E 'skipped|Failure|ERROR' "$log" || true)"
  grep -E '^file restore adversary: seed [0-9]+, exchange ' "$log" || true
  grep -E '^  faults: |^  failed exchanges through ' "$log" | sed "s/^/  run $j:/" || true
done
# "file restore adversary figures: seed S, E exchanges in Q sequences, I items (A accepted, R refused,
#  O either by the model), L met a link an earlier exchange restored (LF followed), B bases through
#  links or missing (BR refused), M of N adversary moves done, F exchanges failed, T s"
grep -h -E '^file restore adversary figures:' "$BUILD"/fr-adversary-*.log | tr -d ',()' | awk -v wall=$((end - start)) '
  { e += $7; q += $10; i += $12; a += $14; r += $16; o += $18; l += $23; lf += $31; b += $33; br += $39; m += $41
    n += $43; f += $47 }
  END { printf "fr_adversary: %d exchanges in %d sequences, %d items (%d accepted, %d refused, %d left open by the model), %d met a link an earlier exchange restored (%d followed), %d bases through links or missing (%d refused), %d of %d adversary moves done, %d exchanges failed, %d s wall time\n", e, q, i, a, r, o, l, lf, b, br, m, n, f, wall }'
[ "$failed" = 0 ] || { echo "fr_adversary: FAILED" >&2; exit 1; }
echo "fr_adversary: passed"
