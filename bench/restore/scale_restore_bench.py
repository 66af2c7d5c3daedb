#!/usr/bin/env python3
"""Restores of trees of many small files at growing counts, beside
`restic restore`, in one run: how each restore's time grows with its files.

For each count (default 25,000, 100,000 and 400,000 files of 64 B to 4 KiB
of text, 100 to a folder and 100 folders to a group) the tree is made
once, stored once by strx_backup and by restic (not timed), then restored
in full --rounds times by each tool, the order rotated per round:
strx_restore, an earlier build's strx_restore (--base-restore, with its
libraries through --base-lib) and restic. Each restore goes into a fresh
folder under --work, is compared with the tree in the first round
(diff -r), and is removed. Reported per restore: wall and CPU seconds and
peak RSS (/usr/bin/time -v); per count: each build's median ratio to
restic; per 4x files: the growth of each tool's median time.

  scale_restore_bench.py --strx-backup BUILD/tools/strx_backup
                         --strx-restore BUILD/tools/strx_restore
                         [--base-restore BASE/strx_restore --base-lib BASE/lib]
                         [--work /dev/shm/restore-scale] [--counts 25000,100000,400000]
                         [--rounds 3] [--threads N] [--json OUT]

Only folders under --work are made or removed; --work itself must be a
folder the script may fill (it refuses / and the home folder).
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import text_bytes, time_v_or_exit, tree_difference  # noqa: E402

PASSWORD = "benchmark password"


def inside(work, path):
    path = os.path.realpath(path)
    if os.path.commonpath([work, path]) != work or path == work:
        raise SystemExit("refusing to remove %s: not inside %s" % (path, work))
    return path


def remove(work, path):
    if os.path.lexists(path):
        shutil.rmtree(inside(work, path))


def make_tree(root, count):
    rng = random.Random(4021)
    chunk = text_bytes(rng, 1 << 20)
    for i in range(count):
        folder = os.path.join(root, "g%03d" % (i // 10000), "d%03d" % (i // 100 % 100))
        if i % 100 == 0:
            os.makedirs(folder)
        size = rng.randint(64, 4096)
        start = rng.randrange(0, len(chunk) - size)
        with open(os.path.join(folder, "f%06d.txt" % i), "wb") as f:
            f.write(chunk[start:start + size])


def run(cmd, env):
    subprocess.run(cmd, env={**os.environ, **env}, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--strx-backup", required=True)
    ap.add_argument("--strx-restore", required=True)
    ap.add_argument("--base-restore")
    ap.add_argument("--base-lib", help="LD_LIBRARY_PATH for --base-restore")
    ap.add_argument("--work", default="/dev/shm/restore-scale")
    ap.add_argument("--counts", default="25000,100000,400000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, help="strx_restore --threads")
    ap.add_argument("--json")
    args = ap.parse_args()
    work = os.path.realpath(args.work)
    if work in ("/", os.path.realpath(os.path.expanduser("~"))):
        raise SystemExit("refusing --work %s" % work)
    os.makedirs(work, exist_ok=True)
    counts = [int(c) for c in args.counts.split(",")]
    threads = ["--threads", str(args.threads)] if args.threads else []
    tools = [("strx", os.path.abspath(args.strx_restore), {})]
    if args.base_restore:
        tools.append(("base", os.path.abspath(args.base_restore),
                      {"LD_LIBRARY_PATH": os.path.abspath(args.base_lib)} if args.base_lib else {}))
    tools.append(("restic", None, {}))
    results = {}
    for count in counts:
        tree = os.path.join(work, "tree-%d" % count)
        repo = os.path.join(work, "strx-%d" % count)
        control = os.path.join(work, "strx-control-%d" % count)
        restic_env = {"RESTIC_PASSWORD": PASSWORD, "RESTIC_REPOSITORY": os.path.join(work, "restic-%d" % count),
                      "RESTIC_CACHE_DIR": os.path.join(work, "restic-cache")}
        for p in (tree, repo, control, restic_env["RESTIC_REPOSITORY"]):
            remove(work, p)
        make_tree(tree, count)
        run([os.path.abspath(args.strx_backup), tree, repo, control], {"STRX_PASSWORD": PASSWORD})
        run(["restic", "init"], restic_env)
        run(["restic", "backup", "--quiet", tree], restic_env)
        print("%d files stored" % count, flush=True)
        for rnd in range(args.rounds):
            order = tools[rnd % len(tools):] + tools[:rnd % len(tools)]
            for name, binary, env in order:
                dest = os.path.join(work, "dest")
                remove(work, dest)
                os.makedirs(dest)
                if name == "restic":
                    t = time_v_or_exit(["restic", "restore", "latest", "--target", dest], restic_env)
                    restored = dest + tree
                else:
                    t = time_v_or_exit([binary, repo, dest, "--log", os.path.join(work, "restoreLog.txt")] + threads,
                                       {"STRX_PASSWORD": PASSWORD, **env})
                    (root,) = os.listdir(dest)
                    restored = os.path.join(dest, root)
                if rnd == 0:
                    difference = tree_difference(tree, restored)
                    if difference:
                        raise SystemExit("%s's restore of %d files differs:\n%s" % (name, count, difference))
                remove(work, dest)
                load = os.getloadavg()[0]
                results.setdefault(name, {}).setdefault(count, []).append(
                    {"wall": t.wall, "cpu": t.cpu, "rssKiB": t.rss, "load": load})
                print("%7d files  round %d  %-6s wall %7.2f s  cpu %7.2f s  peak RSS %7.1f MiB  load %5.1f" %
                      (count, rnd, name, t.wall, t.cpu, t.rss / 1024, load), flush=True)
        for p in (tree, repo, control, restic_env["RESTIC_REPOSITORY"]):
            remove(work, p)

    def median(name, count, key="wall"):
        return statistics.median(r[key] for r in results[name][count])

    print("\nmedians (wall s / cpu s / peak MiB) and ratio to restic's wall time:")
    for count in counts:
        for name, _, _ in tools:
            print("%7d  %-6s %7.2f / %7.2f / %6.1f   x restic %.2f" %
                  (count, name, median(name, count), median(name, count, "cpu"),
                   max(r["rssKiB"] for r in results[name][count]) / 1024,
                   median(name, count) / median("restic", count)))
    print("\ngrowth of the median wall (cpu) time per 4x files:")
    for name, _, _ in tools:
        steps = ["%d->%d: %.2fx (%.2fx)" % (a, b, median(name, b) / median(name, a),
                                              median(name, b, "cpu") / median(name, a, "cpu"))
                 for a, b in zip(counts, counts[1:])]
        print("  %-6s %s" % (name, ", ".join(steps)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
