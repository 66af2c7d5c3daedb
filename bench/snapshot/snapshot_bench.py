#!/usr/bin/env python3
"""Snapshot benchmark (as root): our shadow copies beside the bare tools, in one run.

  btrfs   a drive that is a btrfs subvolume holding --files small files: our
          set made and ended (strx_snapshot) beside `btrfs subvolume snapshot
          -r` and `btrfs subvolume delete`
  image   a --image-gb GiB ext4 image on xfs, mounted: our set (freeze,
          reflink copy, thaw, read-only mount; release unmounts and removes)
          beside `cp --reflink=always` and `rm`
  backup  a corpus of --corpus-mb MB in --corpus-files files on the btrfs
          drive, backed up by strx_backup through the shadow file system
          (--snapshot) and from the live files

Each measurement is repeated --rounds times, the order of ours and theirs
alternating; medians and our ratios are printed (and written to --json).
Loop devices are detached and mounts undone whatever happens.

  snapshot_bench.py --build BUILD [--work DIR] [--files 100000] [--image-gb 4]
                    [--corpus-mb 200] [--corpus-files 5000] [--rounds 3]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import write_machine  # noqa: E402


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class Loop:
    def __init__(self, work, name, mkfs, size):
        self.image = os.path.join(work, name + ".img")
        self.mount = os.path.join(work, name)
        os.makedirs(self.mount, exist_ok=True)
        run(["truncate", "-s", size, self.image])
        run(mkfs + [self.image])
        self.loop = run(["losetup", "-f", "--show", self.image]).stdout.strip()
        run(["mount", self.loop, self.mount])
        self.extra = []

    def close(self):
        for m in reversed(self.extra):
            subprocess.run(["umount", "-l", m])
        subprocess.run(["umount", "-l", self.mount])
        subprocess.run(["losetup", "-d", self.loop])


def timed(fn):
    t = time.monotonic()
    fn()
    return time.monotonic() - t


def machine(work, drives, devices=""):
    root = os.path.join(work, "machine")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "Windows", "System32"))
    write_machine(root, drives=drives, devices=devices, folders=True)
    env = dict(os.environ, WINSIM_ROOT=root, STRX_PASSWORD="benchmark password")
    return env


def ours(build, root, env):
    out = run([os.path.join(build, "bench", "strx_snapshot"), root], env=env).stdout.split()
    return float(out[1]) + float(out[3])


def median_pair(rounds, a, b):
    xs, ys = [], []
    for i in range(rounds):
        if i % 2 == 0:
            xs.append(a()); ys.append(b())
        else:
            ys.append(b()); xs.append(a())
    return statistics.median(xs), statistics.median(ys)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--work")
    p.add_argument("--files", type=int, default=100000)
    p.add_argument("--image-gb", type=int, default=4)
    p.add_argument("--corpus-mb", type=int, default=200)
    p.add_argument("--corpus-files", type=int, default=5000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--json")
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="strx-snapshot-bench-")
    results = {}
    loops = []
    try:
        # btrfs drive with many files
        b = Loop(work, "btrfs", ["mkfs.btrfs", "-q"], "%dM" % max(1024, a.corpus_mb * 4))
        loops.append(b)
        drive = os.path.join(b.mount, "drive")
        run(["btrfs", "subvolume", "create", drive])
        for i in range(a.files):
            d = os.path.join(drive, "d%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%d" % i), "w") as f:
                f.write("file %d\n" % i)
        env = machine(work, [("C", "/"), ("S", drive)])

        def bare_btrfs():
            snap = os.path.join(b.mount, "bare")
            return timed(lambda: (run(["btrfs", "subvolume", "snapshot", "-r", drive, snap]),
                                  run(["btrfs", "subvolume", "delete", snap])))
        x, y = median_pair(a.rounds, lambda: ours(a.build, "S:\\", env), bare_btrfs)
        results["btrfs"] = {"ours": x, "btrfs": y, "ratio": x / y}

        # image-backed ext4 volume on xfs
        x_ = Loop(work, "xfs", ["mkfs.xfs", "-q", "-f"], "%dG" % (a.image_gb + 2))
        loops.append(x_)
        image = os.path.join(x_.mount, "volume.img")
        run(["truncate", "-s", "%dG" % a.image_gb, image])
        run(["mkfs.ext4", "-q", image])
        files = os.path.join(work, "volume-files")
        os.makedirs(files, exist_ok=True)
        run(["mount", "-o", "loop", image, files])
        x_.extra.append(files)
        with open(os.path.join(files, "data.bin"), "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        os.sync()
        env = machine(work, [("C", "/")], "[volume.e]\nid=\\\\?\\Volume{5e0c7a1e-0000-4000-8000-0000000be0c4}\\\n"
                                         "image=%s\nfolder=%s\nmount=E:\\\n" % (image, files))

        def bare_reflink():
            copy = image + ".bare"
            return timed(lambda: (run(["cp", "--reflink=always", image, copy]), os.remove(copy)))
        x, y = median_pair(a.rounds, lambda: ours(a.build, "E:\\", env), bare_reflink)
        results["image"] = {"ours": x, "cp_reflink": y, "ratio": x / y}

        # the backup corpus, through the shadow and live
        corpus = os.path.join(b.mount, "corpus")
        run(["btrfs", "subvolume", "create", corpus])
        rng = random.Random(7)
        per = a.corpus_mb * 1024 * 1024 // a.corpus_files
        for i in range(a.corpus_files):
            d = os.path.join(corpus, "d%02d" % (i % 50))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%d" % i), "wb") as f:
                f.write(rng.randbytes(per // 2) + b"x" * (per - per // 2))
        env = machine(work, [("C", "/"), ("T", corpus)])

        def backup(snapshot):
            store = os.path.join(work, "store"), os.path.join(work, "control")
            for s in store:
                shutil.rmtree(s, ignore_errors=True)
            args = [os.path.join(a.build, "tools", "strx_backup"), corpus, store[0], store[1]]
            return timed(lambda: run(args + (["--snapshot"] if snapshot else []), env=env))
        x, y = median_pair(a.rounds, lambda: backup(True), lambda: backup(False))
        results["backup"] = {"shadow": x, "live": y, "ratio": x / y}
    finally:
        for l in reversed(loops):
            l.close()
    for k, v in results.items():
        print(k, " ".join("%s %.4f" % kv for kv in v.items()))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
