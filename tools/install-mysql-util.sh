#!/usr/bin/env bash
# Installs the built MySQL utility stand-in where the agent runs it:
# /usr/sbin/dravik/bin/dravik-mysql-util. Usage: tools/install-mysql-util.sh [BUILD_DIR]
# The copy is renamed into place, so a program running the old one is never disturbed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
src="$BUILD/tools/mysqlutil/dravik-mysql-util"
dir=/usr/sbin/dravik/bin
if [ ! -x "$src" ]; then
  echo "install-mysql-util: $src is not built" >&2
  exit 1
fi
install -d -m 755 "$dir"
tmp=$(mktemp "$dir/.dravik-mysql-util.XXXXXX")
trap 'rm -f "$tmp"' EXIT
cp "$src" "$tmp"
chmod 755 "$tmp"
mv -f "$tmp" "$dir/dravik-mysql-util"
trap - EXIT
