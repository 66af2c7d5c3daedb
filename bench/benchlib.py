"""Helpers the benchmark scripts share: running and timing a program (its
first thread's CPU too), a fresh folder, text-like data, comparing two
trees and the simulated machine's ini files. A script imports it with

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import benchlib
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def fresh(path):
    """An empty folder at path (what was there goes)."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def text_bytes(rng, n):
    """n bytes that compress like source code."""
    words = ["int", "return", "const", "static", "void", "struct", "if", "else", "for", "while", "backup",
             "storage", "folder", "index", "stream", "digest", "block", "size", "path", "state"]
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ";\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


class Timed:
    """What /usr/bin/time -v measured of one program, with the wall time
    taken around it here."""

    def __init__(self, completed, wall):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.wall = wall

    def field(self, name):
        return re.search(re.escape(name) + r": (.*)", self.stderr).group(1).strip()

    @property
    def rss(self):
        """Peak RSS in KiB of the program and its children."""
        return int(self.field("Maximum resident set size (kbytes)"))

    @property
    def cpu(self):
        return float(self.field("User time (seconds)")) + float(self.field("System time (seconds)"))

    @property
    def elapsed(self):
        """The wall time as /usr/bin/time gives it (h:mm:ss or m:ss)."""
        parts = [float(x) for x in self.field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":")]
        return sum(v * 60 ** (len(parts) - 1 - i) for i, v in enumerate(parts))


def time_v(cmd, env=None, cwd=None, stdout=subprocess.DEVNULL):
    """Runs cmd under /usr/bin/time -v; env adds to this process's
    environment. The caller decides what a failure means."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, env={**os.environ, **(env or {})}, cwd=cwd, stdout=stdout,
                       stderr=subprocess.PIPE, text=True)
    return Timed(p, time.monotonic() - start)


def exit_on_failure(t, cmd):
    """t, a timing of cmd, unless cmd failed: then the script ends with the
    tail of its stderr."""
    if t.returncode != 0:
        sys.stderr.write(t.stderr[-4000:])
        raise SystemExit("failed: " + " ".join(cmd))
    return t


def time_v_or_exit(cmd, env=None, cwd=None):
    """time_v, ending the script with the tail of stderr when cmd fails."""
    return exit_on_failure(time_v(cmd, env, cwd), cmd)


PR_SET_CHILD_SUBREAPER = 36


class Measured:
    """What one program took: wall time, CPU time of the whole process and
    of its first thread (the one that drives the others), peak RSS in KiB."""

    def __init__(self, returncode, wall, cpu, leader_cpu, rss, stderr):
        self.returncode, self.wall, self.cpu, self.leader_cpu, self.rss, self.stderr = \
            returncode, wall, cpu, leader_cpu, rss, stderr


def time_threads(cmd, env=None, cwd=None):
    """Runs cmd as time_v does, and takes its first thread's CPU time too:
    the ended process is read in /proc before it is reaped (its first
    thread's record stays until then), then reaped for its resource use.
    cmd is started by a shell that leaves it to this process (a subreaper):
    a process forked from this one directly would count this one's memory
    in its peak RSS."""
    tick = os.sysconf("SC_CLK_TCK")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    with tempfile.NamedTemporaryFile() as err:
        start = time.monotonic()
        starter = subprocess.run(["/bin/sh", "-c", '"$@" </dev/null >/dev/null 2>"$STDERR_FILE" & echo $!', "sh"] + cmd,
                                 env={**os.environ, **(env or {}), "STDERR_FILE": err.name}, cwd=cwd,
                                 stdout=subprocess.PIPE, text=True, check=True)
        pid = int(starter.stdout)
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            # Fields 14 and 15 (user, system time), counted after the name's closing bracket.
            fields = f.read().rsplit(")", 1)[1].split()
        leader = (int(fields[11]) + int(fields[12])) / tick
        _, status, usage = os.wait4(pid, 0)
        stderr = err.read().decode(errors="replace")
    return Measured(os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime, leader, usage.ru_maxrss,
                    stderr)


def time_threads_or_exit(cmd, env=None, cwd=None):
    """time_threads, ending the script with the tail of stderr when cmd fails."""
    return exit_on_failure(time_threads(cmd, env, cwd), cmd)


def tree_difference(a, b, *diff_options):
    """What diff -r -q tells between the two trees; empty when they are the same."""
    r = subprocess.run(["diff", "-r", "-q", *diff_options, a, b], stdout=subprocess.PIPE, text=True)
    return r.stdout[:2000] if r.returncode != 0 else ""


def write_machine(root, drives=None, devices=None, folders=False, hklm=None):
    """The simulated machine's ini files in root: drives as (letter, path)
    pairs, devices.ini's text, an empty folders.ini, the text of the
    registry's HKLM.ini. Only what is given is written."""
    os.makedirs(root, exist_ok=True)
    if drives is not None:
        with open(os.path.join(root, "drives.ini"), "w") as f:
            f.write("[drives]\n" + "".join("%s=%s\n" % d for d in drives))
    if devices is not None:
        with open(os.path.join(root, "devices.ini"), "w") as f:
            f.write(devices)
    if folders:
        open(os.path.join(root, "folders.ini"), "w").close()
    if hklm is not None:
        os.makedirs(os.path.join(root, "registry"), exist_ok=True)
        with open(os.path.join(root, "registry", "HKLM.ini"), "w") as f:
            f.write(hklm)


def start_api_program(program, root, suffix):
    """The API program on a machine root of its own (C: an empty data
    folder in root, D: the host's root), as the interface starts it but
    pretending administrator rights: the process and the URL it printed."""
    os.makedirs(os.path.join(root, "c", "data"))
    write_machine(root, drives=[("C", f"{root}/c"), ("D", "/")])
    env = dict(os.environ, WINSIM_ROOT=root, TMPDIR=root, HOME=os.path.join(root, "home"))
    server = subprocess.Popen([program, "--dev-pretend-admin", "--dev-internal-service", "--ipc-server-suffix", suffix],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    return server, server.stdout.readline().strip()


def ntfs_disk_devices(disk, volume, volume_id, offset, length, label=None):
    """devices.ini's text of one disk file that holds one NTFS volume."""
    return (f"[disk.0]\npath={disk}\n[volume.{volume}]\nid={volume_id}\ndisk=0\noffset={offset}\n"
            f"length={length}\nfilesystem=NTFS\nclusterBytes=4096\n" + (f"label={label}\n" if label else "")
            + "snapshot=1\n")
