#!/usr/bin/env python3
"""Trees of many small files: our run driver beside restic (and borg where
it finishes in reasonable time), at 25,000, 100,000 and 400,000 files.

For each size a tree of small text files (100 bytes to 4 KiB, in folders of
100, fifty folders to a parent) is made once under the work folder, then,
for each tool with a fresh repository, in an order rotated per round (an
earlier build, as in backup_bench.py, right beside ours), the tree read
once beforehand so that no tool meets it out of the page cache alone:

  full      the first backup
  nochange  a second backup, nothing changed
  change1   a backup after 1 % of the files were rewritten (every 100th
            file gets new bytes and a later modification time)
  restore   a full restore of the last backup, compared with the tree

Per step and tool: wall time, CPU time, peak RSS (/usr/bin/time -v); our
ratios to each peer; and each step's growth per 4x files (its time at N
files over its time at N/4), against 4.0 for a step whose time grows as its
files. --base-backup (and --base-restore) run an earlier build beside, as
"base", alternating with ours.

  scale_bench.py --strx-backup BUILD/tools/strx_backup --strx-restore BUILD/tools/strx_restore
                 [--base-backup B --base-restore R] [--sizes 25000,100000,400000]
                 [--peers restic,borg] [--borg-max 100000] [--rounds 1]
                 [--steps full,nochange,change1,restore] [--work DIR] [--json OUT]

The trees, repositories and the tools' temporary files (TMPDIR) live
under --work (a 400,000-file tree takes about 1.6 GB with its blocks);
only folders under it are ever removed. The made files are dated long
ago, so the first no-change run finds nothing changed.
"""
import argparse
import json
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_bench  # noqa: E402
from backup_bench import Borg, Restic, Strx, measure, median  # noqa: E402
from benchlib import text_bytes  # noqa: E402

FILES_PER_FOLDER = 100
FOLDERS_PER_PARENT = 50
# The made files' modification time, long before any run: a file changed
# shortly before a run's start counts as changed in the next one, which
# would blur the no-change step of a tree made just before.
MADE_TIME_NS = 1_700_000_000 * 1_000_000_000


def inside(work, path):
    """path, once it is known to lie inside work: nothing else is removed here."""
    w, p = os.path.realpath(work), os.path.realpath(path)
    if p == w or not p.startswith(w + os.sep):
        raise SystemExit("refusing to remove %s: it is not inside the work folder %s" % (path, work))
    return path


def file_path(root, i):
    folder = i // FILES_PER_FOLDER
    return os.path.join(root, "p%03d" % (folder // FOLDERS_PER_PARENT), "f%05d" % folder, "n%07d.txt" % i)


def read_tree(root):
    """Reads every file once, untimed: whichever tool comes first would
    otherwise read a tree evicted since it was made from the disk, and the
    others from the page cache."""
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def make_tree(work, count, seed=7):
    """A tree of count small files under work/trees, made once."""
    root = os.path.join(work, "trees", "small%d" % count)
    if os.path.isdir(root):
        return root
    part = root + ".part"
    if os.path.isdir(part):
        shutil.rmtree(inside(work, part))
    rng = random.Random(seed)
    # Slices of one large text at random offsets: every file differs, and
    # making 400,000 of them takes seconds, not minutes.
    pool = text_bytes(rng, 4 << 20)
    for i in range(count):
        path = file_path(part, i)
        if i % FILES_PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path))
        size = rng.randint(100, 4096)
        start = rng.randrange(len(pool) - size)
        with open(path, "wb") as f:
            f.write(b"%d\n" % i + pool[start:start + size])
        os.utime(path, ns=(MADE_TIME_NS, MADE_TIME_NS))
    os.rename(part, root)
    return root


def change_one_percent(root, count, rnd):
    """Every 100th file gets new bytes and a modification time later than
    any earlier run's."""
    rng = random.Random(1000 + rnd)
    for i in range(rnd % 100, count, 100):
        path = file_path(root, i)
        with open(path, "ab") as f:
            f.write(b"changed in round %d: %d\n" % (rnd, rng.randrange(1 << 30)))
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--strx-backup", required=True)
    ap.add_argument("--strx-restore", required=True)
    ap.add_argument("--base-backup")
    ap.add_argument("--base-restore")
    ap.add_argument("--sizes", default="25000,100000,400000")
    ap.add_argument("--peers", default="restic,borg")
    ap.add_argument("--borg-max", type=int, default=100000, help="the largest tree borg backs up")
    ap.add_argument("--steps", default="full,nochange,change1,restore")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--first-round", type=int, default=0)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--readers", type=int)
    ap.add_argument("--restore-threads", type=int)
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "scale-bench"))
    ap.add_argument("--json")
    args = ap.parse_args()
    backup_bench.ensure_tools()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    # The peers' temporary files (restic's packs) go beside the trees, not
    # to a /tmp that may be small.
    os.environ["TMPDIR"] = os.path.join(work, "tmp")
    os.makedirs(os.environ["TMPDIR"], exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    steps = args.steps.split(",")
    peers = args.peers.split(",") if args.peers else []
    results = {}
    with open("/proc/loadavg") as f:
        print("load before: " + f.read().strip(), flush=True)
    for rnd in range(args.first_round, args.first_round + args.rounds):
        for count in sizes:
            tree = make_tree(work, count)
            tag = "-small%d" % count
            tools = backup_bench.ours(args, os.path.abspath(args.strx_backup), os.path.abspath(args.strx_restore),
                                      work, tree, tag)
            if "restic" in peers:
                tools.append(Restic(work, tree, tag))
            if "borg" in peers and count <= args.borg_max:
                tools.append(Borg(work, tree, tag))
            tools = backup_bench.in_round_order(tools, rnd)
            read_tree(tree)
            for step in steps:
                name = "%s-%d" % (step, count)
                if step == "change1":
                    change_one_percent(tree, count, rnd)
                for tool in tools:
                    if step == "restore":
                        measure(results, rnd, name, tool, tool.restore)
                    else:
                        measure(results, rnd, name, tool, lambda: tool.backup(step))
                backup_bench.print_round_ratios(results, rnd, name)
            for tool in tools:
                shutil.rmtree(inside(work, tool.repo), ignore_errors=True)
    with open("/proc/loadavg") as f:
        print("load after: " + f.read().strip(), flush=True)

    print("\nmedians over %d round(s):" % args.rounds)
    med = {name: {t: {k: median([e[k] for e in runs]) for k in runs[0]} for t, runs in by.items()}
           for name, by in results.items()}
    for name, by in med.items():
        for t, m in by.items():
            print("%-16s %-7s wall %8.2f s  CPU %8.2f s  peak RSS %7.1f MiB" %
                  (name, t, m["wall"], m["cpu"], m["rssMiB"]))
        for mine in ("strx", "base"):
            for peer in ("restic", "borg"):
                if mine in by and peer in by:
                    print("%-16s %s/%-6s wall %.2f  CPU %.2f" % (name, mine, peer, by[mine]["wall"] / by[peer]["wall"],
                                                                by[mine]["cpu"] / max(by[peer]["cpu"], 1e-9)))
    print("\ngrowth per 4x files (4.0: time grows as the files):")
    for step in steps:
        for small, large in zip(sizes, sizes[1:]):
            a, b = med.get("%s-%d" % (step, small), {}), med.get("%s-%d" % (step, large), {})
            for t in b:
                if t in a:
                    print("%-9s %6d -> %6d  %-7s wall x%.2f  CPU x%.2f  (files x%.1f)" %
                          (step, small, large, t, b[t]["wall"] / max(a[t]["wall"], 1e-9),
                           b[t]["cpu"] / max(a[t]["cpu"], 1e-9), large / small))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
