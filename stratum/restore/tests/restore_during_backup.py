#!/usr/bin/env python3
"""Restores started while an incremental run rewrites every folder each
give back one complete run's tree, or refuse with an error:

    restore_during_backup.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR

A tree of many folders is backed up; then a file of every folder changes
and a second run starts (a checkpoint after each folder keeps it going for
a while). Restores run one after another until the second run has ended,
and once more after it. Each restore that exits 0 must equal the tree as of
run 1 or as of run 2, file for file; one that refuses must exit non-zero.
The last one must equal run 2's tree. Then a third run is killed: a restore
still gives run 2's tree, with a warning that names the unfinished run, and
--unfinished restores with a warning too. Prints what is wrong and exits 1.
"""
import argparse
import os
import subprocess
import sys
import time


def fail(message):
    print("restore_during_backup: " + message)
    sys.exit(1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def differs(a, b):
    r = subprocess.run(["diff", "-r", "--no-dereference", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return r.returncode != 0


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
    ap.add_argument("--folders", type=int, default=60)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    src, storage, control = (os.path.join(work, n) for n in ("src", "storage", "control"))
    for i in range(args.folders):
        for j in range(3):
            write(os.path.join(src, "f%03d" % (i // 10), "g%03d" % i, "file%d.txt" % j), b"run 1 %d %d\n" % (i, j))
    r = subprocess.run([args.backup, src, storage, control], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("run 1 failed:\n%s" % r.stdout[-3000:])
    snaps = [os.path.join(work, "snap1"), os.path.join(work, "snap2")]
    subprocess.run(["cp", "-a", src, snaps[0]], check=True)
    for i in range(args.folders):
        write(os.path.join(src, "f%03d" % (i // 10), "g%03d" % i, "file0.txt"), b"run 2 changed %d\n" % i)
    write(os.path.join(src, "added in run 2.txt"), b"new\n")
    subprocess.run(["cp", "-a", src, snaps[1]], check=True)

    backup = subprocess.Popen([args.backup, src, storage, control, "--each-folder"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    outcomes = {"run 1": 0, "run 2": 0, "refused": 0}
    k = 0
    give_up = time.monotonic() + 900
    while True:
        running = backup.poll() is None
        if running and time.monotonic() > give_up:
            backup.kill()
            fail("waited 900 s for run 2 to end; the restores meanwhile: %s; its output:\n%s" %
                 (outcomes, backup.communicate()[0][-3000:]))
        dest = os.path.join(work, "restored%d" % k)
        log = dest + ".log"
        r = subprocess.run([args.restore, storage, dest, "--log", log], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            if not running:
                fail("the restore after run 2 failed:\n%s" % r.stdout)
            outcomes["refused"] += 1
        else:
            root = only_root(dest)
            if not differs(snaps[0], root):
                outcomes["run 1"] += 1
            elif not differs(snaps[1], root):
                outcomes["run 2"] += 1
            else:
                report = subprocess.run(["diff", "-rq", snaps[1], root], stdout=subprocess.PIPE, text=True).stdout
                fail("restore %d exited 0 with a tree of no complete run:\n%s" % (k, report[:3000]))
            if not running and differs(snaps[1], root):
                fail("the restore after run 2 is not run 2's tree")
        k += 1
        if not running:
            break
    out = backup.communicate()[0]
    if backup.returncode != 0:
        fail("run 2 failed:\n%s" % out[-3000:])

    for i in range(args.folders):
        write(os.path.join(src, "f%03d" % (i // 10), "g%03d" % i, "file1.txt"), b"run 3 changed %d\n" % i)
    r = subprocess.run([args.backup, src, storage, control, "--each-folder", "--kill-at-checkpoint-step", "80"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode == 0:
        fail("run 3 was not killed:\n%s" % r.stdout[-2000:])
    dest = os.path.join(work, "after-kill")
    r = subprocess.run([args.restore, storage, dest, "--log", dest + ".log"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0 or "run (3) has not finished; restoring run 2" not in r.stdout:
        fail("restore after the killed run:\n%s" % r.stdout)
    if differs(snaps[1], only_root(dest)):
        fail("the restore after the killed run 3 is not run 2's tree")
    # As of a time while run 3 was writing: run 2's tree, never a mix.
    dest = os.path.join(work, "as-of-now")
    r = subprocess.run([args.restore, storage, dest, "--log", dest + ".log", "--time", str(int(time.time()) + 1)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0 or "run (3) had not finished by the time asked for; restoring run 2" not in r.stdout:
        fail("restore as of a time after the killed run began:\n%s" % r.stdout)
    if differs(snaps[1], only_root(dest)):
        fail("the restore as of a time while run 3 wrote is not run 2's tree")
    r = subprocess.run([args.restore, storage, os.path.join(work, "before-all"), "--time", "1"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode == 0 or "no run of the storage had begun by the time asked for" not in r.stdout:
        fail("a restore as of a time before any run did not refuse:\n%s" % r.stdout)
    dest = os.path.join(work, "unfinished")
    r = subprocess.run([args.restore, storage, dest, "--log", dest + ".log", "--unfinished"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0 or "restoring what the unfinished run 3 stored" not in r.stdout:
        fail("restore of the unfinished run:\n%s" % r.stdout)
    print("restore_during_backup: %d restores, each one complete run's tree or refused: %s" % (k, outcomes))


if __name__ == "__main__":
    main()
