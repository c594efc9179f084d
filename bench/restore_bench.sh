#!/usr/bin/env bash
# The bare-metal restore's throughput beside dd onto the same loop device, measured in one run.
#
#   bash bench/restore_bench.sh [SIZE_MIB [REPEATS]]      (defaults: 1024 MiB, 5 repeats; root)
#
# A volume of SIZE_MIB MiB of the benchmarks' mixed data (bench/mixed_data.py) is encoded once
# as a server streams it to a bare-metal restore, in two forms: 4 KiB blocks compressed with
# QuickLZ, or with zlib level 1, each kept only when smaller, with MD5 sums, in shuffled
# messages of 16 blocks (bench/restore_bench.cpp). The legs all write the whole volume onto one
# loop device over a preallocated file in $KYT_BENCH_DIR (default /var/tmp):
#   restore QuickLZ, restore zlib: the agent's bare-metal restore request, fed by a local
#     server over loopback TCP, from the request to REQUEST_FINISHED (the device synced);
#   dd: dd if=VOLUME of=DEVICE oflag=direct bs=1M, then sync.
# The legs alternate, their order reversing every repeat; figures are medians. The restore
# process's peak RSS (VmHWM) and processor time are printed beside its throughput.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

SIZE_MIB=${1:-1024}
REPEATS=${2:-5}
BUILD=${KYT_BENCH_BUILD_DIR:-build-bench}
JOBS=${KYT_JOBS:-3}

[ "$(id -u)" = 0 ] || { echo "restore_bench: needs root (loop devices)" >&2; exit 1; }
build_release restore_bench
BENCH="$BUILD/bench/restore_bench"

work=$(mktemp -d "${KYT_BENCH_DIR:-/var/tmp}/restore_bench.XXXXXX")
loop=""
cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 bench/mixed_data.py "$work/volume" "$SIZE_MIB"
"$BENCH" encode "$work/volume" "$work/qlz.frames" qlz
"$BENCH" encode "$work/volume" "$work/zlib.frames" zlib
fallocate -l "${SIZE_MIB}M" "$work/target"
loop=$(losetup -f --show "$work/target")
blocks=$((SIZE_MIB * 256))
bytes=$((SIZE_MIB << 20))

mbps_s() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
mbps_us() { awk -v b="$bytes" -v us="$1" 'BEGIN { printf "%.1f", b / us }'; }

declare -a rq rz dd hq hz cq cz
restore_leg() {  # frames file, names of the arrays of throughput, peak RSS and processor time
  local line
  line=$("$BENCH" restore "$1" "$loop" "$blocks")
  eval "$2+=(\"$(mbps_s "$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")")\")"
  eval "$3+=(\"$(sed -E 's/.*hwm_kb=([0-9]+).*/\1/' <<<"$line")\")"
  eval "$4+=(\"$(sed -E 's/.*cpu_s=([0-9.]+).*/\1/' <<<"$line")\")"
}
leg_qlz() { restore_leg "$work/qlz.frames" rq hq cq; }
leg_zlib() { restore_leg "$work/zlib.frames" rz hz cz; }
leg_dd() {
  local t0
  t0=$(now)
  dd if="$work/volume" of="$loop" oflag=direct bs=1M status=none
  sync
  dd+=("$(mbps_us $(($(now) - t0)))")
}

cat "$work/volume" >/dev/null  # every leg reads its input from the page cache
alternate_legs "$REPEATS" leg_qlz leg_dd leg_zlib

RQ=$(median "${rq[@]}"); RZ=$(median "${rz[@]}"); DD=$(median "${dd[@]}")
HQ=$(median "${hq[@]}"); HZ=$(median "${hz[@]}"); CQ=$(median "${cq[@]}"); CZ=$(median "${cz[@]}")
share() { awk -v a="$(stat -c %s "$1")" -v b="$bytes" 'BEGIN { printf "%.3f", a / b }'; }

echo "volume: $SIZE_MIB MiB mixed (40% text, 30% binaries, 20% zeros, 10% random) onto $loop" \
  "(file in ${KYT_BENCH_DIR:-/var/tmp}), $REPEATS repeats, medians"
printf '%-44s %10s %14s %12s %8s\n' "" "MB/s" "peak RSS MiB" "stream size" "CPU s"
printf '%-44s %10s %14s %12s %8s\n' "restore, QuickLZ stream (4 threads)" "$RQ" "$((HQ / 1024))" \
  "$(share "$work/qlz.frames")" "$CQ"
printf '%-44s %10s %14s %12s %8s\n' "restore, zlib level 1 stream (4 threads)" "$RZ" "$((HZ / 1024))" \
  "$(share "$work/zlib.frames")" "$CZ"
printf '%-44s %10s\n' "dd oflag=direct bs=1M, then sync" "$DD"
awk -v a="$RQ" -v b="$RZ" -v d="$DD" \
  'BEGIN { printf "ratio restore QuickLZ / dd: %.2f\nratio restore zlib / dd: %.2f\n", a / d, b / d }'
echo "(stream size: bytes on the wire per volume byte; CPU s: the restore process's processor time," \
  "its local server's included)"
