#!/usr/bin/env bash
# Builds the block pipeline's and the server channel's tests, the listener's and the logging's,
# with ThreadSanitizer (clang) in build-tsan/ and runs them. Extra arguments go to each test program (for example
# --gtest_filter=Aio*). KYT_SKIP_SETUP=1 skips the package check of tools/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${KYT_SKIP_SETUP:-}" ] || bash tools/setup.sh

BUILD=${KYT_TSAN_BUILD_DIR:-build-tsan}
JOBS=${KYT_JOBS:-3}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKYT_TSAN=ON -DKYT_QVL_EMULATION=OFF >/dev/null
TESTS=()
for dir in pipeline channel; do
  for t in $(sed -n "s/^kyt_test(\(test_${dir}_[a-z_]*\).*/\1/p" "tests/$dir/CMakeLists.txt"); do
    TESTS+=("$dir/$t")
  done
done
TESTS+=(control/test_listener logging/test_logging)
cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]##*/}"

# Every report fails the run.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export KYT_BUILD_DIR=$PWD/$BUILD KYT_SOURCE_DIR=$PWD
status=0
for t in "${TESTS[@]}"; do
  echo "== ${t##*/}"
  "$BUILD/tests/$t" "$@" || status=1
done
exit $status
