#!/usr/bin/env python3
"""An OAuth proxy of ours and a provider that accepts the tokens it mints,
for the sign-in and refresh tests.

  oauth_proxy.py CERT KEY

Prints "PROXY_PORT PROVIDER_PORT" on its first line. The proxy listens on
127.0.0.1 over plain HTTP, the provider over https (CERT, KEY):

proxy (below /oauth)
  POST /record             {"client_id", "lang"} -> {"recordID", "secret"}
  GET  /authorize?...      the user signs in: the record named by
                           redirect_uri "basqextauth:<id>" gets a code
  GET  /record/<id>        header "basqsecret" must match: {} before the
                           sign-in, {"code"} after; a wrong secret gives
                           {"error": "access_denied"}
  POST /token              form grant_type=authorization_code (code,
                           redirect_uri, client_id, client_secret "-") or
                           refresh_token (refresh_token): new tokens, or an
                           RFC 6749 error with status 400
  GET  /_minted             every secret, code and token handed out, one per
                           line (for the tests that look for them in logs)
  POST /_control?expire=1  every access token minted so far expires
           ?norefresh=1    refresh answers carry no refresh_token
           ?lifetime=S     the "expires_in" of later answers
           ?uses=N         every access token expires once it was presented
                           N times (0: never); the services count them
           ?refreshdelay=S a refresh is answered S seconds after the proxy
                           traded the refresh token (a slow proxy: a program
                           stopped meanwhile never learns the new pair)
provider
  GET /data                200 "payload" for a live bearer token; 401
                           {"error_summary": "expired_access_token/"} for an
                           expired one, 401 "invalid_access_token" otherwise
  GET /_seen               the Authorization headers seen, one per line
                           ("-" for none)
"""
import http.server
import json
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
RECORDS = {}        # id -> {"secret", "code", "client"}
CODES = {}          # code -> record id
LIVE = set()        # access tokens the provider accepts
EXPIRED = set()
REFRESH = {}        # refresh token -> client id
SEEN = []
MINTED = []
SETTINGS = {"norefresh": False, "lifetime": "3600", "uses": 0, "refreshdelay": 0.0}
USES = {}           # access token -> times presented


def use(token):
    """Under LOCK: whether the access token is live, counting this use; a
    token past its allowance of uses expires here."""
    if token not in LIVE:
        return False
    if SETTINGS["uses"]:
        USES[token] = USES.get(token, 0) + 1
        if USES[token] > SETTINGS["uses"]:
            LIVE.discard(token)
            EXPIRED.add(token)
            return False
    return True


class Base(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body are two writes: without this the body waits 40 ms for
    # the client's delayed ACK (see cloud_server.Handler).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def answer(self, code, obj=None, text=None):
        data = text.encode() if text is not None else json.dumps(obj if obj is not None else {}).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain" if text is not None else "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def mint(client):
    access = "at-" + secrets.token_hex(12)
    refresh = "rt-" + secrets.token_hex(12)
    LIVE.add(access)
    REFRESH[refresh] = client
    MINTED.extend([access, refresh])
    answer = {"access_token": access, "token_type": "bearer", "expires_in": SETTINGS["lifetime"]}
    return answer, refresh


def below_base(path):
    # The proxy's base URI is http://127.0.0.1:PORT/oauth
    return urllib.parse.urlsplit(path.removeprefix("/oauth"))


class Proxy(Base):
    def do_POST(self):
        url = below_base(self.path)
        raw = self.body()
        with LOCK:
            if url.path == "/record":
                req = json.loads(raw)
                rid = secrets.token_hex(6)
                RECORDS[rid] = {"secret": secrets.token_hex(8), "code": None, "client": req.get("client_id")}
                MINTED.append(RECORDS[rid]["secret"])
                return self.answer(200, {"recordID": rid, "secret": RECORDS[rid]["secret"]})
            if url.path == "/_control":
                q = urllib.parse.parse_qs(url.query)
                if "expire" in q:
                    EXPIRED.update(LIVE)
                    LIVE.clear()
                if "norefresh" in q:
                    SETTINGS["norefresh"] = q["norefresh"][0] == "1"
                if "lifetime" in q:
                    SETTINGS["lifetime"] = q["lifetime"][0]
                if "uses" in q:
                    SETTINGS["uses"] = int(q["uses"][0])
                if "refreshdelay" in q:
                    SETTINGS["refreshdelay"] = float(q["refreshdelay"][0])
                return self.answer(200, {})
            if url.path == "/token":
                if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                    return self.answer(400, {"error": "invalid_request", "error_description": "form expected"})
                form = {k: v[0] for k, v in urllib.parse.parse_qs(raw.decode("latin-1"), keep_blank_values=True).items()}
                if form.get("client_secret") != "-":
                    return self.answer(401, {"error": "invalid_client"})
                grant = form.get("grant_type")
                if grant == "authorization_code":
                    rid = CODES.pop(form.get("code", ""), None)
                    if rid is None or form.get("redirect_uri") != "basqextauth:" + rid:
                        return self.answer(400, {"error": "invalid_grant", "error_description": "unknown code"})
                    answer, refresh = mint(form.get("client_id"))
                    answer["refresh_token"] = refresh
                    return self.answer(200, answer)
                if grant == "refresh_token":
                    client = REFRESH.get(form.get("refresh_token", ""))
                    if client is None or client != form.get("client_id"):
                        return self.answer(400, {"error": "invalid_grant",
                                                 "error_description": "The refresh token is no longer valid."})
                    answer, refresh = mint(client)
                    if SETTINGS["norefresh"]:
                        REFRESH[form["refresh_token"]] = client
                    else:
                        del REFRESH[form["refresh_token"]]
                        answer["refresh_token"] = refresh
                    delay = SETTINGS["refreshdelay"]
                    if not delay:
                        return self.answer(200, answer)
                else:
                    return self.answer(400, {"error": "unsupported_grant_type"})
            else:
                return self.answer(404, {})
        # Outside the lock: the other requests go on meanwhile.
        time.sleep(delay)
        self.answer(200, answer)

    def do_GET(self):
        url = below_base(self.path)
        with LOCK:
            if url.path == "/_minted":
                return self.answer(200, text="".join(m + "\n" for m in MINTED))
            if url.path == "/authorize":
                q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
                rid = q.get("redirect_uri", "").removeprefix("basqextauth:")
                rec = RECORDS.get(rid)
                if rec is None or q.get("response_type") != "code" or q.get("client_id") != rec["client"]:
                    return self.answer(400, text="bad authorization request")
                rec["code"] = "code-" + secrets.token_hex(8)
                rec["scope"] = q.get("scope")
                CODES[rec["code"]] = rid
                MINTED.append(rec["code"])
                return self.answer(200, text="signed in to " + q.get("scope", ""))
            if url.path.startswith("/record/"):
                rec = RECORDS.get(url.path[len("/record/"):])
                if rec is None or self.headers.get("basqsecret") != rec["secret"]:
                    return self.answer(200, {"error": "access_denied", "error_description": "unknown record"})
                return self.answer(200, {"code": rec["code"]} if rec["code"] else {})
        self.answer(404, {})


class Provider(Base):
    def do_GET(self):
        with LOCK:
            if self.path == "/_seen":
                return self.answer(200, text="".join(s + "\n" for s in SEEN))
            auth = self.headers.get("Authorization")
            SEEN.append(auth or "-")
            token = auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None
            if use(token):
                return self.answer(200, text="payload")
            if token in EXPIRED:
                return self.answer(401, {"error_summary": "expired_access_token/"})
        self.answer(401, {"error_summary": "invalid_access_token/"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def start_proxy():
    """Serves the proxy on a thread of its own; returns its port. Other test
    servers (the Dropbox one) import this module to accept its tokens."""
    proxy = Server(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    return proxy.server_address[1]


if __name__ == "__main__":
    proxy_port = start_proxy()
    provider = Server(("127.0.0.1", 0), Provider)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    provider.socket = context.wrap_socket(provider.socket, server_side=True)
    print(proxy_port, provider.server_address[1], flush=True)
    provider.serve_forever()
