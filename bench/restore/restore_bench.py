#!/usr/bin/env python3
"""Restore benchmark: a full restore with strx_restore beside `restic restore`
and `borg extract` of the same corpus, in one run.

The corpus is the backup benchmark's (bench/backup/backup_bench.py: by
default about 1 GB in 20,000 files). Each tool stores it once with its
defaults (strx_backup, restic backup, borg create; not timed), then
restores it in full into a fresh folder on the same disk; the benchmark
reports wall time and peak RSS (/usr/bin/time -v) per tool and our ratios
to restic and borg. Every restore is compared with the corpus (diff -r).
Neither restic nor borg gets options beyond its defaults.

  restore_bench.py --strx-backup BUILD/tools/strx_backup
                   --strx-restore BUILD/tools/strx_restore [--work DIR]
                   [--size-mb 1024] [--files 20000] [--json OUT]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backup"))
from backup_bench import ensure_tools, make_corpus  # noqa: E402
from benchlib import fresh, time_v_or_exit, tree_difference  # noqa: E402

PASSWORD = "benchmark password"


def run(cmd, env=None, cwd=None):
    subprocess.run(cmd, env={**os.environ, **(env or {})}, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def timed(cmd, env=None, cwd=None):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS KiB)."""
    t = time_v_or_exit(cmd, env, cwd)
    return t.wall, t.rss


def compare(corpus, restored):
    difference = tree_difference(corpus, restored)
    if difference:
        raise SystemExit("restore differs from the corpus:\n" + difference)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--strx-backup", required=True)
    ap.add_argument("--strx-restore", required=True)
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "restore-bench"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--json")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    ensure_tools()
    os.makedirs(work, exist_ok=True)
    corpus = os.path.join(work, "corpus")
    make_corpus(corpus, args.size_mb << 20, args.files)
    print("corpus: %d files, %d MiB" % (args.files, args.size_mb), flush=True)

    strx_repo = os.path.join(work, "strx-storage")
    strx_control = os.path.join(work, "strx-control")
    for p in (strx_repo, strx_control):
        shutil.rmtree(p, ignore_errors=True)
    run([os.path.abspath(args.strx_backup), corpus, strx_repo, strx_control], {"STRX_PASSWORD": PASSWORD})
    restic_env = {"RESTIC_PASSWORD": PASSWORD, "RESTIC_REPOSITORY": os.path.join(work, "restic-repo"),
                  "RESTIC_CACHE_DIR": os.path.join(work, "restic-cache")}
    shutil.rmtree(restic_env["RESTIC_REPOSITORY"], ignore_errors=True)
    run(["restic", "init"], restic_env)
    run(["restic", "backup", "--quiet", corpus], restic_env)
    borg_repo = os.path.join(work, "borg-repo")
    borg_env = {"BORG_PASSPHRASE": PASSWORD, "BORG_BASE_DIR": os.path.join(work, "borg-base"),
                "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes"}
    shutil.rmtree(borg_repo, ignore_errors=True)
    run(["borg", "init", "--encryption=repokey", borg_repo], borg_env)
    run(["borg", "create", borg_repo + "::full", corpus], borg_env)

    results = {}
    dest = fresh(os.path.join(work, "strx-dest"))
    results["strx"] = timed([os.path.abspath(args.strx_restore), strx_repo, dest,
                             "--log", os.path.join(work, "restoreLog.txt")], {"STRX_PASSWORD": PASSWORD})
    (restored,) = os.listdir(dest)
    compare(corpus, os.path.join(dest, restored))
    dest = fresh(os.path.join(work, "restic-dest"))
    results["restic"] = timed(["restic", "restore", "latest", "--target", dest], restic_env)
    compare(corpus, dest + corpus)
    dest = fresh(os.path.join(work, "borg-dest"))
    results["borg"] = timed(["borg", "extract", borg_repo + "::full"], borg_env, cwd=dest)
    compare(corpus, os.path.join(dest, corpus.lstrip("/")))

    for tool, (wall, rss) in results.items():
        print("%-7s wall %7.2f s  peak RSS %8d KiB" % (tool, wall, rss))
    ours = results["strx"]
    for peer in ("restic", "borg"):
        print("strx/%s: time %.2f, RSS %.2f" % (peer, ours[0] / results[peer][0], ours[1] / results[peer][1]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({k: {"wall": w, "rssKiB": r} for k, (w, r) in results.items()}, f, indent=1)


if __name__ == "__main__":
    main()
