#!/usr/bin/env python3
"""File backup benchmark: our run driver beside restic and borg, in one run.

Generates a corpus (by default about 1 GB in 20,000 files: mostly small text
and source-like files, some large binaries, some duplicates, some very
compressible files), then, for each tool, with its repository on the same
disk as the corpus:

  full       the first backup of the corpus
  nochange   a second backup with nothing changed
  change1    a backup after 1 % of the large files' 64 KiB blocks changed

and reports wall time, peak RSS (/usr/bin/time -v) and stored bytes (the
repository's size after the step) per step and tool, and our ratios to
restic and borg. restic and borg come from Debian and are installed here
when missing; neither gets options beyond its defaults.

  backup_bench.py --strx-backup BUILD/tools/strx_backup [--work DIR]
                  [--size-mb 1024] [--files 20000] [--json OUT]
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

PASSWORD = "benchmark password"
BLOCK = 65536


def ensure_tools():
    missing = [p for p, b in (("restic", "restic"), ("borgbackup", "borg"), ("time", "/usr/bin/time"))
               if not shutil.which(b)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True, stdout=subprocess.DEVNULL)


def text_bytes(rng, n):
    words = ["int", "return", "const", "static", "void", "struct", "if", "else", "for", "while", "backup",
             "storage", "folder", "index", "stream", "digest", "block", "size", "path", "state"]
    out = []
    size = 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ";\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def make_corpus(root, total_bytes, file_count, seed=1):
    """Deterministic corpus; returns the large files' paths."""
    rng = random.Random(seed)
    if os.path.isdir(root):
        shutil.rmtree(root)
    large_count = max(2, file_count // 2000)           # some large binaries
    large_share = total_bytes * 6 // 10
    large_size = large_share // large_count
    small_count = file_count - large_count
    small_avg = max(512, (total_bytes - large_share) // max(1, small_count))
    large = []
    written = []
    for i in range(file_count):
        folder = os.path.join(root, "d%02d" % (i % 40), "s%03d" % (i % 997 % 50))
        os.makedirs(folder, exist_ok=True)
        if i < large_count:
            path = os.path.join(folder, "large%03d.bin" % i)
            with open(path, "wb") as f:
                left = large_size
                block_rng = random.Random(seed * 1000 + i)
                while left > 0:
                    n = min(left, 1 << 20)
                    f.write(block_rng.randbytes(n))
                    left -= n
            large.append(path)
            continue
        kind = i % 20
        if kind == 0 and written:                       # duplicates of earlier files
            src = written[rng.randrange(len(written))]
            path = os.path.join(folder, "copy%05d" % i + os.path.splitext(src)[1])
            shutil.copyfile(src, path)
            continue
        size = max(16, int(rng.expovariate(1.0 / small_avg)))
        if kind == 1:                                   # very compressible
            path = os.path.join(folder, "log%05d.log" % i)
            data = (b"2026-12-27 03:00:00 INFO backup step done\n" * (size // 42 + 1))[:size]
        elif kind == 2:                                 # small binaries
            path = os.path.join(folder, "blob%05d.dat" % i)
            data = rng.randbytes(size)
        else:                                           # text and source
            path = os.path.join(folder, "src%05d.%s" % (i, rng.choice(["c", "h", "txt", "py", "md"])))
            data = text_bytes(rng, size)
        with open(path, "wb") as f:
            f.write(data)
        written.append(path)
    return large


def change_one_percent(large, seed=2):
    rng = random.Random(seed)
    for path in large:
        size = os.path.getsize(path)
        blocks = size // BLOCK
        with open(path, "r+b") as f:
            for b in rng.sample(range(blocks), max(1, blocks // 100)):
                f.seek(b * BLOCK + rng.randrange(BLOCK - 16))
                f.write(rng.randbytes(16))


def du(path):
    total = 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                total += os.lstat(os.path.join(dirpath, n)).st_size
            except FileNotFoundError:
                pass
    return total


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS KiB)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, env=full_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-4000:])
        raise SystemExit("failed: " + " ".join(cmd))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return wall, rss


class Strx:
    name = "strx"

    def __init__(self, binary, work, corpus):
        self.binary, self.corpus = binary, corpus
        self.repo = os.path.join(work, "strx-storage")
        self.control = os.path.join(work, "strx-control")
        for p in (self.repo, self.control):
            shutil.rmtree(p, ignore_errors=True)

    def backup(self, step):
        return timed([self.binary, self.corpus, self.repo, self.control], {"STRX_PASSWORD": PASSWORD})


class Restic:
    name = "restic"

    def __init__(self, work, corpus):
        self.corpus = corpus
        self.repo = os.path.join(work, "restic-repo")
        shutil.rmtree(self.repo, ignore_errors=True)
        self.env = {"RESTIC_PASSWORD": PASSWORD, "RESTIC_REPOSITORY": self.repo,
                    "RESTIC_CACHE_DIR": os.path.join(work, "restic-cache")}
        subprocess.run(["restic", "init"], env={**os.environ, **self.env}, check=True, stdout=subprocess.DEVNULL)

    def backup(self, step):
        return timed(["restic", "backup", "--quiet", self.corpus], self.env)


class Borg:
    name = "borg"

    def __init__(self, work, corpus):
        self.corpus = corpus
        self.repo = os.path.join(work, "borg-repo")
        shutil.rmtree(self.repo, ignore_errors=True)
        self.env = {"BORG_PASSPHRASE": PASSWORD, "BORG_BASE_DIR": os.path.join(work, "borg-base"),
                    "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes"}
        subprocess.run(["borg", "init", "--encryption=repokey", self.repo], env={**os.environ, **self.env},
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def backup(self, step):
        return timed(["borg", "create", self.repo + "::" + step, self.corpus], self.env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--strx-backup", required=True)
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "backup-bench"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--json")
    args = ap.parse_args()
    ensure_tools()
    os.makedirs(args.work, exist_ok=True)
    corpus = os.path.join(args.work, "corpus")
    large = make_corpus(corpus, args.size_mb << 20, args.files)
    print("corpus: %d files, %d bytes" % (args.files, du(corpus)), flush=True)
    tools = [Strx(os.path.abspath(args.strx_backup), args.work, corpus), Restic(args.work, corpus),
             Borg(args.work, corpus)]
    results = {}
    for step in ("full", "nochange", "change1"):
        if step == "change1":
            change_one_percent(large)
        for tool in tools:
            subprocess.run(["sync"])
            before = du(tool.repo)
            wall, rss = tool.backup(step)
            after = du(tool.repo)
            results.setdefault(step, {})[tool.name] = {"wall": wall, "rssMiB": rss / 1024.0,
                                                       "stored": after, "added": after - before}
            print("%-9s %-7s wall %8.2f s  peak RSS %7.1f MiB  stored %12d  added %12d" %
                  (step, tool.name, wall, rss / 1024.0, after, after - before), flush=True)
    print()
    for step, by in results.items():
        s = by["strx"]
        for peer in ("restic", "borg"):
            p = by[peer]
            print("%-9s strx/%-6s wall %.2f  RSS %.2f  added bytes %s" %
                  (step, peer, s["wall"] / p["wall"], s["rssMiB"] / p["rssMiB"],
                   "%.2f" % (s["added"] / p["added"]) if p["added"] > 0 else "n/a"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
