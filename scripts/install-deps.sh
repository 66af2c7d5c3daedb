#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# packages already present are not fetched twice.
set -euo pipefail

packages=(
  # toolchain (clang and its runtime libraries build the fuzz harnesses)
  build-essential cmake ninja-build ccache pkg-config python3 clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  zlib1g-dev libdeflate-dev liblz4-dev liblzma-dev libjsoncpp-dev nlohmann-json3-dev
  libwxgtk3.2-dev libgtk-3-dev libexpat1-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libzip-dev libsmbclient-dev libsystemd-dev libboost-dev libpugixml-dev libcli11-dev libtsk-dev
  # the SVG loader of GTK's pixbufs: the theme's icons of the widget demo
  librsvg2-common
  # WIM images of the simulated deployment kit's DISM
  libwim-dev
  # the used-cluster maps of NTFS and ext volumes
  ntfs-3g-dev libext2fs-dev
  # the time zones the schedule tests compute in (python's zoneinfo too)
  tzdata
  # the locales the language tests switch to
  locales
  # a local SMB server for the network share tests
  samba
  # a local HTTP/2 server for the HTTP client tests
  nginx
  # a second real web server (and WebDAV PUT with ranges) for the HTTP stream tests
  apache2-bin
  # PROPFIND for nginx's WebDAV (the WebDAV storage tests)
  libnginx-mod-http-dav-ext
  # GLib's reading of desktop entries (the shortcut tests, through /usr/bin/python3)
  python3-gi
)

# The outside programs the tests run (and rdiff, which the delta benchmark
# runs beside ours): one list, against which the tests check every program
# they call.
while read -r _program package; do
  packages+=("$package")
done < <(grep -v '^[[:space:]]*\(#\|$\)' "$(dirname "$0")/test-programs.txt")

# Generated locales the tests need (names as `locale -a` lists them).
locales_needed=(de_DE.UTF-8 en_GB.UTF-8)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
missing_locales=()
for l in "${locales_needed[@]}"; do
  locale -a 2>/dev/null | grep -qx "${l%.UTF-8}.utf8" || missing_locales+=("$l")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#missing_locales[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing (run as root to install): ${missing[*]} ${missing_locales[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Servers among the packages (nginx, samba) are for the tests, which start
# their own on free ports: keep the packages from starting system services.
if [ ${#missing[@]} -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_locales[@]} -gt 0 ]; then
  for l in "${missing_locales[@]}"; do
    grep -qx "$l UTF-8" /etc/locale.gen || echo "$l UTF-8" >>/etc/locale.gen
  done
  locale-gen >/dev/null
fi
