#!/usr/bin/env python3
"""Two machines' backups into one remote storage at once (two control
folders), through the programs a user runs:

    two_writers.py --backup B --restore R --storage-tool S --work DIR --storage URL [--logins]

Each control folder's plan backs up into URL. While the storage is fresh,
and again once it holds runs: the first backup stops itself at its first
checkpoint, holding the storage; the second is refused with the storage's
"is in use" and leaves the server's files as they were (with --disk PATH,
the storage's folder on the server's disk, that is compared); the first
then finishes, and the second after it; each time the storage restores
equal to the source, and it verifies clean. Then the first is killed
(SIGKILL) while it holds the storage, and the second finishes, restores
equal, verifies clean. A cloud account's sign-in lies in DIR/first and
DIR/second beforehand; with --logins the restore and the verifier read the
first's. Prints "refused, then equal" on success.
"""
import hashlib
import os
import signal
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from remote_kill import fail, parse_args, restore_equal, wait_stopped  # noqa: E402

# How long a run may take to stop itself before the test gives up on it.
STOP_WAIT = 300


def tree(folder):
    """Every file below folder with a digest of its content."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def main():
    args = parse_args()
    work = os.path.abspath(args.work)
    src, first, second, dest, tmp = (os.path.join(work, n) for n in ("src", "first", "second", "dest", "tmp"))
    os.makedirs(tmp, exist_ok=True)
    os.environ["TMPDIR"] = tmp
    logins = ["--logins", first] if args.logins else []
    for d in range(3):
        for i in range(4):
            path = os.path.join(src, "d%d" % d, "f%d.txt" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write("file %d of folder %d\n" % (i, d) * (200 * (i + 1)))
    steps = ["--each-folder", "--checkpoint-seconds", "0"]

    def backup(storage, control, *more):
        # The second writes as versions did before storages named their
        # plan, which took no plan's runs for another's: what stops it is
        # the first one's hold on the storage.
        plan = ["--without-plan-file"] if control == second else []
        return subprocess.run([args.backup, src, storage, control] + steps + plan + list(more), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def check(storage, what):
        print("%s: restored and verified" % what, flush=True)
        restore_equal(types.SimpleNamespace(restore=args.restore, storage=storage), src,
                      os.path.join(dest, what), logins)
        r = subprocess.run([args.storage_tool, "verify", storage] + logins, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "problems 0" not in r.stdout:
            fail("%s: verify exited %d:\n%s" % (what, r.returncode, r.stdout))

    storage, disk = args.storage, args.disk
    for kind in ("fresh", "made"):
        if kind == "made":
            with open(os.path.join(src, "d1", "f0.txt"), "a") as out:
                out.write("changed before the runs into a storage that holds runs\n")
        holder = subprocess.Popen([args.backup, src, storage, first] + steps + ["--stop-at-checkpoint-step", "1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wait_stopped(holder, "%s: the holding run" % kind, STOP_WAIT)
        before = tree(disk) if disk else None
        r = backup(storage, second)
        said = r.stdout
        if r.returncode != 1 or "is in use: another backup" not in said or "passCheck" in said:
            holder.kill()
            fail("%s: the second writer exited %d:\n%s" % (kind, r.returncode, said))
        if disk and tree(disk) != before:
            holder.kill()
            fail("%s: the refused run changed the storage's files" % kind)
        os.kill(holder.pid, signal.SIGCONT)
        _, status = os.waitpid(holder.pid, 0)
        out = holder.stdout.read()
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            fail("%s: the holding run ended with status %d:\n%s" % (kind, status, out))
        check(storage, kind + "-first")
        r = backup(storage, second)
        if r.returncode != 0:
            fail("%s: the second writer after the first exited %d:\n%s" % (kind, r.returncode, r.stdout))
        check(storage, kind + "-second")

    with open(os.path.join(src, "d2", "new.txt"), "w") as out:
        out.write("added before the killed run\n")
    r = backup(storage, first, "--kill-at-checkpoint-step", "2")
    if r.returncode != -signal.SIGKILL:
        fail("the run to be killed exited %d:\n%s" % (r.returncode, r.stdout))
    r = backup(storage, second)
    if r.returncode != 0:
        fail("the run after the killed one exited %d:\n%s" % (r.returncode, r.stdout))
    check(storage, "killed")
    print("refused, then equal")


if __name__ == "__main__":
    main()
