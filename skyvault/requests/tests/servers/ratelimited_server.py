#!/usr/bin/env python3
"""An HTTP/1.1 server that admits at most RATE requests in any second and
answers the others 429 with "Retry-After: 1". Listens on 127.0.0.1 at a
free port and prints it. Bounded: it exits after MAX_SECONDS, and answers
503 to everything after MAX_REQUESTS.

  ratelimited_server.py RATE MAX_SECONDS MAX_REQUESTS

  /stats   "admitted rejected" so far, for the whole run (not counted)
  /reset   starts the counts again (not counted)
  anything else   200 "ok" when admitted, 429 when not
"""
import collections
import http.server
import os
import socketserver
import sys
import threading
import time

RATE = int(sys.argv[1])
MAX_SECONDS = float(sys.argv[2])
MAX_REQUESTS = int(sys.argv[3])

lock = threading.Lock()
admitted_times = collections.deque()
counts = {"admitted": 0, "rejected": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        if self.path == "/stats":
            with lock:
                text = "%d %d" % (counts["admitted"], counts["rejected"])
            self.reply(200, text.encode())
            return
        if self.path == "/reset":
            with lock:
                counts["admitted"] = counts["rejected"] = 0
            self.reply(200, b"ok")
            return
        now = time.monotonic()
        with lock:
            if counts["admitted"] + counts["rejected"] >= MAX_REQUESTS:
                code = 503
            else:
                while admitted_times and admitted_times[0] <= now - 1.0:
                    admitted_times.popleft()
                if len(admitted_times) < RATE:
                    admitted_times.append(now)
                    counts["admitted"] += 1
                    code = 200
                else:
                    counts["rejected"] += 1
                    code = 429
        if code == 429:
            self.reply(429, b"too many requests", [("Retry-After", "1")])
        else:
            self.reply(code, b"ok")

    do_PUT = do_POST = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Timer(MAX_SECONDS, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
