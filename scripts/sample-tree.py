#!/usr/bin/env python3
"""Writes the sample tree the run scripts back up: folders of small sources,
a folder with a non-ASCII name, an empty file and folder, one larger file of
random bytes. The same arguments give the same bytes (a fixed seed). Every
entry is dated an hour back: a file changed just before a run is looked at
again by the next one, so an older sample lets an incremental run show only
the edits made after it.

Usage: sample-tree.py ROOT [--seed N] [--folders N] [--files N] [--max-lines N]
                      [--unicode-folder NAME] [--small-files N] [--large-mib N]
"""
import argparse
import os
import random
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--folders", type=int, default=20)
    p.add_argument("--files", type=int, default=25)
    p.add_argument("--max-lines", type=int, default=400)
    p.add_argument("--unicode-folder", default="ünïcode")
    p.add_argument("--small-files", type=int, default=50)
    p.add_argument("--large-mib", type=int, default=8)
    a = p.parse_args()
    root, rng = a.root, random.Random(a.seed)
    for f in range(a.folders):
        folder = os.path.join(root, "projects", "p%02d" % f, "src")
        os.makedirs(folder, exist_ok=True)
        for i in range(a.files):
            with open(os.path.join(folder, "file%02d.txt" % i), "w") as out:
                out.write("".join("line %d of a sample source file %d\n" % (n, i)
                                  for n in range(rng.randint(5, a.max_lines))))
    os.makedirs(os.path.join(root, "docs", a.unicode_folder), exist_ok=True)
    os.makedirs(os.path.join(root, "empty folder"), exist_ok=True)
    open(os.path.join(root, "docs", "empty"), "w").close()
    for i in range(a.small_files):
        with open(os.path.join(root, "docs", a.unicode_folder, "f%d.txt" % i), "w") as out:
            out.write("small file %d\n" % i)
    with open(os.path.join(root, "photo.raw"), "wb") as out:
        out.write(rng.randbytes(a.large_mib << 20))
    hourAgo = time.time() - 3600
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            os.utime(os.path.join(folder, name), (hourAgo, hourAgo))
    os.utime(root, (hourAgo, hourAgo))


if __name__ == "__main__":
    main()
