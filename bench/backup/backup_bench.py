#!/usr/bin/env python3
"""File backup benchmark: our run driver beside restic and borg, in one run.

Generates a corpus (by default about 1 GB in 20,000 files: mostly small text
and source-like files, some large binaries, some duplicates, some very
compressible files), then, for each tool, with its repository on the same
disk as the corpus:

  full       the first backup of the corpus (its plan made beforehand,
             untimed, as restic and borg init their repositories)
  nochange   a second backup with nothing changed
  change1    a backup after 1 % of the large files' 64 KiB blocks changed
  small      a backup after 100 small files were added and 100 deleted

and reports wall time, CPU time (user + system), peak RSS (the process's
own resource use, as /usr/bin/time -v gives it), the share of the cores its
CPU time kept busy, the CPU time of its first thread (ours: the driving
thread, read from /proc before the ended process is reaped) and stored
bytes (the repository's size after the step) per step and tool, and our
ratios to restic and borg; at the end a table of every full backup, round
by round, against restic, borg and the level-9 bound, with each tool's
share of the cores and our driving thread's share of the run. With --tree, a real tree (such as
/usr/include, or one that make_tree.py beside this script makes: a dozen
large files, or files of 0.1-2 MB) is also backed up and restored in full by
each tool, each restore compared with the tree. --rounds repeats everything with fresh
repositories and the tools' order rotated; the summary gives per-round
figures and medians. restic and borg come from Debian and are installed
here when missing; neither gets options beyond its defaults. --threads is
passed to strx_backup and --restore-threads to strx_restore (both default
to one per core), --readers to strx_backup (its default: half the
cores, 2 to 4). --base-backup (and --base-restore) measure an earlier build
beside, as "base", in the same run and rotation: right before or after ours,
in turn, so that both follow each peer equally often.

  backup_bench.py --strx-backup BUILD/tools/strx_backup
                  [--strx-restore BUILD/tools/strx_restore --tree /usr/include]
                  [--trees real,generated] [--cores 8]
                  [--work DIR] [--size-mb 1024] [--files 20000] [--rounds 3]
                  [--threads N] [--readers N] [--restore-threads N] [--json OUT] [--first-round K] [--tree-only]
                  [--restore-only]

--trees real,generated backs up several trees in each round instead:
"real" are copies of /usr/include, /usr/share/doc and of this checkout's
own sources (git archive: the C and C++ sources of a project), "generated"
are make_tree.py's large and medium trees, whose text (a small vocabulary
of source-like words) is level 9's worst case; a name of make_tree.py's or
a folder may be given as well. Each tree is copied into the work folder
once, so every tool and round reads the same bytes from the same disk.
Each full backup is also given against its level-9 bound: the CPU time
that the run's own deflater, libdeflate at level 9, takes over the tree as
the format compresses it (a folder's small files in one batch, larger files
alone, in parts of 10 MiB; a content once; what level 1 cannot shrink kept
uncompressed), on --cores processes, divided by --cores (default 8: pin the
tools to as many, `taskset -c 0-7`). The data-based format stores deflate
at level 9, so a full backup cannot run faster than that bound on that many
cores. zlib's level 9 over each file whole is given beside it: a batch
costs level 9 more than its files alone (1.3 times on /usr/include, 2 on
the corpus's text), and zlib takes 1.5-1.8 times libdeflate's time on
source text.

--first-round and --tree-only split a long benchmark into short runs on a
shared machine: rounds K.. keep the order rotation of one long run.
--restore-only measures only the restores, from the repositories an earlier
run left in the same --work folder (of its last round).
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import fresh, text_bytes, time_threads_or_exit, tree_difference  # noqa: E402

PASSWORD = "benchmark password"
BLOCK = 65536


def ensure_tools():
    missing = [p for p, b in (("restic", "restic"), ("borgbackup", "borg"), ("time", "/usr/bin/time"))
               if not shutil.which(b)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True, stdout=subprocess.DEVNULL)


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


def add_and_delete(root, count=100, seed=3):
    """count new small files in the corpus's folders and count files deleted."""
    rng = random.Random(seed)
    files = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names
                   if not n.startswith("large"))
    for path in rng.sample(files, count):
        os.remove(path)
    for i in range(count):
        folder = os.path.dirname(files[rng.randrange(len(files))])
        with open(os.path.join(folder, "added%03d.txt" % i), "wb") as f:
            f.write(text_bytes(rng, rng.randint(100, 20000)))


def du(path):
    total = 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                total += os.lstat(os.path.join(dirpath, n)).st_size
            except FileNotFoundError:
                pass
    return total


def timed(cmd, env=None, cwd=None):
    """Runs cmd; returns (wall s, CPU s, peak RSS KiB, CPU s of its first
    thread, strx's driving thread)."""
    # The run before may leave dirty pages whose writeback would slow this
    # run's syncs: every tool starts on a clean page cache.
    subprocess.run(["sync"])
    t = time_threads_or_exit(cmd, env, cwd)
    return t.wall, t.cpu, t.rss, t.leader_cpu


# The cores the tools may use: this script's own (run it under taskset).
CORES = len(os.sched_getaffinity(0))


def shares(entry):
    """The share of the cores a run kept busy, and its driving thread's
    share of the run (on a core that much of the wall time)."""
    return entry["cpu"] / entry["wall"] / CORES, entry["leaderCpu"] / entry["wall"]


def compare_trees(a, b):
    difference = tree_difference(a, b, "--no-dereference")
    if difference:
        raise SystemExit("restore of %s differs:\n%s" % (a, difference))


class Strx:
    name = "strx"

    def __init__(self, binary, restore, work, corpus, threads, tag="", restore_threads=None, keep=False, readers=None,
                 name="strx"):
        self.name = name
        self.binary, self.restore_binary, self.corpus, self.work = binary, restore, corpus, work
        self.threads = ([] if threads is None else ["--threads", str(threads)]) + \
            ([] if readers is None else ["--readers", str(readers)])
        self.restore_threads = [] if restore_threads is None else ["--threads", str(restore_threads)]
        self.repo = os.path.join(work, name + "-storage" + tag)
        self.control = os.path.join(work, name + "-control" + tag)
        for p in (self.repo, self.control):
            if not keep:
                shutil.rmtree(p, ignore_errors=True)
        if not keep:
            # The plan is made before its first run, untimed, as restic and
            # borg init their repositories: a new plan's ID takes 256 ms.
            os.makedirs(self.control)
            with open(os.path.join(self.control, "planID"), "w") as f:
                f.write("%x\n" % (0x5eed0000 + (zlib.crc32(tag.encode()) & 0xfff0) + (name != "strx")))

    def backup(self, step):
        return timed([self.binary, self.corpus, self.repo, self.control] + self.threads, {"STRX_PASSWORD": PASSWORD})

    def restore(self):
        dest = fresh(os.path.join(self.work, self.name + "-dest"))
        r = timed([self.restore_binary, self.repo, dest, "--log", os.path.join(self.work, "restoreLog.txt")] +
                  self.restore_threads,
                  {"STRX_PASSWORD": PASSWORD})
        (root,) = os.listdir(dest)
        compare_trees(self.corpus, os.path.join(dest, root))
        shutil.rmtree(dest)
        return r


class Restic:
    name = "restic"

    def __init__(self, work, corpus, tag="", keep=False):
        self.corpus, self.work = corpus, work
        self.repo = os.path.join(work, "restic-repo" + tag)
        self.env = {"RESTIC_PASSWORD": PASSWORD, "RESTIC_REPOSITORY": self.repo,
                    "RESTIC_CACHE_DIR": os.path.join(work, "restic-cache" + tag)}
        if keep:
            return
        shutil.rmtree(self.repo, ignore_errors=True)
        shutil.rmtree(self.env["RESTIC_CACHE_DIR"], ignore_errors=True)
        subprocess.run(["restic", "init"], env={**os.environ, **self.env}, check=True, stdout=subprocess.DEVNULL)

    def backup(self, step):
        return timed(["restic", "backup", "--quiet", self.corpus], self.env)

    def restore(self):
        dest = fresh(os.path.join(self.work, "restic-dest"))
        r = timed(["restic", "restore", "latest", "--target", dest], self.env)
        compare_trees(self.corpus, dest + self.corpus)
        shutil.rmtree(dest)
        return r


class Borg:
    name = "borg"

    def __init__(self, work, corpus, tag="", keep=None):
        self.corpus, self.work = corpus, work
        self.repo = os.path.join(work, "borg-repo" + tag)
        self.env = {"BORG_PASSPHRASE": PASSWORD, "BORG_BASE_DIR": os.path.join(work, "borg-base" + tag),
                    "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes"}
        # keep: the name of the archive an earlier run made last.
        self.last = keep
        if keep:
            return
        shutil.rmtree(self.repo, ignore_errors=True)
        shutil.rmtree(self.env["BORG_BASE_DIR"], ignore_errors=True)
        subprocess.run(["borg", "init", "--encryption=repokey", self.repo], env={**os.environ, **self.env},
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def backup(self, step):
        self.last = step
        return timed(["borg", "create", self.repo + "::" + step, self.corpus], self.env)

    def restore(self):
        dest = fresh(os.path.join(self.work, "borg-dest"))
        r = timed(["borg", "extract", self.repo + "::" + self.last], self.env, cwd=dest)
        compare_trees(self.corpus, os.path.join(dest, self.corpus.lstrip("/")))
        shutil.rmtree(dest)
        return r


HERE = os.path.dirname(os.path.abspath(__file__))
REAL_TREES = {"include": "/usr/include", "doc": "/usr/share/doc"}
GENERATED_TREES = ("large", "medium")


def copy_tree(src, dest):
    """A copy of src at dest, made once (links stay links)."""
    if not os.path.isdir(dest):
        subprocess.run(["cp", "-a", src, dest + ".part"], check=True)
        os.rename(dest + ".part", dest)
    return dest


def make_trees(names, work):
    """(name, path) of each tree, made or copied under work/trees."""
    folder = os.path.join(work, "trees")
    os.makedirs(folder, exist_ok=True)
    trees = []
    for name in names:
        dest = os.path.join(folder, os.path.basename(name.rstrip("/")) or name)
        if name == "real":
            trees += make_trees(list(REAL_TREES) + ["sources"], work)
        elif name == "generated":
            trees += make_trees(list(GENERATED_TREES), work)
        elif name in REAL_TREES:
            trees.append((name, copy_tree(REAL_TREES[name], dest)))
        elif name == "sources":
            if not os.path.isdir(dest):
                os.makedirs(dest + ".part")
                top = subprocess.run(["git", "-C", HERE, "rev-parse", "--show-toplevel"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout.strip()
                archive = subprocess.run(["git", "-C", top, "archive", "HEAD"], check=True,
                                         stdout=subprocess.PIPE).stdout
                subprocess.run(["tar", "-x", "-C", dest + ".part"], input=archive, check=True)
                os.rename(dest + ".part", dest)
            trees.append((name, dest))
        elif name in GENERATED_TREES:
            if not os.path.isdir(dest):
                subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"), name, dest], check=True)
            trees.append((name, dest))
        else:
            trees.append((os.path.basename(name.rstrip("/")), copy_tree(os.path.abspath(name), dest)))
    return trees


# How the data-based format compresses a tree (the run's defaults): a
# folder's files of up to 64 KiB go into one data batch, each larger file
# into a data item of its own, both in parts of 10 MiB; a content stored
# before is not stored again; a part whose samples level 1 cannot shrink is
# kept as deflate's stored blocks, uncompressed.
BATCH_STREAM_MAX = 0x10000
PART_SIZE = 0xA00000
PROBED_FROM = 4096
PROBE_SAMPLE = 32768
PROBE_SAMPLES_MAX = 16


def _libdeflate():
    name = ctypes.util.find_library("deflate")
    if not name:
        raise SystemExit("libdeflate is missing: apt-get install libdeflate0")
    lib = ctypes.CDLL(name)
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    for f in (lib.libdeflate_zlib_compress, lib.libdeflate_deflate_compress):
        f.restype = ctypes.c_size_t
        f.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    return lib


def format_units(tree):
    """The tree's regular files grouped as the format compresses them: each
    unit a folder's batch or a larger file, as (paths, bytes, stored), where
    the units of contents met before are not stored."""
    units = []
    seen = set()
    for folder, dirs, names in os.walk(tree):
        dirs.sort()
        batch = []
        batch_bytes = 0
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                content = f.read()
            digest = hashlib.sha1(content).digest()
            if digest in seen:
                units.append(([path], len(content), False))
                continue
            seen.add(digest)
            if len(content) <= BATCH_STREAM_MAX:
                batch.append(path)
                batch_bytes += len(content)
            else:
                units.append(([path], len(content), True))
        if batch:
            units.append((batch, batch_bytes, True))
    return units


def _level9_cpu(units):
    """CPU seconds of libdeflate's level 9 over the units' parts as the
    format compresses them, and of zlib's level 9 over each file whole."""
    lib = _libdeflate()
    level9 = lib.libdeflate_alloc_compressor(9)
    level1 = lib.libdeflate_alloc_compressor(1)
    libdeflate = zlib_cpu = 0.0

    def shrinks(part):
        sample = min(len(part), PROBE_SAMPLE)
        samples = max(1, min(len(part) // PROBE_SAMPLE, PROBE_SAMPLES_MAX))
        out = ctypes.create_string_buffer(sample)
        for i in range(samples):
            at = 0 if samples == 1 else (len(part) - sample) * i // (samples - 1)
            if lib.libdeflate_deflate_compress(level1, part[at:at + sample], sample, out, sample - 1):
                return True
        return False

    try:
        for paths, _, stored in units:
            files = []
            for path in paths:
                with open(path, "rb") as f:
                    files.append(f.read())
            data = b"".join(files) if stored else b""
            start = time.process_time()
            for at in range(0, len(data), PART_SIZE):
                part = data[at:at + PART_SIZE]
                if len(part) >= PROBED_FROM and not shrinks(part):
                    continue
                capacity = lib.libdeflate_zlib_compress_bound(level9, len(part))
                out = ctypes.create_string_buffer(capacity)
                if lib.libdeflate_zlib_compress(level9, part, len(part), out, capacity) == 0:
                    raise SystemExit("libdeflate could not compress a part of " + paths[0])
            libdeflate += time.process_time() - start
            start = time.process_time()
            for content in files:
                zlib.compress(content, 9)
            zlib_cpu += time.process_time() - start
    finally:
        lib.libdeflate_free_compressor(level9)
        lib.libdeflate_free_compressor(level1)
    return libdeflate, zlib_cpu


def level9_bound(tree, cores):
    """CPU seconds of the run's own deflater, libdeflate at level 9, over the
    tree as the format compresses it; that divided by cores; and zlib's
    level 9 over each file whole divided by cores."""
    units = format_units(tree)
    # Largest first, dealt round so each process gets a like share.
    units.sort(key=lambda unit: unit[1], reverse=True)
    shares = [units[i::cores] for i in range(cores)]
    with multiprocessing.Pool(cores) as pool:
        cpus = pool.map(_level9_cpu, shares)
    cpu = sum(c[0] for c in cpus)
    return cpu, cpu / cores, sum(c[1] for c in cpus) / cores


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def measure(results, rnd, step, tool, action):
    subprocess.run(["sync"])
    before = du(tool.repo)
    wall, cpu, rss, leader = action()
    after = du(tool.repo)
    entry = {"wall": wall, "cpu": cpu, "rssMiB": rss / 1024.0, "stored": after, "added": after - before,
             "leaderCpu": leader}
    results.setdefault(step, {}).setdefault(tool.name, []).append(entry)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    entry["load"] = float(load)
    cores, driving = shares(entry)
    print("round %d %-14s %-7s wall %8.2f s  CPU %8.2f s  peak RSS %7.1f MiB  stored %12d  added %12d  "
          "cores busy %.2f of %d  first thread %.2f  load %s" %
          (rnd, step, tool.name, wall, cpu, rss / 1024.0, after, after - before, cores, CORES, driving, load),
          flush=True)


def print_round_ratios(results, rnd, step, bounds=None):
    """Our ratios to each peer in the round just measured (the last entries),
    and to the step's level-9 bound where it has one."""
    last = {t: runs[-1] for t, runs in results.get(step, {}).items()}
    for mine in ("strx", "base"):
        if mine not in last:
            continue
        s = last[mine]
        if bounds and step in bounds:
            print("round %d %-14s %s/level-9 bound %.2f  (%.2f s / %.2f s)" %
                  (rnd, step, mine, s["wall"] / bounds[step], s["wall"], bounds[step]), flush=True)
            print("round %d %-14s cores busy (of %d): %s; %s's driving thread on a core %.2f of its run" %
                  (rnd, step, CORES, ", ".join("%s %.2f" % (t, shares(e)[0]) for t, e in last.items()), mine,
                   shares(s)[1]), flush=True)
        for peer in ("restic", "borg"):
            if peer in last:
                p = last[peer]
                print("round %d %-14s %s/%-6s wall %.2f  CPU %.2f  RSS %.2f  (load %.1f)" %
                      (rnd, step, mine, peer, s["wall"] / p["wall"], s["cpu"] / max(p["cpu"], 1e-9),
                       s["rssMiB"] / p["rssMiB"], s["load"]), flush=True)


def print_full_backups(results, bounds):
    """Every full backup, round by round: ours (and the earlier build's)
    against restic, borg and its level-9 bound, the share of the cores
    each tool kept busy, and the share of the run our driving thread was on
    a core."""
    print("\nfull backups, per round (cores busy: the share of the %d cores a tool's CPU time fills over its run):"
          % CORES)
    print("%-20s %-5s %-18s %-18s %-9s %-18s %-17s %-17s %-17s %s" %
          ("step", "ours", "/restic", "/borg", "bound s", "/bound", "cores busy", "restic cores busy",
           "borg cores busy", "driving thread"))
    for step in bounds:
        by = results.get(step, {})
        for mine in ("strx", "base"):
            if mine not in by:
                continue

            def per_round(f):
                return "/".join(f(i) for i in range(len(by[mine])))

            def ratio(peer):
                return per_round(lambda i: "%.2f" % (by[mine][i]["wall"] / by[peer][i]["wall"])) if peer in by else "-"

            def busy(tool, which):
                return per_round(lambda i: "%.2f" % shares(by[tool][i])[which]) if tool in by else "-"

            print("%-20s %-5s %-18s %-18s %-9.2f %-18s %-17s %-17s %-17s %s" %
                  (step, mine, ratio("restic"), ratio("borg"), bounds[step],
                   per_round(lambda i: "%.2f" % (by[mine][i]["wall"] / bounds[step])), busy(mine, 0),
                   busy("restic", 0), busy("borg", 0), busy(mine, 1)))


def ours(args, backup, restore, work, corpus, tag="", keep=False):
    """Our tool, and with --base-backup the build it is measured against as "base"."""
    tools = [Strx(backup, restore, work, corpus, args.threads, tag, args.restore_threads, keep, args.readers)]
    if args.base_backup:
        tools.append(Strx(os.path.abspath(args.base_backup),
                          os.path.abspath(args.base_restore) if args.base_restore else None, work, corpus,
                          args.threads, tag, args.restore_threads, keep, args.readers, name="base"))
    return tools


def in_round_order(tools, rnd):
    """The tools in the round's order: each takes each place in turn. An
    earlier build ("base") runs right beside ours, first in every other
    round, so that the two meet the same neighbours (a peer that ran just
    before slows the next run a little, even after a sync)."""
    units = [tools[:2]] + [[t] for t in tools[2:]] if len(tools) > 1 and tools[1].name == "base" else [[t] for t in tools]
    if rnd % 2 and len(units[0]) == 2:
        units[0] = units[0][::-1]
    units = units[rnd % len(units):] + units[:rnd % len(units)]
    return [t for unit in units for t in unit]


def restore_round(args, rnd, corpus, backup, restore, work, results, tag, last, suffix=""):
    tools = ours(args, backup, restore, work, corpus, tag, True) + [Restic(work, corpus, tag, True),
                                                                    Borg(work, corpus, tag, last)]
    tools = in_round_order(tools, rnd)
    step = "tree-restore" + suffix if tag else "restore"
    for tool in tools:
        measure(results, rnd, step, tool, tool.restore)
    print_round_ratios(results, rnd, step)


def corpus_round(args, rnd, corpus, backup, restore, work, results, bounds, zlib_bounds):
    large = make_corpus(corpus, args.size_mb << 20, args.files)
    if rnd == args.first_round:
        # As every round's full backup reads it: made afresh, before its changes.
        cpu, bounds["full"], zlib_bounds["full"] = level9_bound(corpus, args.cores)
        print("corpus: %d files, %d bytes; libdeflate level 9 as stored %.2f CPU-s, bound on %d cores %.2f s "
              "(zlib's level 9, each file whole: %.2f s)" %
              (args.files, du(corpus), cpu, args.cores, bounds["full"], zlib_bounds["full"]), flush=True)
    tools = ours(args, backup, restore, work, corpus) + [Restic(work, corpus), Borg(work, corpus)]
    tools = in_round_order(tools, rnd)
    for step in ("full", "nochange", "change1", "small"):
        if step == "change1":
            change_one_percent(large)
        if step == "small":
            add_and_delete(corpus)
        for tool in tools:
            measure(results, rnd, step, tool, lambda: tool.backup(step))
        print_round_ratios(results, rnd, step, bounds)
    if restore:
        for tool in tools:
            measure(results, rnd, "restore", tool, tool.restore)
        print_round_ratios(results, rnd, "restore")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--strx-backup", required=True)
    ap.add_argument("--strx-restore")
    ap.add_argument("--tree", help="a real tree to back up and restore as well (needs --strx-restore)")
    ap.add_argument("--trees", help="trees to back up and restore, comma-separated: real, generated, include, doc, "
                    "sources, large, medium or folders (needs --strx-restore)")
    ap.add_argument("--cores", type=int, default=8, help="the cores of the level-9 bound")
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "backup-bench"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--first-round", type=int, default=0,
                    help="number of the first round (sets the tools' order), to split rounds over runs")
    ap.add_argument("--base-backup", help="another strx_backup (an earlier build) measured beside, as \"base\"")
    ap.add_argument("--base-restore", help="its strx_restore")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--readers", type=int)
    ap.add_argument("--restore-threads", type=int)
    ap.add_argument("--tree-only", action="store_true", help="leave the generated corpus out (needs --tree)")
    ap.add_argument("--restore-only", action="store_true",
                    help="only the restores, from the repositories of an earlier run in --work")
    ap.add_argument("--json")
    args = ap.parse_args()
    if (args.tree or args.trees) and not args.strx_restore:
        raise SystemExit("--tree and --trees need --strx-restore")
    if args.tree_only and not (args.tree or args.trees):
        raise SystemExit("--tree-only needs --tree or --trees")
    if args.tree and args.trees:
        raise SystemExit("--tree or --trees, not both")
    ensure_tools()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    corpus = os.path.join(work, "corpus")
    backup = os.path.abspath(args.strx_backup)
    restore = os.path.abspath(args.strx_restore) if args.strx_restore else None
    results = {}
    # (step suffix, tag, path) of each tree: one --tree keeps its old names.
    trees = []
    if args.tree:
        trees = [("", "-tree", os.path.abspath(args.tree))]
    elif args.trees:
        trees = [("-" + name, "-tree-" + name, path) for name, path in make_trees(args.trees.split(","), work)]
    bounds = {}
    zlib_bounds = {}
    for suffix, _, path in trees:
        cpu, bound, zlib_bound = level9_bound(path, args.cores)
        bounds["tree-full" + suffix] = bound
        zlib_bounds["tree-full" + suffix] = zlib_bound
        print("tree%s %s: %d bytes; libdeflate level 9 as stored %.2f CPU-s, bound on %d cores %.2f s "
              "(zlib's level 9, each file whole: %.2f s)" % (suffix, path, du(path), cpu, args.cores, bound,
                                                          zlib_bound), flush=True)
    with open("/proc/loadavg") as f:
        print("load before: " + f.read().strip(), flush=True)
    for rnd in range(args.first_round, args.first_round + args.rounds):
        if args.restore_only:
            if not args.tree_only:
                restore_round(args, rnd, corpus, backup, restore, work, results, "", "small")
            for suffix, tag, tree in trees:
                restore_round(args, rnd, tree, backup, restore, work, results, tag, "treenochange", suffix)
            continue
        if not args.tree_only:
            corpus_round(args, rnd, corpus, backup, restore, work, results, bounds, zlib_bounds)
        for suffix, tag, tree in trees:
            tree_tools = ours(args, backup, restore, work, tree, tag) + [
                          Restic(work, tree, tag),
                          Borg(work, tree, tag)]
            tree_tools = in_round_order(tree_tools, rnd)
            for tool in tree_tools:
                measure(results, rnd, "tree-full" + suffix, tool, lambda: tool.backup("tree"))
            print_round_ratios(results, rnd, "tree-full" + suffix, bounds)
            for tool in tree_tools:
                measure(results, rnd, "tree-nochange" + suffix, tool, lambda: tool.backup("treenochange"))
            print_round_ratios(results, rnd, "tree-nochange" + suffix)
            for tool in tree_tools:
                measure(results, rnd, "tree-restore" + suffix, tool, tool.restore)
            print_round_ratios(results, rnd, "tree-restore" + suffix)
    with open("/proc/loadavg") as f:
        print("load after: " + f.read().strip(), flush=True)
    print_full_backups(results, bounds)
    print("\nmedians over %d round(s):" % args.rounds)
    for step, by in results.items():
        med = {t: {k: median([e[k] for e in runs]) for k in runs[0]} for t, runs in by.items()}
        for t, m in med.items():
            print("%-14s %-7s wall %8.2f s  CPU %8.2f s  peak RSS %7.1f MiB  added %12d" %
                  (step, t, m["wall"], m["cpu"], m["rssMiB"], m["added"]))
        for mine in ("strx", "base"):
            if mine not in med:
                continue
            s = med[mine]
            for peer in ("restic", "borg"):
                p = med[peer]
                print("%-14s %s/%-6s wall %.2f  CPU %.2f  RSS %.2f  added bytes %s" %
                      (step, mine, peer, s["wall"] / p["wall"], s["cpu"] / max(p["cpu"], 1e-9),
                       s["rssMiB"] / p["rssMiB"], "%.2f" % (s["added"] / p["added"]) if p["added"] > 0 else "n/a"))
            if step in bounds:
                print("%-14s %s/level-9 bound %.2f  (%.2f s on %d cores; to zlib's, each file whole, %.2f s: %.2f)" %
                      (step, mine, s["wall"] / bounds[step], bounds[step], args.cores, zlib_bounds[step],
                       s["wall"] / zlib_bounds[step]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "level9Bounds": bounds, "zlibLevel9Bounds": zlib_bounds, "cores": args.cores}
                      if bounds else results, f,
                      indent=1)


if __name__ == "__main__":
    main()
