#!/usr/bin/env bash
# The rate throttle's operations per second with a limit set, beside the same loop with no limit,
# measured in one run (bench/throttle_bench.cpp).
#
#   bash bench/throttle_bench.sh [SECONDS]      (default 8 per leg; more than 5.5 to fill the window)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

BUILD=${KYT_BENCH_BUILD_DIR:-build-bench}
JOBS=${KYT_JOBS:-3}
build_release throttle_bench
"$BUILD/bench/throttle_bench" "${1:-8}"
