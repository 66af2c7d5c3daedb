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
