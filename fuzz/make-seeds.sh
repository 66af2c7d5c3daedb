#!/usr/bin/env bash
# Writes the seed corpora: each harness's seeds from our own writers
# (StrxFuzzSeeds, files named ours-*), then seeds from outside tools
# (files named tool-*). The results are committed under corpus/; run this
# again only to renew them. BUILD_DIR is a normal build with the harnesses.
set -euo pipefail
for tool in qemu-img sfdisk mkfs.fat mkfs.exfat openssl xmllint zip llvm-rc lld-link clang; do
  command -v "$tool" >/dev/null || { echo "make-seeds.sh needs $tool" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build/ci}
corpus=$here/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export WINSIM_ROOT=$tmp/machine

for harness in "$here"/harnesses/*.cpp; do
  name=$(basename "$harness" .cpp)
  "$build/fuzz/fuzz_$name" --seeds "$corpus/$name"
done

# seed FILE SELECTOR HARNESS NAME: the file with its selector byte in front.
seed() {
  { printf "\\x$(printf %02x "$2")"; cat "$1"; } > "$corpus/$3/$4"
}

# VMDK files written by qemu-img.
for t in monolithicSparse streamOptimized; do
  qemu-img create -q -f vmdk -o subformat=$t "$tmp/$t.vmdk" 4M
  seed "$tmp/$t.vmdk" 1 vmdk_disk "tool-qemu-$t"
  seed "$tmp/$t.vmdk" 0 vmdk_disk "tool-qemu-$t-extent"
  seed "$tmp/$t.vmdk" 1 vmdk_descriptor "tool-qemu-$t"
done
qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse "$tmp/split.vmdk" 5G
seed "$tmp/split.vmdk" 0 vmdk_descriptor tool-qemu-split-text

# Partition tables written by sfdisk, and boot headers by mkfs.fat and
# mkfs.exfat. Small images: the tables only need their own sectors.
truncate -s 64K "$tmp/mbr.img"
printf 'label: dos\nstart=8, size=20, type=7\nstart=32, size=90, type=5\nstart=40, size=20, type=c\nstart=70, size=20, type=83\n' |
  sfdisk -q "$tmp/mbr.img" >/dev/null
seed "$tmp/mbr.img" 0 partition_tables tool-sfdisk-mbr-extended
dd if="$tmp/mbr.img" of="$tmp/ebr" bs=512 skip=32 count=1 status=none
seed "$tmp/ebr" 7 partition_tables tool-sfdisk-ebr
truncate -s 64K "$tmp/gpt.img"
printf 'label: gpt\nfirst-lba: 34\nstart=40, size=20, name="data"\nstart=64, size=20\n' | sfdisk -q "$tmp/gpt.img" >/dev/null
seed "$tmp/gpt.img" 1 partition_tables tool-sfdisk-gpt
seed "$tmp/gpt.img" 3 partition_tables tool-sfdisk-gpt-signature
dd if="$tmp/gpt.img" of="$tmp/gpt-header" bs=512 skip=1 count=1 status=none
seed "$tmp/gpt-header" 6 partition_tables tool-sfdisk-gpt-header
truncate -s 2M "$tmp/fat.img"
mkfs.fat -F 12 "$tmp/fat.img" >/dev/null
head -c 512 "$tmp/fat.img" > "$tmp/fat.head"
seed "$tmp/fat.head" 4 partition_tables tool-mkfs-fat12
truncate -s 40M "$tmp/fat32.img"
mkfs.fat -F 32 "$tmp/fat32.img" >/dev/null
head -c 512 "$tmp/fat32.img" > "$tmp/fat32.head"
seed "$tmp/fat32.head" 4 partition_tables tool-mkfs-fat32
truncate -s 8M "$tmp/exfat.img"
mkfs.exfat "$tmp/exfat.img" >/dev/null
head -c 512 "$tmp/exfat.img" > "$tmp/exfat.head"
seed "$tmp/exfat.head" 5 partition_tables tool-mkfs-exfat

# Base64 by openssl, an XML file xmllint accepts, an INI file by hand.
head -c 100 /dev/urandom | openssl base64 > "$corpus/base64/tool-openssl"
printf '<?xml version="1.0"?>\n<log>\n<session id="1">\n<entry level="3">x</entry>\n</session>\n</log>\n' > "$tmp/log.xml"
xmllint --noout "$tmp/log.xml"
cp "$tmp/log.xml" "$corpus/xml_log/tool-xmllint"

# The WebDAV answers of the storage's tests (captured from Apache and nginx,
# and crafted), each checked by xmllint.
mkdir -p "$corpus/webdav_multistatus"
for f in "$here"/../skyvault/webdav/tests/fixtures/*.xml; do
  xmllint --noout "$f"
  cp "$f" "$corpus/webdav_multistatus/tool-$(basename "$f")"
done

# The parts of the hand-written legacy plan fixture, each with the selector
# of its reader.
python3 - "$here/../stratum/plans/tests/legacy-plan-parts.xml" "$corpus/plan_xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
selectors = {"rules": 0, "backup-options": 2, "image-backup-options": 3, "location": 4, "dest-folder": 5,
             "source-volume-list": 6, "schedule": 7, "user-command-list": 8}
root = ET.parse(sys.argv[1]).getroot()
for part in root:
    element = part.find("rules") if part.tag in ("include", "exclude") else part
    data = ET.tostring(element, encoding="utf-8")
    name = part.tag if part.tag in ("include", "exclude") else element.tag
    with open("%s/tool-legacy-%s" % (sys.argv[2], name), "wb") as f:
        f.write(bytes([selectors[element.tag] | (0x80 if part.tag == "include" else 0)]) + data)
PY

# An HTTP date as python's email package writes it.
python3 -c 'import email.utils; print(email.utils.formatdate(1700000000, usegmt=True), end="")' > "$tmp/http-date"
seed "$tmp/http-date" 3 http_text tool-python-date

# An older backup state file as the run state test's Python writer makes it.
python3 "$here/../stratum/statedb/tests/legacy_state.py" backup-state good "$tmp/backup-state"
seed "$tmp/backup-state" 1 legacy_run_state tool-python-backup-state

# Zip archives by zip(1): a file with a folder entry, and a deflated one.
mkdir -p "$tmp/zipin/sub"
printf 'from zip\n' > "$tmp/zipin/a.txt"
(cd "$tmp/zipin" && zip -q -X "$tmp/tool.zip" sub a.txt && zip -q -X -9 "$tmp/tool9.zip" a.txt)
cp "$tmp/tool.zip" "$corpus/zip_archive/tool-zip-folder"
cp "$tmp/tool9.zip" "$corpus/zip_archive/tool-zip-deflated"

# Program files with a version resource by llvm-rc and lld-link: a PE32+ and
# a PE32 library of the resource alone, and programs with code and data
# sections before it.
cat > "$tmp/version.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 10,0,22621,1
PRODUCTVERSION 10,0,22621,2
FILEFLAGSMASK 0x3fL
FILEOS 0x40004L
FILETYPE 0x1L
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "Seed program"
      VALUE "FileVersion", "10.0.22621.1"
      VALUE "ProductVersion", "10.0.22621.2"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
llvm-rc /FO "$tmp/version.res" "$tmp/version.rc"
printf 'const char text[] = "seed";\nint start(void) { return text[0]; }\n' > "$tmp/main.c"
for machine in x64 x86; do
  target=$([ $machine = x64 ] && echo x86_64 || echo i686)-pc-windows-msvc
  lld-link /nologo /brepro /machine:$machine /dll /noentry /out:"$tmp/version-$machine.dll" "$tmp/version.res"
  seed "$tmp/version-$machine.dll" 0 pe_version "tool-lld-$machine-dll"
  clang --target=$target -O1 -fno-stack-protector -c "$tmp/main.c" -o "$tmp/main-$machine.obj"
  lld-link /nologo /brepro /machine:$machine /entry:start /subsystem:console /nodefaultlib /safeseh:no \
    /out:"$tmp/version-$machine.exe" "$tmp/main-$machine.obj" "$tmp/version.res"
  seed "$tmp/version-$machine.exe" 0 pe_version "tool-lld-$machine-exe"
done
