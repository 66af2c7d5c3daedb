#!/usr/bin/env python3
"""Items swapped for links while a backup runs, through the backup and restore programs:

    swaps_during_backup.py --tools BUILD/tools --work DIR --format standard|fileCopy|fileZIP

The source holds "zz" and "yy", folders of 60 files each, and an outside
folder holds files of the same names whose bytes say OUTSIDE. The backup
is stopped once it is under way (the data-based run, which stores a
checkpoint after each file here, at its eleventh; a file-copy run as it is
about to read its third file); then "zz" is moved away and a link to the outside
folder put in its place, and a third of the files of "yy" are each
replaced by a link to the outside file of its name; then the run goes on.
It must end with exit 0 or 3 (an item it refused is named), and neither
its storage nor its restore may hold a byte of the outside files.

Prints "nothing from outside" when every format held; each failure is named.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

PASSWORD = "swaps test password"
SECRET = b"OUTSIDE-SECRET"


def wait_stopped(proc, bound=300):
    """True once proc stopped itself (SIGSTOP), false when it ended first."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        with open("/proc/%d/stat" % proc.pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return True
        time.sleep(0.05)
    raise SystemExit("FAIL: the program did not stop at its hook within %d s" % bound)


def files_holding(root, needle):
    found = []
    for base, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(base, name)
            if os.path.islink(p):
                continue
            with open(p, "rb") as f:
                if needle in f.read():
                    found.append(os.path.relpath(p, root))
    return found


def run(args):
    work = os.path.join(args.work, args.format)
    src, outside = os.path.join(work, "src"), os.path.join(work, "outside")
    storage, control, dest = (os.path.join(work, n) for n in ("storage", "control", "restored"))
    os.makedirs(os.path.join(work, "tmp"))
    env = dict(os.environ, STRX_PASSWORD=PASSWORD, TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(outside)
    for folder in ("zz", "yy"):
        os.makedirs(os.path.join(src, folder))
        for i in range(60):
            name = "f%04d.txt" % i
            with open(os.path.join(src, folder, name), "wb") as f:
                f.write(b"inside %s %d\n" % (folder.encode(), i))
            with open(os.path.join(outside, name), "wb") as f:
                f.write(SECRET + b" %d\n" % i)
    cmd = [os.path.join(args.tools, "strx_backup"), src, storage, control]
    if args.format == "standard":
        cmd += ["--checkpoint-seconds", "0", "--readers", "1", "--stop-at-checkpoint-step", "41"]
    else:
        cmd += ["--format", args.format, "--stop-at-hook", "changing:3"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failures = []
    if not wait_stopped(proc):
        out, err = proc.communicate()
        return ["%s: the backup ended (exit %d) before its hook: %s" % (args.format, proc.returncode, err.decode())]
    zz = os.path.join(src, "zz")
    os.rename(zz, zz + ".away")
    os.symlink(outside, zz)
    for i in range(20, 40):
        name = "f%04d.txt" % i
        os.remove(os.path.join(src, "yy", name))
        os.symlink(os.path.join(outside, name), os.path.join(src, "yy", name))
    os.kill(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=600)
    if proc.returncode not in (0, 3):
        failures.append("backup exit %d: %s" % (proc.returncode, err.decode()))
    # A file-copy storage holds the files as they are; a data-based one
    # is compressed and encrypted, so its restore tells.
    if args.format != "standard":
        failures += ["stored from outside: " + p for p in files_holding(storage, SECRET)]
    r = subprocess.run([os.path.join(args.tools, "strx_restore"), storage, dest], env=env, capture_output=True,
                       timeout=600)
    if r.returncode not in (0, 3):
        failures.append("restore exit %d: %s" % (r.returncode, r.stderr.decode()))
    failures += ["restored from outside: " + p for p in files_holding(dest, SECRET)]
    return ["%s: %s" % (args.format, f) for f in failures]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tools", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--format", required=True, choices=["standard", "fileCopy", "fileZIP"])
    args = p.parse_args()
    if os.path.exists(args.work) and os.listdir(args.work):
        print("FAIL: --work must be a new or empty folder: " + args.work)
        return 1
    failures = run(args)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("nothing from outside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
