#!/usr/bin/env bash
# Benchmark of the block backup chain against baselines on the same device, measured side by
# side in one run: the legs alternate, each is repeated, and the median is reported.
#
#   bash bench/pipeline_bench.sh            (as root; REPEAT=5 and SIZE_MB=1024 by default)
#
# Input: a loop device over an image of SIZE_MB filled reproducibly in 1 MiB pieces, in every
# 10 MiB: 4 of text from /usr/share, 3 of binaries from /usr/lib, 2 of zeros, 1 of
# pseudo-random bytes (AES-CTR of zeros under a fixed key). Every block is in the send set.
# Legs: the chain (disk reader -> encoders -> write queue -> network writer) into a local
# discard server with compression none, QuickLZ and zlib level 1, with all cores and with one
# thread; baselines dd iflag=direct bs=64K, dd bs=1M | lz4 -1, dd bs=1M | pigz -1 -p CORES.
# Then the chain's peak RSS with zlib level 9 and a sink slowed to 10 MB/s, over its first
# 10 seconds and over the whole device (it must not grow with the device).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

REPEAT=${REPEAT:-5}
SIZE_MB=${SIZE_MB:-1024}
CORES=$(nproc)
BUILD=${BUILD:-build-bench-pipeline}
JOBS=${KYT_JOBS:-3}
WORK=${WORK:-/var/tmp/kyt-pipeline-bench}
IMAGE=$WORK/volume-${SIZE_MB}m.img

[ "$(id -u)" = 0 ] || { echo "run as root (loop devices)"; exit 1; }
for tool in lz4 pigz losetup python3; do
  command -v $tool >/dev/null || { echo "missing $tool: run tools/setup.sh"; exit 1; }
done

echo "== building (Release) in $BUILD"
build_release kyt-pipeline-bench
BIN=$BUILD/bench/kyt-pipeline-bench

mkdir -p "$WORK"
if [ ! -f "$IMAGE.done" ]; then
  echo "== writing $IMAGE"
  python3 - "$IMAGE" "$SIZE_MB" <<'PY'
import os, subprocess, sys
path, size_mb = sys.argv[1], int(sys.argv[2])
MB = 1 << 20

def stream(roots, accept):
    files = []
    for root in roots:
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p) and accept(n):
                    files.append(p)
    files.sort()
    while True:
        for p in files:
            try:
                with open(p, 'rb') as f:
                    yield f.read()
            except OSError:
                pass

def pieces(gen):
    buf = b''
    for data in gen:
        buf += data
        while len(buf) >= MB:
            yield buf[:MB]
            buf = buf[MB:]

text_ext = ('.txt', '.html', '.py', '.pl', '.pm', '.xml', '.css', '.js', '.h', '.md', '.rst', '.el')
text = pieces(stream(['/usr/share'], lambda n: n.endswith(text_ext) or n in ('copyright', 'README', 'changelog')))
binary = pieces(stream(['/usr/lib'], lambda n: '.so' in n or n.endswith('.a')))
noise = subprocess.Popen(['openssl', 'enc', '-aes-128-ctr', '-nosalt', '-K', '00112233445566778899aabbccddeeff',
                          '-iv', '00000000000000000000000000000000'], stdin=open('/dev/zero', 'rb'), stdout=subprocess.PIPE)
pattern = 'TTTTBBBZZR'
with open(path, 'wb') as out:
    for i in range(size_mb):
        kind = pattern[i % 10]
        if kind == 'T': out.write(next(text))
        elif kind == 'B': out.write(next(binary))
        elif kind == 'Z': out.write(bytes(MB))
        else: out.write(noise.stdout.read(MB))
noise.kill()
PY
  touch "$IMAGE.done"
fi

DEV=$(losetup -f --show "$IMAGE")
trap 'losetup -d "$DEV"' EXIT
BYTES=$(blockdev --getsize64 "$DEV")
echo "== device $DEV: $BYTES bytes, $CORES cores, $REPEAT rounds"

declare -A LEGS
LEGS[dd64k]="dd if=$DEV iflag=direct bs=64K of=/dev/null status=none"
LEGS[lz4]="dd if=$DEV iflag=direct bs=1M status=none | lz4 -1 -c > /dev/null"
LEGS[pigz]="dd if=$DEV iflag=direct bs=1M status=none | pigz -1 -p $CORES -c > /dev/null"
LEGS[none]="$BIN $DEV none 0 $CORES > /dev/null"
LEGS[qlz]="$BIN $DEV qlz 0 $CORES > /dev/null"
LEGS[zlib1]="$BIN $DEV zlib 1 $CORES > /dev/null"
LEGS[none_1t]="$BIN $DEV none 0 1 > /dev/null"
LEGS[qlz_1t]="$BIN $DEV qlz 0 1 > /dev/null"
LEGS[zlib1_1t]="$BIN $DEV zlib 1 1 > /dev/null"
ORDER="dd64k none lz4 qlz pigz zlib1 none_1t qlz_1t zlib1_1t"

declare -A TIMES
for round in $(seq "$REPEAT"); do
  for leg in $ORDER; do
    t0=$(date +%s.%N)
    bash -c "${LEGS[$leg]}"
    t1=$(date +%s.%N)
    TIMES[$leg]="${TIMES[$leg]:-} $(awk "BEGIN {printf \"%.3f\", $t1 - $t0}")"
  done
  echo "   round $round done"
done

declare -A MBPS
echo
printf "%-10s %10s %10s   %s\n" leg "median s" "MB/s" "all runs (s)"
for leg in $ORDER; do
  m=$(median ${TIMES[$leg]})
  MBPS[$leg]=$(awk "BEGIN {printf \"%.1f\", $BYTES / 1000000 / $m}")
  printf "%-10s %10.3f %10s  %s\n" "$leg" "$m" "${MBPS[$leg]}" "${TIMES[$leg]}"
done
ratio() { awk "BEGIN {printf \"%.2f\", ${MBPS[$1]} / ${MBPS[$2]}}"; }
echo
echo "ratios (chain / baseline, by rate):"
echo "  none  / dd bs=64K        $(ratio none dd64k)   (target >= 1.0)"
echo "  qlz   / dd | lz4 -1      $(ratio qlz lz4)   (target >= 0.9)"
echo "  zlib1 / dd | pigz -1     $(ratio zlib1 pigz)   (target >= 0.9)"
echo
echo "peak RSS (VmHWM) of the chain, zlib level 9, $CORES threads, sink at 10 MB/s:"
rss() { "$BIN" "$DEV" "$@" | sed -n 's/.*peak_rss_kb=\([0-9]*\).*/\1/p'; }
echo "  first 10 s:              $(rss zlib 9 "$CORES" 10000000 10) KiB"
echo "  the whole device:        $(rss zlib 9 "$CORES" 10000000) KiB"
echo "  the whole device, none:  $(rss none 0 "$CORES") KiB (sink at full speed)"
