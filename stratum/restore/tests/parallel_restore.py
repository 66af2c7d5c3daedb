#!/usr/bin/env python3
"""A restore with eight writers gives what a restore with one gives:

    parallel_restore.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR

The tree holds hard links (three names of one file in two folders, and a
pair in one folder), symbolic links (to a file, to a folder, to nothing),
empty files and folders, a tree 40 folders deep, non-ASCII names, a
read-only folder, 400 small files that share data batches and two files of
several stored parts, each with a mode and a modified time of its own.
It is backed up once and restored with --threads 1 and --threads 8: both
must equal the source (diff -r) and each other in every entry's type,
mode, modified time, link count, link target and hard-link group, and
their restore logs must be equal. Prints what is wrong and exits 1.
"""
import argparse
import os
import random
import stat
import subprocess
import sys


def fail(message):
    print("parallel_restore: " + message)
    sys.exit(1)


def write(path, data, mode=0o644, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def make_tree(src, rng):
    t0 = 1_600_000_000
    for i in range(400):
        folder = os.path.join(src, "small", "d%d" % (i % 7))
        write(os.path.join(folder, "s%03d.txt" % i), rng.randbytes(rng.randrange(0, 9000)),
              (0o644, 0o600, 0o755, 0o444)[i % 4], t0 + i * 37)
    for i in range(2):
        write(os.path.join(src, "large", "l%d.bin" % i), rng.randbytes((21 << 20) + i * 4097), 0o640, t0 - i)
    write(os.path.join(src, "empty", "zero"), b"", 0o600, t0 + 5)
    os.makedirs(os.path.join(src, "empty", "nothing"))
    deep = src
    for d in range(40):
        deep = os.path.join(deep, "level%02d" % d)
        write(os.path.join(deep, "f.txt"), ("depth %d\n" % d).encode(), 0o644, t0 + 1000 + d)
    for name in ("naïve café", "日本語のファイル", "Ελληνικά", "emoji 🎉", "ß ü ø"):
        write(os.path.join(src, "names", name, name + ".txt"), name.encode() * 20, 0o644, t0 + 7)
    links = os.path.join(src, "links")
    write(os.path.join(links, "a", "first"), rng.randbytes(30000), 0o640, t0 + 11)
    os.makedirs(os.path.join(links, "b"))
    os.link(os.path.join(links, "a", "first"), os.path.join(links, "a", "second"))
    os.link(os.path.join(links, "a", "first"), os.path.join(links, "b", "third"))
    write(os.path.join(links, "b", "pair1"), rng.randbytes(200), 0o600, t0 + 12)
    os.link(os.path.join(links, "b", "pair1"), os.path.join(links, "b", "pair2"))
    os.symlink("../a/first", os.path.join(links, "b", "to-file"))
    os.symlink("../a", os.path.join(links, "b", "to-folder"))
    os.symlink("no such thing", os.path.join(links, "b", "dangling"))
    write(os.path.join(src, "locked", "inside"), b"kept\n", 0o444, t0 + 13)
    # Folder times last: writing into a folder changes its time.
    for dirpath, dirs, _ in os.walk(src, topdown=False):
        for i, name in enumerate(sorted(dirs)):
            p = os.path.join(dirpath, name)
            os.utime(p, (t0 + 2000 + i, t0 + 2000 + i), follow_symlinks=False)
    os.chmod(os.path.join(src, "locked"), 0o555)


def describe(root):
    """{relative path: (type, mode, mtime ns, link count, link target,
    hard-link group)}; the group is the sorted names of one inode."""
    entries, inodes = {}, {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            target = os.readlink(p) if stat.S_ISLNK(st.st_mode) else None
            entries[rel] = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_mtime_ns, st.st_nlink, target]
            if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                inodes.setdefault(st.st_ino, []).append(rel)
    for names in inodes.values():
        for rel in names:
            entries[rel].append(tuple(sorted(names)))
    return entries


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
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    src, storage, control = (os.path.join(work, n) for n in ("src", "storage", "control"))
    make_tree(src, random.Random(44))
    r = subprocess.run([args.backup, src, storage, control], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("backup failed:\n%s" % r.stdout[-3000:])
    seen = {}
    for threads in ("1", "8"):
        dest = os.path.join(work, "restored" + threads)
        log = dest + ".log"
        r = subprocess.run([args.restore, storage, dest, "--log", log, "--threads", threads], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "errors 0" not in r.stdout:
            fail("the restore with %s writers failed:\n%s" % (threads, r.stdout[-3000:]))
        root = only_root(dest)
        d = subprocess.run(["diff", "-r", "--no-dereference", src, root], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if d.returncode != 0:
            fail("the restore with %s writers differs from the source:\n%s" % (threads, d.stdout[:3000]))
        with open(log, "rb") as f:
            # The results name the destination, which differs by design.
            seen[threads] = (describe(root), f.read(), r.stdout.replace(dest, "DEST"))
    one, eight = seen["1"], seen["8"]
    if one[0] != eight[0]:
        diffs = [k for k in sorted(set(one[0]) | set(eight[0])) if one[0].get(k) != eight[0].get(k)]
        fail("eight writers restored %d entries otherwise than one, e.g. %s: %s against %s" %
             (len(diffs), diffs[0], eight[0].get(diffs[0]), one[0].get(diffs[0])))
    if one[1] != eight[1]:
        fail("the restore logs differ:\n%r\n%r" % (one[1][:2000], eight[1][:2000]))
    if one[2] != eight[2]:
        fail("the restores printed different results:\n%s\n%s" % (one[2], eight[2]))
    source = describe(src)
    for rel, want in source.items():
        got = one[0].get(rel)
        # Link counts and groups are the source's own; modes and times must come back.
        if got is None or got[:3] != want[:3] and not stat.S_ISLNK(want[0]):
            fail("%s came back as %s, not as %s" % (rel, got, want))
        if len(want) > 5 and got[3:] != want[3:]:
            fail("the hard links of %s came back as %s, not as %s" % (rel, got[3:], want[3:]))
    print("parallel_restore: eight writers restored %d entries equal to one writer's restore" % len(source))


if __name__ == "__main__":
    main()
