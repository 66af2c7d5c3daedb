#!/usr/bin/env python3
"""A strict server of ours that follows the published Drive API v2, for the
Google Drive storage tests. Everything is kept in memory, file contents in
files under DATA.

  drive_server.py CERT KEY DATA DOWNLOAD_HOST

Listens on 127.0.0.1 over https (CERT, KEY) and prints "PORT PROXY_PORT":
beside it the OAuth proxy of ours (requests/tests/servers/oauth_proxy.py)
serves plain HTTP on 127.0.0.1:PROXY_PORT below /oauth, and the tokens it
mints are live here too (its sign-ins, refreshes and expiries). Download
URLs name https://DOWNLOAD_HOST:PORT/download/ID ("localhost" for the tests:
the same server under another host name).

API (Authorization "Bearer T" with a live token, else 401 "authError"):
  GET    /drive/v2/files/ID            file resource
  GET    /drive/v2/files?q=&maxResults=&pageToken=
                                       q: "'ID' in parents", optionally
                                       " and trashed = false" (without it the
                                       trashed children are listed too);
                                       maxResults at most 1000
  POST   /drive/v2/files               JSON metadata: a new object
  PUT    /drive/v2/files/ID            JSON metadata (?setModifiedDate=true)
  PATCH  /drive/v2/files/ID            ?addParents=&removeParents=&fields=
  POST   /drive/v2/files/ID/copy       JSON metadata of the copy
  DELETE /drive/v2/files/ID            204
  GET    /drive/v2/about
  POST   /upload/drive/v2/files?uploadType=multipart   multipart/related
  PUT    /upload/drive/v2/files/ID?uploadType=media    the new content (If-Match:
                                       the etag, else 412 conditionNotMet)
  GET    /download/ID                  content, with Range
OAuth proxy (below /oauth): POST /oauth/token grant_type=refresh_token
Control (no login):
  POST /_control/token?add=T&refresh=R   a live token (and its refresh token)
  POST /_control/token?expire=T          the token answers 401 from now on
  POST /_control/fail?match=TEXT&status=N&reason=R&count=K&mode=M
        the next K requests whose "METHOD path?query" contains TEXT fail
        (mode "error": status and reason; "drop": the connection closes
        before an answer; "drop-after": the request is carried out, then
        no answer; "cut": the answer stops mid-body; "head-cut": it stops
        inside its head; "slow": the body comes in small pieces, then
        succeeds; "hang" / "hang-after": held unanswered, before / after it
        is carried out, until the client goes); detail=TEXT: only requests
        whose body holds TEXT; rate=R instead of a count: each matching request with
        probability R (seed=N); retryAfter=S: an error with "Retry-After"
  POST /_control/fail?clear=1            the failures not met yet are dropped
  POST /_control/set?pageSize=N&quotaTotal=N&quotaUsed=N&email=E&discard=1
  POST /_control/create?parent=ID&title=T&folder=1   (body: content) -> id
  POST /_control/rename?id=&title=   /_control/move?id=&parent=
  POST /_control/trash?id=           /_control/remove?id=
  GET  /_log                           one JSON object per request
  GET  /_tree                          every object as JSON
"""
import email.parser
import email.policy
import hashlib
import json
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "requests", "tests",
                                "servers"))
import cloud_server  # noqa: E402

LOCK = threading.RLock()
OBJECTS = {}      # id -> resource (without downloadUrl)
TOKENS = cloud_server.Tokens()
FAULTS = cloud_server.Faults()
STALE = {}        # id -> {"title", "parent", "hidden"}: what listings show instead
GHOSTS = {}       # id -> resource listed but not there
LOG = []
SETTINGS = {"pageSize": 1000, "quotaTotal": "1000000000", "quotaUsed": "1000", "email": "user@example.org",
            "discard": False}
DATA = sys.argv[3]
DOWNLOAD_HOST = sys.argv[4]
PORT = [0]
SEARCH = re.compile(r"^'((?:[^'\\]|\\.)*)' in parents( and trashed = false)?$")
FOLDER = "application/vnd.google-apps.folder"


def now():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


LAST_CREATED = [0]


def created_now():
    """The creation time of a new object: a millisecond after the last one at least (two objects made
    in one millisecond would tie, and the lock's claims are told apart by this date)."""
    ms = max(int(time.time() * 1000), LAST_CREATED[0] + 1)
    LAST_CREATED[0] = ms
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def new_id():
    return "id" + secrets.token_hex(8)


def content_path(oid):
    return os.path.join(DATA, oid)


def make(title, parent, mime, size=None):
    oid = new_id()
    OBJECTS[oid] = {"kind": "drive#file", "id": oid, "title": title, "mimeType": mime,
                    "parents": [{"id": parent}], "labels": {"trashed": False},
                    "createdDate": created_now(), "modifiedDate": now(), "version": "1"}
    if mime != FOLDER:
        OBJECTS[oid]["fileSize"] = str(size or 0)
    return oid


for alias in ("root", "appfolder"):
    OBJECTS[alias] = {"kind": "drive#file", "id": alias, "title": "My Drive" if alias == "root" else "App",
                      "mimeType": FOLDER, "parents": [], "labels": {"trashed": False},
                      "createdDate": now(), "modifiedDate": now()}


def etag_of(oid):
    """A file's etag follows every change of its resource, as the
    service's does."""
    return '"%s"' % hashlib.md5(json.dumps(OBJECTS[oid], sort_keys=True).encode()).hexdigest()


def resource(oid):
    r = json.loads(json.dumps(OBJECTS[oid]))
    r["etag"] = etag_of(oid)
    if r["mimeType"] != FOLDER:
        r["downloadUrl"] = "https://%s:%d/download/%s" % (DOWNLOAD_HOST, PORT[0], oid)
    return r


def unescape_search(text):
    return re.sub(r"\\(.)", r"\1", text)


class ClientError(Exception):
    def __init__(self, status, reason, message):
        super().__init__(message)
        self.status, self.reason, self.message = status, reason, message


class Handler(cloud_server.Handler):
    default_type = "application/json; charset=UTF-8"
    tokens = TOKENS

    # -- plumbing
    def read_body(self):
        if getattr(self, "body", None) is not None:
            return self.body
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raise ClientError(411, "lengthRequired", "Chunked bodies are not accepted here.")
        n = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(n) if n else b""
        return self.body

    def body_text(self):
        """The body as text, for faults that match on it."""
        try:
            return self.read_body().decode("latin-1")
        except ClientError:
            return ""

    def error(self, status, reason, message, headers=None):
        self.send(status, {"error": {"errors": [{"domain": "global", "reason": reason, "message": message}],
                                     "code": status, "message": message}}, headers=headers)

    def handle_any(self, method):
        self.body = None  # a connection's handler serves request after request
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        q = {k: v[-1] for k, v in query.items()}
        if url.path.startswith("/_"):
            body = self.read_body()
            return self.control(method, url.path, q, body)
        if url.path == "/oauth/token":
            return self.token(self.read_body())
        line = method + " " + url.path + ("?" + url.query if url.query else "")
        auth = self.headers.get("Authorization")
        with LOCK:
            LOG.append({"method": method, "path": url.path, "query": url.query, "host": self.headers.get("Host"),
                        "auth": auth, "contentType": self.headers.get("Content-Type"),
                        "range": self.headers.get("Range"), "contentRange": self.headers.get("Content-Range"),
                        "ifMatch": self.headers.get("If-Match")})
        self.mode = None
        try:
            f = FAULTS.take(line, self.body_text)
            if f and f["mode"] == "drop":
                self.read_body()
                return self.drop()
            if f and f["mode"] == "hang":
                return FAULTS.hang(self, line)
            if f and f["mode"] == "delay":
                time.sleep(f["ms"] / 1000.0)
            elif f and f["mode"] in ("cut", "slow", "drop-after", "head-cut", "hang-after"):
                self.mode = f["mode"]
                self.hung = (FAULTS, line)
            elif f:
                self.read_body()
                return self.error(f["status"], f["reason"], "Injected failure",
                                  {"Retry-After": f["retryAfter"]} if f.get("retryAfter") else None)
            if not TOKENS.is_live(self.bearer()):
                self.read_body()
                self.refused_for_token(FAULTS, f)
                return self.error(401, "authError", "Invalid Credentials")
            self.api(method, url.path, q, query)
        except ClientError as e:
            self.error(e.status, e.reason, e.message)

    # -- control
    def control(self, method, path, q, body):
        with LOCK:
            if path == "/_log":
                return self.send(200, "\n".join(json.dumps(e) for e in LOG).encode(), "text/plain")
            if path == "/_faults":
                return self.send(200, "".join(l + "\n" for l in FAULTS.met).encode(), "text/plain")
            if path == "/_tree":
                return self.send(200, {k: v for k, v in OBJECTS.items()})
            if path == "/_control/token":
                TOKENS.control(q)
                return self.send(200, {})
            if path == "/_control/fail" and "clear" in q:
                FAULTS.clear()
                return self.send(200, {})
            if path == "/_control/fail":
                FAULTS.add(dict(cloud_server.fault_of(q), reason=q.get("reason", "backendError"),
                                ms=int(q.get("ms", 0))))
                return self.send(200, {})
            if path == "/_control/set":
                for k in ("pageSize",):
                    if k in q:
                        SETTINGS[k] = int(q[k])
                for k in ("quotaTotal", "quotaUsed", "email"):
                    if k in q:
                        SETTINGS[k] = q[k]
                if "discard" in q:
                    SETTINGS["discard"] = q["discard"] == "1"
                return self.send(200, {})
            if path == "/_control/create":
                mime = FOLDER if q.get("folder") == "1" else "application/octet-stream"
                oid = make(q["title"], q["parent"], mime, len(body))
                if mime != FOLDER:
                    with open(content_path(oid), "wb") as f:
                        f.write(body)
                return self.send(200, {"id": oid})
            if path == "/_control/stale":
                STALE[q["id"]] = {k: q[k] for k in ("title", "parent", "hidden") if k in q}
                return self.send(200, {})
            if path == "/_control/ghost":
                gid = "ghost" + secrets.token_hex(6)
                GHOSTS[gid] = {"kind": "drive#file", "id": gid, "title": q["title"], "mimeType": "text/plain",
                               "parents": [{"id": q["parent"]}], "labels": {"trashed": False}, "fileSize": "1"}
                return self.send(200, {"id": gid})
            o = OBJECTS.get(q.get("id"))
            if o is None:
                return self.send(404, {})
            if path == "/_control/rename":
                o["title"] = q["title"]
            elif path == "/_control/move":
                o["parents"] = [{"id": q["parent"]}]
            elif path == "/_control/trash":
                o["labels"]["trashed"] = True
            elif path == "/_control/remove":
                del OBJECTS[q["id"]]
            return self.send(200, {})

    # -- API
    def meta_body(self):
        body = self.read_body()
        if not body:
            return {}
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("application/json"):
            raise ClientError(400, "badContent", "Metadata must be JSON.")
        try:
            return json.loads(body)
        except ValueError:
            raise ClientError(400, "parseError", "This API does not support parsing form-encoded input.")

    def lookup(self, oid):
        o = OBJECTS.get(oid)
        if o is None:
            raise ClientError(404, "notFound", "File not found: " + oid)
        return o

    def parents_of(self, meta):
        parents = meta.get("parents") or [{"id": "root"}]
        for p in parents:
            if not isinstance(p, dict) or OBJECTS.get(p.get("id"), {}).get("mimeType") != FOLDER:
                raise ClientError(404, "notFound", "File not found: " + str(p))
        return [{"id": p["id"]} for p in parents]

    def api(self, method, path, q, query):
        m = re.match(r"^/drive/v2/files/([^/]+)(/copy)?$", path)
        um = re.match(r"^/upload/drive/v2/files(?:/([^/]+))?$", path)
        dm = re.match(r"^/download/([^/]+)$", path)
        if path == "/drive/v2/files" and method == "GET":
            return self.list_files(q)
        if path == "/drive/v2/files" and method == "POST":
            meta = self.meta_body()
            with LOCK:
                parents = self.parents_of(meta)
                oid = make(meta.get("title", "Untitled"), parents[0]["id"], meta.get("mimeType", "application/octet-stream"))
                OBJECTS[oid]["parents"] = parents
                if OBJECTS[oid]["mimeType"] != FOLDER:
                    open(content_path(oid), "wb").close()
                return self.send(200, resource(oid))
        if path == "/drive/v2/about" and method == "GET":
            about = {"kind": "drive#about", "user": {"emailAddress": SETTINGS["email"]},
                     "quotaBytesTotal": SETTINGS["quotaTotal"], "quotaBytesUsed": SETTINGS["quotaUsed"]}
            return self.send(200, about)
        if m and not m.group(2):
            oid = urllib.parse.unquote(m.group(1))
            if method == "GET":
                with LOCK:
                    self.lookup(oid)
                    return self.send(200, resource(oid))
            if method == "DELETE":
                with LOCK:
                    self.lookup(oid)
                    self.delete_tree(oid)
                return self.send(204, b"")
            if method == "PUT":
                meta = self.meta_body()
                with LOCK:
                    o = self.lookup(oid)
                    if "modifiedDate" in meta:
                        if q.get("setModifiedDate") != "true":
                            raise ClientError(400, "invalid", "modifiedDate needs setModifiedDate=true")
                        o["modifiedDate"] = meta["modifiedDate"]
                    if "title" in meta:
                        o["title"] = meta["title"]
                    return self.send(200, resource(oid))
            if method == "PATCH":
                meta = self.meta_body()
                with LOCK:
                    o = self.lookup(oid)
                    if "addParents" in q or "removeParents" in q:
                        add, remove = q.get("addParents", ""), q.get("removeParents", "")
                        if add and OBJECTS.get(add, {}).get("mimeType") != FOLDER:
                            raise ClientError(404, "notFound", "File not found: " + add)
                        ids = [p["id"] for p in o["parents"] if p["id"] != remove]
                        if add and add not in ids:
                            ids.append(add)
                        o["parents"] = [{"id": i} for i in ids]
                    if "title" in meta:
                        o["title"] = meta["title"]
                    r = resource(oid)
                    if q.get("fields"):
                        r = {k: r[k] for k in q["fields"].split(",") if k in r}
                    return self.send(200, r)
        if m and m.group(2) and method == "POST":
            oid = urllib.parse.unquote(m.group(1))
            meta = self.meta_body()
            with LOCK:
                src = self.lookup(oid)
                if src["mimeType"] == FOLDER:
                    raise ClientError(400, "invalid", "Folders cannot be copied.")
                parents = self.parents_of(meta) if "parents" in meta else src["parents"]
                nid = make(meta.get("title", src["title"]), parents[0]["id"], src["mimeType"], src.get("fileSize"))
                if not SETTINGS["discard"] or os.path.exists(content_path(oid)):
                    with open(content_path(oid), "rb") as a, open(content_path(nid), "wb") as b:
                        b.write(a.read())
                return self.send(200, resource(nid))
        if um:
            return self.upload(method, um.group(1), q)
        if dm and method == "GET":
            return self.download(urllib.parse.unquote(dm.group(1)))
        raise ClientError(404, "notFound", "No such API: " + method + " " + path)

    def delete_tree(self, oid):
        for k in [k for k, v in OBJECTS.items() if any(p["id"] == oid for p in v["parents"])]:
            if k in OBJECTS:
                self.delete_tree(k)
        OBJECTS.pop(oid, None)
        if os.path.exists(content_path(oid)):
            os.remove(content_path(oid))

    def list_files(self, q):
        try:
            size = int(q.get("maxResults", "100"))
        except ValueError:
            raise ClientError(400, "invalid", "Invalid value for maxResults")
        if size < 0 or size > 1000:
            raise ClientError(400, "invalid", "Invalid value '%d'. Values must be within the range: [0, 1000]" % size)
        match = SEARCH.match(q.get("q", ""))
        if not match:
            raise ClientError(400, "invalid", "Invalid query")
        parent = unescape_search(match.group(1))
        only_live = match.group(2) is not None
        size = min(size or 100, SETTINGS["pageSize"])
        with LOCK:
            shown = {}
            for k, v in list(OBJECTS.items()) + list(GHOSTS.items()):
                r = resource(k) if k in OBJECTS else json.loads(json.dumps(v))
                st = STALE.get(k, {})
                if st.get("hidden") == "1":
                    continue
                if "title" in st:
                    r["title"] = st["title"]
                if "parent" in st:
                    r["parents"] = [{"id": st["parent"]}]
                if any(p["id"] == parent for p in r["parents"]) and not (only_live and r["labels"]["trashed"]):
                    shown[k] = r
            ids = sorted(shown)
            start = 0
            if q.get("pageToken"):
                token = q["pageToken"]
                if not token.startswith("page:"):
                    raise ClientError(400, "invalid", "Invalid page token")
                start = int(token[5:])
            items = [shown[i] for i in ids[start:start + size]]
            answer = {"kind": "drive#fileList", "items": items}
            if start + size < len(ids):
                answer["nextPageToken"] = "page:%d" % (start + size)
        self.send(200, answer)

    def upload(self, method, oid, q):
        kind = q.get("uploadType")
        if kind not in ("media", "multipart", "resumable"):
            self.read_body()
            raise ClientError(400, "badRequest", "Media type is required: uploadType")
        if method == "POST" and oid is None:
            if kind != "multipart":
                self.read_body()
                raise ClientError(400, "badRequest", "Only multipart uploads are served here.")
            body = self.read_body()
            ctype = self.headers.get("Content-Type", "")
            if not ctype.startswith("multipart/related"):
                raise ClientError(400, "badContent", "Multipart upload needs multipart/related.")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            if not msg.is_multipart():
                raise ClientError(400, "badContent", "Multipart body does not parse.")
            parts = list(msg.iter_parts())
            if len(parts) != 2 or parts[0].get_content_type() != "application/json":
                raise ClientError(400, "badContent", "Multipart body does not parse.")
            try:
                meta = json.loads(parts[0].get_payload(decode=True))
            except ValueError:
                raise ClientError(400, "parseError", "Metadata part is not JSON.")
            # The raw bytes of part 2, exactly as sent (email would normalise line ends).
            boundary = msg.get_boundary().encode()
            raw = body.split(b"--" + boundary)
            if len(raw) != 4 or raw[3].strip() not in (b"--", b"--\r\n"):
                raise ClientError(400, "badContent", "Multipart body does not parse.")
            head, sep, content = raw[2].partition(b"\r\n\r\n")
            if not sep or not content.endswith(b"\r\n"):
                raise ClientError(400, "badContent", "Multipart body does not parse.")
            content = content[:-2]
            with LOCK:
                parents = self.parents_of(meta)
                nid = make(meta.get("title", "Untitled"), parents[0]["id"], meta.get("mimeType", "application/octet-stream"),
                           len(content))
                OBJECTS[nid]["parents"] = parents
                OBJECTS[nid]["md5Checksum"] = hashlib.md5(content).hexdigest()
                with open(content_path(nid), "wb") as f:
                    f.write(content)
                return self.send(200, resource(nid))
        if method == "PUT" and oid:
            if kind != "media":
                self.read_body()
                raise ClientError(400, "badRequest", "Only media updates are served here.")
            if_match = self.headers.get("If-Match")
            with LOCK:
                self.lookup(oid)
                if if_match is not None and if_match != "*" and if_match != etag_of(oid):
                    self.read_body()
                    raise ClientError(412, "conditionNotMet", "Precondition Failed")
            n = int(self.headers.get("Content-Length") or 0)
            digest = hashlib.md5()
            tmp = content_path(oid) + ".part"
            out = None if SETTINGS["discard"] else open(tmp, "wb")
            left = n
            cached = self.body  # read already where a fault matched on it
            while left > 0:
                chunk = (cached[n - left:n - left + (1 << 20)] if cached is not None
                         else self.rfile.read(min(left, 1 << 20)))
                if not chunk:
                    break
                left -= len(chunk)
                digest.update(chunk)
                if out:
                    out.write(chunk)
            if out:
                out.close()
            if left:
                raise ClientError(400, "badContent", "Body ended early.")
            with LOCK:
                o = self.lookup(oid)
                if if_match is not None and if_match != "*" and if_match != etag_of(oid):
                    if out:
                        os.remove(tmp)
                    raise ClientError(412, "conditionNotMet", "Precondition Failed")
                o["version"] = str(int(o.get("version", "1")) + 1)
                if out:
                    os.replace(tmp, content_path(oid))
                o["fileSize"] = str(n)
                o["md5Checksum"] = digest.hexdigest()
                o["modifiedDate"] = now()
                return self.send(200, resource(oid))
        self.read_body()
        raise ClientError(400, "badRequest", "Unsupported upload.")

    def download(self, oid):
        with LOCK:
            o = self.lookup(oid)
            if o["mimeType"] == FOLDER:
                raise ClientError(400, "invalid", "Folders have no content.")
            # Open under the lock: an upload that replaces the file
            # leaves this one whole.
            f = open(content_path(oid), "rb")
        with f:
            self.send_ranged_file(f, lambda: ClientError(416, "requestedRangeNotSatisfiable", "Bad range"))


cloud_server.serve(Handler, sys.argv[1], sys.argv[2], on_port=lambda port: PORT.__setitem__(0, port))
