#!/usr/bin/env python3
"""Storages and servers changed the way an attacker would, against the real
programs:

    hostile_storages.py --tools BUILD/tools --work DIR --case NAME [--dav URL]

Each case makes what it needs with the programs (a backup, a sign-in),
changes it as an attacker who can write the storage or answer for the
server would, runs the program that reads it and checks its exit code, the
item or reason it names, and that nothing was written outside the
destination. --dav is the root URL of a plain-http WebDAV server (nginx)
for the cases that go through a recording proxy in front of it. Prints
"held" when the case held, else what did not and exits 1.
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import urllib.parse
import zipfile

USER, PASSWORD = "ann", "dav pass word"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(root, leave_out=()):
    """{relative path: (kind, bytes or link target)} of every entry below
    root, except the subtrees leave_out names."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in leave_out]
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            key = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(path):
                out[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[key] = ("folder", None)
            else:
                with open(path, "rb") as f:
                    out[key] = ("file", f.read())
    return out


class Context:
    def __init__(self, args):
        self.tools = args.tools
        self.work = args.work
        self.dav = args.dav
        os.makedirs(self.work, exist_ok=True)
        self.env = dict(os.environ, STRX_PASSWORD="storage password")
        for name in ("STRX_STORAGE_USER", "STRX_STORAGE_PASSWORD", "WINSIM_ROOT"):
            self.env.pop(name, None)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def run(self, program, *args, env=None):
        r = subprocess.run([os.path.join(self.tools, program)] + list(args), env=dict(self.env, **(env or {})),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def must(self, program, *args, env=None):
        code, out, err = self.run(program, *args, env=env)
        check(code == 0, "%s %s exited %d:\n%s%s" % (program, " ".join(args), code, out, err))
        return out

    def expect(self, outcome, code, *texts):
        """The program's exit code and the texts its stderr must hold."""
        got, out, err = outcome
        check(got == code, "exit %d, not %d:\n%s%s" % (got, code, out, err))
        for text in texts:
            check(text in err, "stderr does not say %r:\n%s" % (text, err))
        return err

    def source(self):
        src = self.path("source")
        write(os.path.join(src, "a.txt"), b"the first file\n")
        write(os.path.join(src, "sub", "b.txt"), b"the second file, in a folder\n")
        return src


# ---------------------------------------------------------------- servers

class RecordingProxy:
    """A WebDAV server as the programs see it: requests go on to the real
    one (nginx), each one's method, path and Authorization header is
    recorded, a request without the login is answered with a basic
    challenge, and a PROPFIND answer may get a large text put in."""

    def __init__(self, upstream):
        self.upstream = urllib.parse.urlparse(upstream)
        self.seen = []
        self.inject = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))

            def handle_one(self):
                data = self.body()
                auth = self.headers.get("Authorization")
                proxy.seen.append((self.command, self.path, auth))
                expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
                if auth != expected:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="storage"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                conn = http.client.HTTPConnection(proxy.upstream.hostname, proxy.upstream.port, timeout=120)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("authorization", "transfer-encoding", "content-length", "host",
                                                "connection", "expect")}
                headers["Content-Length"] = str(len(data))
                if "Destination" in headers:
                    d = urllib.parse.urlparse(headers["Destination"])
                    headers["Destination"] = "http://%s:%d%s" % (proxy.upstream.hostname, proxy.upstream.port, d.path)
                conn.request(self.command, self.path, body=data, headers=headers)
                answer = conn.getresponse()
                payload = answer.read()
                extra = b""
                if self.command == "PROPFIND" and answer.status == 207 and proxy.inject:
                    at = payload.find(b"<D:response>")
                    if at < 0:
                        at = payload.find(b"<d:response>")
                    if at > 0:
                        extra = b"<D:x>" + b"a" * proxy.inject + b"</D:x>"
                        payload = payload[:at] + extra + payload[at:]
                self.send_response(answer.status, answer.reason)
                for k, v in answer.getheaders():
                    if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                for i in range(0, len(payload), 1 << 20):
                    try:
                        self.wfile.write(payload[i:i + (1 << 20)])
                    except (BrokenPipeError, ConnectionResetError):
                        return
                conn.close()

            do_GET = do_PUT = do_DELETE = do_MKCOL = do_COPY = do_MOVE = do_PROPFIND = do_OPTIONS = do_HEAD = \
                handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)


class OAuthProxy:
    """The OAuth proxy's three endpoints, answering one sign-in at once with
    the token answer given."""

    def __init__(self, token_answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def reply(self, body):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
                if self.path.endswith("/record"):
                    self.reply(json.dumps({"recordID": "r1", "secret": "s1"}))
                else:
                    self.reply(token_answer)

            def do_GET(self):
                self.reply(json.dumps({"code": "c1"}))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/oauth" % self.server.server_address[1]


# ------------------------------------------------------------------ cases

def webdav_login_over_http(ctx):
    """A login is refused over http unless asked for, and then said once
    and sent only as the answer to the server's challenge."""
    proxy = RecordingProxy(ctx.dav)
    url = proxy.url("/login-over-http")
    login = {"STRX_STORAGE_USER": USER, "STRX_STORAGE_PASSWORD": PASSWORD}
    src = ctx.source()
    for program, args in (("strx_backup", [src, url, ctx.path("control")]),
                          ("strx_restore", [url, ctx.path("dest")]),
                          ("strx_storage", ["verify", url])):
        ctx.expect(ctx.run(program, *args, env=login), 1, "travel in clear over http", "--allow-http-login")
    check(not proxy.seen, "requests went out before the refusal: %r" % proxy.seen[:3])
    check(not os.path.exists(ctx.path("dest")), "the refused restore made its destination")
    for program, args in (("strx_backup", [src, url, ctx.path("control")]),
                          ("strx_storage", ["verify", url]),
                          ("strx_restore", [url, ctx.path("dest")])):
        before = len(proxy.seen)
        err = ctx.expect(ctx.run(program, *args, "--allow-http-login", env=login), 0)
        check(err.count("travels in clear over http") == 1, "%s does not say it once:\n%s" % (program, err))
        first = proxy.seen[before]
        check(first[2] is None, "%s sent the login before the server asked: %r" % (program, first))
    restored = {os.path.basename(k): v for k, v in snapshot(ctx.path("dest")).items()}
    check(restored.get("a.txt") == ("file", b"the first file\n"), "the restore differs: %r" % restored)


def webdav_huge_propfind(ctx):
    """A listing answer larger than the bound is a clear error."""
    proxy = RecordingProxy(ctx.dav)
    url = proxy.url("/huge-propfind")
    login = {"STRX_STORAGE_USER": USER, "STRX_STORAGE_PASSWORD": PASSWORD}
    ctx.must("strx_backup", ctx.source(), url, ctx.path("control"), "--allow-http-login", env=login)
    proxy.inject = 64 << 20
    for program, args in (("strx_restore", [url, ctx.path("dest")]), ("strx_storage", ["verify", url])):
        ctx.expect(ctx.run(program, *args, "--allow-http-login", env=login), 1,
                   "larger than the 16777216 bytes a WebDAV listing may take")
    check(not os.listdir(ctx.path("dest")) if os.path.exists(ctx.path("dest")) else True,
          "the refused restore wrote files")


def oauth_huge_lifetime(ctx):
    """Token lifetimes no time can hold sign in all the same."""
    write(ctx.path("machine", "drives.ini"), b"[drives]\nC=/\n")
    write(ctx.path("machine", "folders.ini"), b"")
    for lifetime in ("9.3e12", "1e308", "12345678901234567890123456789012345678", '"1e999"'):
        proxy = OAuthProxy('{"access_token": "a1", "token_type": "bearer", "refresh_token": "r1", "expires_in": %s}'
                           % lifetime)
        control = ctx.path("control-" + lifetime.strip('"'))
        code, out, err = ctx.run("strx_oauth", "dropbox", control, "--proxy", proxy.url(), "--app-id", "app",
                                 "--wait", "60", env={"WINSIM_ROOT": ctx.path("machine")})
        check(code == 0 and "Signed in" in out, "lifetime %s: exit %d\n%s%s" % (lifetime, code, out, err))
        check("runtime error" not in err, "lifetime %s: %s" % (lifetime, err))
        proxy.server.shutdown()


def product_copy(ctx, programs):
    """The programs beside a settings file of their own: the product folder
    (the one above the programs') with the build's configuration."""
    build = os.path.dirname(os.path.abspath(ctx.tools))
    product = ctx.path("product")
    os.makedirs(os.path.join(product, "tools"))
    os.chmod(product, 0o755)
    shutil.copytree(os.path.join(build, "settings"), os.path.join(product, "settings"))
    shutil.copy(os.path.join(build, "configKey.pem"), os.path.join(product, "configKey.pem"))
    for name in programs:
        os.link(os.path.join(ctx.tools, name), os.path.join(product, "tools", name))
    return os.path.join(product, "tools")


def open_files(ctx):
    """The settings file with the password and the control folder are the
    user's alone: an open settings file is not used, and what a backup
    makes is closed to others whatever the umask."""
    installed = os.stat(os.path.join(ctx.tools, "strx-tools.ini")).st_mode & 0o777
    check(installed == 0o600, "the build installs strx-tools.ini %04o" % installed)
    tools = product_copy(ctx, ["strx_backup"])
    ini = os.path.join(tools, "strx-tools.ini")
    write(ini, b"password=from the settings file\n")
    env = dict(ctx.env)
    env.pop("STRX_PASSWORD")
    src = ctx.source()

    def backup(storage):
        r = subprocess.run([os.path.join(tools, "strx_backup"), src, ctx.path(storage), ctx.path("control")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0))
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    for mode in (0o666, 0o644, 0o640, 0o602):
        os.chmod(ini, mode)
        ctx.expect(backup("refused"), 1, "is not used: other users may read or change the file (mode %04o)" % mode)
        check(not os.path.exists(ctx.path("refused", "index")), "a storage was made with an open password file")
    os.chmod(ini, 0o600)
    ctx.expect(backup("storage"), 0)
    ctx.expect(backup("storage"), 0)
    control = ctx.path("control")
    opened = []
    # The machine the program made for itself keeps its IPC folders open for
    # other processes' connections, as a machine's /run does.
    for dirpath, dirs, files in os.walk(control):
        if dirpath == control:
            dirs[:] = [d for d in dirs if d != "machine"]
        for name, folder in [(d, True) for d in dirs] + [(f, False) for f in files]:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            mode = os.stat(path).st_mode & 0o777
            if mode & 0o077:
                opened.append("%s %04o" % (os.path.relpath(path, control), mode))
    mode = os.stat(control).st_mode & 0o777
    check(mode == 0o700, "the control folder is %04o" % mode)
    check(any(n.startswith("reports") for n in os.listdir(control)), "no reports in %r" % os.listdir(control))
    check(not opened, "open to other users under the control folder: %s" % ", ".join(opened))


def file_copy_backup(ctx, *flags):
    """A file-copy storage of the source and the restore that reads it:
    (storage, restore) where restore() gives (exit, stdout, stderr, log,
    what came back, whether anything outside the destination changed)."""
    src = ctx.source()
    storage = ctx.path("storage")
    ctx.must("strx_backup", src, storage, ctx.path("control"), *flags)
    canary = ctx.path("canary")
    write(os.path.join(canary, "kept.txt"), b"not the backup's\n")
    write(os.path.join(canary, "folder", "inside.txt"), b"not the backup's either\n")

    def restore():
        dest = ctx.path("dest")
        shutil.rmtree(dest, ignore_errors=True)
        before = snapshot(ctx.work, leave_out=("dest",))
        log = ctx.path("restore.log")
        code, out, err = ctx.run("strx_restore", storage, dest, "--log", log)
        after = snapshot(ctx.work, leave_out=("dest",))
        changed = sorted(k for k in set(before) | set(after) if k != "restore.log" and before.get(k) != after.get(k))
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        came_back = {os.path.relpath(k, "."): v for k, v in snapshot(dest).items()}
        return code, out, err, text, came_back, changed

    return storage, canary, restore


def stored(storage, name):
    """The path of the stored file or folder of that name (the newest
    revision's, not an old one's)."""
    for dirpath, dirs, files in os.walk(storage):
        if name in dirs + files:
            return os.path.join(dirpath, name)
    raise Failed("the storage holds no %r: %r" % (name, sorted(snapshot(storage))))


def came_back(result, name):
    return {os.path.basename(k): v for k, v in result[4].items()}.get(name)


def expect_refused(result, names, reason):
    code, out, err, log, back, changed = result
    check(code == 3, "the restore exited %d, not 3:\n%s%s" % (code, out, err))
    for name in names:
        check(any(name in line and reason in line for line in log.splitlines()),
              "the restore log does not refuse %r for %r:\n%s" % (name, reason, log))
    check(not changed, "the restore changed what lies outside its destination: %r" % changed)
    check(came_back(result, "b.txt") == ("file", b"the second file, in a folder\n") or "sub" in names,
          "the other file did not come back: %r" % back)


def zip_unencrypted_swap(ctx):
    """A plain zip in place of an encrypted one is refused, not restored."""
    storage, canary, restore = file_copy_backup(ctx, "--format", "fileZIP", "--compress", "--encrypt")
    archive = stored(storage, "a.txt.zip")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("a.txt", b"the attacker's content\n")
    result = restore()
    expect_refused(result, ["a.txt"], "not AES-encrypted")
    check(came_back(result, "a.txt") is None, "the swapped file was restored: %r" % (came_back(result, "a.txt"),))


def zip_bombs(ctx):
    """An entry that expands past what the folder's meta file records, or
    past the size it states itself, is a damaged item, and no more of it is
    written than recorded."""
    storage, canary, restore = file_copy_backup(ctx, "--format", "fileZIP", "--compress")
    archive = stored(storage, "a.txt.zip")
    # 1 GiB of zeros, about 1 MB stored.
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("a.txt", "w", force_zip64=True) as entry:
            zeros = bytes(1 << 20)
            for _ in range(1024):
                entry.write(zeros)
    check(os.path.getsize(archive) < 4 << 20, "the bomb is %d bytes" % os.path.getsize(archive))
    result = restore()
    expect_refused(result, ["a.txt"], "holds more than the 15 bytes its folder's meta file records")
    check(came_back(result, "a.txt") is None, "the damaged file was left in the destination")
    # The entry's own header says 8 bytes, its data inflate to the whole text.
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"the first file\n")
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.find(signature)
        data[at + offset:at + offset + 4] = (8).to_bytes(4, "little")
    with open(archive, "wb") as f:
        f.write(bytes(data))
    result = restore()
    expect_refused(result, ["a.txt"], "holds more than the 8 bytes it states")


def zip_damaged_entry(ctx):
    """An entry whose data cannot be read back leaves no file where it
    would have been restored, not an empty or partial one."""
    storage, canary, restore = file_copy_backup(ctx, "--format", "fileZIP", "--compress")
    archive = stored(storage, "a.txt.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"the first file\n")
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    name_length, extra_length = (int.from_bytes(data[at:at + 2], "little") for at in (26, 28))
    compressed = int.from_bytes(data[18:22], "little")
    start = 30 + name_length + extra_length
    data[start:start + compressed] = b"\xff" * compressed
    with open(archive, "wb") as f:
        f.write(bytes(data))
    result = restore()
    code, out, err, log, back, changed = result
    check(code == 3, "the restore exited %d, not 3:\n%s%s" % (code, out, err))
    check(any("a.txt" in line for line in log.splitlines()), "the restore log does not name a.txt:\n%s" % log)
    check(came_back(result, "a.txt") is None, "the failed entry left a file: %r" % (came_back(result, "a.txt"),))
    check(came_back(result, "b.txt") == ("file", b"the second file, in a folder\n"),
          "the other file did not come back: %r" % back)
    check(not changed, "the restore changed what lies outside its destination: %r" % changed)


def file_copy_links(ctx):
    """A stored file or folder replaced by a link is neither followed nor
    restored, and each is named."""
    storage, canary, restore = file_copy_backup(ctx, "--format", "fileCopy")
    for name, target in (("a.txt", os.path.join(canary, "kept.txt")), ("sub", os.path.join(canary, "folder"))):
        path = stored(storage, name)
        (shutil.rmtree if os.path.isdir(path) else os.remove)(path)
        os.symlink(target, path)
    result = restore()
    expect_refused(result, ["a.txt", "sub"], "symbolic link")
    check(not any(v[1] and b"not the backup's" in v[1] for v in result[4].values() if v[0] == "file"),
          "the restore followed a link: %r" % result[4])


CASES = {
    "file-copy-links": file_copy_links,
    "zip-bombs": zip_bombs,
    "zip-damaged-entry": zip_damaged_entry,
    "zip-unencrypted-swap": zip_unencrypted_swap,
    "open-files": open_files,
    "webdav-login-over-http": webdav_login_over_http,
    "webdav-huge-propfind": webdav_huge_propfind,
    "oauth-huge-lifetime": oauth_huge_lifetime,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--dav")
    args = parser.parse_args()
    try:
        CASES[args.case](Context(args))
    except Failed as e:
        print("hostile_storages %s: %s" % (args.case, e))
        sys.exit(1)
    print("held")


if __name__ == "__main__":
    main()
