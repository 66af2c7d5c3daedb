#!/usr/bin/env python3
"""Stands in for the account service's report endpoint.

Prints its port, then one line per request, fields split by tabs: method,
path, the headers FIELDS names (in that order, "-" when absent) and the body
in base64. Answers 200, or the status named by argv[1] ("500") or
holds the answer back for argv[1] = "hold" until the client goes.
"""
import base64
import http.server
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "ok"
FIELDS = ["Authorization", "Content-Type", "Content-MD5", "X-BASQ-Backup-Protocol", "X-BASQ-Client-Edition",
          "X-BASQ-Client-Product", "X-BASQ-Client-Version"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        fields = [self.command, self.path] + [self.headers.get(h, "-") for h in FIELDS]
        print("\t".join(fields + [base64.b64encode(body).decode()]), flush=True)
        if MODE == "hold":
            time.sleep(30)
        status = 200 if MODE in ("ok", "hold") else int(MODE)
        answer = b"ok" if status == 200 else b"<error>mail refused</error>"
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
