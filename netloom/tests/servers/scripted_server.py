#!/usr/bin/env python3
"""HTTP/1.1 server for the HTTP client's tests. Listens on 127.0.0.1 at a
free port, prints the port, and answers by path:

  /status/<code>?reason=R&type=T&body=B&header=N:V   that status; no reason
                       when R is ""; each "header" adds a response header
  /count               the number of requests answered before, /count
                       requests left out
  /continue            answers "100 Continue" to Expect, then 200 with the
                       body's length
  /reject/<code>?after=N   reads N body bytes, answers <code> at once (without
                       100 Continue), then drains the rest
  /slow?delay=S&length=L   headers at once, the body after S seconds
  /gzip?lines=N        gzip body of "line <i>\\n" lines, with its encoded
                       Content-Length
  /bigheaders?kb=K     K KiB of header lines
  /echo                the request body back
  /redirect/<code>?to=URL  that redirect to URL (no Location without "to")
  /loop                302 to this same URL, for ever
  /inspect             the method, the header lines and the body length,
                       one per line
  /login               401 with a basic challenge unless the request
                       carries Authorization, then as /inspect
  /mime                reads the body as a MIME message under the request's
                       Content-Type and answers its parts: content type and
                       the hex of the payload, one per line
Every answer carries the header "X-Empty" with an empty value.
"""
import email.parser
import email.policy
import gzip
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Requests seen, /count requests left out.
    seen = 0
    seen_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        path = urllib.parse.urlparse(self.path).path
        if path.startswith("/reject/"):
            return True  # answer without 100 Continue
        return super().handle_expect_100()

    def body_length(self):
        return int(self.headers.get("Content-Length", "0") or "0")

    def reply(self, code, body=b"", reason=None, headers=()):
        if reason is None:
            self.send_response(code)
        else:
            self.log_request(code)
            self.wfile.write(("%s %d%s\r\n" % (self.protocol_version, code, " " + reason if reason else "")).encode())
        self.send_header("X-Empty", "")
        for k, v in headers:
            self.send_header(k, v)
        if code != 204 and code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()

    def route(self):
        url = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = url.path.strip("/").split("/")
        if parts[0] == "count":
            self.drain(self.body_length())
            with Handler.seen_lock:
                seen = Handler.seen
            self.reply(200, str(seen).encode())
            return
        with Handler.seen_lock:
            Handler.seen += 1
        if parts[0] == "status":
            body = q.get("body", "").encode()
            self.drain(self.body_length())
            headers = [("Content-Type", q["type"])] if "type" in q else []
            for h in urllib.parse.parse_qs(url.query).get("header", []):
                name, _, value = h.partition(":")
                headers.append((name, value))
            self.reply(int(parts[1]), body, q.get("reason"), headers)
        elif parts[0] == "continue":
            data = self.rfile.read(self.body_length())
            self.reply(200, str(len(data)).encode())
        elif parts[0] == "reject":
            length = self.body_length()
            after = min(int(q.get("after", "0")), length)
            self.rfile.read(after)
            self.reply(int(parts[1]), b"too large", headers=[("Content-Type", "text/plain")])
            self.drain(length - after)
        elif parts[0] == "slow":
            self.drain(self.body_length())
            length = int(q.get("length", "10"))
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(q.get("delay", "3")))
            self.wfile.write(b"x" * length)
        elif parts[0] == "gzip":
            plain = b"".join(b"line %d\n" % i for i in range(int(q.get("lines", "1000"))))
            packed = gzip.compress(plain)
            self.reply(200, packed, headers=[("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif parts[0] == "bigheaders":
            count = int(q.get("kb", "70"))
            headers = [("X-Filler-%d" % i, "f" * 1000) for i in range(count)]
            self.reply(200, b"ok", headers=headers)
        elif parts[0] == "echo":
            data = self.rfile.read(self.body_length())
            self.reply(200, data, headers=[("Content-Type", "application/octet-stream")])
        elif parts[0] == "redirect":
            self.drain(self.body_length())
            headers = [("Location", q["to"])] if "to" in q else []
            self.reply(int(parts[1]), b"moved", headers=headers)
        elif parts[0] == "loop":
            self.drain(self.body_length())
            self.reply(302, b"", headers=[("Location", "http://%s%s" % (self.headers["Host"], self.path))])
        elif parts[0] == "login" and "Authorization" not in self.headers:
            self.drain(self.body_length())
            self.reply(401, b"who", headers=[("WWW-Authenticate", 'Basic realm="test"')])
        elif parts[0] in ("inspect", "login"):
            data = self.rfile.read(self.body_length())
            lines = [self.command] + ["%s: %s" % (k, v) for k, v in self.headers.items()] + ["body %d" % len(data)]
            self.reply(200, "\n".join(lines).encode(), headers=[("Content-Type", "text/plain")])
        elif parts[0] == "mime":
            data = self.rfile.read(self.body_length())
            head = ("Content-Type: %s\r\n\r\n" % self.headers["Content-Type"]).encode()
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + data)
            lines = [message.get_content_type()]
            for part in message.iter_parts():
                lines += [part.get_content_type(), part.get_payload(decode=True).hex()]
            self.reply(200, "\n".join(lines).encode(), headers=[("Content-Type", "text/plain")])
        else:
            self.reply(404, b"no such path")

    def drain(self, length):
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 16))
            if not chunk:
                break
            length -= len(chunk)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Tests open hundreds of connections at once; the default backlog of 5
    # turns that into SYN retries of seconds on a loaded machine.
    request_queue_size = 512

    def handle_error(self, request, client_address):
        # Clients that go away mid-answer are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
