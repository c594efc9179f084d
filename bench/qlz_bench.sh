#!/usr/bin/env bash
# QuickLZ codec throughput beside lz4 on the same bytes, measured in one run.
#
#   bash bench/qlz_bench.sh [SIZE_MIB [REPEATS]]      (defaults: 256 MiB, 7 repeats)
#
# The data is a reproducible mix, interleaved in 1 MiB pieces: 40 % text from /usr/share,
# 30 % binaries from /usr/lib, 20 % zeros, 10 % random bytes. Our codec compresses and
# decompresses it in 4 KiB blocks (bench/qlz_bench.cpp); the baselines are `lz4 -1` and
# `lz4 -d` over the same file (page cache to /dev/null). The legs alternate, their order
# reverses every repeat, and each figure is the median.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

SIZE_MIB=${1:-256}
REPEATS=${2:-7}
BUILD=${KYT_BENCH_BUILD_DIR:-build-bench}
JOBS=${KYT_JOBS:-3}

command -v lz4 >/dev/null || { echo "qlz_bench: lz4 is missing (bash tools/setup.sh)" >&2; exit 1; }
build_release qlz_bench

base=/tmp
[ -d /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/qlz_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 bench/mixed_data.py "$work/mixed" "$SIZE_MIB"
lz4 -1 -q -f "$work/mixed" "$work/mixed.lz4"

bytes=$(stat -c %s "$work/mixed")
mbps() { awk -v b="$bytes" -v us="$1" 'BEGIN { printf "%.1f", b / us }'; }

declare -a qc qd lc ld
leg_qlz() {
  local line
  line=$("$BUILD/bench/qlz_bench" "$work/mixed" 4096)
  qc+=("$(sed -E 's/.* compress_MBps=([0-9.]+).*/\1/' <<<"$line")")
  qd+=("$(sed -E 's/.* decompress_MBps=([0-9.]+).*/\1/' <<<"$line")")
  sent_ratio=$(sed -E 's/.*sent_ratio=([0-9.]+).*/\1/' <<<"$line")
}
leg_lz4c() { local t0; t0=$(now); lz4 -1 -q -c "$work/mixed" >/dev/null; lc+=("$(mbps $(($(now) - t0)))"); }
leg_lz4d() { local t0; t0=$(now); lz4 -d -q -c "$work/mixed.lz4" >/dev/null; ld+=("$(mbps $(($(now) - t0)))"); }

alternate_legs "$REPEATS" leg_qlz leg_lz4c leg_lz4d

QC=$(median "${qc[@]}"); QD=$(median "${qd[@]}"); LC=$(median "${lc[@]}"); LD=$(median "${ld[@]}")
lz4_ratio=$(awk -v a="$(stat -c %s "$work/mixed.lz4")" -v b="$bytes" 'BEGIN { printf "%.4f", a / b }')

echo "data: $SIZE_MIB MiB mixed (40% text, 30% binaries, 20% zeros, 10% random), $REPEATS repeats, medians"
printf '%-34s %10s %10s\n' "" "MB/s" "size"
printf '%-34s %10s %10s\n' "QuickLZ compress, 4 KiB blocks" "$QC" "$sent_ratio"
printf '%-34s %10s %10s\n' "lz4 -1 (file to /dev/null)" "$LC" "$lz4_ratio"
printf '%-34s %10s\n' "QuickLZ decompress, 4 KiB blocks" "$QD"
printf '%-34s %10s\n' "lz4 -d (file to /dev/null)" "$LD"
awk -v a="$QC" -v b="$LC" -v c="$QD" -v d="$LD" \
  'BEGIN { printf "ratio compress QuickLZ / lz4 -1: %.2f\nratio decompress QuickLZ / lz4 -d: %.2f\n", a / b, c / d }'
echo "(size: bytes sent per input byte; a QuickLZ block is sent raw when it does not shrink)"
