#!/usr/bin/env bash
# The main job: installs what the build needs, builds everything, backs up a
# folder (the one named on the command line, or a generated sample tree)
# into a local storage under build/run/, changes the sample and runs an
# incremental backup, reports what the storage holds after each run, then
# restores the storage into another folder and compares the two.
# With --webdav (first) the storage is a WebDAV folder on a private Apache
# (https on a free port of 127.0.0.1, its certificate trusted through the
# machine's winhttp.ini, a basic login handed over in STRX_STORAGE_USER and
# STRX_STORAGE_PASSWORD).
# With --share (first, as root) the storage is a folder of a private Samba
# share (smbd on a free port of 127.0.0.1, a user with a random password
# handed over in STRX_STORAGE_USER and STRX_STORAGE_PASSWORD); the server is
# stopped after, with every process it started.
# With --service (first) the backup service is installed on a private
# machine under build/run/service, runs a sample plan due a minute ahead on
# its schedule, and is stopped and uninstalled again.
# With --api (first) scripts/run-api.sh drives the local API end to end on
# a private machine under build/run/api: the service and lampwick
# installed and started, a plan created, backed up and followed on its
# status stream, restored and compared, its report opened, all stopped.
# With --snapshot (first) the sample lies on a btrfs subvolume in a loop
# image (as root), the backups read it through a volume shadow copy, and a
# file changed while the first backup runs is restored as it was at the
# snapshot; where the machine cannot make the loop volume, the job says so
# and backs up the live tree as usual.
# With --rescue (first) a rescue ISO is made on a private machine under
# build/run/rescue (the simulated deployment kit installed there first) and
# checked with xorriso: its El Torito boot records and its files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
webdav=
share=
service=
snapshot=
api=
rescue=
if [ "${1:-}" = "--webdav" ]; then
  webdav=1
  shift
elif [ "${1:-}" = "--share" ]; then
  share=1
  shift
elif [ "${1:-}" = "--service" ]; then
  service=1
  shift
elif [ "${1:-}" = "--snapshot" ]; then
  snapshot=1
  shift
elif [ "${1:-}" = "--api" ]; then
  api=1
  shift
elif [ "${1:-}" = "--rescue" ]; then
  rescue=1
  shift
fi
# No storage password ships with the programs: the sample's storages take
# the sample's own, unless STRX_PASSWORD names another.
export STRX_PASSWORD=${STRX_PASSWORD:-strx backup sample}
bash "$root/scripts/install-deps.sh"
# The same tree, type and options as the Release build of scripts/test.sh:
# neither command rebuilds what the other built. A BUILD_DIR of one's own
# is built as BUILD_TYPE says (build.sh's default without it).
if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
  BUILD_DIR=$build bash "$root/scripts/build.sh"
else
  build=$root/build/release
  BUILD_DIR=$build BUILD_TYPE=Release bash "$root/scripts/build.sh" -DSTRX_TESTS=OFF
fi
out=${STRX_RUN_DIR:-$root/build/run}
rm -rf "$out/storage" "$out/control" "$out/restored" "$out/restored-at-snapshot" "$out/webdav" "$out/share"
mkdir -p "$out"
if [ -n "$api" ]; then
  exec bash "$root/scripts/run-api.sh" "$build" "$out/api"
fi
if [ -n "$rescue" ]; then
  res=$out/rescue
  rm -rf "$res"
  # A machine of its own: drive C: in a folder, the Windows folder with the
  # system DLLs the image takes, a temporary folder, and the rescue
  # program's folder (placeholders where the installed product's files go).
  mkdir -p "$res/machine" "$res/c/Windows/System32" "$res/c/Windows/SysWOW64" "$res/c/Temp"
  printf '[drives]\nC=%s\n' "$res/c" > "$res/machine/drives.ini"
  printf '[windows]\nmain=%s\nsystem=%s\ntemp=%s\n' "$res/c/Windows" "$res/c/Windows/System32" "$res/c/Temp" \
    > "$res/machine/folders.ini"
  for dll in comctl32 shfolder edputil comdlg32; do
    echo "64-bit $dll.dll" > "$res/c/Windows/System32/$dll.dll"
    echo "32-bit $dll.dll" > "$res/c/Windows/SysWOW64/$dll.dll"
  done
  payload=$res/c/rescue
  for folder in app bin_x64 lang runtime rescueBrowser; do
    mkdir -p "$payload/$folder"
    echo "the rescue program's $folder" > "$payload/$folder/readme.txt"
  done
  echo "the rescue program" > "$payload/Vorlane Backup.exe"
  mkdir -p "$payload/settings"
  for file in config_vor0459.encini config_vor0459.encini.sig version_vor0459.ini version_vor0459.ini.sig; do
    echo "the rescue settings $file" > "$payload/settings/$file"
  done
  export WINSIM_ROOT=$res/machine
  iso=$res/rescue.iso
  echo "== making a rescue ISO on the machine $WINSIM_ROOT (payload C:\\rescue, the simulated deployment kit installed first)"
  "$build/tools/strx_rescue_media" --install-kit --payload 'C:\rescue' --iso "$iso" 2>&1 | grep -v '^progress '
  [ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
  toc=$(xorriso -indev "$iso" -toc 2>&1)
  if ! grep -q '^Boot record *: El Torito' <<< "$toc"; then
    echo "$toc"
    echo "== $iso has no El Torito boot record" >&2
    exit 1
  fi
  echo "== $iso: $(grep -c '^Boot image' <<< "$toc") El Torito boot images"
  grep '^Boot' <<< "$toc" | awk '!seen[$0]++'
  echo "== its files"
  xorriso -indev "$iso" -find / -type f 2>/dev/null | tr -d "'"
  # The rescue program lies in the Windows PE image inside.
  xorriso -osirrox on -indev "$iso" -extract /sources/boot.wim "$res/boot.wim" 2>/dev/null
  chmod u+w "$res/boot.wim"
  echo "== the rescue program in /sources/boot.wim"
  wimlib-imagex dir "$res/boot.wim" 1 | grep -i '/windows/vorlane_backup_rescue/' | grep -v '/settings$'
  wimlib-imagex dir "$res/boot.wim" 1 | grep -qi '/windows/vorlane_backup_rescue/Vorlane Backup.exe$' || {
    echo "== the image holds no rescue program" >&2
    exit 1
  }
  echo "== made $iso (the builder's log: $WINSIM_ROOT/logs/strx_rescue_media.log)"
  exit 0
fi
storage=$out/storage
storedIn=$out/storage
if [ -n "$webdav" ]; then
  dav=$out/webdav
  mkdir -p "$dav/www" "$dav/locks" "$dav/machine"
  chmod 755 "$dav"
  chmod 777 "$dav/www" "$dav/locks"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout "$dav/server.key" \
    -out "$dav/server.crt" -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>/dev/null
  chmod 644 "$dav/server.key"
  export STRX_STORAGE_USER=backup STRX_STORAGE_PASSWORD=$(head -c 12 /dev/urandom | base64)
  python3 -c 'import base64, hashlib, sys; print(sys.argv[1] + ":{SHA}" + base64.b64encode(hashlib.sha1(sys.argv[2].encode()).digest()).decode())' \
    "$STRX_STORAGE_USER" "$STRX_STORAGE_PASSWORD" > "$dav/users"
  chmod 644 "$dav/users"
  modules=/usr/lib/apache2/modules
  {
    echo "ServerRoot $dav"
    echo "Listen 127.0.0.1:$port"
    echo "ServerName 127.0.0.1"
    echo "PidFile $dav/httpd.pid"
    echo "ErrorLog $dav/error.log"
    for m in mpm_event authz_core authn_core authn_file authz_user auth_basic dav dav_fs socache_shmcb ssl; do
      echo "LoadModule ${m}_module $modules/mod_$m.so"
    done
    [ "$(id -u)" -ne 0 ] || printf 'User nobody\nGroup nogroup\n'
    echo "SSLEngine on"
    echo "SSLCertificateFile $dav/server.crt"
    echo "SSLCertificateKeyFile $dav/server.key"
    echo "DavLockDB $dav/locks/db"
    echo "DocumentRoot $dav/www"
    echo "<Directory $dav/www>"
    printf '  Dav On\n  AuthType Basic\n  AuthName storage\n  AuthUserFile %s\n  Require valid-user\n' "$dav/users"
    echo "</Directory>"
  } > "$dav/httpd.conf"
  /usr/sbin/apache2 -X -d "$dav" -f "$dav/httpd.conf" &
  httpd=$!
  trap 'kill "$httpd" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$dav/server.crt" "https://127.0.0.1:$port/" && break
    sleep 0.1
  done
  printf '[drives]\nC=/\n' > "$dav/machine/drives.ini"
  : > "$dav/machine/folders.ini"
  printf '[tls]\ncaFile=%s\n' "$dav/server.crt" > "$dav/machine/winhttp.ini"
  export WINSIM_ROOT=$dav/machine TMPDIR=${TMPDIR:-/tmp}
  storage=https://127.0.0.1:$port/storage
  storedIn=$dav/www/storage
  echo "== the storage is $storage: a WebDAV folder on a private Apache (its files in $storedIn, its log $dav/error.log)"
fi
if [ -n "$share" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "== --share needs root: smbd serves a share only as root" >&2
    exit 1
  fi
  smb=$out/share
  mkdir -p "$smb"/{private,lock,state,cache,pid,ncalrpc,files,machine}
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$smb/smb.conf" <<CONF
[global]
smb ports = $port
interfaces = 127.0.0.1
bind interfaces only = yes
private dir = $smb/private
lock directory = $smb/lock
state directory = $smb/state
cache directory = $smb/cache
pid directory = $smb/pid
ncalrpc dir = $smb/ncalrpc
passdb backend = tdbsam:$smb/private/passdb.tdb
server role = standalone server
map to guest = never
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
[backups]
path = $smb/files
read only = no
CONF
  export STRX_STORAGE_USER=root STRX_STORAGE_PASSWORD=$(head -c 12 /dev/urandom | base64)
  printf '%s\n%s\n' "$STRX_STORAGE_PASSWORD" "$STRX_STORAGE_PASSWORD" |
    smbpasswd -c "$smb/smb.conf" -a -s "$STRX_STORAGE_USER" > "$smb/smbpasswd.log"
  # A session of its own: stopping it reaches every process smbd started
  # (its children and samba-dcerpcd); any that left the session still name
  # this run's configuration.
  setsid /usr/sbin/smbd --foreground --no-process-group --debug-stdout -s "$smb/smb.conf" > "$smb/smbd.log" 2>&1 &
  smbd=$!
  # The processes that run with this run's configuration.
  share_pids() {
    local pid args
    ps -eo pid=,args= | while read -r pid args; do
      case "$args" in *"$smb/smb.conf"*) echo "$pid" ;; esac
    done
  }
  stop_share() {
    local pids
    kill -TERM -- "-$smbd" 2>/dev/null || true
    wait "$smbd" 2>/dev/null || true
    pids=$(share_pids)
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  }
  trap stop_share EXIT
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  printf '[drives]\nC=/\n' > "$smb/machine/drives.ini"
  : > "$smb/machine/folders.ini"
  export WINSIM_ROOT=$smb/machine TMPDIR=${TMPDIR:-/tmp}
  storage=smb://127.0.0.1:$port/backups/storage
  storedIn=$smb/files/storage
  echo "== the storage is $storage: a folder of a private Samba share (its files in $storedIn, its log $smb/smbd.log)"
fi
sample() {
  rm -rf "$1"
  python3 "$root/scripts/sample-tree.py" "$1"
}
# The service manager's record of the service, its state in words.
serviceState() {
  local file=$svc/machine/services/$id.state state
  state=$(sed -n 's/^state=//p' "$file")
  case "$state" in
    1) state=stopped ;; 2) state=starting ;; 3) state=stopping ;; 4) state=running ;;
    5) state=resuming ;; 6) state=pausing ;; 7) state=paused ;;
  esac
  echo "service $state, process $(sed -n 's/^pid=//p' "$file")"
}
if [ -n "$service" ]; then
  svc=$out/service
  id=StrxBackupDaemonRun
  daemon=$build/wardhost/backupDaemon
  rm -rf "$svc"
  mkdir -p "$svc/machine"
  printf '[drives]\nC=/\n' > "$svc/machine/drives.ini"
  : > "$svc/machine/folders.ini"
  export WINSIM_ROOT=$svc/machine
  sample "$svc/sample"
  winctl="C:$(echo "$svc/control" | tr / '\\')"
  echo "== installing the service $id (control folder $winctl)"
  "$daemon" install "--controlFolder=$winctl" "--id=$id"
  trap '"$daemon" stop "--id=$id" >/dev/null 2>&1 || true; "$daemon" uninstall "--id=$id" >/dev/null 2>&1 || true' EXIT
  # The service starts its first plan at once instead of after 5 minutes.
  printf '[timings]\ninitialWait=0\nplanActivationPollInterval=5\n' > "$svc/control/service.ini"
  "$build/tools/strx_serviceplan" put "$svc/control" "$svc/sample" "$svc/storage" "$svc/plan" 60
  echo "== starting the service"
  "$daemon" start "--id=$id"
  serviceState
  "$build/tools/strx_serviceplan" watch "$svc/control" "$svc/plan" 900 | tee "$svc/watch.txt"
  echo "-- the run's report: $(sed -n 's/^summary //p' "$svc/watch.txt")"
  echo "== stopping and uninstalling the service"
  "$daemon" stop "--id=$id"
  "$daemon" uninstall "--id=$id"
  trap - EXIT
  [ ! -e "$svc/machine/services/$id.ini" ] && echo "== the service is uninstalled"
  exit 0
fi
source=${1:-}
if [ -z "$source" ]; then
  source=$out/sample
  sample "$source"
fi
# Bytes as the tables show them (awk).
sizeText='
  function size(b) {
    if (b < 1024) return b " bytes"
    split("KiB MiB GiB TiB", unit, " ")
    for (i = 0; b >= 1024 && i < 4; i++) b /= 1024
    return sprintf("%.1f %s", b, unit[i])
  }'
# What the storage holds, in the units of the run's table.
report() {
  echo "== $1"
  {
    echo "bytes $(du -sb "$storedIn" | cut -f1)"
    echo "files $(sqlite3 "$storedIn/index" 'SELECT count(*) FROM files')"
    echo "items $(sqlite3 "$storedIn/index" "SELECT count(*) FROM files WHERE name LIKE 'D-%-H'")"
    echo "runs $(sqlite3 "$storedIn/index" "SELECT count(*) FROM files WHERE name GLOB 'R-[0-9A-F]*-E'")"
  } | awk -v where="$storedIn" -v note="$note" "$sizeText"'
    { v[$1] = $2 }
    END {
      printf "  %-22s %8s  (%s)\n", "storage size", size(v["bytes"]), where
      printf "  %-22s %8d\n", "stored files", v["files"]
      printf "  %-22s %8d\n", "data items", v["items"]
      printf "  %-22s %8d\n", "runs", v["runs"]
      if (note) print "  (a data item: the content of a file of more than 64 KiB, stored once; smaller files go into data batches)"
    }'
  note=
}
note=1
snapArgs=()
if [ -n "$snapshot" ]; then
  snap=$out/snapshot
  rm -rf "$snap"
  mkdir -p "$snap/mnt" "$snap/machine/Windows/System32" "$snap/machine/vss"
  loop=
  watcher=
  cleanup_snapshot() {
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
    umount "$snap/mnt" 2>/dev/null || true
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
    rm -f "$snap/disk.img"
  }
  trap cleanup_snapshot EXIT
  if [ "$(id -u)" -eq 0 ] && truncate -s 400M "$snap/disk.img" && mkfs.btrfs -q "$snap/disk.img" >/dev/null 2>&1 &&
     loop=$(losetup -f --show "$snap/disk.img") && mount "$loop" "$snap/mnt" &&
     btrfs subvolume create "$snap/mnt/sample" >/dev/null; then
    cp -a "$source/." "$snap/mnt/sample/"
    source=$snap/mnt/sample
    ln -s "$build/tools/vssadmin" "$snap/machine/Windows/System32/vssadmin.exe"
    # The subvolume is a volume of its own, mounted in its folder of C:.
    printf '[drives]\nC=/\n' > "$snap/machine/drives.ini"
    printf '[volume.sample]\nid=\\\\?\\Volume{b7f5a9e0-0000-4000-8000-0000000051a5}\\\nfolder=%s\nmount=C:%s\n' \
      "$source" "$(echo "$source" | tr / '\\')" > "$snap/machine/devices.ini"
    : > "$snap/machine/folders.ini"
    export WINSIM_ROOT=$snap/machine
    snapArgs=(--snapshot)
    # The first run holds right after its snapshot: the job changes a file
    # then, and the restore must show it as it was.
    : > "$snap/hold"
    printf '[hold]\nDoSnapshotSet=%s\n' "$snap/hold" > "$snap/machine/vss/control.ini"
    (
      while [ ! -e "$snap/hold.reached" ]; do
        [ ! -e "$snap/first-run.done" ] || exit 0
        sleep 0.1
      done
      cp "$source/projects/p01/src/file01.txt" "$snap/at-snapshot.txt"
      echo "changed while the backup ran" >> "$source/projects/p01/src/file01.txt"
      rm "$snap/hold"
    ) &
    watcher=$!
  else
    echo "== no btrfs loop volume on this machine (needs root, btrfs and a free loop device): backing up the live tree"
    snapshot=
  fi
fi
# The run's counts (strx_backup's "key value" lines) as a short table.
summaryTable() {
  awk "$sizeText"'
    { v[$1] = $2 }
    END {
      printf "  %-22s %8d  (%s)\n", "files looked at", v["processedFiles"], size(v["processedFileBytes"])
      printf "  %-22s %8d  (%s, %s of differences)\n", "files new or changed", v["changedFiles"],
             size(v["changedFullBytes"]), size(v["changedDiffBytes"])
      printf "  %-22s %8d\n", "files deleted", v["deletedFiles"]
      printf "  %-22s %8d\n", "errors", v["errors"]
      printf "  %-22s %s\n", "report", v["summary"]
    }'
}
# Runs the backup program and prints what the run did.
backup() {
  local lines code=0
  lines=$("$build/tools/strx_backup" "$source" "$storage" "$out/control" "${snapArgs[@]}") || code=$?
  # 3: the run was done, but the items named on stderr failed.
  [ "$code" -eq 0 ] || [ "$code" -eq 3 ] || { echo "$lines"; exit "$code"; }
  echo "$lines" | summaryTable
}
echo "== full backup of $source"
backup
report "after the full backup"
if [ -n "$snapshot" ]; then
  : > "$snap/machine/vss/control.ini"
  : > "$snap/first-run.done"
  wait "$watcher"
  watcher=
  if [ ! -e "$snap/at-snapshot.txt" ]; then
    echo "== the first backup made no snapshot of the btrfs volume (see $out/control/structlog.txt)" >&2
    exit 1
  fi
  "$build/tools/strx_restore" "$storage" "$out/restored-at-snapshot" --log "$out/restoreLog.txt" >/dev/null
  restoredFile=$(find "$out/restored-at-snapshot" -path '*projects/p01/src/file01.txt')
  cmp "$snap/at-snapshot.txt" "$restoredFile"
  echo "== projects/p01/src/file01.txt changed during the backup; restored as at the snapshot (the live file has one more line)"
  rm -rf "$out/restored-at-snapshot"
  # The incremental run backs up the change.
fi
if [ -z "${1:-}" ]; then
  echo "edited" >> "$source/projects/p03/src/file07.txt"
  rm "$source/projects/p04/src/file01.txt"
  mv "$source/projects/p05/src/file02.txt" "$source/projects/p05/src/renamed.txt"
fi
echo "== incremental backup"
backup
report "after the incremental backup"
"$build/tools/strx_restore" "$storage" "$out/restored" --log "$out/restoreLog.txt"
# Links are compared as links (their targets' text), not followed: a link
# that points out of the folder is the same link in both trees.
diff -r --no-dereference "$source" "$out/restored"/*
echo "== restored the storage ($storage) into $out/restored: equal to $source (links compared as links)"
if [ -n "$share" ]; then
  "$build/tools/strx_storage" verify "$storage"
  stop_share
  trap - EXIT
  if [ -n "$(share_pids)" ]; then
    echo "== the Samba server left processes behind" >&2
    exit 1
  fi
  echo "== the Samba server is stopped, with all its processes"
fi
