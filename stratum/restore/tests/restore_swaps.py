#!/usr/bin/env python3
"""A destination folder swapped while a restore writes it:

    restore_swaps.py --backup strx_backup --restore strx_restore --work DIR --format standard|fileCopy|fileZIP
                     [--swap link|move-out|replace] [--threads N]

The source holds "aa" and "zz", folders of 80 files each (3,000 with more
than one writer, so that the writers cannot be done with a folder when the
restore stops). Its backup is restored with --threads writers (one by
default), stopped (--stop-after-files) once the restore has written 20 files;
then the folder it is filling is swapped and the restore goes on:

  link      the folder moved away and a link to an outside folder put in
            its place: nothing may be written into the outside folder;
  move-out  the folder moved into the outside folder, out of the
            destination: nothing new may appear in it once it is there (a
            file the restore had named in it before it learnt is taken out
            again), and no part file is left in it;
  replace   the folder moved away within the destination and an empty one
            put in its place: neither gets anything new.

Every time the restore must end with exit 3 and name on stderr the files of
that folder it did not restore: each of its files is either where the
restore left it or named, never both; the other folder comes back whole.

Prints "nothing written outside" when the restore held; each failure is named.
"""
import argparse
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rundriver", "tests"))
from swaps_during_backup import wait_stopped  # noqa: E402

PASSWORD = "restore swaps test password"


def find_folder(root, name):
    for base, dirs, files in os.walk(root):
        if name in dirs:
            return os.path.join(base, name)
    return None


def listing(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


def swap(kind, folder, outside):
    """Swaps folder as kind says; returns where the restore's own folder went."""
    if kind == "link":
        os.rename(folder, folder + ".away")
        os.symlink(outside, folder)
        return folder + ".away"
    if kind == "move-out":
        moved = os.path.join(outside, os.path.basename(folder))
        os.rename(folder, moved)
        return moved
    os.rename(folder, folder + ".away")
    os.mkdir(folder)
    return folder + ".away"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--backup", required=True)
    p.add_argument("--restore", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--format", required=True, choices=["standard", "fileCopy", "fileZIP"])
    p.add_argument("--swap", default="link", choices=["link", "move-out", "replace"])
    p.add_argument("--threads", type=int, default=1)
    args = p.parse_args()
    if os.path.exists(args.work) and os.listdir(args.work):
        print("FAIL: --work must be a new or empty folder: " + args.work)
        return 1
    work = args.work
    src, outside, dest = (os.path.join(work, n) for n in ("src", "outside", "restored"))
    storage, control = os.path.join(work, "storage"), os.path.join(work, "control")
    os.makedirs(os.path.join(work, "tmp"))
    os.makedirs(outside)
    env = dict(os.environ, STRX_PASSWORD=PASSWORD, TMPDIR=os.path.join(work, "tmp"))
    count = 80 if args.threads == 1 else 3000
    names = {"f%04d.txt" % i for i in range(count)}
    for folder in ("aa", "zz"):
        os.makedirs(os.path.join(src, folder))
        for name in names:
            with open(os.path.join(src, folder, name), "wb") as f:
                f.write(b"%s %s\n" % (folder.encode(), name.encode()))
    cmd = [args.backup, src, storage, control]
    if args.format != "standard":
        cmd += ["--format", args.format]
    r = subprocess.run(cmd, env=env, capture_output=True, timeout=600)
    if r.returncode != 0:
        print("FAIL: backup exit %d: %s" % (r.returncode, r.stderr.decode()))
        return 1
    proc = subprocess.Popen([args.restore, storage, dest, "--threads", str(args.threads), "--stop-after-files", "20"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failures = []
    if not wait_stopped(proc):
        out, err = proc.communicate()
        print("FAIL: the restore ended (exit %d) before its step: %s" % (proc.returncode, err.decode()))
        return 1
    # Both folders are made with their parent; the one being filled holds
    # some of its files, not all.
    filling = [n for n in ("aa", "zz") if find_folder(dest, n) and 0 < len(listing(find_folder(dest, n))) < count]
    if len(filling) != 1:
        os.kill(proc.pid, signal.SIGCONT)
        proc.communicate(timeout=600)
        print("FAIL: the restore stopped with %s being filled, not one folder" % filling)
        return 1
    swapped, other = filling[0], "zz" if filling[0] == "aa" else "aa"
    folder = find_folder(dest, swapped)
    gone = swap(args.swap, folder, outside)
    there = listing(gone)
    os.kill(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=600)
    err = err.decode(errors="replace")
    if args.swap == "link":
        written = sorted(os.listdir(outside))
        if written:
            failures.append("written outside the destination: %s" % written[:5])
    else:
        left = listing(gone)
        if left - there:
            failures.append("written into the folder after it left: %s" % sorted(left - there)[:5])
        if any(n.startswith(".strx-part") for n in left):
            failures.append("a part file left in the folder that left: %s" % sorted(left)[:5])
        if args.swap == "replace" and listing(folder):
            failures.append("written into the folder put in its place: %s" % sorted(listing(folder))[:5])
    if proc.returncode != 3:
        failures.append("restore exit %d, not 3: %s" % (proc.returncode, err))
    if not [line for line in err.splitlines() if swapped in line and "was not restored" in line]:
        failures.append("the swapped folder's files not named on stderr: %s" % err[:2000])
    elif args.swap != "link":
        named = {m.group(1) for m in re.finditer(r"'[^'\n]*[\\/]%s[\\/]([^'\\/\n]+)' was not restored" % swapped, err)}
        kept = listing(gone) & names
        if kept & named:
            failures.append("named and yet left in the folder: %s" % sorted(kept & named)[:5])
        if names - kept - named:
            failures.append("neither left nor named: %s" % sorted(names - kept - named)[:5])
    whole = find_folder(dest, other)
    if not whole or listing(whole) != names:
        failures.append("%s did not come back whole" % other)
    for f in failures:
        print("FAIL: %s, %s, %d writers: %s" % (args.format, args.swap, args.threads, f))
    if failures:
        return 1
    print("nothing written outside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
