#!/usr/bin/env bash
# End-to-end benchmark of the block backup: kyt-agent-emu and the test peer as a discard sink
# (it decodes nothing and answers every MD5 request "exhausted"), beside baselines over the
# same device, measured side by side in one run: the legs alternate, each is repeated, and the
# median is reported.
#
#   bash bench/backup_e2e_bench.sh   (as root; REPEAT=3, SIZE_MB=1024, FILL=85, CHANGE_RUN=1 by default)
#
# Volume: ext4 (4 KiB blocks) on a loop device, FILL % of it in files of mixed data written in
# 1 MiB pieces, in every 10 MiB: 4 of text from /usr/share, 3 of binaries from /usr/lib, 2 of
# zeros, 1 of pseudo-random bytes (AES-CTR of zeros under a fixed key).
# Legs: full backups with compression none, QuickLZ and zlib level 1 (all cores); baselines
# dd iflag=direct bs=1M | lz4 -1 and | pigz -1 -p CORES over the whole device, scaled to the
# share of blocks in use; an incremental backup after 1 % of the used blocks were rewritten.
# The agent's peak RSS (VmHWM) after all of them, and that of a fresh agent after the three
# full backups of a volume a quarter of the size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

REPEAT=${REPEAT:-3}
SIZE_MB=${SIZE_MB:-1024}
FILL=${FILL:-85}
CHANGE_RUN=${CHANGE_RUN:-1}   # the 1 % is rewritten in runs of this many consecutive blocks
CORES=$(nproc)
BUILD=${BUILD:-build}
JOBS=${KYT_JOBS:-3}
# Images and snapshot copies in memory (tmpfs), so that the agent's reads of the snapshot and
# the baselines' reads of the volume both come from memory, not one from disk.
WORK_BASE=${WORK_BASE:-/dev/shm}
WORK=$(mktemp -d "$WORK_BASE/kyt-backup-bench.XXXXXX")
PORT=${PORT:-11690}

[ "$(id -u)" = 0 ] || { echo "run as root (loop devices)"; exit 1; }
for tool in lz4 pigz losetup mkfs.ext4 openssl python3; do
  command -v $tool >/dev/null || { echo "missing $tool: run tools/setup.sh"; exit 1; }
done

echo "== building kyt-agent-emu and kyt-peer in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYT_QVL_EMULATION=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kyt-agent-emu kyt-peer >/dev/null
EMU=$PWD/$BUILD/tools/emu/kyt-agent-emu
PEER=$PWD/$BUILD/tools/peer/kyt-peer

LOOPS=()
MOUNTS=()
AGENT=""
cleanup() {
  set +e
  [ -n "$AGENT" ] && { kill -TERM "$AGENT"; wait "$AGENT"; }
  for m in "${MOUNTS[@]}"; do umount "$m"; done
  for l in "${LOOPS[@]}"; do losetup -d "$l"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A mounted ext4 volume of $1 MiB at $2, FILL % of it in files of the mix; its device in VOLUME.
make_volume() {
  local mb=$1 dir=$2
  truncate -s "${mb}M" "$dir.img"
  mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$dir.img"
  local dev
  dev=$(losetup -f --show "$dir.img")
  LOOPS+=("$dev")
  VOLUME=$dev
  mkdir -p "$dir"
  mount "$dev" "$dir"
  MOUNTS+=("$dir")
  python3 - "$dir" $((mb * FILL / 100)) <<'PY'
import os, subprocess, sys
root, fill_mb = sys.argv[1], int(sys.argv[2])
MB = 1 << 20

def source(tops, accept):
    """An endless stream of 1 MiB pieces of the matching files, in a fixed order."""
    paths = sorted(os.path.join(d, n) for top in tops for d, _, ns in os.walk(top) for n in ns
                   if accept(n) and os.path.isfile(os.path.join(d, n)) and not os.path.islink(os.path.join(d, n)))
    buf = b''
    while True:
        for p in paths:
            try:
                buf += open(p, 'rb').read()
            except OSError:
                continue
            while len(buf) >= MB:
                yield buf[:MB]
                buf = buf[MB:]

texts = source(['/usr/share'], lambda n: n.endswith(('.txt', '.html', '.py', '.xml', '.md')) or n == 'copyright')
binaries = source(['/usr/lib'], lambda n: '.so' in n)
aes = subprocess.Popen(['openssl', 'enc', '-aes-128-ctr', '-nosalt', '-K', '0f1e2d3c4b5a69788796a5b4c3d2e1f0',
                        '-iv', '0' * 32], stdin=open('/dev/zero', 'rb'), stdout=subprocess.PIPE)
kinds = 'TBZTBRTZBT'
for f in range((fill_mb + 7) // 8):
    os.makedirs(os.path.join(root, 'd%02d' % (f % 16)), exist_ok=True)
    with open(os.path.join(root, 'd%02d' % (f % 16), 'f%04d' % f), 'wb') as out:
        for i in range(f * 8, min(fill_mb, f * 8 + 8)):
            k = kinds[i % 10]
            out.write(next(texts) if k == 'T' else next(binaries) if k == 'B' else bytes(MB) if k == 'Z'
                      else aes.stdout.read(MB))
aes.kill()
PY
  sync -f "$dir"
}

start_agent() {
  mkdir -p "$WORK/base/bin" "$WORK/base/conf/server.allow" "$WORK/copies"
  printf 'BindTo = 127.0.0.1\nLocalPort = %s\nPidFile = %s\n' "$PORT" "$WORK/base/kyt.pid" \
    > "$WORK/base/conf/agent_config"
  "$PEER" --key-dir "$WORK/peer-keys" public-key > "$WORK/base/conf/server.allow/bench.pem"
  (cd "$WORK/base/bin" && KYT_EMU_WORKDIR="$WORK/copies" exec "$EMU" > "$WORK/agent.out" 2>&1) &
  AGENT=$!
  for _ in $(seq 150); do
    grep -q "Change tracking started." "$WORK/base/log/kyt.log" 2>/dev/null && return
    sleep 0.1
  done
  echo "the agent did not start"; cat "$WORK/agent.out"; exit 1
}
stop_agent() {
  kill -TERM "$AGENT"
  wait "$AGENT" || true
  AGENT=""
}
peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$AGENT/status"; }

# One backup through the peer; prints "stream_seconds seconds blocks wire_bytes".
backup() {  # content id, settings
  local out
  out=$("$PEER" --port "$PORT" --key-dir "$WORK/peer-keys" handshake backup "$1" "discard,$2" | grep '^backup-summary:') \
    || { echo "backup failed: $2" >&2; exit 1; }
  case "$out" in *outcome=finished*) ;; *) echo "backup did not finish: $out" >&2; exit 1 ;; esac
  tr ' ' '\n' <<< "$out" | awk -F= '{v[$1]=$2} END {print v["stream_seconds"], v["seconds"], v["blocks"], v["wire_bytes"]}'
}

echo "== writing a ${SIZE_MB} MiB volume, ${FILL} % in files"
make_volume "$SIZE_MB" "$WORK/vol"
DEV=$VOLUME
ID=$(blkid -p -s UUID -o value "$DEV")
BLOCKS=$(($(blockdev --getsize64 "$DEV") / 4096))
start_agent
# A first full backup (not timed) warms the caches and counts the used blocks: every one is sent.
read -r _ _ USED _ < <(backup "$ID" "compression=none")
SHARE=$(awk "BEGIN {printf \"%.4f\", $USED / $BLOCKS}")
echo "   $DEV: $BLOCKS blocks, $USED in use (share $SHARE), $CORES cores, $REPEAT rounds"

declare -A T   # leg -> " s s s" (per-round seconds)
declare -A W   # leg -> " whole-request seconds"
add() { T[$1]="${T[$1]:-} $2"; }
addw() { W[$1]="${W[$1]:-} $2"; }
timed() {  # leg, command
  local t0 t1
  t0=$(date +%s.%N); bash -c "$2"; t1=$(date +%s.%N)
  add "$1" "$(awk "BEGIN {printf \"%.3f\", ($t1 - $t0) * $SHARE}")"
}
INCR_BLOCKS=""
for round in $(seq "$REPEAT"); do
  # QuickLZ full, then 1 % of the used blocks rewritten in place, then the incremental.
  read -r s w _ _ < <(backup "$ID" "compression=quicklz,key-out=$WORK/key")
  add qlz "$s"; addw qlz "$w"
  python3 - "$WORK/vol" "$USED" "$round" "$CHANGE_RUN" <<'PY'
import os, random, sys
root, used, seed, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
files = sorted(os.path.join(d, n) for d, _, ns in os.walk(root) for n in ns if n.startswith('f'))
rnd = random.Random(seed)
for _ in range(used // 100 // run):
    p = rnd.choice(files)
    with open(p, 'r+b') as f:
        size = os.fstat(f.fileno()).st_size
        f.seek(rnd.randrange(0, size // 4096 - run + 1) * 4096)
        f.write(rnd.randbytes(4096 * run))
PY
  sync -f "$WORK/vol"
  read -r s w b _ < <(backup "$ID" "compression=quicklz,previous=@$WORK/key")
  add incr "$s"; addw incr "$w"; INCR_BLOCKS="$INCR_BLOCKS $b"
  timed lz4 "dd if=$DEV iflag=direct bs=1M status=none | lz4 -1 -c > /dev/null"
  read -r s w _ _ < <(backup "$ID" "compression=zlib,level=1")
  add zlib1 "$s"; addw zlib1 "$w"
  timed pigz "dd if=$DEV iflag=direct bs=1M status=none | pigz -1 -p $CORES -c > /dev/null"
  read -r s w _ _ < <(backup "$ID" "compression=none")
  add none "$s"; addw none "$w"
  echo "   round $round done"
done
RSS_BIG=$(peak_rss_kb)
stop_agent

echo "== a fresh agent, the three full backups of a $((SIZE_MB / 4)) MiB volume"
make_volume $((SIZE_MB / 4)) "$WORK/small"
ID_SMALL=$(blkid -p -s UUID -o value "$VOLUME")
start_agent
for c in quicklz "zlib,level=1" none; do backup "$ID_SMALL" "compression=$c" > /dev/null; done
RSS_SMALL=$(peak_rss_kb)
stop_agent

declare -A M
echo
echo "block stream times (the peer's, from the backup response to the end of the stream); baselines"
echo "scaled to the share of blocks in use ($SHARE); MB/s are used-block megabytes per second:"
printf "  %-8s %9s %9s   %s\n" leg "median s" "MB/s" "all rounds (s)"
for leg in none qlz lz4 zlib1 pigz incr; do
  M[$leg]=$(median ${T[$leg]})
  printf "  %-8s %9.3f %9.1f  %s\n" "$leg" "${M[$leg]}" "$(awk "BEGIN {print $USED * 4096 / 1e6 / ${M[$leg]}}")" "${T[$leg]}"
done
echo "whole requests (admission, emulated snapshot = a full copy of the volume, stream, stop):"
for leg in none qlz zlib1 incr; do
  printf "  %-8s %9.3f s   %s\n" "$leg" "$(median ${W[$leg]})" "${W[$leg]}"
done
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
echo
echo "ratios:"
echo "  QuickLZ / (dd | lz4 -1)        $(ratio "${M[lz4]}" "${M[qlz]}")   (rate; target >= 0.9)"
echo "  zlib 1  / (dd | pigz -1 -p $CORES)  $(ratio "${M[pigz]}" "${M[zlib1]}")   (rate; target >= 0.9)"
echo "  incremental / full, stream     $(ratio "${M[incr]}" "${M[qlz]}")   (time; target <= 0.03; blocks sent:$INCR_BLOCKS of $USED)"
echo "  incremental / full, request    $(ratio "$(median ${W[incr]})" "$(median ${W[qlz]})")"
echo
echo "agent peak RSS: $((RSS_BIG / 1024)) MiB after every leg on $SIZE_MB MiB; $((RSS_SMALL / 1024)) MiB after the full backups of $((SIZE_MB / 4)) MiB (target < 256 MiB, not growing with the volume)"
