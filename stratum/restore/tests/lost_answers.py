#!/usr/bin/env python3
"""Backups, restores and verifies of a WebDAV storage behind the fault
proxy of ours (skyvault/requests/tests/servers/fault_proxy.py), one case
of the fault table after another:

    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --cases METHOD:KIND[,...]
    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --series RUNS [--seed N]
    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --soak RUNS [--seconds S]
    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --single METHOD:N
    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --table
    lost_answers.py --tools BUILD/tools --work DIR --upstream URL --two-tries RUNS

URL is the WebDAV server's root folder (plain http on 127.0.0.1; a login
comes from the environment). Each case has a storage and plan of its own:

  1. a full run with the fault on, then one without: the second finishes;
  2. changed files, an incremental run with the fault on, then one without;
  3. verify and restore with the fault on, then without.

A run with the fault on either finishes (exit 0) or fails with a message
that names what failed; after any run that exits 0, a restore equals the
source. Without faults every run, verify and restore finishes, and the
restore equals the source file for file. Never a restore that exits 0 with
files missing.

--series: RUNS backups of one plan, its files changed before each, with
answers of MOVE and PUT lost at 5 % and 1 % of each other fault kind on
every method (the proxy seeded with N); after every run that exits 0 a
restore without faults equals the source, and every failed one says why
(the files change after each run that finished).
Then without faults a run finishes, verify is clean, the restore equal.

--soak: RUNS backups of one plan, its files changed before each, with 1 %
of each fault kind on every method and one run in five killed (SIGKILL)
at a random moment; two clean runs (the first may end a resumed one),
verify and restore follow. Stops after S seconds (default 1800) with
what it has.

--single: N backups of one plan after a first one, the n-th with the n-th
request of METHOD answered 500 (the server sees nothing of it): one
passing failure of the server fails no run, the ready check's requests
(the first ones of a run) too; each run exits 0 and restores equal.

--table: the cases of every kind of TABLE_KINDS on every method of
TABLE_METHODS, each on the method's first request of each step (as the
cloud servers' table of cloud_end_to_end.py).

--two-tries: RUNS backups of one plan, its files changed before each,
under TWO_TRY_MIX: each finishes within two tries; then a clean run,
verify and the restore equal.

Prints one line per case ("MOVE:lost full=0 ...; met lost=3"), then
"table passed".
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "skyvault", "requests", "tests", "servers"))
import fault_proxy  # noqa: E402

# A message that is a server's bare status alone (after the program's name)
# says nothing of what failed, unless the status is "storage full".
BARE = re.compile(r"^\S+: The server returned an error \(http (?!507 Insufficient Storage)\d+[^)]*\)\s*$")


class Failure(Exception):
    pass


class Env:
    def __init__(self, args):
        self.tools = os.path.abspath(args.tools)
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)
        self.faults = os.path.join(self.work, "faults.txt")
        self.seed = args.seed
        self.proxy, self.port = fault_proxy.start(args.upstream.rstrip("/"), self.faults, args.seed)
        # The storages lie below the upstream's folder, reached through the proxy.
        self.base = "http://127.0.0.1:%d%s" % (self.port, urllib.parse.urlsplit(args.upstream).path.rstrip("/"))
        self.extra = ["--allow-http-login"] if os.environ.get("STRX_STORAGE_USER") else []

    def set_faults(self, lines):
        with open(self.faults, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def met(self):
        """The faults the proxy met so far, one a line."""
        if not os.path.exists(self.faults + ".log"):
            return []
        with open(self.faults + ".log") as f:
            return [l for l in f.read().splitlines() if not l.endswith(" passed")]

    def tool(self, name, args, timeout=900):
        cmd = [os.path.join(self.tools, name)] + args
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout,
                               errors="replace")
        except subprocess.TimeoutExpired as e:
            raise Failure("%s hung:\n%s" % (" ".join(cmd), (e.stdout or "")[-3000:]))
        if "AddressSanitizer" in r.stdout or "runtime error:" in r.stdout:
            raise Failure("%s: sanitizer report:\n%s" % (" ".join(cmd), r.stdout[-6000:]))
        return r


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fill(src, rng):
    for d in range(4):
        for i in range(8):
            write(os.path.join(src, "d%d" % d, "f%02d.bin" % i), rng.randbytes(rng.randrange(1, 40000)))
    write(os.path.join(src, "big.bin"), rng.randbytes(700000))


def change(src, rng):
    for d in range(4):
        write(os.path.join(src, "d%d" % d, "f%02d.bin" % rng.randrange(8)), rng.randbytes(rng.randrange(1, 40000)))
    write(os.path.join(src, "new%d" % rng.randrange(1 << 30), "n.bin"), rng.randbytes(5000))
    victim = os.path.join(src, "d%d" % rng.randrange(4), "f%02d.bin" % rng.randrange(8))
    if os.path.exists(victim):
        os.remove(victim)
    with open(os.path.join(src, "big.bin"), "r+b") as f:
        f.seek(rng.randrange(600000))
        f.write(rng.randbytes(64))


def clear_message(out):
    """Whether a failed tool's output says what failed: more than the bare
    status of one answer."""
    text = out.strip()
    return bool(text) and not BARE.match(text.splitlines()[-1] if text else "")


class Case:
    def __init__(self, env, name, seed, url=None, control=None):
        """A storage below env.base named after the case, or url; a control
        folder of its own, or control (a cloud account's signed in)."""
        self.env = env
        self.name = name
        root = os.path.join(env.work, name.replace(":", "-").replace("*", "all"))
        shutil.rmtree(root, ignore_errors=True)
        self.src, self.control, self.dest = (os.path.join(root, n) for n in ("src", "control", "dest"))
        self.url = url or env.base + "/" + os.path.basename(root)
        self.signed_in = bool(control)
        if control:
            self.control = control
        self.rng = random.Random(seed)
        self.restores = 0
        self.outcomes = []

    def backup(self, faulty, then_faults_off=False):
        """A backup run; after one that exits 0 a restore equals the source
        (with the faults still on, or none when then_faults_off)."""
        r = self.env.tool("strx_backup", [self.src, self.url, self.control] + self.env.extra)
        if r.returncode < 0:
            raise Failure("backup killed by signal %d:\n%s" % (-r.returncode, r.stdout[-3000:]))
        if not faulty and r.returncode != 0:
            raise Failure("a backup without faults failed (exit %d):\n%s" % (r.returncode, r.stdout[-4000:]))
        if r.returncode != 0 and not clear_message(r.stdout):
            raise Failure("a backup failed without a clear message (exit %d):\n%s" % (r.returncode, r.stdout[-3000:]))
        if then_faults_off:
            self.env.set_faults([])
        if r.returncode == 0:
            self.restore_equal(False)
        return r

    def logins(self):
        return ["--logins", self.control] if self.signed_in else []

    def restore_equal(self, faulty):
        self.restores += 1
        dest = "%s%d" % (self.dest, self.restores)
        r = self.env.tool("strx_restore", [self.url, dest] + self.env.extra + self.logins())
        if r.returncode < 0:
            raise Failure("restore killed by signal %d:\n%s" % (-r.returncode, r.stdout[-3000:]))
        if r.returncode != 0:
            if not faulty:
                raise Failure("a restore without faults failed (exit %d):\n%s" % (r.returncode, r.stdout[-4000:]))
            if not clear_message(r.stdout):
                raise Failure("a restore failed without a clear message:\n%s" % r.stdout[-3000:])
            return r
        # Exit 0 is a promise: every file is there and equal.
        restored = dest
        while True:
            names = sorted(os.listdir(restored))
            if names == sorted(os.listdir(self.src)) or len(names) != 1:
                break
            restored = os.path.join(restored, names[0])
        d = subprocess.run(["diff", "-r", self.src, restored], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        shutil.rmtree(dest, ignore_errors=True)
        if d.returncode != 0:
            raise Failure("a restore exited 0 but differs from the source:\n%s\n%s" % (d.stdout[:3000], r.stdout[-2000:]))
        return r

    def verify(self, faulty):
        r = self.env.tool("strx_storage", ["verify", self.url] + self.env.extra + self.logins())
        if r.returncode < 0:
            raise Failure("verify killed by signal %d:\n%s" % (-r.returncode, r.stdout[-3000:]))
        if r.returncode != 0 and not faulty:
            raise Failure("verify without faults is not clean (exit %d):\n%s" % (r.returncode, r.stdout[-4000:]))
        if r.returncode != 0 and not clear_message(r.stdout):
            raise Failure("verify failed without a clear message:\n%s" % r.stdout[-3000:])
        return r

    def run(self, faults):
        env = self.env
        fill(self.src, self.rng)
        steps = []
        for label, changed in (("full", False), ("incremental", True)):
            if changed:
                change(self.src, self.rng)
            env.set_faults(faults)
            steps.append("%s=%d" % (label, self.backup(True).returncode))
            env.set_faults([])
            self.backup(False)
        env.set_faults(faults)
        steps.append("verify=%d" % self.verify(True).returncode)
        # Changed rules count the requests anew: the restore meets its own.
        env.set_faults(faults + ["# restore"])
        steps.append("restore=%d" % self.restore_equal(True).returncode)
        env.set_faults([])
        self.verify(False)
        self.restore_equal(False)
        return " ".join(steps)


def faults_of(method, kind, once=False):
    """once: only the first request of the method in each step."""
    if once:
        return ["%s %s once" % (method, kind)]
    if kind == "stall":
        return ["%s stall 9 3" % method]
    return ["%s %s 4 1" % (method, kind)]


MIXED = ["* %s rate 0.01" % k for k in ("lost", "cut", "500", "507", "midcut")]


def series(env, runs):
    case = Case(env, "series-%d" % env.seed, 710)
    fill(case.src, case.rng)
    outcomes = []
    for _ in range(runs):
        env.set_faults(["MOVE lost rate 0.05", "PUT lost rate 0.05"] + MIXED)
        r = case.backup(True, then_faults_off=True)
        outcomes.append(str(r.returncode))
        said = r.stdout.strip().splitlines()[-1] if r.returncode and r.stdout.strip() else ""
        print("series run %d: exit %d %s" % (len(outcomes), r.returncode, said), flush=True)
        # A failed run is resumed by the next, which keeps what the failed
        # one saw of the folders it had read: the files change only between
        # runs that finished.
        if r.returncode == 0:
            change(case.src, case.rng)
    env.set_faults([])
    case.backup(False)
    case.verify(False)
    case.restore_equal(False)
    print("series: runs %s; then a clean run, verify and restore: equal" % " ".join(outcomes))


def single(env, method, runs):
    case = Case(env, "single-%s" % method, 712)
    fill(case.src, case.rng)
    env.set_faults([])
    case.backup(False)
    for n in range(1, runs + 1):
        env.set_faults(["%s 500 once %d" % (method, n)])
        r = case.backup(True, then_faults_off=True)
        if r.returncode != 0:
            raise Failure("a run whose %s number %d was answered 500 failed (exit %d):\n%s" %
                          (method, n, r.returncode, r.stdout[-3000:]))
        print("single %s 500 at request %d: exit 0" % (method, n), flush=True)
    print("single: %d runs, each with one %s answered 500, finished and restored equal" % (runs, method))


def rows(env, case, table):
    """The fault table as rows on one plan (a cloud account's storage, whose
    server takes the faults): each row (label, step, faults) is, for step
    "backup", changed files, a run with the faults on and one without; for
    "read", verify and a restore with the faults on; "both" the one, then
    the other. Then verify is clean and the restore equal. Returns a line
    per row."""
    fill(case.src, case.rng)
    env.set_faults([])
    case.backup(False)
    lines = []
    for label, step, faults in table:
        before = len(env.met())
        try:
            said = []
            if step in ("backup", "both"):
                change(case.src, case.rng)
                env.set_faults(faults)
                r = case.backup(True, then_faults_off=True)
                said.append("backup=%d" % r.returncode)
                if r.returncode:
                    said.append("(it said: %s)" % r.stdout.strip().splitlines()[-1])
                case.backup(False)
            if step in ("read", "both"):
                env.set_faults(faults)
                said.append("verify=%d" % case.verify(True).returncode)
                env.set_faults(faults)
                said.append("restore=%d" % case.restore_equal(True).returncode)
                env.set_faults([])
            lines.append("%s: %s; met %s" % (label, " ".join(said), tally(env.met()[before:]) or "none"))
        except Failure as e:
            raise Failure("row %s: %s" % (label, e))
        print(lines[-1], flush=True)
    case.verify(False)
    case.restore_equal(False)
    return lines


def tally(met):
    """The faults met by kind ("500=3 cut=1")."""
    kinds = {}
    for line in met:
        kind = line.rsplit(" ", 1)[-1]
        kinds[kind] = kinds.get(kind, 0) + 1
    return " ".join("%s=%d" % kv for kv in sorted(kinds.items()))


def soak_two_tries(env, case, runs, mix):
    """runs backups of one plan, its files changed before each, under the
    faults mix(n) of run n: each finishes within two tries (the second with
    the faults still on); then a clean run, verify and the restore equal.
    Returns its line."""
    fill(case.src, case.rng)
    env.set_faults([])
    case.backup(False)
    outcomes = {"first try": 0, "second try": 0}
    before = len(env.met())
    for n in range(runs):
        change(case.src, case.rng)
        env.set_faults(mix(n))
        r = case.backup(True)
        if r.returncode != 0:
            said = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
            r = case.backup(True)
            if r.returncode != 0:
                raise Failure("soak run %d failed twice (exit %d); first: %s\n%s" %
                              (n + 1, r.returncode, said, r.stdout[-3000:]))
            outcomes["second try"] += 1
            print("soak run %d: second try; the first said: %s" % (n + 1, said), flush=True)
        else:
            outcomes["first try"] += 1
    met = env.met()[before:]
    env.set_faults([])
    case.backup(False)
    case.verify(False)
    case.restore_equal(False)
    return ("soak: %d runs, %d finished at the first try, %d at the second; faults met %d (%s); "
            "then a clean run, verify and the restore: equal" %
            (runs, outcomes["first try"], outcomes["second try"], len(met), tally(met)))


# The WebDAV road's fault table: each kind of fault on each method a run
# sends (--table), and the soak's mix of the cloud servers' in the proxy's
# terms (--two-tries): 1 % answered 500, 1 % cut before the request, 2 %
# broken off after the server acted.
TABLE_METHODS = ["PROPFIND", "GET", "PUT", "MOVE", "DELETE", "MKCOL"]
TABLE_KINDS = ["headcut", "midcut", "lost", "cut", "500", "429"]
TWO_TRY_MIX = ["* 500 rate 0.01", "* cut rate 0.01", "* lost rate 0.007", "* headcut rate 0.007",
               "* midcut rate 0.006"]


def soak(env, runs, seconds):
    case = Case(env, "soak", 71)
    fill(case.src, case.rng)
    faults = MIXED
    start = time.monotonic()
    tally = {"finished": 0, "failed": 0, "killed": 0}
    rng = random.Random(171)
    done = 0
    for done in range(1, runs + 1):
        if time.monotonic() - start > seconds:
            done -= 1
            break
        change(case.src, case.rng)
        env.set_faults(faults)
        cmd = [os.path.join(env.tools, "strx_backup"), case.src, case.url, case.control] + env.extra
        if rng.random() < 0.2:
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            time.sleep(rng.uniform(0.2, 4.0))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                tally["killed"] += 1
            out = p.communicate()[0]
            if p.returncode == 0:
                tally["finished"] += 1
            elif p.returncode > 0:
                tally["failed"] += 1
                if not clear_message(out):
                    raise Failure("a soak run failed without a clear message:\n" + out[-3000:])
            continue
        r = env.tool("strx_backup", cmd[1:])
        if r.returncode < 0:
            raise Failure("soak run killed by signal %d:\n%s" % (-r.returncode, r.stdout[-3000:]))
        if r.returncode == 0:
            tally["finished"] += 1
        else:
            tally["failed"] += 1
            if not clear_message(r.stdout):
                raise Failure("a soak run failed without a clear message:\n" + r.stdout[-3000:])
    env.set_faults([])
    # The files changed before every run, also before one that resumed a
    # killed or failed run, which keeps what that run saw of the folders it
    # had read: a first clean run may end such a run, the second reads the
    # source as it is.
    r = env.tool("strx_backup", [case.src, case.url, case.control] + env.extra)
    if r.returncode != 0:
        raise Failure("the first run without faults after the soak failed (exit %d):\n%s" %
                      (r.returncode, r.stdout[-4000:]))
    case.backup(False)
    case.verify(False)
    case.restore_equal(False)
    lines = open(env.faults + ".log").read().splitlines() if os.path.exists(env.faults + ".log") else []
    injected = {}
    for line in lines:
        kind = line.rsplit(" ", 1)[-1]
        if kind != "passed":
            injected[kind] = injected.get(kind, 0) + 1
    print("soak: %d runs (%d finished, %d failed, %d killed), %d requests, faults %s in %.0f s; "
          "then clean runs, verify and restore: equal" %
          (done, tally["finished"], tally["failed"], tally["killed"], len(lines),
           " ".join("%s=%d" % kv for kv in sorted(injected.items())), time.monotonic() - start))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--cases")
    ap.add_argument("--series", type=int)
    ap.add_argument("--soak", type=int)
    ap.add_argument("--single")
    ap.add_argument("--table", action="store_true")
    ap.add_argument("--two-tries", type=int)
    ap.add_argument("--seconds", type=float, default=1800)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    env = Env(args)
    try:
        if args.soak:
            soak(env, args.soak, args.seconds)
            return
        if args.series:
            series(env, args.series)
            return
        if args.two_tries:
            print(soak_two_tries(env, Case(env, "two-tries", 73), args.two_tries, lambda n: TWO_TRY_MIX))
            return
        if args.table:
            args.cases = ",".join("%s:%s" % (m, k) for m in TABLE_METHODS for k in TABLE_KINDS)
        if args.single:
            method, runs = args.single.split(":")
            single(env, method, int(runs))
            return
        for i, name in enumerate(args.cases.split(",")):
            method, kind = name.split(":")
            case = Case(env, name, 1000 + i)
            before = len(env.met())
            said = case.run(faults_of(method, kind, args.table))
            print("%s %s; met %s" % (name, said, tally(env.met()[before:]) or "none"), flush=True)
    except Failure as e:
        print("lost_answers: %s\n%s" % ("soak" if args.soak or args.two_tries else "series" if args.series else
                                         "single" if args.single else name, e))
        sys.exit(1)
    print("table passed")


if __name__ == "__main__":
    main()
