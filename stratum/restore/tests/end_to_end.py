#!/usr/bin/env python3
"""Five backup runs of a generated tree with the backup program, each
restored after the run as of its time with the restore program, whole and
selected, and compared with a snapshot of the tree taken after the run:

    end_to_end.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR [--storage URL]
                  [--logins]

With --storage the storage is that remote folder instead of a folder in DIR:
a WebDAV folder (its login from the environment) or a cloud account's folder
signed in beforehand into DIR/control, whose logins the restores read with
--logins.

The runs add, change, delete and rename files, with a large file, many
small ones, empty files and folders, hard links, symbolic links and
non-ASCII names.
Compared: the trees (diff -r), each file's modified time (seconds), hard
links (one inode with the right link count). A second whole restore into
the same folder lands beside the first as "<root>#2". Prints what differs
and exits 1 on the first difference. After the last run every run is
restored again as of its time: the plan keeps older versions for its
retention period.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run1(src, rng):
    write(os.path.join(src, "a.txt"), b"first version\n")
    write(os.path.join(src, "empty"), b"")
    os.makedirs(os.path.join(src, "empty folder"))
    write(os.path.join(src, "large.bin"), rng.randbytes(6 << 20))
    for i in range(120):
        write(os.path.join(src, "small", "f%03d.txt" % i), ("small file %d\n" % i).encode() * (i % 7 + 1))
    write(os.path.join(src, "ünïcödé", "ñ €.txt"), "non-ASCII ✓\n".encode())
    write(os.path.join(src, "links", "h1"), b"one file, two names\n")
    os.link(os.path.join(src, "links", "h1"), os.path.join(src, "links", "h2"))
    os.symlink("../a.txt", os.path.join(src, "links", "to-a"))
    os.symlink("../deep", os.path.join(src, "links", "to-deep"))
    os.symlink(os.path.join(src, "a.txt"), os.path.join(src, "links", "absolute"))
    write(os.path.join(src, "deep", "er", "est", "x.txt"), b"deep\n")
    os.utime(os.path.join(src, "deep", "er", "est", "x.txt"), (1500000000, 1500000000))


def run2(src, rng):
    write(os.path.join(src, "a.txt"), b"second version, longer than the first\n")
    write(os.path.join(src, "b.txt"), b"added in run 2\n")
    with open(os.path.join(src, "large.bin"), "r+b") as f:   # a few changed blocks
        for _ in range(8):
            f.seek(rng.randrange(6 << 20) - 16)
            f.write(rng.randbytes(16))


def run3(src, rng):
    for i in range(10, 30):
        os.remove(os.path.join(src, "small", "f%03d.txt" % i))
    os.rename(os.path.join(src, "b.txt"), os.path.join(src, "c.txt"))
    shutil.rmtree(os.path.join(src, "ünïcödé"))


def run4(src, rng):
    for i in range(40):
        write(os.path.join(src, "deep", "er", "new%02d.txt" % i), rng.randbytes(rng.randrange(1, 5000)))
    os.remove(os.path.join(src, "empty"))


def run5(src, rng):
    with open(os.path.join(src, "links", "h1"), "ab") as f:   # both names change
        f.write(b"appended in run 5\n")
    write(os.path.join(src, "ünïcödé", "back again.txt"), b"a folder that was deleted comes back\n")
    write(os.path.join(src, "large.bin"), rng.randbytes(3 << 20))


def tree_facts(root):
    """{relative path: (kind, mtime seconds, inode group)} below root."""
    facts = {}
    inodes = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                facts[rel] = ("l", None, None)
            elif os.path.isdir(p):
                facts[rel] = ("d", None, None)
            else:
                group = inodes.setdefault(st.st_ino, len(inodes)) if st.st_nlink > 1 else None
                facts[rel] = ("f", int(st.st_mtime), (group, st.st_nlink) if group is not None else None)
    # Inode numbers differ; compare which names share one.
    shared = {}
    for rel, (_, _, g) in facts.items():
        if g:
            shared.setdefault(g, []).append(rel)
    links = sorted(sorted(v) + ["count %d" % k[1]] for k, v in shared.items())
    return {k: v[:2] for k, v in facts.items()}, links


def fail(message):
    print("end_to_end: " + message)
    sys.exit(1)


def compare(expected, actual, what):
    r = subprocess.run(["diff", "-r", "--no-dereference", expected, actual], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        fail("%s differs:\n%s" % (what, r.stdout[:3000]))
    (ef, el), (af, al) = tree_facts(expected), tree_facts(actual)
    for rel, (kind, mtime) in ef.items():
        if kind == "f" and af.get(rel, (None, None))[1] != mtime:
            fail("%s: modified time of %s is %s, not %s" % (what, rel, af.get(rel), mtime))
    if el != al:
        fail("%s: hard links %s, not %s" % (what, al, el))


def only_root(dest):
    names = os.listdir(dest)
    if len(names) != 1:
        fail("expected one restored root in %s, found %s" % (dest, names))
    return os.path.join(dest, names[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backup", required=True)
    ap.add_argument("--restore", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--storage")
    ap.add_argument("--logins", action="store_true")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    src, storage, control = (os.path.join(work, n) for n in ("src", "storage", "control"))
    if args.storage:
        storage = args.storage
    logins = ["--logins", control] if args.logins else []
    os.makedirs(src)
    rng = random.Random(38)
    times = []
    for i, change in enumerate((run1, run2, run3, run4, run5), 1):
        change(src, rng)
        r = subprocess.run([args.backup, src, storage, control], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        if r.returncode != 0:
            fail("backup run %d failed:\n%s" % (i, r.stdout[-3000:]))
        snap = os.path.join(work, "snap%d" % i)
        subprocess.run(["cp", "-a", src, snap], check=True)
        # Everything of this run is stored before this second.
        t = int(time.time()) + 1
        while time.time() < t + 0.05:
            time.sleep(0.05)
        times.append(t)

        dest = os.path.join(work, "restored%d" % i)
        log = os.path.join(work, "restoreLog%d.txt" % i)
        r = subprocess.run([args.restore, storage, dest, "--time", str(t), "--log", log] + logins, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "errors 0" not in r.stdout:
            fail("restore as of run %d failed:\n%s\n%s" % (i, r.stdout, open(log, encoding="utf-8").read()))
        compare(snap, only_root(dest), "restore as of run %d" % i)

        # Selected: a folder and a file, each with what is below it.
        picked = [p for p in ("deep", "a.txt", "links") if os.path.lexists(os.path.join(snap, p))]
        sel_dest = os.path.join(work, "selected%d" % i)
        cmd = [args.restore, storage, sel_dest, "--time", str(t), "--log", log] + logins
        for p in picked:
            cmd += ["--select", os.path.join(src, p)]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            fail("selected restore as of run %d failed:\n%s" % (i, r.stdout))
        expected = os.path.join(work, "expected-selected%d" % i)
        os.makedirs(expected)
        for p in picked:
            subprocess.run(["cp", "-a", os.path.join(snap, p), expected], check=True)
        compare(expected, only_root(sel_dest), "selected restore as of run %d" % i)

    # Again into the first destination: beside it, not over it.
    dest = os.path.join(work, "restored5")
    first = only_root(dest)
    r = subprocess.run([args.restore, storage, dest] + logins, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        fail("second restore failed:\n%s" % r.stdout)
    compare(os.path.join(work, "snap5"), first + "#2", "second restore")

    for i, t in enumerate(times, 1):
        dest = os.path.join(work, "later%d" % i)
        log = os.path.join(work, "laterLog%d.txt" % i)
        r = subprocess.run([args.restore, storage, dest, "--time", str(t), "--log", log] + logins, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "errors 0" not in r.stdout:
            fail("restore as of run %d after all runs failed:\n%s\n%s" % (i, r.stdout, open(log, encoding="utf-8").read()))
        compare(os.path.join(work, "snap%d" % i), only_root(dest), "restore as of run %d after all runs" % i)
    print("end_to_end: five runs restored as of each run, whole and selected, and again after the last: equal")


if __name__ == "__main__":
    main()
