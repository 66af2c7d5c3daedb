#!/usr/bin/env python3
"""File server for the HTTP stream's tests. Serves the files of a folder on
127.0.0.1 at a free port, prints the port, and records every request.

  stream_server.py MODE FOLDER

MODE:
  patch     GET and HEAD honour "Range"; PUT with "Content-Range: bytes a-b/*"
            writes the bytes at a (a partial upload), without it replaces
  replace   as patch, but PUT ignores "Content-Range" and replaces the file
  reject    as patch, but PUT with "Content-Range" is answered 501
  nolength  as patch, but answers tell no total length: "Content-Range" ends
            in "/*" and HEAD carries no Content-Length
  early     as patch, but a chunked PUT is answered 201 before any of its
            body is read, and FOLDER/_answered is made; the file is left as
            it was
  midcut    as patch, but the first GET of a file that asks for a new end
            (the last byte of its range, or the end of the file) sends half
            of its body and then closes the connection, a download cut in
            the middle; the log line of such a GET ends in " cut=N" (the
            bytes sent). A GET that asks for that end again passes.
  silent    as patch, but a chunked PUT is read to its end and never
            answered (the connection stays open until the client goes)
  cut       as patch, but a chunked PUT's connection is closed unanswered
            once 64 KiB of its body are read, an upload cut in the middle
A chunked PUT (Transfer-Encoding: chunked) is read to its end otherwise.
GET /_log answers the requests before it, one per line:
  METHOD PATH range=R content-range=C body=N, and " chunked" for a chunked PUT
"""
import http.server
import os
import re
import socket
import socketserver
import sys
import threading

MODE = sys.argv[1]
ROOT = sys.argv[2]
LOG = []
LOCK = threading.Lock()
ENDS_ASKED = set()


def cut_this_one(path, end):
    with LOCK:
        if (path, end) in ENDS_ASKED:
            return False
        ENDS_ASKED.add((path, end))
        return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def path_on_disk(self):
        name = self.path.split("?")[0].lstrip("/")
        if not name or ".." in name.split("/"):
            return None
        return os.path.join(ROOT, name)

    def record(self, body, chunked=False):
        with LOCK:
            self.log_index = len(LOG)
            LOG.append("%s %s range=%s content-range=%s body=%d%s" % (
                self.command, self.path, self.headers.get("Range", ""),
                self.headers.get("Content-Range", ""), body, " chunked" if chunked else ""))

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def answer(self, code, body=b"", headers=(), end=None):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            if MODE == "midcut" and end is not None and len(body) >= 2 and cut_this_one(self.path, end):
                sent = len(body) // 2
                self.wfile.write(body[:sent])
                self.wfile.flush()
                self.close_connection = True
                with LOCK:
                    LOG[self.log_index] += " cut=%d" % sent
                return
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                text = "".join(l + "\n" for l in LOG)
            return self.answer(200, text.encode())
        self.record(0)
        self.serve(True)

    def do_HEAD(self):
        self.record(0)
        self.serve(False)

    def serve(self, with_body):
        p = self.path_on_disk()
        if p is None or not os.path.isfile(p):
            return self.answer(404, b"not found")
        size = os.path.getsize(p)
        total = "*" if MODE == "nolength" else str(size)
        rng = self.headers.get("Range")
        if not rng:
            if not with_body:
                self.send_response(200)
                if MODE != "nolength":
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                return
            with open(p, "rb") as f:
                return self.answer(200, f.read(), end=size)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
        if not m:
            return self.answer(400, b"bad range")
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else size - 1
        if first >= size:
            return self.answer(416, b"", [("Content-Range", "bytes */" + total)])
        last = min(last, size - 1)
        with open(p, "rb") as f:
            f.seek(first)
            data = f.read(last - first + 1)
        self.answer(206, data if with_body else b"", [("Content-Range", "bytes %d-%d/%s" % (first, last, total))],
                    end=last + 1)

    def do_PUT(self):
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        if chunked and MODE == "silent":
            self.record(len(self.read_chunked()), True)
            while self.rfile.read(65536):
                pass
            self.close_connection = True
            return
        if chunked and MODE == "cut":
            self.record(len(self.rfile.read(65536)), True)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked and MODE == "early":
            self.record(0, True)
            self.close_connection = True
            self.answer(201, b"", [("Connection", "close")])
            self.wfile.flush()
            open(os.path.join(ROOT, "_answered"), "w").close()
            # What still comes is read and dropped, after the answer.
            while self.rfile.read(65536):
                pass
            return
        if chunked:
            body = self.read_chunked()
        else:
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n) if n else b""
        self.record(len(body), chunked)
        p = self.path_on_disk()
        if p is None:
            return self.answer(400)
        cr = self.headers.get("Content-Range")
        if cr and MODE == "reject":
            return self.answer(501, b"partial PUT not implemented")
        if cr and MODE != "replace":
            m = re.fullmatch(r"bytes (\d+)-(\d+)/\*", cr)
            if not m or int(m.group(2)) - int(m.group(1)) + 1 != len(body):
                return self.answer(400, b"bad content range")
            mode = "r+b" if os.path.exists(p) else "w+b"
            with open(p, mode) as f:
                f.seek(int(m.group(1)))
                f.write(body)
            return self.answer(204)
        existed = os.path.exists(p)
        with open(p, "wb") as f:
            f.write(body)
        self.answer(204 if existed else 201)

    def do_DELETE(self):
        self.record(0)
        p = self.path_on_disk()
        if p is None or not os.path.exists(p):
            return self.answer(404)
        os.remove(p)
        self.answer(204)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512

    def handle_error(self, request, client_address):
        # Readers that stop a transfer early are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
