#!/usr/bin/env bash
# The API end to end, as a client drives it (scripts/run.sh --api runs it
# after the build): on a private machine under OUT the backup service is
# installed and started and the API program `lampwick` serves; curl creates
# a plan of a sample tree into a local storage, starts its backup and
# follows the plan's status stream until it shows the plan idle with the
# result of a start later than the one it showed first, restores the
# storage through the restore stream, compares the restored tree with the
# sample, opens the run's report (BASQ_FILE_OPENER copies the page, which
# tidy and python3's html.parser read), reads the service's status stream
# with headless Chromium's EventSource, and stops the program; the service is
# stopped and uninstalled at the end.
#
#   scripts/run-api.sh BUILD_DIR OUT
set -euo pipefail
build=${1:?build folder}
run=${2:?output folder}
id=StrxBackupDaemonApi
daemon=$build/wardhost/backupDaemon
lampwick=$build/lampwick/lampwick

rm -rf "$run"
mkdir -p "$run/machine" "$run/home" "$run/tmp" "$run/xdg-run"
chmod 700 "$run/xdg-run"
printf '[drives]\nC=/\n' > "$run/machine/drives.ini"
: > "$run/machine/folders.ini"
export WINSIM_ROOT=$run/machine HOME=$run/home XDG_DATA_HOME=$run/home/.local/share XDG_RUNTIME_DIR=$run/xdg-run \
  TMPDIR=$run/tmp
# "Opening" a report copies its page where this script reads it.
printf '#!/bin/sh\ncp "$1" %q\n' "$run/report.html" > "$run/open-report"
chmod 755 "$run/open-report"
export BASQ_FILE_OPENER=$run/open-report

winPath() { echo "C:$(echo "$1" | tr / '\\')"; }
fileUrl() { python3 -c 'import sys, urllib.parse; print("file:///C:" + urllib.parse.quote(sys.argv[1]))' "$1"; }
say() { echo "== $*"; }

# The sample tree, with commas in the non-ASCII folder's name and a larger file.
python3 "$(dirname "$0")/sample-tree.py" "$run/sample" --seed 11 --folders 8 --files 20 --max-lines 300 \
  --unicode-folder "ünïcode, with commas" --small-files 20 --large-mib 32

lampwickPid=
statusPid=
cleanup() {
  [ -z "$statusPid" ] || kill "$statusPid" 2>/dev/null || true
  [ -z "$lampwickPid" ] || kill "$lampwickPid" 2>/dev/null || true
  "$daemon" stop "--id=$id" >/dev/null 2>&1 || true
  "$daemon" uninstall "--id=$id" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap "exit 130" INT TERM

# The service's control folder is the one the API program's configuration
# names; the service starts plans at once instead of after 5 minutes.
control=$("$build/tools/strx_serviceplan" control)
mkdir -p "$control"
printf '[timings]\ninitialWait=0\nplanActivationPollInterval=2\n' > "$control/service.ini"
say "installing and starting the service $id (control folder $(winPath "$control"))"
"$daemon" install "--controlFolder=$(winPath "$control")" "--id=$id" >/dev/null
"$daemon" start "--id=$id" >/dev/null

say "starting lampwick"
"$lampwick" --url-file "$run/url.txt" > "$run/lampwick.out" 2> "$run/lampwick.err" &
lampwickPid=$!
for _ in $(seq 600); do
  [ -s "$run/url.txt" ] && break
  kill -0 "$lampwickPid" 2>/dev/null || { cat "$run/lampwick.err" >&2; exit 1; }
  sleep 0.1
done
url=$(cat "$run/url.txt")
[ -n "$url" ] || { echo "lampwick wrote no URL" >&2; exit 1; }
echo "serving at $(echo "$url" | sed 's|\(http://[^/]*/\)[^/]*/|\1***/|')"

# call METHOD ROUTE [BODY]: the answer's body; fails unless the status is 2xx.
call() {
  local args=(-sS -g -o "$run/answer" -w '%{http_code}' -X "$1")
  [ $# -lt 3 ] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
  local status
  status=$(curl "${args[@]}" "$url$2")
  if [ "${status:0:1}" != 2 ]; then
    echo "$1 $2 answered $status: $(cat "$run/answer")" >&2
    return 1
  fi
  cat "$run/answer"
}
json() { python3 -c 'import json, sys; v = json.load(sys.stdin)
for k in sys.argv[1:]: v = v[int(k)] if isinstance(v, list) else v[k]
print(v)' "$@"; }

say "POST plans: a file plan of $run/sample into $run/storage"
plan=$(python3 - "$(winPath "$run/sample")" "$(fileUrl "$run/storage")" <<'PY'
import json, sys
print(json.dumps({
    "plan": {"id": None, "name": "API sample", "planType": "file", "storageFormat": "fileStandard",
             "maxReports": 10, "reportSendType": "disabled", "shutdownAfterBackup": False,
             "skipMissedBackups": False, "sleepManagement": "prevent", "verifyAfterBackup": False,
             "realtimeBackupEnabled": False, "startOnDriveConnect": False,
             "fileBackupParams": {"backupSubType": "standard",
                                  "includes": [{"fileSet": {"baseFolderSelector": sys.argv[1], "recursive": True,
                                                            "namePattern": "*"}}],
                                  "excludes": [], "smartRules": [], "reportLevelOfDetail": "summary",
                                  "dataRetentionSeconds": 0},
             "sourceUriLogins": []},
    "storageUrl": sys.argv[2], "storageLoginInfo": [], "encryptionPassword": None}))
PY
)
planId=$(call POST plans "$plan" | json id)
echo "plan $planId"

say "curl -N plans/{id}/status, then GET plans/{id}/startBackup"
curl -sS -g -N "${url}plans/$planId/status" > "$run/status.txt" &
statusPid=$!
# The stream's events as "lastStartTime state action progress" lines.
events() {
  python3 - "$run/status.txt" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if not line.startswith("data: ") or not line.endswith("\n"):
        continue
    s = json.loads(line[6:])
    t = s["lastStartTime"]
    if s["runState"] == "running":
        d = s["runningDetails"]
        p = d["progress"] or {}
        # -1 (or nothing) until the run has counted its source.
        done, total = p.get("progress"), p.get("totalSourceSize")
        known = lambda n: n is not None and n >= 0
        sizes = ("progress %s of %s bytes" % (done if known(done) else "?", total if known(total) else "?")
                 if known(done) or known(total) else "its size not yet counted")
        print("%d running %s %s %s" % (t, d["action"], p.get("action"), sizes))
    elif s["idleDetails"]:
        print("%d idle %s, %d log entries" % (t, s["idleDetails"]["runResult"],
                                              len(s["idleDetails"]["logSinceLastResume"])))
    else:
        print("%d %s" % (t, s["runState"]))
PY
}
# The plan's start time before this run: its first event says it.
before=
for _ in $(seq 600); do
  events > "$run/events.txt"
  before=$(head -1 "$run/events.txt" | cut -d' ' -f1)
  [ -z "$before" ] || break
  kill -0 "$statusPid" 2>/dev/null || { echo "the status stream ended early" >&2; exit 1; }
  sleep 0.1
done
[ -n "$before" ] || { echo "the status stream sent no event" >&2; exit 1; }
started=
for _ in $(seq 120); do
  if call GET "plans/$planId/startBackup" > /dev/null 2> "$run/start.err"; then started=1; break; fi
  sleep 1  # the service has not taken the new plan up yet
done
[ -n "$started" ] || { cat "$run/start.err" >&2; exit 1; }
# The run has ended when the stream shows the plan idle with a result of a
# start after $before: however fast the run, its start time and result stay.
ended=
for _ in $(seq 900); do
  # Into a file first: grep -q leaves at its first match, and the writer
  # it leaves behind fails the pipe (pipefail) with a broken pipe.
  events > "$run/events.txt"
  if awk -v before="$before" '$1 > before && $2 == "idle" && $3 != "None," { seen = 1 } END { exit !seen }' \
    "$run/events.txt"; then ended=1; break; fi
  sleep 1
done
kill "$statusPid"
wait "$statusPid" 2>/dev/null || true
statusPid=
events > "$run/events.txt"
uniq -c "$run/events.txt"
[ -n "$ended" ] || { echo "the run did not end within 900 s" >&2; exit 1; }
awk -v before="$before" '$1 > before && $2 == "idle" && $3 != "None," { last = $3 } END { exit last != "finished," }' \
  "$run/events.txt" || { echo "the run did not finish cleanly" >&2; exit 1; }
# Its report, once the service has written it.
reported=
for _ in $(seq 300); do
  if call GET "plans/$planId/reports" | python3 -c 'import json, sys; sys.exit(not json.load(sys.stdin)["reports"])'
  then reported=1; break; fi
  sleep 0.2
done
[ -n "$reported" ] || { echo "the run left no report within 60 s" >&2; exit 1; }

say "POST restore/fileBackup into $run/restored"
storageUri=$(call GET "plans/$planId/location" | json uri)
restore=$(python3 -c 'import json, sys; print(json.dumps({"backupStorageUri": sys.argv[1], "backupStorageLoginInfo": [],
  "backupEncryptionPassword": None, "destFolderUri": sys.argv[2], "restorePermissions": False, "atTime": 0,
  "selectionRoots": []}))' "$storageUri" "$(fileUrl "$run/restored")")
curl -sS -g -N -H 'Content-Type: application/json' --data-binary "$restore" "${url}restore/fileBackup" > "$run/restore.txt"
grep -c '^data: ' "$run/restore.txt" | sed 's/^/progress events: /'
result=$(grep '^data: ' "$run/restore.txt" | tail -1 | cut -c7- | json result status)
[ "$result" = 200 ] || { echo "the restore ended with $result: $(tail -2 "$run/restore.txt")" >&2; exit 1; }
restoredRoot=$(dirname "$(find "$run/restored" -name photo.raw -print -quit)")
diff -r "$run/sample" "$restoredRoot"
echo "restored tree equal to the sample"

say "the run's report, opened"
reportId=$(call GET "plans/$planId/reports" | json reports 0 reportId)
call GET "plans/$planId/reports/$reportId/open" > /dev/null
for _ in $(seq 100); do [ -s "$run/report.html" ] && break; sleep 0.1; done
tidy -q -e "$run/report.html" 2> "$run/tidy.txt" || [ $? -eq 1 ]  # 1: warnings only
python3 -c 'import html.parser, sys; html.parser.HTMLParser().feed(open(sys.argv[1], encoding="utf-8").read())' \
  "$run/report.html"
echo "report $(wc -c < "$run/report.html") bytes: tidy finds no error ($(grep -c Warning "$run/tidy.txt" || true) warnings), html.parser reads it"

if command -v chromium > /dev/null; then
  # A browser writes the braces of a plan's id percent-encoded, and the
  # server hands path segments on as they came: the page follows the
  # service's status stream, which has no id in its path.
  say "a status stream in headless Chromium's EventSource"
  cat > "$run/page.html" <<EOF
<html><body><div id="log"></div><script>
const source = new EventSource("${url}serviceStatus");
source.onmessage = e => {
  const p = document.createElement("p");
  p.textContent = e.data;
  document.getElementById("log").appendChild(p);
  source.close();
};
</script></body></html>
EOF
  chromium --headless --no-sandbox --disable-gpu --user-data-dir="$run/chromium" --disable-web-security \
    --virtual-time-budget=20000 --dump-dom "file://$run/page.html" 2>/dev/null > "$run/page-dom.html"
  grep -q '<p>{"state":"ok"' "$run/page-dom.html" || { echo "Chromium got no status" >&2; exit 1; }
  echo "Chromium's EventSource got the service's status: ok"
fi

say "GET stop"
call GET stop > /dev/null
wait "$lampwickPid" || true
lampwickPid=
say "stopping and uninstalling the service"
"$daemon" stop "--id=$id" >/dev/null
"$daemon" uninstall "--id=$id" >/dev/null
trap - EXIT
[ ! -e "$run/machine/services/$id.ini" ] && say "done: the service is uninstalled"
