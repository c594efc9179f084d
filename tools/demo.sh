#!/usr/bin/env bash
# Sets up, builds, and shows the agent at work from a demonstration installation base
# (./demo): the agent runs in developer mode in the foreground and prints its log.
# KYT_DEMO_SECONDS (default 8) says how long it runs before it is sent SIGTERM; 0 runs until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kyt-agent

BASE=$PWD/demo
mkdir -p "$BASE/bin" "$BASE/conf"
cp build/control/kyt-agent "$BASE/bin/"
[ -f "$BASE/conf/agent_config" ] || cat > "$BASE/conf/agent_config" <<'CONF'
# Demonstration configuration: loopback only.
BindTo = 127.0.0.1
LocalPort = 11670
MaximumNetworkConnections = 4
CONF

cd "$BASE/bin"
echo "== starting kyt-agent in developer mode from $BASE"
./kyt-agent -x &
AGENT=$!
trap 'kill -TERM $AGENT 2>/dev/null || true' INT TERM
SECONDS_TO_RUN=${KYT_DEMO_SECONDS:-8}
if [ "$SECONDS_TO_RUN" != 0 ]; then
  sleep "$SECONDS_TO_RUN"
  echo "== sending SIGTERM"
  kill -TERM $AGENT
fi
set +e
wait $AGENT
STATUS=$?
echo "== kyt-agent ended with status $STATUS; its log file $BASE/log/kyt.log:"
cat "$BASE/log/kyt.log"
exit $STATUS
