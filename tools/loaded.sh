#!/usr/bin/env bash
# Runs the test command (tools/test.sh) with load beside it, to show that the tests hold on a
# busy machine: 8 CPU spinners and 4 writers rewriting scratch files of at most 1 GiB each
# with direct I/O (O_DSYNC where O_DIRECT is refused, as on tmpfs), in a directory of the run's
# temporary directory ($TMPDIR or /tmp). The load and its files go when the script ends or is
# interrupted. Prints the wall time, the tests run and failed, the ten slowest tests and the
# one-minute load average.
#
#   sudo bash tools/loaded.sh [CTEST ARGUMENTS...]     e.g. -R BackupEndToEnd, -L unit
#   KYT_LOAD_SPINNERS (8), KYT_LOAD_WRITERS (4) and KYT_LOAD_FILE_MB (1024 at most) change the load;
#   KYT_JOBS and KYT_TEST_BUILD_DIR go to the test command.
# Exit status: the test command's.
set -euo pipefail
cd "$(dirname "$0")/.."

SPINNERS=${KYT_LOAD_SPINNERS:-8}
WRITERS=${KYT_LOAD_WRITERS:-4}
FILE_MB=${KYT_LOAD_FILE_MB:-1024}
[ "$FILE_MB" -ge 1 ] && [ "$FILE_MB" -le 1024 ] || { echo "loaded: KYT_LOAD_FILE_MB must be 1 to 1024" >&2; exit 2; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kyt-load.XXXXXX")
pids=()
testpid=""
cleanup() {
  trap - EXIT INT TERM
  # An interrupted run: the test command and everything it started (its own session).
  if [ -n "$testpid" ] && kill -0 "$testpid" 2>/dev/null; then
    kill -TERM -- "-$testpid" 2>/dev/null || true
    wait "$testpid" 2>/dev/null || true
  fi
  if [ "${#pids[@]}" -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One writer: rewrites its file in 1 MiB blocks from a page-aligned buffer, for ever.
WRITER='
import mmap, os, sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
try:
    fd, mode = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o600), "O_DIRECT"
except OSError:
    fd, mode = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DSYNC, 0o600), "O_DSYNC"
with open(path + ".mode", "w") as f:
    f.write(mode + "\n")
block = mmap.mmap(-1, 1 << 20)
block.write(os.urandom(1 << 20))
while True:
    for offset in range(0, size, 1 << 20):
        os.pwrite(fd, block, offset)
'
for ((i = 0; i < SPINNERS; i++)); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done
for ((i = 0; i < WRITERS; i++)); do
  python3 -c "$WRITER" "$SCRATCH/scratch-$i" "$FILE_MB" &
  pids+=($!)
done
# The one-minute load average, every 5 s.
( while :; do cut -d' ' -f1 /proc/loadavg >>"$SCRATCH/loadavg"; sleep 5; done ) &
pids+=($!)
for ((i = 0; i < 300 && $(ls "$SCRATCH" | grep -c '\.mode$') < WRITERS; i++)); do sleep 0.1; done
mode=$(cat "$SCRATCH"/scratch-*.mode 2>/dev/null | sort -u | tr '\n' ' ')
echo "loaded: $SPINNERS CPU spinners, $WRITERS writers (${mode% }) of ${FILE_MB} MiB files in $SCRATCH"

start=$(date +%s)
status=0
# In a session of its own, so that an interruption ends all of it; its output is kept to be read.
setsid bash -c 'bash tools/test.sh "${@:2}" 2>&1 | tee "$1"; exit "${PIPESTATUS[0]}"' loaded "$SCRATCH/test.log" "$@" &
testpid=$!
wait "$testpid" || status=$?
testpid=""
end=$(date +%s)
load_end=$(cut -d' ' -f1 /proc/loadavg)
load_peak=$(sort -n "$SCRATCH/loadavg" | tail -1)

echo
echo "loaded: wall time $((end - start)) s"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$SCRATCH/test.log" | tail -1 || true)
if [ -n "$summary" ]; then
  echo "$summary" | awk '{ printf "loaded: %d tests run, %d failed\n", $NF, $4 }'
else
  echo "loaded: no test summary (the test command ended before ctest reported)"
fi
echo "loaded: the ten slowest tests:"
# awk reads to the end: head would leave sort a broken pipe, which pipefail makes fatal.
# "  7/116 Test  #42: Suite.Name ..........   Passed   12.34 sec"
awk '/ Test +#[0-9]+: / && / sec$/ {
       name = $0; sub(/.* Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
       printf "%10.2f s  %s\n", $(NF - 1), name }' "$SCRATCH/test.log" | sort -rn | awk 'NR <= 10'
echo "loaded: one-minute load average $load_end at the end, $load_peak at most"
exit "$status"
