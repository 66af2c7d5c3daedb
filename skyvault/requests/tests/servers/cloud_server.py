"""What our strict fakes of the cloud services share (drive_server.py,
graph_server.py, dropbox_server.py): bearer tokens of their own beside those
of the OAuth proxy of ours (oauth_proxy.py, served on a thread beside them),
injected failures picked by the text of a request line, answers that break
off or trickle out, and serving over https on a free port of 127.0.0.1.

A service's handler derives from Handler, sets `tokens` and `faults` to
objects of its own, and implements handle_any(method); serve() starts it
and prints "PORT PROXY_PORT".
"""
import http.server
import json
import os
import random
import re
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oauth_proxy  # noqa: E402


class Tokens:
    """Access tokens the service itself takes (added by the tests, or
    minted by its own refresh endpoint), those it was told to treat as
    expired, and the refresh tokens it trades."""

    def __init__(self):
        self.lock = threading.RLock()
        self.live = {}       # access token -> refresh token
        self.expired = set()
        self.refresh = {}    # refresh token -> True

    def control(self, q):
        """/_control/token?add=T&refresh=R | expire=T"""
        with self.lock:
            if "add" in q:
                self.live[q["add"]] = q.get("refresh", "")
                if q.get("refresh"):
                    self.refresh[q["refresh"]] = True
            if "expire" in q:
                self.expired.add(q["expire"])

    def is_live(self, token):
        with self.lock:
            if token in self.live and token not in self.expired:
                return True
        with oauth_proxy.LOCK:
            return oauth_proxy.use(token)

    def refreshed(self, body):
        """(status, answer) of a token POST with grant_type=refresh_token."""
        form = {k: v[-1] for k, v in urllib.parse.parse_qs(body.decode()).items()}
        with self.lock:
            if form.get("grant_type") != "refresh_token" or form.get("refresh_token") not in self.refresh:
                return 400, {"error": "invalid_grant"}
            access = "at-" + secrets.token_hex(8)
            self.live[access] = form["refresh_token"]
        return 200, {"access_token": access, "token_type": "bearer", "expires_in": 3600,
                     "refresh_token": form["refresh_token"]}


class Faults:
    """Failures the tests asked for: each a dict with at least "match" (a
    text the request line "METHOD path?query" contains), "count" (how many
    requests fail) and "skip" (how many matching ones pass first; a match
    that begins with "~" is a regular expression instead); with
    "rate" (0 to 1) each matching request fails with that probability
    instead, drawn from a generator seeded by "seed" (the count then bounds
    nothing); with "detail" only a request whose body (or call arguments)
    holds that text matches, or, for a detail that begins with "!", only
    one whose body does not hold the rest. Every fault met is appended to `met` as
    "LINE MODE/STATUS"; a held one ("hang", "hang-after") once it is
    held (hang), so that a test waits on the record, never on time."""

    def __init__(self):
        self.lock = threading.RLock()
        self.pending = []
        self.met = []
        self.rng = random.Random(1)

    def add(self, fault):
        with self.lock:
            if fault.get("seed") is not None:
                self.rng = random.Random(int(fault["seed"]))
            self.pending.append(fault)

    def clear(self):
        with self.lock:
            self.pending = []

    @staticmethod
    def holds(wanted, body):
        return wanted[1:] not in body if wanted.startswith("!") else wanted in body

    @staticmethod
    def matches(f, line):
        """A match that begins with "~" is a regular expression."""
        m = f["match"]
        return bool(re.search(m[1:], line)) if m.startswith("~") else m in line

    def take(self, line, detail=lambda: ""):
        """detail: what the request carries besides its line (read only
        for a fault that asks)."""
        with self.lock:
            for f in self.pending:
                if f.get("detail") and not (self.matches(f, line) and self.holds(f["detail"], detail())):
                    continue
                if f.get("rate") is not None:
                    if self.matches(f, line) and self.rng.random() < float(f["rate"]):
                        return self.noted(line, f)
                    continue
                if f["count"] > 0 and self.matches(f, line):
                    if f["skip"] > 0:
                        f["skip"] -= 1
                        continue
                    f["count"] -= 1
                    return self.noted(line, f)
        return None

    def give_back(self, f):
        """A fault taken by a call that was then refused (its token was
        dead) goes back to wait for the call that is served."""
        with self.lock:
            if f.get("rate") is None:
                f["count"] += 1

    def noted(self, line, f):
        kind = f.get("mode", "error")
        if kind not in ("hang", "hang-after"):  # noted once held (hang)
            self.met.append("%s %s" % (line, f.get("status") if kind == "error" else kind))
        return f

    def hang(self, handler, line, kind="hang"):
        """Notes the fault, then holds the request without an answer until
        its client goes (a test kills it there)."""
        with self.lock:
            self.met.append("%s %s" % (line, kind))
        handler.close_connection = True
        connection = handler.connection
        connection.settimeout(900)
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass


def fault_of(q):
    """The fault of a control call's query (match, status, count, skip,
    mode, rate, seed, retryAfter), the keys every service takes."""
    return {"match": q.get("match", ""), "status": int(q.get("status", 500)), "count": int(q.get("count", 1)),
            "skip": int(q.get("skip", 0)), "mode": q.get("mode", "error"), "rate": q.get("rate"),
            "seed": q.get("seed"), "retryAfter": q.get("retryAfter"), "detail": q.get("detail")}


class Handler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with the answer modes a fault may set on self.mode:
    "drop-after" (no answer at all), "cut" (half the body, then the
    connection closes), "created-cut" (the same, after a pause that lets the
    status line reach the client first), "head-cut" (the status line and
    half a header field, then the connection closes), "slow" (the body in
    small pieces), "hang-after" (no answer until the client goes; noted
    through `hung`, the faults and the request line). Each of these comes
    after the request took effect; a fault of mode "hang" holds the request
    before it does (Faults.hang)."""

    protocol_version = "HTTP/1.1"
    default_type = "application/json"
    # An answer's head and body go out in two writes: with Nagle's algorithm
    # the body waits for the client's delayed ACK of the head, 40 ms a request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def drop(self):
        self.close_connection = True
        self.connection.shutdown(2)

    def hold_answer(self, faults, line):
        """A "hang-after" answer: held once the handler is done. Handlers
        answer inside the service's lock, and a hold there would also hold
        every other call, the test's look at what was met included, until
        the client gave up and went on."""
        self.held_answer = (faults, line)

    def refused_for_token(self, faults, f):
        """An answer to hold after the call took effect is not this one's:
        a call refused for its token did nothing, and the client refreshes
        the token and sends it again."""
        if f and getattr(self, "mode", None) == "hang-after":
            faults.give_back(f)
            self.mode = None

    def handle_one_request(self):
        self.held_answer = None
        super().handle_one_request()
        if self.held_answer:
            faults, line = self.held_answer
            self.held_answer = None
            faults.hang(self, line, "hang-after")

    def send(self, status, body=b"", ctype=None, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        mode = getattr(self, "mode", None)
        if mode == "hang-after":
            return self.hold_answer(self.hung[0], self.hung[1])
        if mode == "drop-after":
            return self.drop()
        if mode == "head-cut":
            return self.cut_head(status)
        self.send_response(status)
        self.send_header("Content-Type", ctype or self.default_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers.items() if isinstance(headers, dict) else headers or ()):
            self.send_header(k, v)
        self.end_headers()
        if mode in ("cut", "created-cut") and len(body) > 4:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "created-cut":
                time.sleep(0.5)
            return self.drop()
        if mode == "slow":
            for i in range(0, len(body), 7):
                self.wfile.write(body[i:i + 7])
                self.wfile.flush()
                time.sleep(0.002)
            return
        self.wfile.write(body)

    def cut_head(self, status):
        """An answer broken off inside its head."""
        self.wfile.write(b"HTTP/1.1 %d %s\r\nContent-Ty" % (status, self.responses.get(status, ("",))[0].encode()))
        self.wfile.flush()
        return self.drop()

    def send_ranged_file(self, f, bad_range):
        """An open file, with a "Range" header honoured: 206 with
        "Content-Range", 416 from the end on; bad_range() makes the error of
        a malformed one. Only the range is read, and files of gigabytes go
        out in pieces, not whole in memory."""
        size = os.fstat(f.fileno()).st_size
        rng = self.headers.get("Range")
        status, first, last, headers = 200, 0, size - 1, None
        if rng:
            m = re.match(r"^bytes=(\d+)-(\d*)$", rng)
            if not m:
                raise bad_range()
            first = int(m.group(1))
            if first >= size:
                return self.send(416, b"", "text/plain", {"Content-Range": "bytes */%d" % size})
            last = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
            status, headers = 206, {"Content-Range": "bytes %d-%d/%d" % (first, last, size)}
        f.seek(first)
        length = last - first + 1
        if length <= 64 << 20 or getattr(self, "mode", None) is not None:
            return self.send(status, f.read(length), "application/octet-stream", headers)
        self.send_stream(status, f, length, list((headers or {}).items()))

    def send_stream(self, status, f, length, headers):
        """length bytes of f from where it stands, in pieces of 1 MiB."""
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        while length > 0:
            piece = f.read(min(length, 1 << 20))
            if not piece:
                break
            self.wfile.write(piece)
            length -= len(piece)

    def bearer(self):
        auth = self.headers.get("Authorization")
        return auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None

    def token(self, body):
        """The service's own token endpoint (below /oauth)."""
        status, answer = self.tokens.refreshed(body)
        self.send(status, answer)

    # What a service answers a method it does not take.
    def handle_any(self, method):
        self.send_error(501, "Unsupported method (%r)" % method)

    do_GET = lambda self: self.handle_any("GET")
    do_POST = lambda self: self.handle_any("POST")
    do_PUT = lambda self: self.handle_any("PUT")
    do_PATCH = lambda self: self.handle_any("PATCH")
    do_DELETE = lambda self: self.handle_any("DELETE")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

    # A client that closes a download it has read enough of is no fault.
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError, ssl.SSLError, OSError)):
            super().handle_error(request, client_address)


def serve(handler, cert, key, on_port=None):
    """Serves handler over https (cert, key) on a free port of 127.0.0.1,
    the OAuth proxy beside it; prints "PORT PROXY_PORT" and serves until
    killed. on_port(port) runs before the first request."""
    server = Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if on_port:
        on_port(server.server_address[1])
    print(server.server_address[1], oauth_proxy.start_proxy(), flush=True)
    server.serve_forever()
