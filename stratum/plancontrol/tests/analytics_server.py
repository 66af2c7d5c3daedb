#!/usr/bin/env python3
"""Stands in for the analytics service: prints its port, then one JSON
object per request to /i with the form fields it carried (events decoded
from their JSON); answers 200."""
import http.server
import json
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        if "events" in fields:
            fields["events"] = json.loads(fields["events"])
        fields["path"] = self.path
        fields["contentType"] = self.headers.get("Content-Type", "")
        print(json.dumps(fields), flush=True)
        answer = b'{"result":"Success"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
