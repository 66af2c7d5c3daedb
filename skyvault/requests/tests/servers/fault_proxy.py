#!/usr/bin/env python3
"""A plain-http proxy of ours in front of a WebDAV server (Apache, nginx)
that loses answers the way real networks do:

    fault_proxy.py --upstream http://127.0.0.1:PORT --faults FILE [--seed N]

prints "PORT" once it listens on a free port of 127.0.0.1 and serves until
killed. FILE holds the faults, one a line, read again before every request
(so a test turns them on and off between runs; a missing file is none):

    METHOD KIND EVERY [FIRST]   the FIRST-th (default EVERY-th) request of
                                METHOD and every EVERY-th after it,
                                counted from when the file last changed
    METHOD KIND once [N]        only the N-th (default first) request of METHOD
    METHOD KIND rate R          each request of METHOD with probability R
                                (seeded: --seed)

METHOD is an HTTP method or "*", or METHOD@TEXT: only requests of METHOD
whose target holds TEXT, counted on their own. KIND:
    lost     the server does the request, its answer is dropped: the
             client's connection closes without a byte of it
    cut      the connection closes before the request reaches the server
    404, 409, 500, 507  the proxy answers that status itself; the server
             sees nothing
    429      the proxy answers 429 with "Retry-After: 1"; the server sees
             nothing
    stall    the answer is held back 3 s, then passes
    midcut   the server answers; half of the body goes out, then the
             connection closes (a download cut in the middle)
    headcut  the server answers; its status line and half a header field
             go out, then the connection closes
    hang     the request is held, never reaching the server, until the
             client goes (a test kills it there)
    hang-after  the server does the request; its answer is held until the
             client goes
    held     the request is held, not reaching the server, until the file
             FILE.release exists; then it goes on to the server, and its
             answer back (a request held up on the way, that arrives late)

Every request goes to the server on a connection of its own; the answer
comes back with "Connection: close". The proxy appends each request and
what it did ("MOVE /a lost") to FILE.log; a held request once it is
held (a "hang-after" one after the server answered it).
"""
import argparse
import http
import os
import random
import socket
import socketserver
import sys
import threading
import time
import urllib.parse


class Faults:
    def __init__(self, path, seed):
        self.path = path
        self.lock = threading.Lock()
        self.counts = {}
        self.rng = random.Random(seed)

    def rules(self):
        """The rules of the file; the requests are counted anew whenever
        they change."""
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text != getattr(self, "text", None):
            self.text = text
            self.counts = {}
        return [line.split() for line in text.splitlines() if line.strip() and not line.startswith("#")]

    def pick(self, method, target=""):
        """The kind of fault for this request, or None."""
        with self.lock:
            rules = self.rules()
            self.counts[method] = self.counts.get(method, 0) + 1
            counted = set()
            for rule in rules:
                selector, _, text = rule[0].partition("@")
                if selector not in (method, "*") or text not in target:
                    continue
                if rule[0] != selector and rule[0] not in counted:
                    counted.add(rule[0])
                    self.counts[rule[0]] = self.counts.get(rule[0], 0) + 1
                n = self.counts[rule[0] if text else method]
                if rule[2] == "rate":
                    if self.rng.random() < float(rule[3]):
                        return rule[1]
                    continue
                if rule[2] == "once":
                    if n == (int(rule[3]) if len(rule) > 3 else 1):
                        return rule[1]
                    continue
                every = int(rule[2])
                first = int(rule[3]) if len(rule) > 3 else every
                if n >= first and (n - first) % every == 0:
                    return rule[1]
        return None

    def log(self, line):
        with self.lock, open(self.path + ".log", "a") as f:
            f.write(line + "\n")


def read_head(stream):
    lines = []
    while True:
        line = stream.readline(65537)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_body(stream, headers):
    """The request body as it was sent (a chunked one still chunked)."""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        out = b""
        while True:
            size_line = stream.readline(65537)
            out += size_line
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:
                    trailer = stream.readline(65537)
                    out += trailer
                    if trailer in (b"\r\n", b"\n", b""):
                        return out
            out += stream.read(size + 2)
    return stream.read(int(headers.get("content-length", "0") or 0))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = read_head(self.rfile)
            if not head:
                return
            method, target, _ = (head[0].split(" ", 2) + ["", ""])[:3]
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if headers.get("expect", "").lower() == "100-continue":
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            body = read_body(self.rfile, headers)
            kind = self.server.faults.pick(method, urllib.parse.unquote(target))
            line = "%s %s %s" % (method, urllib.parse.unquote(target), kind or "passed")
            if kind != "hang-after":
                self.server.faults.log(line)
            if kind == "cut":
                return self.close()
            if kind == "hang":
                return self.hold()
            if kind == "held":
                while not os.path.exists(self.server.faults.path + ".release"):
                    time.sleep(0.05)
            if kind in ("404", "409", "500", "507", "429"):
                text = b"injected\n"
                wait = b"Retry-After: 1\r\n" if kind == "429" else b""
                self.wfile.write(b"HTTP/1.1 %s %s\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n%s"
                                 b"Connection: close\r\n\r\n%s" % (kind.encode(), http.HTTPStatus(int(kind)).phrase.encode(), len(text),
                                                                     wait, text))
                self.wfile.flush()
                return self.close()
            answer = self.forward(head, headers, body)
            if kind == "hang-after":
                self.server.faults.log(line)
                return self.hold()
            if kind == "lost" or answer is None:
                return self.close()
            if kind == "stall":
                time.sleep(3)
            if kind == "headcut":
                line_end = answer.find(b"\r\n")
                self.wfile.write(answer[: line_end + 2] + b"Content-Ty" if line_end > 0 else answer[:8])
                self.wfile.flush()
                return self.close()
            if kind == "midcut":
                split = answer.find(b"\r\n\r\n") + 4
                body_len = len(answer) - split
                self.wfile.write(answer[: split + body_len // 2])
                self.wfile.flush()
                return self.close()
            self.wfile.write(answer)
            self.wfile.flush()
            return self.close()

    def hold(self):
        """No answer until the client goes."""
        self.connection.settimeout(900)
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        return self.close()

    def close(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def forward(self, head, headers, body):
        up = self.server.upstream
        lines = [head[0]]
        for line in head[1:]:
            name = line.partition(":")[0].strip().lower()
            if name in ("connection", "expect", "keep-alive", "proxy-connection"):
                continue
            if name == "destination":
                # The server checks that a destination names itself.
                value = line.partition(":")[2].strip()
                parsed = urllib.parse.urlsplit(value)
                line = "Destination: " + urllib.parse.urlunsplit(
                    (up.scheme, up.netloc, parsed.path, parsed.query, parsed.fragment))
            elif name == "host":
                line = "Host: " + up.netloc
            lines.append(line)
        lines.append("Connection: close")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        try:
            with socket.create_connection((up.hostname, up.port), timeout=120) as s:
                s.sendall(data)
                chunks = []
                while True:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
        except OSError:
            return None
        answer = b"".join(chunks)
        return answer or None


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def start(upstream, faults_path, seed=1):
    """Starts the proxy on a thread; returns (server, port)."""
    server = Server(("127.0.0.1", 0), Handler)
    server.upstream = urllib.parse.urlsplit(upstream)
    server.faults = Faults(faults_path, seed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--faults", required=True)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    server, port = start(args.upstream, os.path.abspath(args.faults), args.seed)
    print(port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
