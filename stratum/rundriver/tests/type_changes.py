#!/usr/bin/env python3
"""An item that changes type between runs, through the backup and restore programs:

    type_changes.py --tools BUILD/tools --work DIR --format standard|fileCopy|fileZIP

For each ordered pair of the types folder (holding a file), file and
symbolic link, a source holds "keep.txt" and "x" of the first type; run 1
backs it up, "x" becomes the second type, run 2 backs it up, run 3 follows
with no change; and two items that go back and forth between folder
and file four times. Every run exits 0 (a file-copy run of a tree with a link
exits 3, naming the link, which that format stores as a copy, and nothing
else); the storage verifies with "problems 0"; the restore as of
each run equals the tree as that run saw it, the newest equals the source;
a file-copy storage lists (--list) as of each run what its restore writes.
A file-copy run takes the test clock (--now, an hour apart) and each item
it meets new a modified time half an hour before it, so that a restore as
of a run can tell the revisions apart (a stored name holds minutes only).

A file-copy storage also takes an item that goes file, file, folder, file,
folder, file, file with every run and modified time within one minute,
where the old-revision names (minutes only) of its revisions and of the
folders set aside meet: every run exits 0, the storage verifies and the
newest restore equals the source.

Prints "all equal" when every case held; each failure is named.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import time

TYPES = ["folder", "file", "link"]
PASSWORD = "type changes test password"


def tree(root, follow_links):
    """rel path -> ("d",) | ("f", bytes) | ("l", target)"""
    out = {}
    for base, dirs, files in os.walk(root, followlinks=False):
        for name in sorted(dirs + files):
            p = os.path.join(base, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p) and not follow_links:
                out[rel] = ("l", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("d",)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("f", f.read())
    return out


class Case:
    def __init__(self, args, kinds, apart=3600):
        self.args = args
        self.kinds = kinds
        self.apart = apart
        self.work = os.path.join(args.work, args.format + "-" + "-".join(kinds) + ("" if apart == 3600 else "-%d" % apart))
        self.src = os.path.join(self.work, "src")
        self.storage = os.path.join(self.work, "storage")
        self.control = os.path.join(self.work, "control")
        self.filecopy = args.format != "standard"
        self.env = dict(os.environ, STRX_PASSWORD=PASSWORD, TMPDIR=os.path.join(self.work, "tmp"))
        # A minute's start: runs seconds apart stay within it.
        self.base = (int(time.time()) - 86400) // 60 * 60
        self.failures = []

    def fail(self, text):
        self.failures.append("%s %s: %s" % (self.args.format, "->".join(self.kinds), text))

    def make(self, kind, run):
        x = os.path.join(self.src, "x")
        if os.path.islink(x) or os.path.isfile(x):
            os.remove(x)
        elif os.path.isdir(x):
            shutil.rmtree(x)
        mtime = self.base + run * self.apart - self.apart // 2
        if kind == "folder":
            os.makedirs(x)
            with open(os.path.join(x, "in.txt"), "w") as f:
                f.write("inner %d\n" % run)
            os.utime(os.path.join(x, "in.txt"), (mtime, mtime))
            os.utime(x, (mtime, mtime))
        elif kind == "file":
            with open(x, "w") as f:
                f.write("file bytes %d\n" % run)
            os.utime(x, (mtime, mtime))
        else:
            # A target of its own, so that the copy a file-copy run stores
            # of it is new as of this run.
            target = "target%d.txt" % run
            with open(os.path.join(self.src, target), "w") as f:
                f.write("target %d\n" % run)
            os.utime(os.path.join(self.src, target), (mtime, mtime))
            os.symlink(target, x)

    def backup(self, run):
        cmd = [os.path.join(self.args.tools, "strx_backup"), self.src, self.storage, self.control]
        if self.filecopy:
            cmd += ["--format", self.args.format, "--now", str(self.base + run * self.apart)]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=600)
        failed = [l for l in r.stderr.splitlines() if "failed" in l or "Cannot" in l or "damaged" in l]
        has_link = any(os.path.islink(os.path.join(self.src, n)) for n in os.listdir(self.src))
        if self.filecopy and has_link:
            if r.returncode != 3 or not failed or any("symbolic link" not in l for l in failed):
                self.fail("run %d of a tree with a link: exit %d, %s" % (run, r.returncode, r.stderr.strip()))
        elif r.returncode != 0 or failed:
            self.fail("run %d: exit %d, %s" % (run, r.returncode, r.stderr.strip()))

    def as_of(self, run):
        if self.filecopy:
            return self.base + run * self.apart
        # The data-based restore takes the newest run finished by then: the
        # next run starts once the clock has passed it.
        t = math.ceil(time.time())
        deadline = time.time() + 10
        while time.time() <= t:
            if time.time() > deadline:
                raise RuntimeError("waited 10 s for the clock to pass %d" % t)
            time.sleep(0.05)
        return t

    def restored_root(self, dest):
        if self.filecopy:
            return os.path.join(dest, "C") + self.src
        folders = [os.path.join(dest, n) for n in os.listdir(dest)]
        return folders[0] if len(folders) == 1 else dest

    def check_list(self, restore_cmd, want, what):
        # Browsing (--list) shows what the restore writes.
        r = subprocess.run(restore_cmd + ["--list"], env=self.env, capture_output=True, text=True, timeout=600)
        prefix = "C" + self.src + "/"
        listed = {}
        for line in r.stdout.splitlines():
            fields = line.split("\t")
            if len(fields) >= 2 and fields[1].startswith(prefix):
                listed[fields[1][len(prefix):]] = "d" if fields[0] == "folder" else "f"
        kinds = {k: v[0] for k, v in want.items()}
        if r.returncode != 0 or listed != kinds:
            self.fail("%s, listed: exit %d, %s, %s" % (what, r.returncode, sorted(listed.items()), r.stderr.strip()))

    def run(self):
        os.makedirs(self.src)
        os.makedirs(self.env["TMPDIR"])
        with open(os.path.join(self.src, "keep.txt"), "w") as f:
            f.write("keep\n")
        os.utime(os.path.join(self.src, "keep.txt"), (self.base - 100, self.base - 100))
        seen, times = [], []
        for run, kind in enumerate(self.kinds + [None], start=1):
            if kind:
                self.make(kind, run)
            self.backup(run)
            seen.append(tree(self.src, self.filecopy))
            times.append(self.as_of(run))
        r = subprocess.run([os.path.join(self.args.tools, "strx_storage"), "verify", self.storage], env=self.env,
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0 or "problems 0" not in r.stdout:
            self.fail("verify: exit %d, %s %s" % (r.returncode, r.stdout.strip(), r.stderr.strip()))
        last = len(self.kinds) + 1
        # Within a minute a restore as of a run cannot tell the revisions
        # apart: only the newest is compared.
        apart = self.apart >= 60
        for run in range(1, last + 1) if apart else [last]:
            for newest in ([False, True] if apart else [True]) if run == last else [False]:
                dest = os.path.join(self.work, "restore%d%s" % (run, "-newest" if newest else ""))
                cmd = [os.path.join(self.args.tools, "strx_restore"), self.storage, dest]
                if not newest:
                    cmd += ["--time", str(times[run - 1])]
                r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=600)
                what = "the newest restore" if newest else "the restore as of run %d" % run
                if r.returncode != 0:
                    self.fail("%s: exit %d, %s" % (what, r.returncode, r.stderr.strip()))
                    continue
                got = tree(self.restored_root(dest), False)
                want = seen[run - 1]
                if got != want:
                    self.fail("%s differs: only restored %s, only at the source %s, other %s" % (
                        what, sorted(set(got) - set(want)), sorted(set(want) - set(got)),
                        sorted(k for k in set(got) & set(want) if got[k] != want[k])))
                if self.filecopy:
                    self.check_list(cmd, want, what)
        return self.failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tools", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--format", required=True, choices=["standard", "fileCopy", "fileZIP"])
    args = p.parse_args()
    if os.path.exists(args.work) and os.listdir(args.work):
        print("FAIL: --work must be a new or empty folder: " + args.work)
        return 1
    failures = []
    for first in TYPES:
        for second in TYPES:
            if first != second:
                failures += Case(args, [first, second]).run()
    # Back and forth: each earlier folder or file stood only in its own time.
    for kinds in (["folder", "file", "folder", "file"], ["file", "folder", "file", "folder"]):
        failures += Case(args, kinds).run()
    if args.format != "standard":
        failures += Case(args, ["file", "file", "folder", "file", "folder", "file", "file"], apart=6).run()
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("all equal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
