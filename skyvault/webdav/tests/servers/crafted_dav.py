#!/usr/bin/env python3
"""A WebDAV server over a folder (argv[1]) whose Depth 1 listing of
/store/folder is crafted: the folder's own response is missing, and beside
its real children it names places outside it ("../canary", "%2e%2e",
"a%2Fb", another host, the folder's parent) and one child twice. Depth 0
PROPFIND, GET and DELETE act on the real folder. Every request line is
appended to argv[2]. Prints its port first."""
import http.server
import os
import shutil
import sys
import urllib.parse

ROOT = sys.argv[1]
LOG = sys.argv[2]

CRAFTED_HREFS = [
    ("/store/folder/good1", False),
    ("../canary", False),
    ("/store/folder/%2e%2e", True),
    ("/store/folder/a%2Fb", False),
    ("http://other.example/store/folder/evil", False),
    ("http://127.0.0.1:1/store/folder/otherport", False),
    ("/store/", True),
    ("/store/folder/good2/", True),
    ("/store/folder/good1", False),
    ("/store/folder/sub/deeper", False),
]


def response(href, collection):
    kind = "<D:collection/>" if collection else ""
    length = "" if collection else "<D:getcontentlength>1</D:getcontentlength>"
    return ("<D:response><D:href>%s</D:href><D:propstat><D:prop><D:resourcetype>%s</D:resourcetype>%s"
            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % (href, kind, length))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def local(self):
        return os.path.join(ROOT, urllib.parse.unquote(self.path).lstrip("/"))

    def answer(self, code, body=b"", kind="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_PROPFIND(self):
        self.record()
        self.body()
        path = self.local()
        depth = self.headers.get("Depth", "1")
        if not os.path.exists(path):
            return self.answer(404)
        if depth == "1" and self.path.rstrip("/") == "/store/folder":
            parts = [response(h, c) for h, c in CRAFTED_HREFS]
        else:
            parts = [response(self.path, os.path.isdir(path))]
        doc = '<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">%s</D:multistatus>' % "".join(parts)
        self.answer(207, doc.encode(), 'application/xml; charset="utf-8"')

    def do_GET(self):
        self.record()
        path = self.local()
        if not os.path.isfile(path):
            return self.answer(404)
        with open(path, "rb") as f:
            self.answer(200, f.read(), "application/octet-stream")

    def do_DELETE(self):
        self.record()
        path = self.local()
        if not os.path.exists(path):
            return self.answer(404)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
        self.answer(204)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
