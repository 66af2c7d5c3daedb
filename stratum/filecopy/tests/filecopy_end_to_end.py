#!/usr/bin/env python3
"""File-copy runs end to end through the backup and restore programs:

    filecopy_end_to_end.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR
                           [--only fileCopy|fileZIP|fileZIP+|retention|long|changes] [--kills]

For each storage kind ("fileCopy", "fileZIP", and "fileZIP+": compressed
and encrypted with the storage password) five runs go over a generated
tree: adds, edits within a minute and across minutes, deletes, renames,
empty, large, non-ASCII and escapable names. The runs take a test clock
(--now): run k happens at F_k, one hour after the one before; every file a
run changes gets a modified time from the minute after the previous run's
on and not after F_k, so that "as of run k" is a time the stored revisions
can tell apart (an old revision's name holds its time to the minute only).
A copy of the source (cp -a) is taken after each run.

After each finished run: the storage holds one newest revision per source
file, old-revision names that parse, no "[[meta-new]]" and no temporary
file; every archive passes unzip -t (7z t with the password when
encrypted); the restore as of the run equals the copy (diff -r, modified
times to the microsecond). With --kills each run is first killed at one of
the run's hooks (between a file's rename and its move into place, inside
a meta file write, inside the run state store) and at a random moment,
then run again until it finishes; the first kill waits until the clock
is 2 s past the changes, as the run after a killed one reads again the
files changed within 2 s of its first start. After the last run every run
is restored again as of its time (contents, and times to the minute for
older revisions), and an unchanged rerun stores nothing.

A file that vanishes after the listing counts as deleted, one that changes
again is stored as it is at its upload; a file whose storage path is
longer than PATH_MAX fails as an item and the run finishes.

Retention: a file edited every ten days (test clock) keeps exactly the old
revisions the garbage-collection analysis keeps, with 30 days and with 0.
"""
import argparse
import filecmp
import os
import random
import re
import shutil
import subprocess
import sys
import time

OLD_REV = re.compile(r"-\[\d{4}-\d\d-\d\d--\d\d-\d\d \[[0-9a-f]{8}\]\]")
TEMP = re.compile(r"^\[\[[0-9a-f]+-unfinished\]\]$")
HOOKS = ["replacing:1", "metaUploaded:2", "metaFinalizing:1", "written:1", "moved:1"]
PASSWORD = "file copy test password"


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def write(path, data, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


class Runner:
    def __init__(self, args, kind, work):
        self.args = args
        self.kind = kind
        self.work = work
        self.src = os.path.join(work, "src")
        self.storage = os.path.join(work, "storage")
        self.control = os.path.join(work, "control")
        self.env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), STRX_PASSWORD=PASSWORD)
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        self.flags = {"fileCopy": ["--format", "fileCopy"], "fileZIP": ["--format", "fileZIP"],
                      "fileZIP+": ["--format", "fileZIP", "--compress", "--encrypt"]}[kind]

    def backup(self, now, extra=(), timeout=None, retention=None):
        cmd = [self.args.backup, self.src, self.storage, self.control, "--now", str(now)] + self.flags + list(extra)
        if retention is not None:
            cmd += ["--retention-days", str(retention)]
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)

    def backupKilledAfter(self, now, delay):
        cmd = [self.args.backup, self.src, self.storage, self.control, "--now", str(now)] + self.flags
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.wait(delay)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def finish(self, now):
        for attempt in range(6):
            r = self.backup(now)
            if r.returncode == 0 and not os.path.exists(os.path.join(self.control, "fileCopyRunState")):
                return r
        fail("%s: the run did not finish: %s %s" % (self.kind, r.stdout, r.stderr))

    def restore(self, dest, when):
        shutil.rmtree(dest, ignore_errors=True)
        r = subprocess.run([self.args.restore, self.storage, dest, "--time", str(when), "--log",
                            dest + ".log"], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            fail("%s: restore as of %d: %s %s" % (self.kind, when, r.stdout, r.stderr))
        return os.path.join(dest, *[c for c in self.src.split("/") if c]) if True else None

    def listed(self, when):
        r = subprocess.run([self.args.restore, self.storage, os.path.join(self.work, "unused"), "--time", str(when),
                            "--list"], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            fail("%s: listing as of %d: %s %s" % (self.kind, when, r.stdout, r.stderr))
        files = {}
        for line in r.stdout.splitlines():
            kind, path, size, mtime = line.split("\t")
            if kind == "file":
                files[path] = (int(size), int(mtime))
        return files

    def dataFolder(self):
        return os.path.join(self.storage, "dataz" if self.kind.startswith("fileZIP") else "data")


def restoredRoot(dest, src):
    return os.path.join(dest, "C", *[c for c in src.split("/") if c])


def dropEmptyFoldersNotIn(restored, copy):
    """Folders are restored as the storage holds them, whatever the time: a
    folder deleted later stays (empty) until its old revisions expire."""
    for folder, dirs, files in os.walk(restored, topdown=False):
        rel = os.path.relpath(folder, restored)
        if not os.path.exists(os.path.join(copy, rel)) and not os.listdir(folder):
            os.rmdir(folder)


# A file deleted by one run and made again by a later one: its timeline
# keeps no record of the gap, so a restore as of a run in between brings
# back the revision from before the deletion.
RECREATED = {2: ["empty"], 3: ["empty"], 4: ["b.txt"]}


def compareTrees(a, b, exactTimes, what, ignore=()):
    dropEmptyFoldersNotIn(b, a)
    for name in ignore:
        if not os.path.exists(os.path.join(a, name)) and os.path.exists(os.path.join(b, name)):
            os.remove(os.path.join(b, name))
    r = subprocess.run(["diff", "-r", a, b], capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s: trees differ:\n%s" % (what, r.stdout[:3000]))
    for folder, dirs, files in os.walk(a):
        for name in files:
            pa = os.path.join(folder, name)
            pb = os.path.join(b, os.path.relpath(pa, a))
            ta, tb = os.stat(pa).st_mtime_ns // 1000, os.stat(pb).st_mtime_ns // 1000
            if exactTimes and ta != tb:
                fail("%s: modified time of %s: %d != %d" % (what, pa, ta, tb))
            if not exactTimes and ta // 60000000 != tb // 60000000:
                fail("%s: modified minute of %s: %d != %d" % (what, pa, ta, tb))


def checkStorage(runner, src):
    """One newest revision per source file, parsable old-revision names, no
    in-progress meta file and no temporary file; archives whole."""
    data = runner.dataFolder()
    zipped = runner.kind.startswith("fileZIP")
    root = restoredRoot(data, src)
    archives = []
    for folder, dirs, files in os.walk(data):
        newest = 0
        for name in files:
            stem = name[:-4] if zipped and name.endswith(".zip") else name
            if zipped and not name.endswith(".zip"):
                fail("%s: a stored file without .zip: %s" % (runner.kind, os.path.join(folder, name)))
            if zipped:
                archives.append(os.path.join(folder, name))
            if stem == "[[meta-new]]" or TEMP.match(stem):
                fail("%s: left after a finished run: %s" % (runner.kind, os.path.join(folder, name)))
            if stem == "[[meta]]":
                continue
            if OLD_REV.search(stem):
                continue
            if re.search(r"-\[\d{4}-", stem):
                fail("%s: an old-revision name that does not parse: %s" % (runner.kind, name))
            newest += 1
        if folder.startswith(root):
            source = os.path.join(src, os.path.relpath(folder, root))
            if os.path.isdir(source):
                want = len([n for n in os.listdir(source) if os.path.isfile(os.path.join(source, n))])
                if newest != want:
                    fail("%s: %s holds %d newest revisions for %d source files" % (runner.kind, folder, newest, want))
    for path in archives:
        if runner.kind == "fileZIP+":
            r = subprocess.run(["7z", "t", "-p" + PASSWORD, path], capture_output=True, text=True)
        else:
            r = subprocess.run(["unzip", "-tq", path], capture_output=True, text=True)
        if r.returncode != 0:
            fail("%s: archive test failed for %s: %s" % (runner.kind, path, r.stdout + r.stderr))


def mutate(k, src, rng, prev, hi):
    """The changes of run k (the previous run at prev); every changed file
    gets a time in [the minute after prev's, hi]: a restore as of prev takes
    an old revision from the start of its name's minute, so a time later in
    prev's own minute would make it current at prev too."""
    lo = (prev // 60 + 1) * 60
    t = lambda: rng.randint(lo, hi)
    if k == 1:
        write(os.path.join(src, "a.txt"), b"first\n", t())
        write(os.path.join(src, "empty"), b"", t())
        write(os.path.join(src, "large.bin"), rng.randbytes(5 << 20), t())
        for i in range(30):
            write(os.path.join(src, "many", "f%02d.txt" % i), b"small %d\n" % i, t())
        write(os.path.join(src, "ünï cödé", "ñ €.txt"), "non-ASCII ✓\n".encode(), t())
        write(os.path.join(src, "esc", "a!2f!b.txt"), b"escapes\n", t())
        write(os.path.join(src, "esc", "x]]]y[[z.txt"), b"brackets\n", t())
        write(os.path.join(src, "esc", "bang!.txt"), b"bang\n", t())
        write(os.path.join(src, "minute.txt"), b"edited within a minute\n", hi - 5)
        os.makedirs(os.path.join(src, "empty folder"))
        write(os.path.join(src, "gone", "sub", "x.txt"), b"deleted later\n", t())
    elif k == 2:
        write(os.path.join(src, "a.txt"), b"second, longer than the first\n", t())
        write(os.path.join(src, "b.txt"), b"added in run 2\n", t())
        # The previous time was hi_prev - 5: the same minute of the clock.
        write(os.path.join(src, "minute.txt"), b"edited again in the same minute, longer\n", prev + 17)
        os.remove(os.path.join(src, "empty"))
        os.rename(os.path.join(src, "many", "f03.txt"), os.path.join(src, "many", "renamed.txt"))
        os.utime(os.path.join(src, "many", "renamed.txt"), (t(), t()))
    elif k == 3:
        shutil.rmtree(os.path.join(src, "gone"))
        with open(os.path.join(src, "large.bin"), "r+b") as f:
            f.seek(1 << 20)
            f.write(rng.randbytes(4096))
        os.utime(os.path.join(src, "large.bin"), (t(), t()))
        write(os.path.join(src, "a.txt"), b"third\n", t())
        for i in range(10, 20):
            write(os.path.join(src, "many", "f%02d.txt" % i), b"changed %d\n" % i, t())
    elif k == 4:
        write(os.path.join(src, "empty"), b"", t())
        write(os.path.join(src, "new folder", "deep", "n.txt"), b"new\n", t())
        os.remove(os.path.join(src, "b.txt"))
        write(os.path.join(src, "esc", "a!2f!b.txt"), b"escapes, changed\n", t())
    elif k == 5:
        write(os.path.join(src, "b.txt"), b"back again\n", t())
        write(os.path.join(src, "a.txt"), b"fifth\n", t())
        shutil.rmtree(os.path.join(src, "new folder"))


ITEM_LINE = re.compile(r'^[^,]*,T,[CUE],[KE],[A-Z]{2},"((?:[^"\\]|\\.)*)",')


def checkReport(stdout, src, what):
    """The report of the run that finished (beside the summary it names) has an item line for every file of
    the source, also when killed runs of it came first: what they stored before a kill is not stored again."""
    m = re.search(r"^summary (.*)$", stdout, re.M)
    if not m:
        fail("%s: the run names no summary: %s" % (what, stdout))
    names = set()
    with open(os.path.join(os.path.dirname(m.group(1)), "report.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            item = ITEM_LINE.match(line)
            if item:
                names.add(re.sub(r"\\(.)", lambda e: {"n": "\n", "r": "\r"}.get(e.group(1), e.group(1)),
                                 item.group(1)))
    missing = sorted(name for folder, dirs, files in os.walk(src) for name in files
                     if not os.path.islink(os.path.join(folder, name)) and name not in names)
    if missing:
        fail("%s: the report has no item line for %s" % (what, missing[:6]))


def runKind(args, kind, rng):
    work = os.path.join(args.work, kind.replace("+", "_plus"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runner = Runner(args, kind, work)
    os.makedirs(runner.src)
    base = (int(time.time()) // 60 - 5 * 24 * 60) * 60 + 30  # at :30 seconds, days ago
    F = {k: base + k * 3600 for k in range(0, 7)}
    copies = {}
    for k in range(1, 6):
        mutate(k, runner.src, rng, F[k - 1], F[k])
        if args.kills:
            changed = time.time()
            while time.time() < changed + 2.1:
                time.sleep(0.05)
            r = runner.backup(F[k], ["--kill-at-hook", HOOKS[(k - 1) % len(HOOKS)]])
            runner.backupKilledAfter(F[k], rng.uniform(0.2, 1.5))
        r = runner.finish(F[k])
        checkStorage(runner, runner.src)
        checkReport(r.stdout, runner.src, "%s run %d" % (kind, k))
        copy = os.path.join(work, "copy%d" % k)
        subprocess.run(["cp", "-a", runner.src, copy], check=True)
        copies[k] = copy
        dest = os.path.join(work, "restore%d" % k)
        runner.restore(dest, F[k] + 1)
        compareTrees(copy, restoredRoot(dest, runner.src), True, "%s run %d" % (kind, k))
        # The item loader shows what the restore wrote: names, sizes, times.
        written = {}
        for folder, dirs, files in os.walk(dest):
            for name in files:
                p = os.path.join(folder, name)
                written[os.path.relpath(p, dest)] = (os.path.getsize(p), os.stat(p).st_mtime_ns // 1000)
        listed = runner.listed(F[k] + 1)
        if listed != written:
            fail("%s run %d: the item loader lists %s, the restore wrote %s" %
                 (kind, k, sorted(set(listed.items()) ^ set(written.items()))[:6], len(written)))
    for k in range(1, 6):
        dest = os.path.join(work, "again%d" % k)
        runner.restore(dest, F[k] + 1)
        compareTrees(copies[k], restoredRoot(dest, runner.src), k == 5, "%s run %d restored after run 5" % (kind, k),
                     RECREATED.get(k, ()))
    before = listing(runner.dataFolder())
    r = runner.finish(F[6])
    if "changedFiles 0" not in r.stdout or "deletedFiles 0" not in r.stdout:
        fail("%s: an unchanged rerun stored something: %s" % (kind, r.stdout))
    after = listing(runner.dataFolder())
    if before != after:
        fail("%s: an unchanged rerun changed the storage: %s" % (kind, sorted(set(before) ^ set(after))[:10]))
    print("%s: five runs%s restore equal, storage sound, unchanged rerun stores nothing" %
          (kind, " with kills" if args.kills else ""))


def listing(data):
    out = {}
    for folder, dirs, files in os.walk(data):
        for name in files:
            if name.startswith("[[meta]]"):
                continue
            p = os.path.join(folder, name)
            out[os.path.relpath(p, data)] = (os.path.getsize(p), os.stat(p).st_mtime_ns)
    return out


def gcKeeps(revisions, K, keep):
    """revisions: (effective mtime, superseded) newest first, the first the
    newest revision; the indexes of old revisions kept."""
    if not keep:
        return []
    times = [m for m, s in revisions if m <= K]
    if not times:
        return list(range(1, len(revisions)))
    L = max(times)
    return [i for i in range(1, len(revisions)) if revisions[i][0] >= L]


def retention(args, rng):
    for days in (30, 0):
        work = os.path.join(args.work, "retention%d" % days)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        runner = Runner(args, "fileCopy", work)
        os.makedirs(runner.src)
        base = (int(time.time()) // 86400 - 100) * 86400 + 43230
        revisions = []
        for k in range(6):
            now = base + k * 10 * 86400
            mtime = now - 600
            write(os.path.join(runner.src, "f.txt"), b"version %d\n" % k + b"x" * k, mtime)
            r = runner.backup(now, retention=days)
            if r.returncode != 0:
                fail("retention run: %s %s" % (r.stdout, r.stderr))
            revisions.insert(0, (mtime, now))
            kept = gcKeeps(revisions, now - days * 86400, days != 0)
            revisions = [revisions[0]] + [revisions[i] for i in kept]
            folder = restoredRoot(runner.dataFolder(), runner.src)
            old = sorted(n for n in os.listdir(folder) if OLD_REV.search(n))
            if len(old) != len(revisions) - 1:
                fail("retention %d days, run %d: %d old revisions stored, %d kept by the analysis: %s" %
                     (days, k, len(old), len(revisions) - 1, old))
            for i, (m, s) in enumerate(revisions[1:]):
                stamp = time.strftime("%Y-%m-%d--%H-%M", time.localtime(m))
                if not any(stamp in n for n in old):
                    fail("retention %d days, run %d: no old revision of %s among %s" % (days, k, stamp, old))
    print("retention: the old revisions left are those the analysis keeps (30 and 0 days)")


def longPaths(args):
    """A file whose source path is near PATH_MAX (its storage path longer):
    stored, or an error of that item alone; the run goes on and finishes
    and the other files come back."""
    work = os.path.join(args.work, "long")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runner = Runner(args, "fileCopy", work)
    os.makedirs(runner.src)
    write(os.path.join(runner.src, "short.txt"), b"short\n", int(time.time()) - 100)
    deep = runner.src
    # The source path of the file is 4090 bytes long, its storage path longer.
    while len(deep) + 201 < 3930:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "e" * (3930 - len(deep) - 1))
    os.makedirs(deep)
    write(os.path.join(deep, "x" * 150 + ".txt"), b"deep\n", int(time.time()) - 100)
    r = runner.backup(int(time.time()))
    if r.returncode not in (0, 3) or (r.returncode == 3) == ("errors 0" in r.stdout):
        fail("long paths: exit %d, %s %s" % (r.returncode, r.stdout, r.stderr[-2000:]))
    if os.path.exists(os.path.join(runner.control, "fileCopyRunState")):
        fail("long paths: the run did not finish")
    dest = os.path.join(work, "restore")
    shutil.rmtree(dest, ignore_errors=True)
    subprocess.run([args.restore, runner.storage, dest, "--time", str(int(time.time()) + 10), "--log", dest + ".log"],
                   env=runner.env, capture_output=True, text=True)
    with open(os.path.join(restoredRoot(dest, runner.src), "short.txt"), "rb") as f:
        if f.read() != b"short\n":
            fail("long paths: the short file did not come back")
    print("long paths: the run finished (%s), the other files came back" %
          ("the deep file failed as an item" if r.returncode == 3 else "the deep file stored"))


def sourceChanges(args):
    """A changed file that vanishes after the listing is handled as deleted;
    one that changes again is stored as it is at its upload."""
    for kind in ("fileCopy", "fileZIP+"):
        work = os.path.join(args.work, "changes", kind.replace("+", "_plus"))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        runner = Runner(args, kind, work)
        now = int(time.time())
        for name in ("a.txt", "vanishes.txt", "grows.txt"):
            write(os.path.join(runner.src, name), b"first " + name.encode() + b"\n", now - 7200)
        runner.finish(now - 3600)
        # A hook acts at the first changed file that passes its step, and
        # items are backed up several at once: each run has one changed file,
        # so that the change comes before that file is read again.
        for at, (name, hook, deleted) in enumerate((("vanishes.txt", "--remove-at-hook", 1),
                                                    ("grows.txt", "--append-at-hook", 0))):
            write(os.path.join(runner.src, name), b"second " + name.encode() + b"\n", now - 1800)
            r = runner.backup(now + 60 * at, [hook, "changing:" + os.path.join(runner.src, name)])
            if r.returncode != 0 or ("deletedFiles %d" % deleted) not in r.stdout:
                fail("%s: source changes during the run (%s): exit %d %s %s" %
                     (kind, name, r.returncode, r.stdout, r.stderr[-2000:]))
        checkStorage(runner, runner.src)
        copy = os.path.join(work, "copy")
        subprocess.run(["cp", "-a", runner.src, copy], check=True)
        dest = os.path.join(work, "restore")
        runner.restore(dest, now + 180)
        compareTrees(copy, restoredRoot(dest, runner.src), True, "%s: source changes during the run" % kind)
    print("source changes: a vanished file counts as deleted, a grown one is stored as uploaded")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--backup", required=True)
    p.add_argument("--restore", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--only")
    p.add_argument("--kills", action="store_true")
    p.add_argument("--seed", type=int, default=int(time.time()))
    args = p.parse_args()
    print("seed %d" % args.seed)
    rng = random.Random(args.seed)
    for kind in ("fileCopy", "fileZIP", "fileZIP+"):
        if not args.only or args.only == kind:
            runKind(args, kind, rng)
    if not args.only or args.only == "retention":
        retention(args, rng)
    if not args.only or args.only == "long":
        longPaths(args)
    if not args.only or args.only == "changes":
        sourceChanges(args)
    print("all equal")


if __name__ == "__main__":
    main()
