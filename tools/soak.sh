#!/usr/bin/env bash
# A long run of the backup property test: the same random sequence of backups, writes,
# exclusion changes and injected failures, for many backups. Builds the test and the agent
# in the given build folder (default build/, configured as the test command configures it),
# runs as root with loop devices, and prints the figures: backups run, failures injected,
# incrementals, blocks sent, time. With JOBS > 1 the backups are shared among that many
# sequences run side by side (seeds SEED, SEED+1, ...), each with its own agent and volumes.
# Logs: soak-<n>.log, one per sequence, in a directory of their own.
#
#   sudo bash tools/soak.sh [BACKUPS] [SEED] [JOBS]     (defaults: 500, random, 1)
#   KYT_SOAK_BACKUPS / KYT_SOAK_SEED / KYT_SOAK_JOBS do the same; KYT_BUILD_DIR names the build;
#   KYT_SOAK_PREBUILT=DIR runs the build in DIR as it stands, without configuring or building;
#   KYT_SOAK_LOGS names the log directory (default: a new one under $TMPDIR or /tmp).
# Exit status 1 when a backup failed its checks (the log names the seed and the backup).
set -euo pipefail
# Directories given are taken from where the script was started.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
[ -z "${KYT_SOAK_PREBUILT:-}" ] || KYT_SOAK_PREBUILT=$(absolute "$KYT_SOAK_PREBUILT")
[ -z "${KYT_SOAK_LOGS:-}" ] || KYT_SOAK_LOGS=$(absolute "$KYT_SOAK_LOGS")
cd "$(dirname "$0")/.."

BACKUPS=${1:-${KYT_SOAK_BACKUPS:-500}}
SEED=${2:-${KYT_SOAK_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}}
JOBS=${3:-${KYT_SOAK_JOBS:-1}}
BUILD=${KYT_SOAK_PREBUILT:-${KYT_BUILD_DIR:-build}}

[ "$(id -u)" = 0 ] || { echo "soak: needs root (loop devices, mounts)" >&2; exit 1; }
if [ -n "${KYT_SOAK_PREBUILT:-}" ]; then
  for f in tests/integration/test_backup_property tools/emu/kyt-agent-emu; do
    [ -x "$BUILD/$f" ] || { echo "soak: $BUILD/$f is missing: build it first" >&2; exit 1; }
  done
else
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_QVL_EMULATION=ON >/dev/null
  fi
  cmake --build "$BUILD" -j"${KYT_JOBS:-3}" --target test_backup_property kyt-agent-emu >/dev/null
fi
BUILD_ABS=$(cd "$BUILD" && pwd)
if [ -n "${KYT_SOAK_LOGS:-}" ]; then
  LOGS=$KYT_SOAK_LOGS
  mkdir -p "$LOGS"
else
  LOGS=$(mktemp -d "${TMPDIR:-/tmp}/kyt-soak.XXXXXX")
fi

EACH=$(( (BACKUPS + JOBS - 1) / JOBS ))
echo "soak: $BACKUPS backups in $JOBS sequence(s) of $EACH, seeds from $SEED; build $BUILD; logs in $LOGS/soak-*.log"
start=$(date +%s)
pids=()
for ((j = 0; j < JOBS; j++)); do
  KYT_BUILD_DIR="$BUILD_ABS" KYT_SOURCE_DIR="$(pwd)" KYT_PROP_SEED=$((SEED + j)) KYT_PROP_BACKUPS="$EACH" \
    "$BUILD/tests/integration/test_backup_property" --gtest_filter=BackupProperty.RandomSequence \
    >"$LOGS/soak-$j.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((j = 0; j < JOBS; j++)); do
  wait "${pids[$j]}" || failed=1
done
end=$(date +%s)

for ((j = 0; j < JOBS; j++)); do
  log="$LOGS/soak-$j.log"
  grep -E '^backup property: FAILED' -A2 "$log" || true
  grep -q '^#0 ' "$log" || echo "soak: sequence $j ran no backup: $(grep -m1 -E 'skipped|Failure' "$log" || true)"
done
# "backup property figures: B backups run, F finished, I failures injected, N incrementals (K blocks),
#  M MD5 backups, S blocks sent, T s"
cat "$LOGS"/soak-*.log | grep -E '^backup property figures:' | tr -d ',()' | awk -v wall=$((end - start)) '
  { b += $4; f += $7; i += $9; n += $12; k += $14; m += $16; s += $19 }
  END { printf "soak: %d backups run, %d finished, %d failures injected, %d incrementals (%d blocks sent by them), %d MD5 backups, %d blocks sent in all, %d s wall time\n", b, f, i, n, k, m, s, wall }'
[ "$failed" = 0 ] || { echo "soak: FAILED" >&2; exit 1; }
echo "soak: passed"
