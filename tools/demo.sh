#!/usr/bin/env bash
# The agent's main job, shown from a demonstration directory (./demo): kyt-agent-emu
# (the agent with the snapshot driver emulated, outside developer mode: real change tracking)
# serves the test peer, which plays the backup server. A demonstration ext4 volume on a loop
# device gets a full backup (QuickLZ), files are changed through its mount, an incremental
# backup follows, and the peer rebuilds the volume image from the two and checks it (e2fsck,
# the files compared with the volume's). Then the peer restores that backup (bare-metal
# restore) onto a second, blank loop device of the same size, checked the same way. A short
# report ends it; everything made is removed.
# KYT_DEMO_SECONDS=N keeps the agent running N more seconds for your own kyt-peer commands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYT_QVL_EMULATION=ON >/dev/null
cmake --build build -j "${KYT_JOBS:-$(nproc)}" --target kyt-agent-emu kyt-peer

BASE=$PWD/demo
# The agent's installation base: a directory of root's alone (the agent refuses a configuration
# that another user could have written, as it would be in a checkout in a user's home).
AGENT_BASE=$(mktemp -d /tmp/kyt-demo-agent.XXXXXX)
PORT=11670
PEER=$PWD/build/tools/peer/kyt-peer
rm -rf "$BASE/log" "$BASE/store" "$BASE/work" "$BASE/check"
mkdir -p "$AGENT_BASE/bin" "$AGENT_BASE/conf/server.allow" "$BASE/work" "$BASE/check"
cp build/tools/emu/kyt-agent-emu "$AGENT_BASE/bin/"
cat > "$AGENT_BASE/conf/agent_config" <<CONF
# Demonstration configuration: loopback only, the pid file in the demonstration base.
BindTo = 127.0.0.1
LocalPort = $PORT
MaximumNetworkConnections = 4
PidFile = $AGENT_BASE/kyt.pid
CONF
# The peer's public key goes into the agent's server allow list.
"$PEER" --key-dir "$BASE/peer-keys" public-key > "$AGENT_BASE/conf/server.allow/demo-peer.pem"
peer() { "$PEER" --port "$PORT" --key-dir "$BASE/peer-keys" "$@"; }

LOOP=""
CHECK_LOOP=""
RESTORE_LOOP=""
AGENT=""
cleanup() {
  set +e
  if [ -n "$AGENT" ]; then kill -TERM "$AGENT" 2>/dev/null; wait "$AGENT" 2>/dev/null; fi
  mountpoint -q "$BASE/check/mnt" && umount "$BASE/check/mnt"
  mountpoint -q "$BASE/check/restored" && umount "$BASE/check/restored"
  [ -n "$RESTORE_LOOP" ] && losetup -d "$RESTORE_LOOP"
  [ -n "$CHECK_LOOP" ] && losetup -d "$CHECK_LOOP"
  mountpoint -q "$BASE/mnt" && umount "$BASE/mnt"
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  rm -rf "$BASE/volume.img" "$BASE/store" "$BASE/work" "$BASE/check" "$BASE/mnt" "$BASE/kyt.pid" "$BASE"/key? \
    "$BASE"/*.out
  # The agent's log stays in the demonstration directory.
  [ -d "$AGENT_BASE/log" ] && cp -r "$AGENT_BASE/log" "$BASE/"
  rm -rf "$AGENT_BASE"
}
trap cleanup EXIT

# The demonstration volume: ext4 with a few files.
truncate -s 256M "$BASE/volume.img"
mkfs.ext4 -q -F -b 4096 -L kyt-demo "$BASE/volume.img"
LOOP=$(losetup -f --show "$BASE/volume.img")
mkdir -p "$BASE/mnt"
mount "$LOOP" "$BASE/mnt"
mkdir -p "$BASE/mnt/docs" "$BASE/mnt/data"
cp -r README.md tools "$BASE/mnt/docs/"
head -c 48M /dev/urandom > "$BASE/mnt/data/random.bin"
for i in $(seq 1 40); do seq "$i" 3 400000 > "$BASE/mnt/data/table$i.txt"; done
sync -f "$BASE/mnt"
ID=$(blkid -p -s UUID -o value "$LOOP")
echo "== demonstration volume: $LOOP (ext4, content id $ID) mounted at $BASE/mnt, $(du -sh "$BASE/mnt" | cut -f1) of files"

cd "$AGENT_BASE/bin"
echo "== starting kyt-agent-emu from $AGENT_BASE, port $PORT (snapshot copies in $BASE/work)"
KYT_EMU_WORKDIR="$BASE/work" ./kyt-agent-emu > "$BASE/agent.out" 2>&1 &
AGENT=$!
for _ in $(seq 100); do
  grep -q "Change tracking started." "$AGENT_BASE/log/kyt.log" 2>/dev/null && break
  sleep 0.1
done
cd "$BASE"

summary() { grep '^backup-summary:' "$1" | sed 's/^backup-summary: //'; }
field() { tr ' ' '\n' <<< "$1" | sed -n "s/^$2=//p"; }

echo "== full backup (QuickLZ) into the peer's store"
backup() {  # output file, settings
  if ! peer handshake backup "$ID" "$2" > "$1"; then cat "$1"; echo "== the backup failed"; exit 1; fi
}
backup "$BASE/full.out" "store=$BASE/store,compression=quicklz,key-out=$BASE/key1"
FULL=$(summary "$BASE/full.out")
echo "   $FULL"

echo "== changing files through the mount"
head -c 4M /dev/urandom > "$BASE/mnt/data/new.bin"
seq 1 1000 > "$BASE/mnt/data/table7.txt"
rm "$BASE/mnt/data/table8.txt"
echo "a line added after the full backup" >> "$BASE/mnt/docs/README.md"
sync -f "$BASE/mnt"

echo "== incremental backup from the full one"
backup "$BASE/incremental.out" "store=$BASE/store,compression=quicklz,previous=@$BASE/key1,key-out=$BASE/key2"
INCR=$(summary "$BASE/incremental.out")
echo "   $INCR"

echo "== rebuilding the volume image from the full and the incremental backup"
peer rebuild-image "$BASE/store" "$(cat "$BASE/key2")" "$BASE/check/volume.img"
VERDICT=passed
# The judge: e2fsck -fn on the device, then its files mounted read-only against the volume's.
judge() {  # device, mount point, what it is
  if e2fsck -fn "$1" > "$2.e2fsck" 2>&1; then
    echo "   e2fsck -fn: clean"
  else
    echo "   e2fsck -fn: NOT clean"; cat "$2.e2fsck"; VERDICT=FAILED
  fi
  mkdir -p "$2"
  mount -o ro "$1" "$2"
  if diff -r --no-dereference -x lost+found "$BASE/mnt" "$2" > "$2.diff"; then
    echo "   files: $3 holds the volume's files, byte for byte"
  else
    echo "   files: DIFFERENT"; head -20 "$2.diff"; VERDICT=FAILED
  fi
}
CHECK_LOOP=$(losetup -r -f --show "$BASE/check/volume.img")
judge "$CHECK_LOOP" "$BASE/check/mnt" "the rebuilt image"

echo "== bare-metal restore of that backup onto a blank loop device of the same size"
truncate -s 256M "$BASE/check/target.img"
RESTORE_LOOP=$(losetup -f --show "$BASE/check/target.img")
RESTORED=""
if peer handshake restore "$BASE/store" "$(cat "$BASE/key2")" "$RESTORE_LOOP" - > "$BASE/restore.out"; then
  RESTORED=$(grep '^restore-summary:' "$BASE/restore.out" | sed 's/^restore-summary: //')
  judge "$RESTORE_LOOP" "$BASE/check/restored" "the restored device"
else
  cat "$BASE/restore.out"; echo "   the restore failed"; VERDICT=FAILED
fi

sleep "${KYT_DEMO_SECONDS:-0}"
echo "== sending SIGTERM to the agent"
kill -TERM "$AGENT"
set +e
wait "$AGENT"
STATUS=$?
AGENT=""
set -e

report() {  # summary line, name, what happened to the blocks
  awk -v b="$(field "$1" blocks)" -v w="$(field "$1" wire_bytes)" -v d="$(field "$1" data_bytes)" \
      -v t="$(field "$1" stream_seconds)" -v a="$(field "$1" seconds)" -v n="$2" -v v="$3" 'BEGIN {
    printf "   %-12s %7d blocks %s, %7.1f MiB of data, %7.1f MiB on the wire, block stream %.2f s (%.0f MiB/s), request %.1f s\n",
      n, b, v, d / 1048576, w / 1048576, t, (t > 0 ? d / 1048576 / t : 0), a }'
}
echo "== report"
report "$FULL" "full" sent
report "$INCR" "incremental" sent
if [ -n "$RESTORED" ]; then report "$RESTORED" "restore" written; fi
echo "   agent ended with status $STATUS; verdict: $VERDICT"
[ "$VERDICT" = passed ] && [ "$STATUS" = 0 ]
