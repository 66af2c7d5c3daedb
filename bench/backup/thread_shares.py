#!/usr/bin/env python3
"""Full backups of one tree under `perf record`, two builds in alternating
pairs: each run's wall time, the driving thread's busy share (its CPU over
the wall time) and the other threads' average cores, by thread name.

  thread_shares.py --tree DIR --work DIR --build NAME=STRX_BACKUP [--build NAME=...]
                   [--pairs 2] [--cores 0-7] [--threads N] [--readers N]

Each run backs up DIR into a fresh storage under --work (deleted before
and after; --work must be a folder of its own), pinned with taskset. The
driving thread is the process's first thread; a sample is 1/999 s of CPU.
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import time

PASSWORD = "benchmark password"


def scratch(work, name):
    path = os.path.join(work, name)
    if os.path.dirname(os.path.abspath(path)) != os.path.abspath(work):
        raise SystemExit("refusing to delete %s outside %s" % (path, work))
    shutil.rmtree(path, ignore_errors=True)
    return path


def run(binary, tree, work, cores, extra):
    repo, control = scratch(work, "storage"), scratch(work, "control")
    data = os.path.join(work, "perf.data")
    os.makedirs(control)
    with open(os.path.join(control, "planID"), "w") as f:
        f.write("5eed0000\n")
    cmd = ["perf", "record", "-F", "999", "-q", "-o", data, "--", "taskset", "-c", cores, binary, tree, repo,
           control] + extra
    start = time.monotonic()
    subprocess.run(cmd, check=True, env={**os.environ, "STRX_PASSWORD": PASSWORD}, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    out = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,comm"], check=True, capture_output=True,
                         text=True).stdout
    by_name, driving, pid = collections.Counter(), 0, None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        comm, ids = " ".join(parts[:-1]), parts[-1]
        if "/" not in ids:
            continue
        p, t = ids.split("/")
        if comm in ("perf", "taskset", "perf-exec"):
            continue
        pid = pid or p
        if p == t:
            driving += 1
        else:
            by_name[comm] += 1
    load = os.getloadavg()[0]
    scratch(work, "storage")
    scratch(work, "control")
    os.remove(data)
    return wall, driving / 999.0, {k: v / 999.0 for k, v in by_name.items()}, load


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--build", action="append", required=True, help="NAME=path of strx_backup")
    ap.add_argument("--pairs", type=int, default=2)
    ap.add_argument("--cores", default="0-7")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--readers", type=int)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    extra = ([] if args.threads is None else ["--threads", str(args.threads)]) + \
        ([] if args.readers is None else ["--readers", str(args.readers)])
    os.makedirs(args.work, exist_ok=True)
    for pair in range(args.pairs):
        order = builds if pair % 2 == 0 else builds[::-1]
        for name, binary in order:
            wall, driving, others, load = run(binary, args.tree, args.work, args.cores, extra)
            rest = sum(others.values())
            top = ", ".join("%s %.2f" % (k, v / wall) for k, v in sorted(others.items(), key=lambda kv: -kv[1])[:4])
            print("pair %d %-8s wall %6.2f s  driving thread busy %.2f  other threads %.2f cores (%s)  load %.1f" %
                  (pair, name, wall, driving / wall, rest / wall, top, load), flush=True)


if __name__ == "__main__":
    sys.exit(main())
