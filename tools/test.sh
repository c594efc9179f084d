#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

BUILD=${KYT_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_QVL_EMULATION=ON >/dev/null
JOBS=${KYT_JOBS:-$(nproc)}
cmake --build "$BUILD" -j "$JOBS"
# The agent runs the MySQL utility program from a fixed path: install the stand-in there.
if [ "$(id -u)" = 0 ]; then bash tools/install-mysql-util.sh "$BUILD"; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
# A test that hangs fails after ten minutes instead of holding the run.
ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
