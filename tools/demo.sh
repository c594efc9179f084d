#!/usr/bin/env bash
# Sets up, builds, and shows the agent at work from a demonstration installation base
# (./demo): a demonstration volume (ext4 on a loop device, mounted under ./demo/mnt) is made,
# the agent runs in developer mode on a loopback port, the test peer plays the backup server
# (handshake, device list, ...), and the agent's log is printed. Everything is cleaned up.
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

# The demonstration volume.
LOOP=""
AGENT=""
cleanup() {
  [ -n "$AGENT" ] && kill -TERM "$AGENT" 2>/dev/null || true
  mountpoint -q "$BASE/mnt" && umount -l "$BASE/mnt" || true
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null || true
  rm -f "$BASE/volume.img"
}
trap cleanup EXIT
truncate -s 64M "$BASE/volume.img"
mkfs.ext4 -q -F -L kyt-demo "$BASE/volume.img"
LOOP=$(losetup -f --show "$BASE/volume.img")
mkdir -p "$BASE/mnt"
mount "$LOOP" "$BASE/mnt"
echo "hello from the demonstration volume" > "$BASE/mnt/hello.txt"
echo "== demonstration volume: $LOOP (ext4, UUID $(blkid -s UUID -o value "$LOOP")) mounted at $BASE/mnt"

cd "$BASE/bin"
echo "== starting kyt-agent in developer mode from $BASE, port $PORT"
./kyt-agent -x > "$BASE/agent.out" 2>&1 &
AGENT=$!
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
AGENT=""
echo "== kyt-agent ended with status $STATUS; its log file $BASE/log/kyt.log:"
cat "$BASE/log/kyt.log"
exit $STATUS
