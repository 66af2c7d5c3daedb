#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build/release}
BUILD_DIR=$build bash "$root/scripts/build.sh"
out=${STRX_SAMPLE_DIR:-$root/build/sample}
rm -rf "$out"
"$build/tools/strx_sample" "$out"
# An outside tool checks the image we wrote.
qemu-img check "$out/sample.vmdk"
# Once the backup program is built: back up a small sample tree, restore it
# into another folder and compare the two.
if [ -x "$build/tools/strx_backup" ]; then
  tree="$out/tree"
  mkdir -p "$tree/docs/ünïcode" "$tree/empty folder"
  printf 'a backup sample\n' > "$tree/readme.txt"
  : > "$tree/docs/empty"
  head -c 3000000 /dev/urandom > "$tree/docs/large.bin"
  for i in $(seq 1 50); do printf 'small file %s\n' "$i" > "$tree/docs/ünïcode/f$i.txt"; done
  "$build/tools/strx_backup" "$tree" "$out/storage" "$out/control" > "$out/backup.txt"
  "$build/tools/strx_restore" "$out/storage" "$out/restored" --log "$out/restoreLog.txt"
  diff -r "$tree" "$out/restored"/*
  echo "restored the sample tree: equal"
fi
