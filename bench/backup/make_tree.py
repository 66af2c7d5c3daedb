#!/usr/bin/env python3
"""Makes a tree for backup_bench.py --tree, the same bytes on every run.

  large    12 files of 48 MiB, each half random and half text in 1 MiB
           stretches (the compressor has work, and the random half does
           not shrink)
  medium   files of 0.1-2 MB, sizes spread evenly, each half random and
           half text, in folders of 50

  make_tree.py KIND DIR [--count N]

DIR must not exist yet: nothing is removed here.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import text_bytes  # noqa: E402

MIB = 1 << 20


def half_random(rng, size):
    out, left, turn = [], size, 0
    while left > 0:
        n = min(left, MIB)
        out.append(rng.randbytes(n) if turn % 2 == 0 else text_bytes(rng, n))
        left -= n
        turn += 1
    return b"".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("large", "medium"))
    ap.add_argument("dir")
    ap.add_argument("--count", type=int, help="files (large: 12, medium: 500)")
    args = ap.parse_args()
    if os.path.exists(args.dir):
        raise SystemExit("%s exists already" % args.dir)
    rng = random.Random(119)
    count = args.count or (12 if args.kind == "large" else 500)
    for i in range(count):
        folder = os.path.join(args.dir, "f%02d" % (i // 50))
        os.makedirs(folder, exist_ok=True)
        size = 48 * MIB if args.kind == "large" else rng.randint(100_000, 2_000_000)
        with open(os.path.join(folder, "file%04d.bin" % i), "wb") as f:
            f.write(half_random(rng, size))


if __name__ == "__main__":
    main()
