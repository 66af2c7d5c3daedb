#!/usr/bin/env python3
"""Backups into a cloud account's folder, on a strict server of ours that
follows the service's published API (Dropbox, Google Drive or Microsoft
Graph for OneDrive), through the
programs a user runs:

    cloud_end_to_end.py --service dropbox|googledrive|onedrivegraph --build BUILD --work DIR [--part runs|kills|faults|...]

BUILD is the build folder. The programs run from a product folder of their
own in DIR, whose main configuration (signed with a key pair made here)
enables the service and points its hosts and the OAuth proxy at the server
on 127.0.0.1; the machine trusts the server's certificate through
winhttp.ini. Each control folder is signed in with strx_oauth through the
proxy beside the server (the sign-in page is fetched as a user's browser
would). Then every access token expires at once and each later one after
25 requests, and every refresh trades the refresh token for a new one (the
old one is dead), so each program meets expired tokens at its first request
and during its run, and each run signs in with the pair the one before it
kept in the control folder.

Then (all unless --part names one): "runs", end_to_end.py's five runs
with their restores into DIR/runs; "kills", remote_kill.py's killed runs,
verified through the URL and restored, into DIR/kills; "faults", the
fault table's rows of the service (FAULT_ROWS: lost_answers.rows runs them
on one plan, the server told each fault through its control calls). Checked besides: no token the proxy minted stands in a control
folder or in the programs' output; Google Drive holds no title twice in one
folder. "table" (not by default): each kind of fault (FAULT_KINDS) on the
first request of each kind (REQUEST_KINDS) of an incremental run, a verify
and a restore; only one fault kind per request kind in turn unless
--full-table or $STRX_CLOUD_FULL_TABLE. "soak" (not by default): --soak-runs
backups (default $STRX_CLOUD_SOAK_RUNS or 6) under SOAK_MIX, each finished
within two tries. "index" (Google Drive, not by default): --index-runs
backups (default $STRX_DRIVE_INDEX_RUNS or 3) whose index rename breaks off
inside its answer's head, each followed by a clean run. "twins" (Google
Drive, not by default): a second object named "index" in the storage
folder, the older run's, then two that the stored files cannot tell apart
(index_twins), then an older one made to look newer (index_twins_misled).
"writers" (not by default): two_writers.py's two control folders writing
one storage at once, and a killed writer's storage taken over by the next.
"slowrefresh" (not by default): remote_kill.py's killed runs while the
proxy answers each refresh REFRESH_DELAY seconds after it traded the old
refresh token, so that runs are killed with refreshes under way on other
threads; each next run still signs in with what the killed one kept.
"overlap" (Dropbox and OneDrive, not by default): overlap.py's writers of
one plan whose turns overlap, the server dating the lock's record back
(Dropbox's file on its disk, OneDrive's through its control call); the
proxy keeps refresh tokens for that part, as its cases share sign-ins.
"signedout" (not by default): a run killed while its refresh is under way
(the proxy answers SIGNED_OUT_DELAY seconds after it traded the refresh
token, and the run is killed in between): the next run is refused with the
line that names the sign-in to make again, and once signed in again a run
finishes and restores equal.
"""
import argparse
import json
import os
import shutil
import ssl
import sqlite3
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lost_answers  # noqa: E402
import overlap  # noqa: E402
import write_back_kills  # noqa: E402

REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SERVERS = {
    "dropbox": os.path.join(REPO, "skyvault", "dropbox", "tests", "servers", "dropbox_server.py"),
    "googledrive": os.path.join(REPO, "skyvault", "googledrive", "tests", "servers", "drive_server.py"),
    "onedrivegraph": os.path.join(REPO, "skyvault", "onedrive", "tests", "servers", "graph_server.py"),
}
URLS = {"dropbox": "dropbox://ann@/app/backups/%s", "googledrive": "googledrive://ann@drive/app/backups/%s",
        "onedrivegraph": "onedrivegraph://ann@graph/backups/%s"}
# Requests an access token lives for ($STRX_CLOUD_TOKEN_USES: fewer makes
# requests on several threads meet expiries at once).
USES = int(os.environ.get("STRX_CLOUD_TOKEN_USES", "25"))
# Seconds the proxy of the "slowrefresh" part answers a refresh after it
# traded the refresh token: longer than a checkpoint takes to begin.
REFRESH_DELAY = 0.7
# Seconds the proxy of the "signedout" part answers a refresh after it
# traded the refresh token: the run is killed in that time.
SIGNED_OUT_DELAY = 3
PROGRAMS = ("strx_backup", "strx_restore", "strx_storage", "strx_oauth", "strx-tools.ini")


def fail(message):
    print(message)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def make_product(build, product, overrides):
    """The programs beside a configuration of their own: the product folder
    is the one above the programs' folder."""
    sign = os.path.join(build, "platform", "reliq", "strx-sign")
    os.makedirs(os.path.join(product, "tools"))
    os.makedirs(os.path.join(product, "settings"))
    os.makedirs(os.path.join(product, "signing"))
    os.chmod(product, 0o755)
    for name in PROGRAMS:
        link_or_copy(os.path.join(build, "tools", name), os.path.join(product, "tools", name))
    shutil.copy(os.path.join(build, "settings", "version.ini"), os.path.join(product, "settings", "version.ini"))
    private = os.path.join(product, "signing", "private.pem")
    r = run([sign, "keygen", private, os.path.join(product, "configKey.pem")])
    if r.returncode != 0:
        fail("keygen failed:\n" + r.stdout)
    with open(os.path.join(REPO, "stratum", "foundation", "settings", "config.ini"), encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if l.split("=", 1)[0].strip() not in overrides]
    plain = os.path.join(product, "signing", "config.ini")
    with open(plain, "w", encoding="utf-8") as f:
        f.write("\n".join(lines + ["%s=%s" % kv for kv in overrides.items()]) + "\n")
    r = run([sign, "sign", private, plain, os.path.join(product, "settings", "config.encini")])
    if r.returncode != 0:
        fail("signing the configuration failed:\n" + r.stdout)
    return os.path.join(product, "tools")


class Server:
    def __init__(self, service, work):
        self.service = service
        cert = os.path.join(work, "cert")
        r = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-days", "2", "-keyout", cert + ".key", "-out", cert + ".crt", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1,DNS:localhost"])
        if r.returncode != 0:
            fail("openssl failed:\n" + r.stdout)
        self.ca = cert + ".crt"
        self.files = os.path.join(work, "server-files")
        os.makedirs(self.files)
        cmd = [sys.executable, SERVERS[service], cert + ".crt", cert + ".key", self.files]
        if service in ("googledrive", "onedrivegraph"):
            cmd.append("localhost")
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        if len(first) != 2:
            self.stop()
            fail("the %s server did not start" % service)
        self.port, self.proxy_port = int(first[0]), int(first[1])
        # Room for the backups (the tests of the file system count on a small account).
        if service == "dropbox":
            self.control("allocated=%d" % (100 << 30))

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def config(self):
        host = "127.0.0.1:%d" % self.port
        values = {"oauth.proxyBaseURI": "http://127.0.0.1:%d/oauth" % self.proxy_port, "oauth.appID": "e2e-app"}
        if self.service == "dropbox":
            values.update({"backupLocationURIScheme.dropbox": "1", "dropbox.apiHost": host,
                           "dropbox.contentHost": host})
        elif self.service == "onedrivegraph":
            values.update({"backupLocationURIScheme.onedrivegraph": "1", "oneDrive.graphHost": host})
        else:
            values.update({"backupLocationURIScheme.googledrive": "1", "googleDrive.apiHost": host,
                           "googleDrive.downloadHosts": "localhost"})
        return values

    def control(self, query):
        """What the server's accounts hold (Dropbox's test calls)."""
        return self.control_path("/_control", query)

    def control_path(self, path, query, body=b"x"):
        context = ssl.create_default_context(cafile=self.ca)
        url = "https://127.0.0.1:%d%s?%s" % (self.port, path, urllib.parse.quote(query, safe="=&/?%"))
        request = urllib.request.Request(url, data=body)
        with urllib.request.urlopen(request, context=context, timeout=60) as answer:
            return answer.read().decode()

    def proxy(self, path, post=True):
        request = urllib.request.Request("http://127.0.0.1:%d/oauth%s" % (self.proxy_port, path),
                                         data=b"x" if post else None)
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read().decode()

    def api(self, path):
        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen("https://127.0.0.1:%d%s" % (self.port, path), context=context,
                                    timeout=60) as answer:
            return answer.read().decode()


# The fault table's rows on each service, as the server is told them (see
# lost_answers.rows): answers dropped after the call took effect for each
# kind of write and for downloads, server errors, downloads cut halfway.
FAULT_ROWS = {
    "dropbox": [
        ("upload lost", "backup", ["dropafter=/2/files/upload"]),
        ("move lost", "backup", ["dropafter=/2/files/move_v2"]),
        ("delete lost", "backup", ["dropafter=/2/files/delete_v2"]),
        ("folder lost", "backup", ["dropafter=/2/files/create_folder_v2"]),
        ("503", "backup", ["status503=2"]),
        ("download lost", "read", ["dropafter=/2/files/download"]),
        ("503 on reads", "read", ["status503=2"]),
    ],
    "googledrive": [
        ("upload lost", "backup", ["match=POST /upload/drive/v2/files&mode=drop-after"]),
        ("move lost", "backup", ["match=PATCH /drive/v2/files/&mode=drop-after"]),
        ("delete lost", "backup", ["match=DELETE /drive/v2/files/&mode=drop-after"]),
        ("folder lost", "backup", ["match=POST /drive/v2/files?&mode=drop-after"]),
        ("500", "backup", ["match=/drive/v2/files&status=500&count=2"]),
        # Every move fails: an overwriting one of the index deletes the old
        # index first, so the next run finds only the new copy to put in place.
        ("moves fail", "backup", ["match=PATCH /drive/v2/files/&status=500&count=100000"]),
        ("download cut", "read", ["match=GET /download/&mode=cut&count=2"]),
        ("download lost", "read", ["match=GET /download/&mode=drop-after"]),
    ],
    "onedrivegraph": [
        ("upload lost", "backup", ["match=PUT /v1.0/&mode=drop-after"]),
        ("move lost", "backup", ["match=PATCH /v1.0/&mode=drop-after"]),
        ("delete lost", "backup", ["match=DELETE /v1.0/&mode=drop-after"]),
        ("folder lost", "backup", ["match=POST /v1.0/&mode=drop-after"]),
        ("503", "backup", ["match=/v1.0/&status=503&code=serviceNotAvailable&count=2"]),
        ("download cut", "read", ["match=GET /v1.0/&mode=cut&count=2"]),
    ],
}


# Each request kind of a service, as a match of its request line
# ("METHOD /path?query"; "~" begins a regular expression).
REQUEST_KINDS = {
    "dropbox": [("listing", "/2/files/list_folder"), ("metadata", "/2/files/get_metadata"),
                ("upload", "/2/files/upload"), ("download", "/2/files/download"), ("move", "/2/files/move"),
                ("delete", "/2/files/delete"), ("folder", "/2/files/create_folder")],
    "googledrive": [("listing", "~^GET /drive/v2/files\\?"), ("metadata", "~^GET /drive/v2/files/"),
                    ("upload", "~^(POST|PUT) /upload/"), ("download", "GET /download/"),
                    ("move", "PATCH /drive/v2/files/"), ("delete", "DELETE /drive/v2/files/"),
                    ("folder", "~^POST /drive/v2/files(\\?|$)")],
    "onedrivegraph": [("listing", "~^GET .*/children"), ("metadata", "~^GET /v1\\.0/(?!.*(/children|/content))"),
                      ("upload", "~^PUT |createUploadSession"), ("download", "~^GET .*/content"),
                      ("move", "PATCH /v1.0/"), ("delete", "DELETE /v1.0/"), ("folder", "~^POST /v1\\.0/.*/children")],
}
# Each kind of fault, as the servers' control call takes it.
FAULT_KINDS = [("head cut", "mode=head-cut"), ("body cut", "mode=cut"), ("no answer", "mode=drop-after"),
               ("cut before", "mode=drop"), ("500", "status=500"), ("429", "status=429&retryAfter=1")]


def table_rows(service, full):
    """The fault table: each kind of fault on the first request of each kind,
    for an incremental run, then verify and a restore (lost_answers.rows'
    "both" step). Not full: each request kind with one fault kind, the kinds
    in turn (a move's head cut among them), so that every kind of each is
    met once, and an upload's head cut."""
    rows = [("%s %s" % (request, fault), "both", ["match=%s&%s&count=1" % (urllib.parse.quote(match, safe=""), q)])
            for request, match in REQUEST_KINDS[service] for fault, q in FAULT_KINDS]
    if full:
        return rows
    kinds = len(FAULT_KINDS)
    return [rows[i * kinds + (i + 2) % kinds] for i in range(len(REQUEST_KINDS[service]))] + [rows[2 * kinds]]


# The soak's mix on every request: 1 % answered 500, 1 % cut before the
# request, 2 % broken off after the service acted (no answer, a cut head, a
# cut body; the one is drawn from the seeded generator of the server).
SOAK_MIX = ["match=&status=500&rate=0.01&seed=%d", "match=&mode=drop&rate=0.01", "match=&mode=drop-after&rate=0.007",
            "match=&mode=head-cut&rate=0.007", "match=&mode=cut&rate=0.006"]


def soak(faults, case, runs):
    """lost_answers.soak_two_tries under SOAK_MIX, the server's generator
    seeded anew for each run."""
    return lost_answers.soak_two_tries(faults, case, runs, lambda n: [SOAK_MIX[0] % (n + 1)] + SOAK_MIX[1:])


# The rename of the staged index onto "index": a PATCH of the title alone.
INDEX_RENAME = "match=%s&mode=head-cut&count=1" % urllib.parse.quote("~^PATCH /drive/v2/files/[^?]*\\?fields=title$",
                                                                      safe="")


def index_renames(faults, case, server, runs):
    """Google Drive: runs backups whose index rename's answer breaks off
    inside its head after the service renamed, each followed by a clean run:
    after each the folder holds one object of each title, and the restores
    equal the source. Returns its line."""
    lost_answers.fill(case.src, case.rng)
    faults.set_faults([])
    case.backup(False)
    exits = []
    for _ in range(runs):
        lost_answers.change(case.src, case.rng)
        faults.set_faults([INDEX_RENAME])
        exits.append(case.backup(True, then_faults_off=True).returncode)
        case.backup(False)
        twice = duplicated_titles(json.loads(server.api("/_tree")))
        if twice:
            raise lost_answers.Failure("titles held twice in one folder after run %d: %s" % (len(exits), twice[:10]))
    case.verify(False)
    return ("index renames broken off: %d runs (exits %s), each followed by a clean run and restores equal; "
            "one object of each title" % (runs, " ".join(map(str, exits))))


def drive_folder(server, title):
    """The ID of the Drive folder of the title."""
    tree = json.loads(server.api("/_tree"))
    folder = [k for k, o in tree.items() if o.get("title") == title and o["mimeType"].endswith(".folder")]
    if len(folder) != 1:
        raise lost_answers.Failure("no one folder named %s on the server" % title)
    return folder[0]


def indexes_in(server, folder):
    """The objects named "index" in the folder, as its listing orders them
    (by ID)."""
    tree = json.loads(server.api("/_tree"))
    return sorted(k for k, o in tree.items()
                  if o.get("title") == "index" and any(p["id"] == folder for p in o.get("parents", [])))


def seed_index(server, folder, data):
    """A second object named "index" holding data, listed before the one
    there: the one a path reaches. IDs are random: where the seeded one sorts
    after it, both are made again at fresh IDs (the one there copied; IDs live
    only in a process's memory), so each try is an even draw whatever IDs came
    before (redrawing one alone fails most tries when the other is high)."""
    oid = json.loads(server.control_path("/_control/create", "parent=%s&title=index" % folder, data))["id"]
    for _ in range(40):
        there = [k for k in indexes_in(server, folder) if k != oid]
        if len(there) != 1:
            raise lost_answers.Failure("the folder holds %d indexes besides the seeded one" % len(there))
        if oid < there[0]:
            return oid
        with open(os.path.join(server.files, there[0]), "rb") as f:
            content = f.read()
        server.control_path("/_control/create", "parent=%s&title=index" % folder, content)
        server.control_path("/_control/remove", "id=%s" % there[0])
        server.control_path("/_control/remove", "id=%s" % oid)
        oid = json.loads(server.control_path("/_control/create", "parent=%s&title=index" % folder, data))["id"]
    raise lost_answers.Failure("no seeded index came first in 40 tries")


def index_variant(path, sql):
    """The index at path changed by the SQL statements (of the files table)."""
    variant = path + ".variant"
    shutil.copyfile(path, variant)
    db = sqlite3.connect(variant)
    for statement in sql:
        db.execute(statement)
    db.commit()
    db.close()
    with open(variant, "rb") as f:
        data = f.read()
    os.remove(variant)
    return data


def index_twins(faults, case, server, part):
    """Google Drive: the storage folder seeded with the older run's index
    beside the newer one, listed first: verify names the copies, a restore
    reads the newer, the next run removes the older and finishes, and its
    restore is equal. Then two copies that the stored files cannot tell
    apart (each lacks a row the other has and the files bear out): the
    restore of the newest state refuses, one of a chosen older time is
    equal to that run's source, and rebuild-index leaves one index."""
    lost_answers.fill(case.src, case.rng)
    faults.set_faults([])
    case.backup(False)
    folder = drive_folder(server, part)
    indexes = indexes_in(server, folder)
    with open(os.path.join(server.files, indexes[0]), "rb") as f:
        older = f.read()
    first = os.path.join(case.env.work, part, "src-first")
    shutil.copytree(case.src, first)
    first_time = int(time.time()) + 1
    # The runs' times must differ in their seconds for --time.
    time.sleep(2)
    lost_answers.change(case.src, case.rng)
    case.backup(False)
    seed_index(server, folder, older)
    r = case.verify(True)
    if r.returncode == 0 or "objects named 'index'" not in r.stdout:
        raise lost_answers.Failure("verify did not name the two indexes (exit %d):\n%s" % (r.returncode, r.stdout[-3000:]))
    case.restore_equal(False)
    lost_answers.change(case.src, case.rng)
    case.backup(False)
    indexes = indexes_in(server, folder)
    if len(indexes) != 1:
        raise lost_answers.Failure("the run left %d indexes" % len(indexes))
    case.verify(False)
    # Two copies of the newest index, each without a row the other has.
    newest = os.path.join(server.files, indexes[0])
    db = sqlite3.connect(newest)
    end = db.execute("SELECT name FROM files WHERE name LIKE 'R-%-E' ORDER BY name DESC LIMIT 1").fetchone()[0]
    item = db.execute("SELECT name FROM files WHERE name LIKE 'D-%' ORDER BY id DESC LIMIT 1").fetchone()[0]
    db.close()
    a = index_variant(newest, ["DELETE FROM files WHERE name = '%s'" % item])
    b = index_variant(newest, ["DELETE FROM files WHERE name = '%s'" % end])
    for data in (a, b):
        server.control_path("/_control/create", "parent=%s&title=index" % folder, data)
    server.control_path("/_control/remove", "id=%s" % indexes[0])
    r = case.env.tool("strx_restore", [case.url, case.dest + "-newest"] + case.logins())
    said = r.stdout.strip().splitlines()[0] if r.stdout.strip() else ""
    if r.returncode == 0 or "cannot tell which state is the newest" not in said:
        raise lost_answers.Failure("the newest-state restore of undecided indexes did not refuse (exit %d):\n%s" %
                                   (r.returncode, r.stdout[-3000:]))
    dest = case.dest + "-first"
    r = case.env.tool("strx_restore", [case.url, dest, "--time", str(first_time)] + case.logins())
    if r.returncode != 0:
        raise lost_answers.Failure("the restore of a chosen time failed (exit %d):\n%s" % (r.returncode, r.stdout[-3000:]))
    restored = dest
    while sorted(os.listdir(restored)) != sorted(os.listdir(first)) and len(os.listdir(restored)) == 1:
        restored = os.path.join(restored, os.listdir(restored)[0])
    d = subprocess.run(["diff", "-r", first, restored], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if d.returncode != 0:
        raise lost_answers.Failure("the restore of a chosen time differs from that run's source:\n" + d.stdout[:3000])
    shutil.rmtree(dest, ignore_errors=True)
    r = case.env.tool("strx_storage", ["rebuild-index", case.url] + case.logins())
    if r.returncode != 0:
        raise lost_answers.Failure("rebuild-index failed (exit %d):\n%s" % (r.returncode, r.stdout[-3000:]))
    indexes = indexes_in(server, folder)
    if len(indexes) != 1:
        raise lost_answers.Failure("rebuild-index left %d indexes" % len(indexes))
    lost_answers.change(case.src, case.rng)
    case.backup(False)
    case.verify(False)
    misled = index_twins_misled(faults, case, server, folder)
    return ("two indexes: verify named them, the restore read the newer, the next run kept one and restored equal; "
            "undecided indexes: the newest-state restore refused, a chosen time restored equal, rebuild-index left "
            "one; " + misled)


def index_rows(data, work):
    """{name: id} of the files table of an index's bytes."""
    path = os.path.join(work, "index-rows")
    with open(path, "wb") as f:
        f.write(data)
    db = sqlite3.connect(path)
    rows = dict(db.execute("SELECT name, id FROM files"))
    db.close()
    os.remove(path)
    return rows


def stored_file_object(server, folder, file_id):
    """The Drive object of the stored file of the ID: four folders of
    numbers below the storage folder (10000 to a level)."""
    tree = json.loads(server.api("/_tree"))
    at = folder
    for level in (3, 2, 1, 0):
        title = str((file_id // 10000 ** level) % 10000)
        found = [k for k, o in tree.items() if o.get("title") == title and any(p["id"] == at for p in o.get("parents", []))]
        if len(found) != 1:
            raise lost_answers.Failure("no one object %s for the stored file %d" % (title, file_id))
        at = found[0]
    return at


def index_twins_misled(faults, case, server, folder):
    """Google Drive: an older copy of the index beside the newer one, made
    to look newer in two ways: its files to delete name the newer run's
    files, and the newer run's file that tells them apart fails to read (a
    cut answer, every time). Neither restores the older state with exit 0,
    and no run removes the newer copy on a read that failed."""
    work = os.path.join(case.env.work, "misled")
    os.makedirs(work, exist_ok=True)
    lines = []
    for way in ("files to delete", "a read that fails", "a damaged file"):
        indexes = indexes_in(server, folder)
        with open(os.path.join(server.files, indexes[0]), "rb") as f:
            older = f.read()
        lost_answers.change(case.src, case.rng)
        case.backup(False)
        with open(os.path.join(server.files, indexes_in(server, folder)[0]), "rb") as f:
            newer = f.read()
        older_rows, newer_rows = index_rows(older, work), index_rows(newer, work)
        added = {name: i for name, i in newer_rows.items() if older_rows.get(name) != i}
        if way == "files to delete":
            path = os.path.join(work, "older")
            with open(path, "wb") as f:
                f.write(older)
            seed = index_variant(path, ["CREATE TABLE IF NOT EXISTS filesToDelete (id INTEGER NOT NULL PRIMARY KEY)"] +
                                 ["INSERT OR IGNORE INTO filesToDelete (id) VALUES (%d)" % i for i in added.values()])
            os.remove(path)
            seed_index(server, folder, seed)
            # The newer copy's rows are borne out: it is read.
            case.restore_equal(False)
            case.backup(False)
        elif way == "a damaged file":
            # The newer run's end file reads as no stored file: the restore
            # says it cannot give the newest run, or gives it.
            seed_index(server, folder, older)
            ends = sorted(name for name in added if name.startswith("R-") and name.endswith("-E"))
            if not ends:
                raise lost_answers.Failure("the newer run stored no end file")
            path = os.path.join(server.files, stored_file_object(server, folder, added[ends[-1]]))
            with open(path, "rb") as f:
                kept = f.read()
            with open(path, "wb") as f:
                f.write(bytes(len(kept)))
            try:
                case.restore_equal(True)
            finally:
                with open(path, "wb") as f:
                    f.write(kept)
            case.backup(False)
        else:
            seed_index(server, folder, older)
            runs = sorted(name for name in added if name.startswith("R-"))
            if not runs:
                raise lost_answers.Failure("the newer run stored no run file")
            oid = stored_file_object(server, folder, added[runs[-1]])
            faults.set_faults(["match=GET%%20/download/%s&mode=cut&count=100000" % oid])
            case.restore_equal(True)
            r = case.backup(True, then_faults_off=True)
            held = []
            for oid in indexes_in(server, folder):
                with open(os.path.join(server.files, oid), "rb") as f:
                    held.append(index_rows(f.read(), work))
            if not any(runs[-1] in rows for rows in held):
                raise lost_answers.Failure("a run (exit %d) removed the newer index on a read that failed" % r.returncode)
            case.backup(False)
        if len(indexes_in(server, folder)) != 1:
            raise lost_answers.Failure("after the older copy misled by %s the folder holds %d indexes" %
                                       (way, len(indexes_in(server, folder))))
        case.verify(False)
        case.restore_equal(False)
        lines.append(way)
    return "an older copy misled by " + " or by ".join(lines) + ": never restored as the newest, the newer kept"


class FaultsOnServer:
    """lost_answers' environment for a cloud server: the faults go to the
    server's control calls instead of a proxy."""

    def __init__(self, tools, work, server):
        self.tools, self.work, self.server = tools, work, server
        self.extra = []

    tool = lost_answers.Env.tool

    def set_faults(self, lines):
        if self.server.service == "dropbox":
            self.server.control("dropafter=none&status503=0")
        self.server.control_path("/_control/fail", "clear=1")
        for query in lines:
            if self.server.service == "dropbox" and not query.startswith("match="):
                self.server.control(query)
            else:
                self.server.control_path("/_control/fail", query)

    def met(self):
        """The faults the server met so far, one a line."""
        return self.server.control_path("/_faults", "").splitlines()


class HoldsOnServer(FaultsOnServer):
    """The server holds the request of a step of the index's write-back;
    its record of faults met says when (write_back_kills)."""

    def __init__(self, tools, work, server, folder):
        super().__init__(tools, work, server)
        self.folder = folder

    def children(self):
        """(ID or path, name) of what the storage folder holds."""
        if self.server.service == "dropbox":
            return [(n, n) for n in os.listdir(os.path.join(self.server.files, "backups", self.folder))]
        tree = json.loads(self.server.api("/_tree"))
        if self.server.service == "onedrivegraph":
            parent = "/backups/" + self.folder
            return [(o["path"], o["path"].rsplit("/", 1)[1]) for o in tree.values()
                    if o.get("path", "").rsplit("/", 1)[0] == parent]
        folders = [i for i, o in tree.items() if o.get("title") == self.folder and not o.get("labels", {}).get("trashed")]
        return [(i, o["title"]) for i, o in tree.items() if not o.get("labels", {}).get("trashed")
                and any(p.get("id") in folders for p in o.get("parents", []))]

    def names(self):
        return [name for _, name in self.children()]

    def fault(self, hold):
        if isinstance(hold, tuple):
            return hold[0](self.children(), hold[1])
        return hold

    def held(self):
        return [l for l in self.met() if l.endswith((" hang", " hang-after"))]


def sign_in(tools, service, control, env):
    """strx_oauth as a user runs it: the address it shows is opened, and the
    sign-in page answers for the user."""
    p = subprocess.Popen([os.path.join(tools, "strx_oauth"), service, control, "--wait", "120"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    shown = []
    for line in p.stdout:
        shown.append(line)
        if line.startswith("http://127.0.0.1:"):
            with urllib.request.urlopen(line.strip(), timeout=60) as page:
                answer = page.read().decode()
            if not answer.startswith("signed in to"):
                fail("the sign-in page answered: " + answer)
            break
    rest = p.communicate(timeout=180)[0]
    if p.returncode != 0 or "Signed in" not in rest:
        fail("strx_oauth exited %d:\n%s" % (p.returncode, "".join(shown) + rest))
    return "".join(shown) + rest


def signed_out(server, tools, service, work, url, env):
    """A run killed between the proxy's trade of its refresh token and its
    answer: the next run says to sign in again; signed in again, a run
    finishes and restores equal. Returns its line."""
    src, control = os.path.join(work, "src"), os.path.join(work, "control")
    os.makedirs(src)
    for i in range(3):
        with open(os.path.join(src, "f%d.txt" % i), "w") as f:
            f.write("signed out %d\n" % i * 100)
    backup = [os.path.join(tools, "strx_backup"), src, url, control]
    server.proxy("/_control?refreshdelay=%d" % SIGNED_OUT_DELAY)
    server.proxy("/_control?expire=1")
    minted = len(server.proxy("/_minted", post=False).split())
    p = subprocess.Popen(backup, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    deadline = time.time() + 120
    while len(server.proxy("/_minted", post=False).split()) == minted:
        if p.poll() is not None or time.time() > deadline:
            p.kill()
            fail("the run to be killed met no refresh (exit %s):\n%s" % (p.poll(), p.communicate()[0]))
        time.sleep(0.05)
    p.kill()
    p.wait()
    server.proxy("/_control?refreshdelay=0")
    r = run(backup, env=env)
    said = "sign in again with 'strx_oauth %s %s'" % (service, control)
    if r.returncode != 1 or said not in r.stdout or "cannot be reached" in r.stdout:
        fail("the run after the killed refresh exited %d without naming the sign-in:\n%s" % (r.returncode, r.stdout))
    line = [l for l in r.stdout.splitlines() if said in l][0]
    sign_in(tools, service, control, env)
    r = run(backup, env=env)
    if r.returncode != 0:
        fail("the run signed in again exited %d:\n%s" % (r.returncode, r.stdout))
    dest = os.path.join(work, "dest")
    r = run([os.path.join(tools, "strx_restore"), url, dest, "--logins", control], env=env)
    if r.returncode != 0:
        fail("the restore after signing in again exited %d:\n%s" % (r.returncode, r.stdout))
    restored = dest
    while sorted(os.listdir(restored)) != sorted(os.listdir(src)) and len(os.listdir(restored)) == 1:
        restored = os.path.join(restored, os.listdir(restored)[0])
    d = run(["diff", "-r", src, restored])
    if d.returncode != 0:
        fail("the restore after signing in again differs:\n" + d.stdout[:3000])
    return "signed out by a killed refresh: %s; signed in again, restored equal" % line.strip()


def overlaps(server, tools, service, work):
    """overlap.py's cases on the service; returns its line."""
    os.environ.update(TMPDIR="/tmp")
    args = argparse.Namespace(tools=tools, work=work, storage=URLS[service] % "overlap", upstream=False, logins=True,
                              cases=None, disk=None)
    if service == "dropbox":
        args.disk = os.path.join(server.files, "backups", "overlap")
        age = overlap.age_on_disk(args.disk)
    else:
        def age(case, seconds, renewed=True):
            path = "/backups/overlap-%s/writeCache.lock/owner" % case
            query = "path=%s&seconds=%d" % (path, seconds)
            record = b""
            if renewed:
                found = [k for k, i in json.loads(server.api("/_tree")).items() if i["path"] == path]
                with open(os.path.join(server.files, found[0]), "rb") as f:
                    record = overlap.aged_record(f.read(), int(time.time() - seconds))
                query += "&content=1"
            server.control_path("/_control/age", query, record or b"x")
    server.proxy("/_control?norefresh=1")
    try:
        lines = overlap.run(args, age)
    except SystemExit:
        fail("the overlapping writers on %s failed" % service)
    finally:
        server.proxy("/_control?norefresh=0")
    return "%s; one writer's data in every overlap" % "; ".join(lines)


def duplicated_titles(tree):
    seen, twice = set(), []
    for o in tree.values():
        if o.get("labels", {}).get("trashed"):
            continue
        for parent in o.get("parents", []):
            key = (parent.get("id"), o.get("title"))
            if key in seen:
                twice.append(key)
            seen.add(key)
    return twice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True, choices=sorted(SERVERS))
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--part", choices=("runs", "kills", "faults", "table", "soak", "index", "twins", "writeback",
                                       "writers", "slowrefresh", "signedout", "overlap"))
    ap.add_argument("--index-runs", type=int, default=int(os.environ.get("STRX_DRIVE_INDEX_RUNS", "3")))
    ap.add_argument("--soak-runs", type=int, default=int(os.environ.get("STRX_CLOUD_SOAK_RUNS", "6")))
    ap.add_argument("--full-table", action="store_true", default=bool(os.environ.get("STRX_CLOUD_FULL_TABLE")))
    # FIRST:END, a slice of the table's rows (to run the whole one in parts side by side).
    ap.add_argument("--table-rows")
    args = ap.parse_args()
    parts = [args.part] if args.part else ["runs", "kills", "faults"]
    work = os.path.abspath(args.work)
    os.makedirs(work)
    server = Server(args.service, work)
    try:
        tools = make_product(os.path.abspath(args.build), os.path.join(work, "product"), server.config())
        machine = os.path.join(work, "machine")
        os.makedirs(machine)
        with open(os.path.join(machine, "drives.ini"), "w") as f:
            f.write("[drives]\nC=/\n")
        open(os.path.join(machine, "folders.ini"), "w").close()
        with open(os.path.join(machine, "winhttp.ini"), "w") as f:
            f.write("[tls]\ncaFile=%s\n" % server.ca)
        env = dict(os.environ, WINSIM_ROOT=machine, TMPDIR="/tmp")
        output = ""
        for part in parts:
            controls = {"writers": ("first", "second"), "overlap": ("holder", "newcomer")}.get(part, ("control",))
            for control in controls:
                output += sign_in(tools, args.service, os.path.join(work, part, control), env)
        # Every access token minted so far is dead, later ones live for
        # USES requests, and each refresh rotates the refresh token: a
        # program that did not keep its refreshed pair leaves the next one
        # signed out.
        server.proxy("/_control?uses=%d" % USES)
        server.proxy("/_control?expire=1")
        signed_in = len(server.proxy("/_minted", post=False).split())

        program = lambda name: os.path.join(tools, name)
        done = []
        if "runs" in parts:
            r = run([sys.executable, os.path.join(HERE, "end_to_end.py"), "--backup", program("strx_backup"),
                     "--restore", program("strx_restore"), "--work", os.path.join(work, "runs"), "--storage",
                     URLS[args.service] % "runs", "--logins"], env=env)
            output += r.stdout
            if r.returncode != 0 or "equal" not in r.stdout:
                fail("the five runs into %s failed:\n%s" % (args.service, r.stdout))
            done.append("five runs restored equal")
        if "kills" in parts:
            r = run([sys.executable, os.path.join(HERE, "remote_kill.py"), "--backup", program("strx_backup"),
                     "--restore", program("strx_restore"), "--storage-tool", program("strx_storage"), "--work",
                     os.path.join(work, "kills"), "--storage", URLS[args.service] % "kills", "--logins"], env=env)
            output += r.stdout
            if r.returncode != 0 or "verified and equal" not in r.stdout:
                fail("the killed runs into %s failed:\n%s" % (args.service, r.stdout))
            done.append(r.stdout.strip().splitlines()[-1])

        if "slowrefresh" in parts:
            server.proxy("/_control?refreshdelay=%s" % REFRESH_DELAY)
            r = run([sys.executable, os.path.join(HERE, "remote_kill.py"), "--backup", program("strx_backup"),
                     "--restore", program("strx_restore"), "--storage-tool", program("strx_storage"), "--work",
                     os.path.join(work, "slowrefresh"), "--storage", URLS[args.service] % "slowrefresh", "--logins"],
                    env=env)
            server.proxy("/_control?refreshdelay=0")
            output += r.stdout
            if r.returncode != 0 or "verified and equal" not in r.stdout:
                fail("the killed runs beside a slow proxy into %s failed:\n%s" % (args.service, r.stdout))
            done.append(r.stdout.strip().splitlines()[-1])

        if "overlap" in parts:
            os.environ.update(WINSIM_ROOT=machine)
            line = overlaps(server, tools, args.service, os.path.join(work, "overlap"))
            output += line + "\n"
            done.append(line)

        if "signedout" in parts:
            line = signed_out(server, tools, args.service, os.path.join(work, "signedout"),
                              URLS[args.service] % "signedout", env)
            output += line + "\n"
            done.append(line)

        if "writers" in parts:
            r = run([sys.executable, os.path.join(HERE, "two_writers.py"), "--backup", program("strx_backup"),
                     "--restore", program("strx_restore"), "--storage-tool", program("strx_storage"), "--work",
                     os.path.join(work, "writers"), "--storage", URLS[args.service] % "writers", "--logins"], env=env)
            output += r.stdout
            if r.returncode != 0 or "refused, then equal" not in r.stdout:
                fail("the two writers into %s failed:\n%s" % (args.service, r.stdout))
            done.append(r.stdout.strip().splitlines()[-1])

        if "faults" in parts:
            os.environ.update(WINSIM_ROOT=machine, TMPDIR="/tmp")
            faults = FaultsOnServer(tools, os.path.join(work, "faults"), server)
            case = lost_answers.Case(faults, "table", 71, URLS[args.service] % "faults",
                                     os.path.join(work, "faults", "control"))
            try:
                lines = lost_answers.rows(faults, case, FAULT_ROWS[args.service])
            except lost_answers.Failure as e:
                fail("the fault table on %s failed:\n%s" % (args.service, e))
            output += "\n".join(lines)
            done.append("fault table passed")

        if "writeback" in parts:
            os.environ.update(WINSIM_ROOT=machine, TMPDIR="/tmp")
            holds = HoldsOnServer(tools, os.path.join(work, "writeback"), server, "writeback")
            case = lost_answers.Case(holds, "writeback", 75, URLS[args.service] % "writeback",
                                     os.path.join(work, "writeback", "control"))
            try:
                lines = write_back_kills.run_table(holds, case, write_back_kills.cloud_steps(args.service),
                                                   holds.names)
            except lost_answers.Failure as e:
                fail("the write-back kills on %s failed:\n%s" % (args.service, e))
            done.append("%d steps; every step survived" % len(lines))

        for part in ("table", "soak", "index", "twins"):
            if part not in parts or (part in ("index", "twins") and args.service != "googledrive"):
                continue
            os.environ.update(WINSIM_ROOT=machine, TMPDIR="/tmp")
            faults = FaultsOnServer(tools, os.path.join(work, part), server)
            case = lost_answers.Case(faults, part, 73, URLS[args.service] % part, os.path.join(work, part, "control"))
            try:
                if part == "table":
                    table = table_rows(args.service, args.full_table)
                    if args.table_rows:
                        first, end = (int(n) if n else None for n in args.table_rows.split(":"))
                        table = table[first:end]
                    lines = lost_answers.rows(faults, case, table)
                    done.append("every row of the fault table passed (%d)" % len(lines))
                elif part == "index":
                    line = index_renames(faults, case, server, args.index_runs)
                    print(line, flush=True)
                    done.append(line)
                elif part == "twins":
                    line = index_twins(faults, case, server, part)
                    print(line, flush=True)
                    done.append(line)
                else:
                    line = soak(faults, case, args.soak_runs)
                    print(line, flush=True)
                    done.append(line)
            except lost_answers.Failure as e:
                fail("the %s on %s failed:\n%s" % ({"table": "fault table", "soak": "soak", "index": "index renames",
                                                     "twins": "two indexes"}[part],
                                                    args.service, e))

        # The overlap's storages are its cases'.
        storages = [part + "-paused" if part == "overlap" else part for part in parts]
        if args.service == "dropbox":
            for part in storages:
                if not os.path.isfile(os.path.join(server.files, "backups", part, "index")):
                    fail("the server holds no index of the %s storage" % part)
        elif args.service == "onedrivegraph":
            paths = {item["path"] for item in json.loads(server.api("/_tree")).values()}
            for part in storages:
                if "/backups/%s/index" % part not in paths:
                    fail("the server holds no index of the %s storage" % part)
        else:
            twice = duplicated_titles(json.loads(server.api("/_tree")))
            if twice:
                fail("titles held twice in one folder: %s" % twice[:10])
        minted = server.proxy("/_minted", post=False).split()
        if len(minted) <= signed_in:
            fail("no program refreshed its expired token")
        controls = [os.path.join(work, p, c) for p in parts
                    for c in (("first", "second") if p == "writers" else ("",) if p == "overlap" else ("control",))]
        for control in controls:
            for folder, _, names in os.walk(control):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        data = f.read()
                    for m in minted:
                        if m.encode() in data:
                            fail("a token stands in the clear in %s" % os.path.join(folder, name))
        for m in minted:
            if m in output:
                fail("a token stands in the programs' output")
        print("%s: %s" % (args.service, "; ".join(done)))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
