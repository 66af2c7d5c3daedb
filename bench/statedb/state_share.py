#!/usr/bin/env python3
"""The state database's share of a backup's driving thread, two builds side
by side.

Makes a tree of small files (or takes --tree, copied once), then in each
round backs it up with each build in turn, alternating which goes first:
a full backup, then one after every hundredth file changed. Each backup
runs pinned with --cpus, with --perf its main thread (the driving thread)
under `perf record`. Reported per step: wall and CPU seconds, and with
--perf the driving thread's samples and the share of them inside
libsqlite3 (SQLite's own code; the statements' callers come on top).

  state_share.py --backup NAME=BUILD/tools/strx_backup [--backup NAME=...]
                 --work DIR [--files 100000 | --tree /usr/include]
                 [--rounds 2] [--cpus 0-7] [--perf]

A build's tools find their libraries through LD_LIBRARY_PATH when given as
NAME=PROGRAM:LIBDIR. Every folder this writes is below --work, which must
be empty or made by an earlier run of this script (it holds the file
"state_share.work"); nothing outside it is removed.
"""
import argparse
import collections
import os
import random
import shutil
import subprocess
import sys
import time

MARK = "state_share.work"
PASSWORD = "state-share-bench"


def inside(work, path):
    work, path = os.path.realpath(work), os.path.realpath(path)
    if os.path.commonpath([work, path]) != work or work == path:
        raise SystemExit("refusing to remove %s: not below %s" % (path, work))
    return path


def remove(work, path):
    if os.path.exists(path):
        shutil.rmtree(inside(work, path))


def make_small_files(root, count, seed=7):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    for i in range(count):
        folder = os.path.join(root, "d%03d" % (i // 10000), "e%03d" % (i // 500 % 20))
        if i % 500 == 0:
            os.makedirs(folder, exist_ok=True)
        size = rng.randint(200, 6000)
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        with open(os.path.join(folder, "f%06d.txt" % i), "wb") as f:
            f.write(bytes(out[:size]))


def change_every_hundredth(root, round_):
    files = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names)
    for k, path in enumerate(files[round_ % 100::100]):
        with open(path, "ab") as f:
            f.write(b" changed %d %d\n" % (round_, k))
    return len(files[round_ % 100::100])


def run(cmd, env, cpus, perf_out):
    """Runs the backup pinned; with perf_out, perf records its main thread
    (the driving thread) from its start. Returns (wall s, CPU s)."""
    subprocess.run(["sync"])
    t0 = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cpus] + cmd, env={**os.environ, **env}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    perf = None
    if perf_out:
        # taskset execs the backup in its own process: the same ID.
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-t",
                                 str(proc.pid), "-o", perf_out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    if perf:
        perf.wait()
    if proc.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s" % (cmd[0], proc.returncode, err.decode(errors="replace")[-2000:]))
    return wall, usage.ru_utime + usage.ru_stime


def driving_thread_share(perf_out):
    """The samples perf took of the driving thread, and the share of them
    that were inside libsqlite3 itself (its own code, not what calls it)."""
    script = subprocess.run(["perf", "script", "-i", perf_out, "-F", "tid,ip,dso"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    lines = [line for line in script.splitlines() if line.strip()]
    return len(lines), sum("libsqlite3" in line for line in lines) / max(1, len(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--backup", action="append", required=True, help="NAME=PROGRAM[:LIBDIR]")
    ap.add_argument("--work", required=True)
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--tree")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--cpus", default="0-7")
    ap.add_argument("--perf", action="store_true")
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    if os.listdir(work) and not os.path.exists(os.path.join(work, MARK)):
        raise SystemExit("%s is neither empty nor a folder of this script" % work)
    open(os.path.join(work, MARK), "w").close()
    builds = []
    for given in args.backup:
        name, _, rest = given.partition("=")
        program, _, libdir = rest.partition(":")
        env = {"STRX_PASSWORD": PASSWORD}
        if libdir:
            env["LD_LIBRARY_PATH"] = libdir
        builds.append((name, os.path.abspath(program), env))

    for rnd in range(args.rounds):
        tree = os.path.join(work, "tree")
        remove(work, tree)
        if args.tree:
            shutil.copytree(args.tree, tree, symlinks=True)
        else:
            make_small_files(tree, args.files)
        order = builds if rnd % 2 == 0 else builds[::-1]
        for name, program, env in order:
            for d in ("storage", "control"):
                remove(work, os.path.join(work, name + "-" + d))
        for step in ("full", "1% changed"):
            if step != "full":
                changed = change_every_hundredth(tree, rnd)
            for name, program, env in order:
                storage, control = os.path.join(work, name + "-storage"), os.path.join(work, name + "-control")
                perf_out = os.path.join(work, "perf.data") if args.perf else None
                load = os.getloadavg()[0]
                wall, cpu = run([program, tree, storage, control], env, args.cpus, perf_out)
                line = "round %d %-10s %-6s wall %6.2f s  CPU %6.2f s  load %4.1f" % (rnd, step, name, wall, cpu, load)
                if perf_out:
                    samples, share = driving_thread_share(perf_out)
                    line += "  driving thread %5d samples, SQLite %4.1f %%" % (samples, 100 * share)
                    os.remove(perf_out)
                if step != "full":
                    line += "  (%d files changed)" % changed
                print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
