#!/usr/bin/env python3
"""Backups into a remote storage killed (SIGKILL) at checkpoint steps and
run again until one finishes; then the storage passes the verifier, and a
restore equals the tree, and no copy of the storage's index is left behind:

    remote_kill.py --backup B --restore R --storage-tool S --work DIR --storage URL [--disk PATH] [--logins]

With --disk the verifier reads the storage's own files on the server's disk,
else it reads the storage through its URL; with --disk the index is then
deleted on the server, made again through the URL (strx_storage
rebuild-index), and the storage verified through its URL and restored
again. A WebDAV login comes from the
environment (STRX_STORAGE_USER and STRX_STORAGE_PASSWORD); a cloud account's
sign-in lies in DIR/control beforehand, and with --logins the restore and the
verifier read it there. Prints "verified and equal" on success.
"""
import argparse
import os
import random
import subprocess
import sys
import threading


def fail(message):
    print(message)
    sys.exit(1)


def wait_stopped(process, what, seconds=300):
    """Waits until the process stops itself (SIGSTOP at a checkpoint step),
    killing it after seconds; fails naming what when it ended instead."""
    watchdog = threading.Timer(seconds, process.kill)
    watchdog.start()
    try:
        _, status = os.waitpid(process.pid, os.WUNTRACED)
    finally:
        watchdog.cancel()
    if not os.WIFSTOPPED(status):
        fail("%s ended before its stop: %s" % (what, process.stdout.read()))


def restore_equal(args, src, dest, logins):
    r = subprocess.run([args.restore, args.storage, dest] + logins, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("restore exited %d:\n%s" % (r.returncode, r.stdout))
    roots = os.listdir(dest)
    if len(roots) != 1:
        fail("expected one restored root, found %s" % roots)
    restored = dest
    while True:
        names = os.listdir(restored)
        if names == sorted(os.listdir(src)) or len(names) != 1:
            break
        restored = os.path.join(restored, names[0])
    r = subprocess.run(["diff", "-r", src, restored], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        fail("restored tree differs:\n" + r.stdout[:4000])


def parse_args():
    """The programs, the work folder and the storage of a script that drives
    them against a remote storage (--disk: its folder on the server's disk;
    --logins: the restore and the verifier read the sign-in the backup made)."""
    ap = argparse.ArgumentParser()
    for name in ("--backup", "--restore", "--storage-tool", "--work", "--storage"):
        ap.add_argument(name, required=True)
    ap.add_argument("--disk")
    ap.add_argument("--logins", action="store_true")
    return ap.parse_args()


def main():
    args = parse_args()
    work = os.path.abspath(args.work)
    src, control, dest, tmp = (os.path.join(work, n) for n in ("src", "control", "dest", "tmp"))
    # The programs' temporary folder is the test's own: what they leave there is seen.
    os.makedirs(tmp, exist_ok=True)
    os.environ["TMPDIR"] = tmp
    copies = os.path.join(control, "chestState", "indexCopies")

    def index_copies():
        return sorted(n for d in (tmp, copies) if os.path.isdir(d) for n in os.listdir(d)
                      if n.startswith(("tblw-", "tbla-")))
    logins = ["--logins", control] if args.logins else []
    rng = random.Random(11)
    for f in range(12):
        for i in range(15):
            path = os.path.join(src, "d%02d" % f, "f%02d.bin" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(rng.randbytes(rng.randrange(1, 60000)))
    kills = 0
    for attempt in range(40):
        cmd = [args.backup, src, args.storage, control, "--each-folder"]
        if attempt < 6:
            cmd += ["--kill-at-checkpoint-step", str(3 + attempt * 2)]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode == -9:
            kills += 1
            continue
        if r.returncode != 0:
            fail("backup attempt %d exited %d:\n%s" % (attempt, r.returncode, r.stdout))
        break
    else:
        fail("no backup finished")
    if kills == 0:
        fail("no run was killed")
    # The killed runs' copies of the index were kept with the plan and went
    # at the next run; the run that finished took its own away.
    if index_copies():
        fail("copies of the index left after the run that finished: %s" % index_copies())
    verify = [args.storage_tool, "verify"] + ([args.disk] if args.disk else [args.storage] + logins)
    r = subprocess.run(verify, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        fail("verify exited %d:\n%s" % (r.returncode, r.stdout))
    restore_equal(args, src, os.path.join(dest, "1"), logins)
    if index_copies():
        fail("copies of the index left after the verify and restore: %s" % index_copies())
    if args.disk:
        os.remove(os.path.join(args.disk, "index"))
        r = subprocess.run([args.storage_tool, "rebuild-index", args.storage] + logins, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            fail("rebuild-index exited %d:\n%s" % (r.returncode, r.stdout))
        r = subprocess.run([args.storage_tool, "verify", args.storage] + logins, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "problems 0" not in r.stdout:
            fail("verify of the rebuilt index exited %d:\n%s" % (r.returncode, r.stdout))
        restore_equal(args, src, os.path.join(dest, "2"), logins)
        if index_copies():
            fail("copies of the index left after the rebuild: %s" % index_copies())
    print("%d killed runs; verified and equal" % kills)


if __name__ == "__main__":
    main()
