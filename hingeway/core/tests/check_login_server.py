#!/usr/bin/env python3
"""Stands in for the web account service's login check: prints its port,
then answers POST .../check-login 200 for the one account it knows (user and
password of its arguments, sent as HTTP Basic) and 401 for any other login.
Each request is printed as one JSON line: its path and the user it named."""
import base64
import http.server
import json
import sys

USER, PASSWORD = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        user, password = "", ""
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            user, _, password = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
        print(json.dumps({"path": self.path, "user": user}), flush=True)
        known = self.path.endswith("/check-login") and user == USER and password == PASSWORD
        answer = b"OK" if known else b"Unauthorized"
        self.send_response(200 if known else 401)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
