#!/usr/bin/env bash
# Sets up, builds, and shows the agent at work from a demonstration installation base
# (./demo): the agent runs in developer mode on a loopback port, the test peer plays the
# backup server (handshake, then requests), and the agent's log is printed.
# KYT_DEMO_SECONDS=N keeps the agent running N more seconds for your own kyt-peer commands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kyt-agent kyt-peer

BASE=$PWD/demo
PORT=11670
PEER=$PWD/build/tools/peer/kyt-peer
rm -rf "$BASE/log"
mkdir -p "$BASE/bin" "$BASE/conf/server.allow"
cp build/control/kyt-agent "$BASE/bin/"
cat > "$BASE/conf/agent_config" <<CONF
# Demonstration configuration: loopback only.
BindTo = 127.0.0.1
LocalPort = $PORT
MaximumNetworkConnections = 4
CONF
# The peer's public key goes into the agent's server allow list.
"$PEER" --key-dir "$BASE/peer-keys" public-key > "$BASE/conf/server.allow/demo-peer.pem"

cd "$BASE/bin"
echo "== starting kyt-agent in developer mode from $BASE, port $PORT"
./kyt-agent -x > "$BASE/agent.out" 2>&1 &
AGENT=$!
trap 'kill -TERM $AGENT 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "Server on:" "$BASE/agent.out" 2>/dev/null && break
  sleep 0.2
done
sleep 0.3

echo "== the test peer authenticates as the backup server and sends requests"
set +e
"$PEER" --port "$PORT" --key-dir "$BASE/peer-keys" --challenge handshake devices mysql-finish 00000000-demo finish
echo "== kyt-peer ended with status $?"
set -e

sleep "${KYT_DEMO_SECONDS:-0}"
echo "== sending SIGTERM to the agent"
kill -TERM $AGENT
set +e
wait $AGENT
STATUS=$?
trap - EXIT
echo "== kyt-agent ended with status $STATUS; its log file $BASE/log/kyt.log:"
cat "$BASE/log/kyt.log"
exit $STATUS
