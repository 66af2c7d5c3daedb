#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/release} bash "$root/scripts/build.sh"
"${BUILD_DIR:-$root/build/release}/tools/strx_sample" "${TMPDIR:-/tmp}/strx-sample.bin"
