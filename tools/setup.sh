#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Quick when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost-thread-dev libboost-filesystem-dev libboost-program-options-dev libboost-regex-dev
  libboost-system-dev libboost-date-time-dev libboost-iostreams-dev libboost-chrono-dev
  libprotobuf-dev protobuf-compiler libssl-dev openssl zlib1g-dev libtbb-dev
  libgtest-dev libgmock-dev
  util-linux fdisk gdisk e2fsprogs reiserfsprogs btrfs-progs udev kmod
  python3 python3-cryptography python3-protobuf
  mariadb-server mariadb-client libmariadb-dev
  lz4 pigz clang libclang-rt-14-dev
  fuse3 libfuse3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages never start their services here (MariaDB's tests run private servers only).
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then rm -f "$policy"; fi
fi

# The file-system identification program the agent runs; util-linux blkid stands in for it.
if [ ! -x /usr/sbin/dravik-blkid ]; then
  cat > /usr/sbin/dravik-blkid <<'WRAP'
#!/bin/sh
exec /usr/sbin/blkid -p "$@"
WRAP
  chmod 755 /usr/sbin/dravik-blkid
fi
