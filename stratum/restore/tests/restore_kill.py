#!/usr/bin/env python3
"""Restores killed with SIGKILL at random moments leave no partial file
under a file's own name, and the next restore completes:

    restore_kill.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR [--kills N]
                    [--format standard|fileCopy]

A tree of large and small files is backed up once and restored whole to
learn how long a restore takes; then N restores, each into a folder of its
own, are killed after a random part of that time. Every regular file that a
killed restore left under a name of the tree must equal the source file
(files under the restorer's part names, ".strx-part-*", may be partial, and
the marker ".strx-restoring" of an unfinished root is the restorer's own).
Each killed restore is run again into its folder, which finishes it: it
must complete and equal the tree (unless the killed one had finished: its
marker is gone and its tree is equal).
The temporary folders the killed restores left are removed by the next
restore, which must complete and equal the tree. A file-copy storage
(--format fileCopy) is restored under the source's whole path. Prints what
is wrong and exits 1.
"""
import argparse
import os
import random
import subprocess
import sys
import time


def fail(message):
    print("restore_kill: " + message)
    sys.exit(1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(src, rng):
    for i in range(4):
        write(os.path.join(src, "large", "l%d.bin" % i), rng.randbytes(12 << 20))
    for i in range(150):
        write(os.path.join(src, "small", "d%d" % (i % 5), "s%03d.txt" % i), rng.randbytes(rng.randrange(1, 20000)))


def only_root(dest, src=None):
    if src is not None:
        # A file-copy storage comes back under the drive letter and the source's whole path.
        return os.path.join(dest, "C" + src)
    names = [n for n in os.listdir(dest) if n != ".strx-restoring"]
    if len(names) != 1:
        fail("expected one restored root in %s, found %s" % (dest, names))
    return os.path.join(dest, names[0])


def equal(src, root):
    return subprocess.run(["diff", "-r", "-q", src, root], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def finished(dest, src=None):
    """Whether the restore into dest may have ended: its root stands without its marker."""
    if not os.path.isdir(dest) or not os.listdir(dest):
        return False
    root = dest if src is not None else only_root(dest)
    return os.path.isdir(root) and not os.path.exists(os.path.join(root, ".strx-restoring"))


def check_no_partial_file(src, root):
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            if name.startswith(".strx-part-") or name == ".strx-restoring" or os.path.islink(p):
                continue
            rel = os.path.relpath(p, root)
            with open(p, "rb") as a, open(os.path.join(src, rel), "rb") as b:
                if a.read() != b.read():
                    fail("a killed restore left %s under its name with other data (%d bytes)" %
                         (rel, os.path.getsize(p)))


def machine_folders(tmp):
    return [n for n in os.listdir(tmp) if n.startswith("strx_restore-")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backup", required=True)
    ap.add_argument("--restore", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--kills", type=int, default=8)
    ap.add_argument("--format", default="standard")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    src, storage, control, tmp = (os.path.join(work, n) for n in ("src", "storage", "control", "tmp"))
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("WINSIM_ROOT", None)
    rng = random.Random(41)
    make_tree(src, rng)
    mirror = src if args.format != "standard" else None
    r = subprocess.run([args.backup, src, storage, control, "--format", args.format], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("backup failed:\n%s" % r.stdout[-3000:])

    def restore(dest):
        return subprocess.Popen([args.restore, storage, dest, "--log", dest + ".log"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=env)

    started = time.monotonic()
    p = restore(os.path.join(work, "whole"))
    out = p.communicate()[0]
    took = time.monotonic() - started
    if p.returncode != 0:
        fail("restore failed:\n%s" % out)

    for k in range(args.kills):
        dest = os.path.join(work, "killed%d" % k)
        p = restore(dest)
        time.sleep(rng.uniform(0, took))
        p.kill()
        p.communicate()
        if os.path.isdir(dest) and os.listdir(dest):
            check_no_partial_file(src, only_root(dest, mirror))
        if p.returncode == 0 or (finished(dest, mirror) and equal(src, only_root(dest, mirror))):
            # Done before the kill came: nothing to finish.
            continue
        again = restore(dest)
        out = again.communicate()[0]
        if again.returncode != 0 or "errors 0" not in out:
            fail("the restore run again into killed restore %d's folder failed:\n%s" % (k, out[-3000:]))
        r = subprocess.run(["diff", "-r", src, only_root(dest, mirror)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            fail("the restore that finished killed restore %d differs:\n%s" % (k, r.stdout[:3000]))

    dest = os.path.join(work, "after")
    p = restore(dest)
    out = p.communicate()[0]
    if p.returncode != 0 or "errors 0" not in out:
        fail("the restore after the kills failed:\n%s" % out)
    r = subprocess.run(["diff", "-r", src, only_root(dest, mirror)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("the restore after the kills differs:\n%s" % r.stdout[:3000])
    left = machine_folders(tmp)
    if left:
        fail("temporary folders of killed restores are still there: %s" % left)
    print("restore_kill: %d killed restores left no partial file under its name, each finished where it was "
          "killed; the next one is equal" % args.kills)


if __name__ == "__main__":
    main()
