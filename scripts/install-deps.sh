#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# packages already present are not fetched twice.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  zlib1g-dev liblz4-dev liblzma-dev libjsoncpp-dev nlohmann-json3-dev
  libwxgtk3.2-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libzip-dev libsmbclient-dev libboost-dev libpugixml-dev libcli11-dev libtsk-dev
  # outside tools the tests check our output against
  sqlite3 openssl libxml2-utils attr gettext xvfb xauth qemu-utils fdisk gdisk
  dosfstools exfatprogs ntfs-3g unzip zip curl lz4 xz-utils
  # a local SMB server for the network share tests
  samba
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
