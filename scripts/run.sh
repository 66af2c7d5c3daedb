#!/usr/bin/env bash
# The main job: installs what the build needs, builds everything, backs up a
# folder (the one named on the command line, or a generated sample tree)
# into a local storage under build/run/, changes the sample and runs an
# incremental backup, reports what the storage holds after each run, then
# restores the storage into another folder and compares the two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build/release}
BUILD_DIR=$build bash "$root/scripts/build.sh"
out=${STRX_RUN_DIR:-$root/build/run}
rm -rf "$out/storage" "$out/control" "$out/restored"
mkdir -p "$out"
source=${1:-}
if [ -z "$source" ]; then
  source=$out/sample
  rm -rf "$source"
  python3 - "$source" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
for f in range(20):
    folder = os.path.join(root, "projects", "p%02d" % f, "src")
    os.makedirs(folder, exist_ok=True)
    for i in range(25):
        with open(os.path.join(folder, "file%02d.txt" % i), "w") as out:
            out.write("".join("line %d of a sample source file %d\n" % (n, i) for n in range(rng.randint(5, 400))))
os.makedirs(os.path.join(root, "docs", "ünïcode"), exist_ok=True)
os.makedirs(os.path.join(root, "empty folder"), exist_ok=True)
open(os.path.join(root, "docs", "empty"), "w").close()
for i in range(50):
    with open(os.path.join(root, "docs", "ünïcode", "f%d.txt" % i), "w") as out:
        out.write("small file %d\n" % i)
with open(os.path.join(root, "photo.raw"), "wb") as out:
    out.write(rng.randbytes(8 << 20))
PY
  # A file changed just before a run is looked at again by the next one;
  # the sample is older, so the incremental run shows only the edits.
  find "$source" -exec touch -d '1 hour ago' {} +
fi
report() {
  echo "== $1"
  echo "storage bytes $(du -sb "$out/storage" | cut -f1)"
  echo "storage files $(sqlite3 "$out/storage/index" 'SELECT count(*) FROM files')"
  echo "data items $(sqlite3 "$out/storage/index" "SELECT count(*) FROM files WHERE name LIKE 'D-%-H'")"
  echo "runs $(sqlite3 "$out/storage/index" "SELECT count(*) FROM files WHERE name GLOB 'R-[0-9A-F]*-E'")"
}
# Runs the backup program and prints the run's summary report.
backup() {
  local lines code=0
  lines=$("$build/tools/strx_backup" "$source" "$out/storage" "$out/control") || code=$?
  echo "$lines"
  # 3: the run was done, but the items named on stderr failed.
  [ "$code" -eq 0 ] || [ "$code" -eq 3 ] || exit "$code"
  local summary
  summary=$(echo "$lines" | sed -n 's/^summary //p')
  echo "-- summary report $summary"
  cat "$summary"
}
echo "== full backup of $source"
backup
report "after the full backup"
if [ -z "${1:-}" ]; then
  echo "edited" >> "$source/projects/p03/src/file07.txt"
  rm "$source/projects/p04/src/file01.txt"
  mv "$source/projects/p05/src/file02.txt" "$source/projects/p05/src/renamed.txt"
fi
echo "== incremental backup"
backup
report "after the incremental backup"
"$build/tools/strx_restore" "$out/storage" "$out/restored" --log "$out/restoreLog.txt"
diff -r "$source" "$out/restored"/*
echo "== restored the storage into $out/restored: equal to $source"
