#!/usr/bin/env python3
"""A file server that ignores Range: every GET answers 200 with the whole
file. HEAD gives an ETag (from the file's size and time) and, unless
--no-length, Content-Length; GET without --no-length sends it too, with
--no-length the body ends with the connection. Serves the files of the
folder given; prints its port once it listens, then one line per request:
method, path and the Range header ("-" when none)."""

import argparse
import http.server
import os
import socketserver
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--no-length", action="store_true")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0" if args.no_length else "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _file(self):
            path = os.path.join(args.folder, os.path.basename(self.path.split("?")[0]))
            if not os.path.isfile(path):
                self.send_error(404)
                return None
            return path

        def _head(self, path):
            st = os.stat(path)
            print(self.command, self.path, self.headers.get("Range", "-"), flush=True)
            self.send_response(200)
            self.send_header("ETag", '"%x-%x"' % (st.st_size, int(st.st_mtime)))
            if not args.no_length:
                self.send_header("Content-Length", str(st.st_size))
            self.end_headers()

        def do_HEAD(self):
            path = self._file()
            if path:
                self._head(path)

        def do_GET(self):
            path = self._file()
            if not path:
                return
            self._head(path)
            with open(path, "rb") as f:
                self.wfile.write(f.read())

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
