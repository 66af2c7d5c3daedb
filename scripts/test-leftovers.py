#!/usr/bin/env python3
"""After a test run: lists the processes of the run still alive (their
environment carries STRX_TEST_RUN=SCRATCH, or their command line or working
folder points into SCRATCH), kills them, and lists what the tests left in
SCRATCH before removing it. Fails when a process was left.

Usage: test-leftovers.py SCRATCH   (a folder /tmp/strx-* made for the run)
"""
import os
import re
import shutil
import signal
import sys
import time


def processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            yield int(name)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def of_the_run(pid, scratch):
    mark = b"STRX_TEST_RUN=" + scratch.encode()
    if mark in read(f"/proc/{pid}/environ").split(b"\0"):
        return True
    if scratch.encode() in read(f"/proc/{pid}/cmdline"):
        return True
    try:
        cwd = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return False
    return cwd == scratch or cwd.startswith(scratch + "/")


def alive(pid):
    stat = read(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rfind(b")") + 2:][:1] != b"Z"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    scratch = os.path.realpath(sys.argv[1])
    # It removes what it is given: only a scratch folder of a run.
    if not re.fullmatch(r"/tmp/strx-[A-Za-z0-9]+", scratch) or not os.path.isdir(scratch):
        print(f"test-leftovers: refusing {scratch}: not a scratch folder of a run", file=sys.stderr)
        return 2
    me = {os.getpid(), os.getppid()}
    left = [p for p in processes() if p not in me and of_the_run(p, scratch)]
    for pid in left:
        cmd = read(f"/proc/{pid}/cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
        print(f"test-leftovers: process {pid} of the run still runs: {cmd}", file=sys.stderr)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 10
    while any(alive(p) for p in left) and time.monotonic() < deadline:
        time.sleep(0.05)
    entries = sorted(os.listdir(scratch))
    if entries:
        shown = ", ".join(entries[:20]) + (", ..." if len(entries) > 20 else "")
        print(f"test-leftovers: the tests left {len(entries)} entries in {scratch}: {shown}", file=sys.stderr)
    shutil.rmtree(scratch, ignore_errors=True)
    if left:
        print(f"test-leftovers: {len(left)} processes of the run were left running (killed)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
