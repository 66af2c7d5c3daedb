#!/usr/bin/env python3
"""Special files and names longer than a file-copy storage keeps, through the programs:

    pipes_sockets_devices.py --backup strx_backup --restore strx_restore --work DIR --format standard|fileCopy|fileZIP

The source holds a file, a FIFO, a socket and (as root) a character
device, and files with names of 248 to 255 characters. Every backup must
end within its bound with exit 3, each item it cannot keep named on
stderr: sockets and devices in every format, the FIFO in the file-copy
ones, and there each long name with the shortened name it is stored
under. The restore brings back the file, the FIFO (data-based) and every
long name (data-based: as it is; file-copy: under its shortened name).
A file-copy source that then also holds a file named like one of those
shortened names is backed up within its bound again, naming the name the
two share, and its restore holds that file.

Prints "every item kept or named" when all held; each failure is named.
"""
import argparse
import os
import socket
import stat
import subprocess
import sys

PASSWORD = "special items test password"
BOUND = 300


def run(cmd, env):
    try:
        r = subprocess.run(cmd, env=env, capture_output=True, timeout=BOUND)
    except subprocess.TimeoutExpired:
        return None
    return r.returncode, r.stderr.decode(errors="replace")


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
    filecopy = args.format != "standard"
    work = args.work
    src, storage, control = (os.path.join(work, n) for n in ("src", "storage", "control"))
    os.makedirs(src)
    os.makedirs(os.path.join(work, "tmp"))
    env = dict(os.environ, STRX_PASSWORD=PASSWORD, TMPDIR=os.path.join(work, "tmp"))
    with open(os.path.join(src, "plain.txt"), "w") as f:
        f.write("plain\n")
    os.mkfifo(os.path.join(src, "fifo"), 0o640)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(src, "sock"))
    specials = ["sock"] + (["fifo"] if filecopy else [])
    if os.geteuid() == 0:
        os.mknod(os.path.join(src, "null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        specials.append("null")
    longs = ["%03d" % n + "x" * (n - 3) for n in range(248, 256)]
    for name in longs:
        with open(os.path.join(src, name), "w") as f:
            f.write(name[:3] + "\n")
    cmd = [args.backup, src, storage, control] + (["--format", args.format] if filecopy else [])
    failures = []
    r = run(cmd, env)
    if r is None:
        print("FAIL: %s: the backup did not end within %d s" % (args.format, BOUND))
        return 1
    code, err = r
    if code != 3:
        failures.append("backup exit %d, not 3: %s" % (code, err))
    for name in specials:
        if not any("/" + name + "'" in l for l in err.splitlines()):
            failures.append("%s not named by the backup: %s" % (name, err))
    short = {}
    for name in longs:
        lines = [l for l in err.splitlines() if name in l and "shortened name" in l]
        if filecopy and not lines:
            failures.append("%s... not named with its shortened name" % name[:10])
        if lines:
            short[name] = lines[0].rsplit("shortened name '", 1)[1].rstrip("'")
    dest = os.path.join(work, "restored")
    r = run([args.restore, storage, dest], env)
    if r is None or r[0] != 0:
        failures.append("restore: %s" % (r,))
    got = {}
    for base, dirs, files in os.walk(dest):
        for name in files:
            got[name] = os.path.join(base, name)
    if "plain.txt" not in got:
        failures.append("plain.txt not restored")
    if not filecopy and ("fifo" not in got or not stat.S_ISFIFO(os.lstat(got["fifo"]).st_mode)):
        failures.append("the FIFO did not come back as a FIFO")
    for name in longs:
        if (short.get(name, name) if filecopy else name) not in got:
            failures.append("%s... not restored" % name[:10])
    if filecopy and short:
        # A file named like a shortened name: the two share the stored name.
        taken = short[longs[-1]]
        with open(os.path.join(src, taken), "w") as f:
            f.write("the short name's own\n")
        r = run(cmd, env)
        if r is None:
            failures.append("the backup with a file named like a shortened name did not end within %d s" % BOUND)
        else:
            code, err = r
            if code != 3 or not any("which '" in l and taken in l for l in err.splitlines()):
                failures.append("the shared stored name not named (exit %d): %s" % (code, err))
            dest2 = os.path.join(work, "restored2")
            run([args.restore, storage, dest2], env)
            found = [os.path.join(b, n) for b, _, fs in os.walk(dest2) for n in fs if n == taken]
            if not found or open(found[0]).read() != "the short name's own\n":
                failures.append("the file named like the shortened name did not come back")
    for f in failures:
        print("FAIL: %s: %s" % (args.format, f))
    if failures:
        return 1
    print("every item kept or named")
    return 0


if __name__ == "__main__":
    sys.exit(main())
