#!/usr/bin/env python3
"""A destination folder swapped for a link while a restore writes it:

    restore_swaps.py --backup strx_backup --restore strx_restore --work DIR --format standard|fileCopy|fileZIP

The source holds "aa" and "zz", folders of 80 files each. Its backup is
restored with one writer, stopped (--stop-after-files) once the restore
has written 20 files of the folder it restores first (a data-based
storage's order is its own); then that folder is moved away and a link
to an outside folder put in its place, and the restore goes on. It must
write nothing into the outside folder, end with exit 3 and name on stderr
the files of the folder it could not restore; the other folder comes
back whole.

Prints "nothing written outside" when the restore held; each failure is named.
"""
import argparse
import os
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--backup", required=True)
    p.add_argument("--restore", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--format", required=True, choices=["standard", "fileCopy", "fileZIP"])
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
    for folder in ("aa", "zz"):
        os.makedirs(os.path.join(src, folder))
        for i in range(80):
            with open(os.path.join(src, folder, "f%04d.txt" % i), "wb") as f:
                f.write(b"%s %d\n" % (folder.encode(), i))
    cmd = [args.backup, src, storage, control]
    if args.format != "standard":
        cmd += ["--format", args.format]
    r = subprocess.run(cmd, env=env, capture_output=True, timeout=600)
    if r.returncode != 0:
        print("FAIL: backup exit %d: %s" % (r.returncode, r.stderr.decode()))
        return 1
    # Folders are restored in name order: 20 files in, the restore is in "aa".
    proc = subprocess.Popen([args.restore, storage, dest, "--threads", "1", "--stop-after-files", "20"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failures = []
    if not wait_stopped(proc):
        out, err = proc.communicate()
        print("FAIL: the restore ended (exit %d) before its step: %s" % (proc.returncode, err.decode()))
        return 1
    # Both folders are made with their parent; the one being filled holds files.
    made = [n for n in ("aa", "zz") if find_folder(dest, n) and os.listdir(find_folder(dest, n))]
    if len(made) != 1:
        os.kill(proc.pid, signal.SIGCONT)
        proc.communicate(timeout=600)
        print("FAIL: the restore stopped with %s holding files, not one folder" % made)
        return 1
    swapped, other = made[0], "zz" if made[0] == "aa" else "aa"
    folder = find_folder(dest, swapped)
    os.rename(folder, folder + ".away")
    os.symlink(outside, folder)
    os.kill(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=600)
    err = err.decode(errors="replace")
    written = sorted(os.listdir(outside))
    if written:
        failures.append("written outside the destination: %s" % written[:5])
    if proc.returncode != 3:
        failures.append("restore exit %d, not 3: %s" % (proc.returncode, err))
    named = [l for l in err.splitlines() if swapped in l and "was not restored" in l]
    if not named:
        failures.append("the swapped folder's files not named on stderr: %s" % err)
    whole = find_folder(dest, other)
    if not whole or len(os.listdir(whole)) != 80:
        failures.append("%s did not come back whole" % other)
    for f in failures:
        print("FAIL: %s: %s" % (args.format, f))
    if failures:
        return 1
    print("nothing written outside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
