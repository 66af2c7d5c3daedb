#!/usr/bin/env python3
"""Backups of one plan into one remote storage from two control folders
whose turns overlap, through the programs a user runs:

    overlap.py --tools BUILD/tools --work DIR --storage URL [--disk PATH] [--upstream] [--logins]

Each case has a storage of its own (URL-CASE) and two control folders of
one plan: "holder", and "newcomer", a copy of the holder's after its first
run (with --logins each starts from the sign-in made in DIR/holder and
DIR/newcomer beforehand, which the proxy must not rotate: the cases'
folders share it). The server dates the lock's record back as a
holder that wrote nothing for so long leaves it: the file's time on the
server's disk (PATH-CASE/writeCache.lock/owner), or what the caller of
run() ages; the record's own renewal time with it, as the holder's clock
left it, except where that clock ran ahead. With --upstream the storage is reached through the fault
proxy of ours (skyvault/requests/tests/servers/fault_proxy.py).

The holder runs as another machine (a host name of its own, unshare -u,
where the test may) than the newcomer (a machine folder of its own).

  paused    the holder stops itself at a checkpoint (SIGSTOP, as a host
            pauses its machine); the server dates its record eleven
            minutes back; the newcomer takes the storage over and finishes;
            the holder, let go on, stops with "was taken over by another
            backup" (exit 1)
  held      (--upstream) as paused, but the holder is paused while one of
            its uploads is held up on the way, which arrives once the
            newcomer has finished
  ahead     the holder stops at a checkpoint, its record new; a newcomer
            whose clock runs a quarter of an hour ahead (faketime) is
            refused ("is in use", exit 1); the holder then finishes
  slowed    as ahead, with the holder's record dated nine minutes back (its
            renewals held up): the newcomer is refused; the holder finishes
  dayahead  the holder, another machine whose clock runs a day ahead, is
            killed at a checkpoint (not run without unshare); the
            newcomer is refused while the server dates the record new, and
            finishes once the server dates it eleven minutes back

After each the storage verifies clean, the newest finished run restores
equal to its source, nothing of the lock's is left beside the storage's
files, and the next run of the control folder that finished last finishes
and restores equal. Prints "one writer's data in every overlap".
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "skyvault", "requests", "tests", "servers"))
from remote_kill import fail, restore_equal, wait_stopped  # noqa: E402

# How long a run may take to stop itself before the test gives up on it.
STOP_WAIT = 300
STEPS = ["--each-folder", "--checkpoint-seconds", "0"]
TAKEN_OVER = "was taken over by another backup while this one wrote it"
IN_USE = "is in use: another backup"


def fill(src, rng, round_):
    for d in range(3):
        for i in range(4):
            path = os.path.join(src, "d%d" % d, "f%d.bin" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(("round %d " % round_).encode() + rng.randbytes(rng.randrange(2000, 30000)))


class Overlaps:
    def __init__(self, args, age):
        self.tools = os.path.abspath(args.tools)
        self.work = os.path.abspath(args.work)
        self.storage = args.storage
        self.logins = args.logins
        self.age = age
        self.proxy = None
        self.rng = random.Random(161)
        if args.upstream:
            import fault_proxy  # noqa: E402
            self.faults = os.path.join(self.work, "faults.txt")
            url = urllib.parse.urlsplit(args.storage)
            self.proxy, port = fault_proxy.start("%s://%s" % (url.scheme, url.netloc), self.faults)
            self.storage = urllib.parse.urlunsplit((url.scheme, "127.0.0.1:%d" % port, url.path, "", ""))
        self.extra = ["--allow-http-login"] if os.environ.get("STRX_STORAGE_USER") else []
        self.uts = subprocess.run(["unshare", "-u", "true"]).returncode == 0
        # The newcomer is a machine of its own: a plan's programs on one
        # machine take turns by themselves.
        self.newcomer_env = dict(os.environ)
        machine = os.environ.get("WINSIM_ROOT")
        if machine:
            other = os.path.join(self.work, "newcomer-machine")
            shutil.rmtree(other, ignore_errors=True)
            shutil.copytree(machine, other, symlinks=True)
            self.newcomer_env["WINSIM_ROOT"] = other

    def as_laptop(self, cmd):
        """The holder is another machine than the newcomer: a host name of
        its own (unshare -u, as root); else it stays this machine's."""
        if not self.uts:
            return cmd
        return ["unshare", "-u", "sh", "-c", 'hostname laptop && exec "$@"', "sh"] + cmd

    def program(self, name):
        return os.path.join(self.tools, name)

    def control(self, case, who):
        return os.path.join(self.work, case, who)

    def url(self, case):
        return self.storage + "-" + case

    def backup_command(self, case, who, more=()):
        return [self.program("strx_backup"), os.path.join(self.work, case, "src"), self.url(case),
                self.control(case, who)] + STEPS + self.extra + list(more)

    def run(self, cmd, env=None):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                           errors="replace", timeout=900)
        if "AddressSanitizer" in r.stdout or "runtime error:" in r.stdout:
            fail("%s: sanitizer report:\n%s" % (" ".join(cmd), r.stdout[-6000:]))
        return r

    def skewed(self, offset, cmd, env=None):
        """The command with its clocks offset by faketime's library, which
        faketime preloads (the program itself, not faketime's child: a kill
        reaches the caller as the program's own); a sanitized program takes
        the preloaded library before its own runtime."""
        preload = subprocess.run(["faketime", "-f", "+0", "sh", "-c", 'printf %s "$LD_PRELOAD"'],
                                 stdout=subprocess.PIPE, text=True).stdout
        if "faketime" not in preload:
            fail("faketime preloads no library here: %r" % preload)
        env = dict(env or os.environ)
        env.update(LD_PRELOAD=preload, FAKETIME=offset)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        return cmd, env

    def logins_of(self, case, who):
        return ["--logins", self.control(case, who)] if self.logins else []

    def prepare(self, case):
        """The holder's first run; the newcomer a copy of its control folder
        (its own sign-in kept)."""
        src = os.path.join(self.work, case, "src")
        fill(src, self.rng, 1)
        holder, newcomer = self.control(case, "holder"), self.control(case, "newcomer")
        for who in ("holder", "newcomer") if self.logins else ():
            os.makedirs(self.control(case, who))
            shutil.copy(os.path.join(self.work, who, "logins"), os.path.join(self.control(case, who), "logins"))
        r = self.run(self.backup_command(case, "holder"))
        if r.returncode != 0:
            fail("%s: the holder's first run exited %d:\n%s" % (case, r.returncode, r.stdout))
        kept = {}
        for name in ("logins",) if self.logins else ():
            with open(os.path.join(newcomer, name), "rb") as f:
                kept[name] = f.read()
        shutil.rmtree(newcomer, ignore_errors=True)
        shutil.copytree(holder, newcomer)
        os.remove(os.path.join(newcomer, "run.lock"))
        for name, data in kept.items():
            with open(os.path.join(newcomer, name), "wb") as f:
                f.write(data)
        return src

    def start_holder(self, case, cmd, env=None, stopped=True):
        holder = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                  errors="replace")
        if stopped:
            wait_stopped(holder, "%s: the holder" % case, STOP_WAIT)
        return holder

    def resume(self, case, holder, code, said=None):
        os.kill(holder.pid, signal.SIGCONT)
        out = holder.communicate(timeout=900)[0]
        if holder.returncode != code or (said and said not in out):
            fail("%s: the holder let go on exited %d, not %d%s:\n%s" % (case, holder.returncode, code,
                                                                        " with '%s'" % said if said else "", out))
        return out

    def newcomer(self, case, code, said=None, skew=None):
        cmd = self.backup_command(case, "newcomer")
        env = self.newcomer_env
        if skew:
            cmd, env = self.skewed(skew, cmd, env)
        r = self.run(cmd, env)
        if r.returncode != code or (said and said not in r.stdout):
            fail("%s: the newcomer exited %d, not %d%s:\n%s" % (case, r.returncode, code,
                                                               " with '%s'" % said if said else "", r.stdout))
        return r.stdout

    def check(self, case, who):
        """Verify clean, the newest run equal to the source, then the next
        run of who and its restore equal, and nothing of the lock's left."""
        src = os.path.join(self.work, case, "src")
        for turn in ("after", "next"):
            env = self.newcomer_env if who == "newcomer" else None
            if turn == "next":
                fill(src, self.rng, 9)
                r = self.run(self.backup_command(case, who), env)
                if r.returncode != 0:
                    fail("%s: the next run exited %d:\n%s" % (case, r.returncode, r.stdout))
            r = self.run([self.program("strx_storage"), "verify", self.url(case)] + self.logins_of(case, who) +
                         self.extra)
            if r.returncode != 0 or "problems 0" not in r.stdout:
                fail("%s (%s): verify exited %d:\n%s" % (case, turn, r.returncode, r.stdout))
            dest = os.path.join(self.work, case, "dest-" + turn)
            args = type("A", (), {"restore": self.program("strx_restore"), "storage": self.url(case)})
            restore_equal(args, src, dest, self.logins_of(case, who) + self.extra)
        left = self.lock_litter(case)
        if left:
            fail("%s: left beside the storage's files: %s" % (case, left))

    def lock_litter(self, case):
        """What of the lock and the cache is left on the server, where its
        disk is seen."""
        if not self.disk:
            return []
        folder = self.disk + "-" + case
        left = [n for n in os.listdir(folder) if n.startswith("writeCache.lock")]
        cache = os.path.join(folder, "writeCache")
        if os.path.isdir(cache):
            left += ["writeCache/" + n for n in os.listdir(cache)]
        return left

    # ------------------------------------------------------------ the cases

    def paused(self, case="paused", held=False):
        src = self.prepare(case)
        fill(src, self.rng, 2)
        if held:
            with open(self.faults, "w") as f:
                f.write("PUT@/writeCache/ held once 4\n")
            holder = self.start_holder(case, self.as_laptop(self.backup_command(case, "holder")), stopped=False)
            deadline = time.time() + STOP_WAIT
            while not any(l.endswith(" held") for l in self.proxy_log()):
                if holder.poll() is not None or time.time() > deadline:
                    holder.kill()
                    fail("%s: no upload of the holder was held:\n%s" % (case, holder.communicate()[0]))
                time.sleep(0.05)
            os.kill(holder.pid, signal.SIGSTOP)
        else:
            holder = self.start_holder(
                case, self.as_laptop(self.backup_command(case, "holder", ["--stop-at-checkpoint-step", "2"])))
        self.age(case, 11 * 60)
        fill(src, self.rng, 3)
        self.newcomer(case, 0)
        if held:
            open(self.faults + ".release", "w").close()
        self.resume(case, holder, 1, TAKEN_OVER)
        if held:
            os.remove(self.faults + ".release")
            open(self.faults, "w").close()
        self.check(case, "newcomer")
        return case + ": the newcomer took over and finished, the holder stopped taken over"

    def proxy_log(self):
        if not os.path.exists(self.faults + ".log"):
            return []
        with open(self.faults + ".log") as f:
            return f.read().splitlines()

    def ahead(self, case="ahead", dated=0):
        src = self.prepare(case)
        fill(src, self.rng, 2)
        holder = self.start_holder(
            case, self.as_laptop(self.backup_command(case, "holder", ["--stop-at-checkpoint-step", "2"])))
        if dated:
            self.age(case, dated)
        try:
            self.newcomer(case, 1, IN_USE, skew="+15m")
        except SystemExit:
            holder.kill()
            raise
        self.resume(case, holder, 0)
        self.check(case, "holder")
        return case + ": a newcomer a quarter of an hour ahead was refused, the holder finished"

    def dayahead(self, case="dayahead"):
        if not self.uts:
            return case + ": not run (no host name of its own here: unshare -u needs root)"
        self.prepare(case)
        fill(os.path.join(self.work, case, "src"), self.rng, 2)
        cmd, env = self.skewed("+1d", self.backup_command(case, "holder", ["--kill-at-checkpoint-step", "2"]))
        r = self.run(self.as_laptop(cmd), env)
        if r.returncode != -signal.SIGKILL:
            fail("%s: the holder to be killed exited %d:\n%s" % (case, r.returncode, r.stdout))
        self.newcomer(case, 1, IN_USE + " (or another program on 'laptop')")
        # As the server dates it: what the record says stays the holder's clock's.
        self.age(case, 11 * 60, renewed=False)
        self.newcomer(case, 0)
        self.check(case, "newcomer")
        return case + ": refused while the server dated the killed holder's record new, then finished"


def aged_record(record, then):
    """The lock's record as its holder left it at then: its renewal time
    (by its clock, which earlier versions judge by) at then too."""
    lines = [l for l in record.decode().splitlines() if not l.startswith("renewed ")]
    return ("\n".join(sorted(lines + ["renewed %d" % then])) + "\n").encode()


def age_on_disk(disk):
    def age(case, seconds, renewed=True):
        owner = os.path.join(disk + "-" + case, "writeCache.lock", "owner")
        then = time.time() - seconds
        if renewed:
            with open(owner, "rb") as f:
                record = f.read()
            with open(owner, "wb") as f:
                f.write(aged_record(record, int(then)))
        os.utime(owner, (then, then))
    return age


def run(args, age):
    """The cases in turn; returns their lines."""
    o = Overlaps(args, age)
    o.disk = args.disk
    cases = {"paused": o.paused, "held": lambda: o.paused("held", held=True), "ahead": o.ahead,
             "slowed": lambda: o.ahead("slowed", dated=9 * 60), "dayahead": o.dayahead}
    chosen = (getattr(args, "cases", None) or ",".join(cases)).split(",")
    lines = [cases[c]() for c in chosen if c != "held" or args.upstream]
    for line in lines:
        print(line, flush=True)
    print("one writer's data in every overlap")
    return lines


def main():
    ap = argparse.ArgumentParser()
    for name in ("--tools", "--work", "--storage"):
        ap.add_argument(name, required=True)
    ap.add_argument("--disk")
    ap.add_argument("--upstream", action="store_true")
    ap.add_argument("--logins", action="store_true")
    # Some of the cases, NAME[,NAME...]: all by default.
    ap.add_argument("--cases")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    tmp = os.path.join(os.path.abspath(args.work), "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.environ["TMPDIR"] = tmp
    if not args.disk:
        fail("the server's disk (--disk) is needed to date the lock's record back")
    run(args, age_on_disk(args.disk))


if __name__ == "__main__":
    main()
