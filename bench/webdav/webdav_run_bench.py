#!/usr/bin/env python3
"""WebDAV run benchmark: whole backup and restore runs of the tools into a
WebDAV storage beside curl and rclone, in one run, on nginx and Apache
servers of 127.0.0.1 that this script starts.

Per round and server, in an order that rotates:

  big up      strx_backup of a folder holding one large file (by default
              1 GiB: two thirds random, one third text, so that the
              compression has work) into a new storage, beside
              `curl -T` of the same file
  big down    strx_restore of that storage into a new folder, beside
              `curl -o` of the uploaded file into a new folder
  small up    strx_backup of a tree of many small text files (by default
              5,000 files, about 40 MB), beside `rclone copy` to the server
  small down  strx_restore of it, beside `rclone copy` from the server

Each figure is a wall time and the peak RSS of the run, with the 1-minute
load average when it began;
ratios are ours over the tool's of the same round. Every restore and
download is compared with the source (cmp, diff -r). strx runs with
compression and encryption (the data-based format's, with a password);
the tools with their defaults.

  webdav_run_bench.py --tools BUILD/tools [--work DIR] [--size-mb 1024]
                      [--files 5000] [--rounds 3] [--servers nginx,apache]
                      [--steps "big up,big down,small up,small down"]
                      [--threads N] [--json OUT] [--variant NAME=DIR ...]

--variant adds "strx NAME", runs of another build in the same rounds (DIR
holds its tools/ and, for LD_LIBRARY_PATH, its lib/), so that a change is
measured before/after on the same servers under the same load.
"""
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import fresh, text_bytes, tree_difference, write_machine  # noqa: E402

PASSWORD = "benchmark password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("no server on port %d" % port)


class Nginx:
    name = "nginx"

    def __init__(self, folder):
        self.folder = folder
        www = os.path.join(folder, "www")
        os.makedirs(www)
        os.chmod(folder, 0o755)
        os.chmod(www, 0o777)
        self.port = free_port()
        temp = "".join("  %s_temp_path %s/%s;\n" % (t, folder, t)
                       for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = ("load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
                "daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 4096; }\nhttp {\n  access_log off;\n%s"
                "  server {\n    listen 127.0.0.1:%d;\n"
                "    dav_methods PUT DELETE MKCOL COPY MOVE;\n    dav_ext_methods PROPFIND OPTIONS;\n"
                "    create_full_put_path on;\n    client_max_body_size 0;\n"
                "    root %s;\n    keepalive_requests 100000;\n  }\n}\n") % (folder, folder, temp, self.port, www)
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(conf)
        self.process = subprocess.Popen(["nginx", "-p", folder, "-c", os.path.join(folder, "nginx.conf"),
                                         "-e", os.path.join(folder, "error.log")])
        wait_port(self.port)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Apache:
    name = "apache"

    def __init__(self, folder):
        self.folder = folder
        www = os.path.join(folder, "www")
        locks = os.path.join(folder, "locks")
        os.makedirs(www)
        os.makedirs(locks)
        os.chmod(folder, 0o755)
        os.chmod(www, 0o777)
        os.chmod(locks, 0o777)
        self.port = free_port()
        modules = "/usr/lib/apache2/modules/"
        conf = "ServerRoot %s\nListen 127.0.0.1:%d\nServerName 127.0.0.1\nPidFile %s/httpd.pid\nErrorLog %s/error.log\n" % (
            folder, self.port, folder, folder)
        for m in ("mpm_event", "authz_core", "dav", "dav_fs"):
            conf += "LoadModule %s_module %smod_%s.so\n" % (m, modules, m)
        if os.geteuid() == 0:
            conf += "User nobody\nGroup nogroup\n"
        conf += ("DavLockDB %s/db\nDocumentRoot %s\n<Directory %s>\n  Dav On\n  Require all granted\n</Directory>\n"
                 "KeepAliveTimeout 60\nMaxKeepAliveRequests 0\nLimitRequestBody 0\n") % (locks, www, www)
        with open(os.path.join(folder, "httpd.conf"), "w") as f:
            f.write(conf)
        self.process = subprocess.Popen(["/usr/sbin/apache2", "-X", "-d", folder, "-f",
                                         os.path.join(folder, "httpd.conf")])
        wait_port(self.port)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def make_big(folder, size_mb):
    os.makedirs(folder)
    rng = random.Random(7)
    text = text_bytes(rng, 1 << 20)
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        for i in range(size_mb):
            f.write(text if i % 3 == 2 else rng.randbytes(1 << 20))
    return os.path.join(folder, "big.bin")


def make_small(folder, count):
    rng = random.Random(11)
    for i in range(count):
        sub = os.path.join(folder, "d%02d" % (i % 50), "s%02d" % (i % 7))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.txt" % i), "wb") as f:
            f.write(text_bytes(rng, max(16, int(rng.expovariate(1.0 / 8192)))))


def timed(cmd, env=None):
    load = os.getloadavg()[0]
    start = time.monotonic()
    with tempfile.TemporaryFile("w+") as err:
        p = subprocess.Popen(cmd, env={**os.environ, **(env or {})}, stdout=subprocess.DEVNULL, stderr=err)
        # wait4 gives this child's own peak RSS, not the largest of all children.
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read()[-4000:])
            raise SystemExit("failed: " + " ".join(cmd))
    return {"seconds": round(wall, 3), "load": round(load, 1), "rssMiB": round(usage.ru_maxrss / 1024.0, 1)}


def same_tree(a, b):
    difference = tree_difference(a, b)
    if difference:
        raise SystemExit("restore differs from %s:\n%s" % (a, difference))


def only_child(folder):
    (name,) = os.listdir(folder)
    return os.path.join(folder, name)


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = args.tools
        self.work = args.work
        self.threads = ["--threads", str(args.threads)] if args.threads else []
        self.env = {"STRX_PASSWORD": PASSWORD}
        self.results = []
        self.serial = 0
        self.variants = dict(v.split("=", 1) for v in args.variant)

    def record(self, server, rnd, step, tool, figure):
        figure.update({"server": server.name, "round": rnd, "step": step, "tool": tool})
        self.results.append(figure)
        print("%-6s round %d %-10s %-6s %7.2f s  peak RSS %7.1f MiB  load %5.1f" %
              (server.name, rnd, step, tool, figure["seconds"], figure["rssMiB"], figure["load"]), flush=True)

    def next_name(self, what):
        self.serial += 1
        return "%s-%d" % (what, self.serial)

    def build(self, who):
        """The tools folder and environment of "strx" or "strx NAME"."""
        if who == "strx":
            return self.tools, self.env
        folder = self.variants[who[len("strx "):]]
        return os.path.join(folder, "tools"), {**self.env, "LD_LIBRARY_PATH": os.path.join(folder, "lib")}

    def strx_up(self, server, source, who):
        tools, env = self.build(who)
        name = self.next_name("strx")
        control = fresh(os.path.join(self.work, "control-" + name))
        figure = timed([os.path.join(tools, "strx_backup"), source, server.url(name), control] + self.threads, env)
        return figure, name

    def strx_down(self, server, name, source, who):
        tools, env = self.build(who)
        dest = fresh(os.path.join(self.work, "dest"))
        figure = timed([os.path.join(tools, "strx_restore"), server.url(name), dest, "--log",
                        os.path.join(self.work, "restoreLog.txt")] + self.threads, env)
        same_tree(source, only_child(dest))
        return figure

    def rclone_env(self, server):
        return {"RCLONE_CONFIG_DAV_TYPE": "webdav", "RCLONE_CONFIG_DAV_URL": server.url(""),
                "RCLONE_CONFIG_DAV_VENDOR": "other", "RCLONE_CONFIG": "/dev/null"}

    def round(self, server, rnd, big, small):
        steps = [s.strip() for s in self.args.steps.split(",")]
        order = ["strx"] + ["strx " + v for v in sorted(self.variants)] + ["tool"]
        shift = rnd % len(order)
        order = order[shift:] + order[:shift]
        stored = {}
        for step in steps:
            for who in order:
                if step == "big up" and who.startswith("strx"):
                    figure, stored["big " + who] = self.strx_up(server, os.path.dirname(big), who)
                elif step == "big up":
                    stored["curl"] = self.next_name("curl") + ".bin"
                    figure = timed(["curl", "-sS", "-f", "-T", big, server.url(stored["curl"])])
                elif step == "big down" and who.startswith("strx"):
                    figure = self.strx_down(server, stored["big " + who], os.path.dirname(big), who)
                elif step == "big down":
                    dest = fresh(os.path.join(self.work, "dest"))
                    figure = timed(["curl", "-sS", "-f", "-o", os.path.join(dest, "big.bin"),
                                    server.url(stored["curl"])])
                    subprocess.run(["cmp", big, os.path.join(dest, "big.bin")], check=True)
                elif step == "small up" and who.startswith("strx"):
                    figure, stored["small " + who] = self.strx_up(server, small, who)
                elif step == "small up":
                    stored["rclone"] = self.next_name("rclone")
                    figure = timed(["rclone", "copy", "--no-check-certificate", small, "dav:" + stored["rclone"]],
                                   self.rclone_env(server))
                elif step == "small down" and who.startswith("strx"):
                    figure = self.strx_down(server, stored["small " + who], small, who)
                else:
                    dest = fresh(os.path.join(self.work, "dest"))
                    figure = timed(["rclone", "copy", "dav:" + stored["rclone"], dest], self.rclone_env(server))
                    same_tree(small, dest)
                self.record(server, rnd, step, who if who.startswith("strx") else
                            ("curl" if step.startswith("big") else "rclone"), figure)

    def summary(self):
        print("\nratios (ours / tool's, same round; load at ours/theirs):")
        keys = sorted({(r["server"], r["step"], r["tool"]) for r in self.results if r["tool"].startswith("strx")})
        for server, step, who in keys:
            line = []
            for rnd in range(self.args.rounds):
                mine = [r for r in self.results if (r["server"], r["step"], r["round"], r["tool"]) ==
                        (server, step, rnd, who)]
                theirs = [r for r in self.results if (r["server"], r["step"], r["round"]) == (server, step, rnd) and
                          not r["tool"].startswith("strx")]
                if mine and theirs:
                    line.append("%.2f (load %.0f/%.0f)" % (mine[0]["seconds"] / theirs[0]["seconds"],
                                                           mine[0]["load"], theirs[0]["load"]))
            print("  %-6s %-10s %-12s %s" % (server, step, who, ", ".join(line)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True, help="folder of strx_backup and strx_restore")
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "webdav-bench"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--servers", default="nginx,apache")
    ap.add_argument("--steps", default="big up,big down,small up,small down")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--json")
    ap.add_argument("--variant", action="append", default=[], help="NAME=DIR of another build")
    args = ap.parse_args()
    for tool in ("curl", "rclone", "nginx", "/usr/sbin/apache2", "cmp", "diff"):
        if not shutil.which(tool):
            raise SystemExit("missing: " + tool)
    args.tools = os.path.abspath(args.tools)
    work = args.work = os.path.abspath(args.work)
    fresh(work)
    os.chmod(work, 0o755)
    big = make_big(os.path.join(work, "big"), args.size_mb)
    small = os.path.join(work, "small")
    make_small(small, args.files)
    bench = Bench(args)
    machine = fresh(os.path.join(work, "machine"))
    write_machine(machine, drives=[("C", "/")])
    os.environ["WINSIM_ROOT"] = machine
    try:
        for rnd in range(args.rounds):
            for kind in args.servers.split(","):
                folder = os.path.join(work, "%s-%d" % (kind, rnd))
                server = (Nginx if kind == "nginx" else Apache)(folder)
                try:
                    bench.round(server, rnd, big, small)
                finally:
                    server.stop()
                    shutil.rmtree(folder, ignore_errors=True)
    finally:
        bench.summary()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(bench.results, f, indent=1)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
