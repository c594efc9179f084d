#!/usr/bin/env bash
# A long run of the backup property test: the same random sequence of backups, writes,
# exclusion changes and injected failures, for many backups. Builds the test and the agent
# in the given build folder (default build/, configured as the test command configures it),
# runs as root with loop devices, and prints the figures: backups run, failures injected,
# incrementals, blocks sent, time. The full log stays in <build>/soak.log.
#
#   sudo bash tools/soak.sh [BACKUPS] [SEED]     (defaults: 500, random)
#   KYT_SOAK_BACKUPS / KYT_SOAK_SEED do the same; KYT_BUILD_DIR names the build folder.
# Exit status 1 when a backup failed its checks (the log names the seed and the backup).
set -euo pipefail
cd "$(dirname "$0")/.."

BACKUPS=${1:-${KYT_SOAK_BACKUPS:-500}}
SEED=${2:-${KYT_SOAK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
BUILD=${KYT_BUILD_DIR:-build}
JOBS=${KYT_JOBS:-3}

[ "$(id -u)" = 0 ] || { echo "soak: needs root (loop devices, mounts)" >&2; exit 1; }
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_QVL_EMULATION=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target test_backup_property kyt-agent-emu >/dev/null

LOG="$BUILD/soak.log"
echo "soak: $BACKUPS backups, seed $SEED; log in $LOG"
start=$(date +%s)
status=0
KYT_BUILD_DIR="$(cd "$BUILD" && pwd)" KYT_SOURCE_DIR="$(pwd)" KYT_PROP_SEED="$SEED" KYT_PROP_BACKUPS="$BACKUPS" \
  "$BUILD/tests/integration/test_backup_property" --gtest_filter=BackupProperty.RandomSequence >"$LOG" 2>&1 || status=$?
end=$(date +%s)

grep -E '^backup property: FAILED' -A2 "$LOG" || true
figures=$(grep -E '^backup property figures:' "$LOG" | sed 's/^backup property figures: //' || true)
echo "soak: seed $SEED: ${figures:-no figures (see the log)}; $((end - start)) s wall time"
if grep -q 'skipped' "$LOG" && ! grep -q '^#0 ' "$LOG"; then
  echo "soak: the test skipped itself: $(grep -m1 skipped "$LOG")" >&2
  exit 1
fi
[ "$status" = 0 ] || { echo "soak: FAILED (exit status $status)" >&2; exit 1; }
echo "soak: passed"
