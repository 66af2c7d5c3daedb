#!/usr/bin/env python3
"""A strict server of ours that follows the published Microsoft Graph v1.0
drive API, for the OneDrive storage tests. Items live in memory, file
contents in files under DATA (or only their SHA-256 with discard=1).

  graph_server.py CERT KEY DATA OTHER_HOST

Listens on 127.0.0.1 over https (CERT, KEY) and prints its port and the
port of the OAuth proxy of ours it serves beside it (plain http; its
tokens are accepted too, requests/tests/servers/oauth_proxy.py). Upload
session URLs and copy monitors are on https://OTHER_HOST:PORT (the service
has them on other hosts too); they refuse an "Authorization" header.

Graph (Authorization "Bearer T" with a live token, else 401
"InvalidAuthenticationToken"); ITEM is /me/drive/root, /me/drive/root:/PATH,
/me/drive/items/ID, /drives/D/items/ID, optionally followed by ":/NAME"
(a child by name); names compare without case:
  GET    /v1.0/me   /v1.0/me/drive
  GET    /v1.0 ITEM                      the drive item
  GET    /v1.0 ITEM[:]/children          a page ("@odata.nextLink" absolute)
  POST   /v1.0 ITEM[:]/children          a new folder (conflictBehavior)
  GET    /v1.0 ITEM:/content             the bytes, with Range
  PUT    /v1.0 ITEM:/content             a simple upload (at most 4 MiB);
                                         ?@microsoft.graph.conflictBehavior=fail;
                                         If-Match an eTag, else 412
  POST   /v1.0 ITEM:/createUploadSession
  POST   /v1.0 ITEM:/copy                Prefer: respond-async; 202 + monitor
  PATCH  /v1.0 ITEM                      rename or move (parentReference by
                                         driveId and id, or by path)
  DELETE /v1.0 ITEM                      204; 404 itemNotFound
Sessions (no Authorization): PUT with Content-Range at "nextExpectedRanges"
(else 416), fragments in 320 KiB multiples but the last; GET the status;
DELETE cancels. Monitors (no Authorization): GET /monitor/JOB.
OAuth proxy: POST /oauth/token grant_type=refresh_token
Control (no login):
  POST /_control/token?add=T&refresh=R | expire=T
  POST /_control/fail?match=TEXT&status=N&code=C&count=K&skip=S&mode=M
        &retryAfter=S (header) &retryAfterSeconds=S (in the error)
        &message=M &inner=C1,C2 (nested innerError)
        mode "error", "drop" (no answer), "drop-after" (the request is
        carried out, then no answer), "cut" (the answer stops mid-body),
        "slow" (the body in small pieces), "cut-request" (the connection
        closes halfway through the request body), "created-cut" (the upload
        is stored, "201" and half the body are sent), "head-cut" (carried
        out, the answer stops inside its head), "hang" / "hang-after" (held
        unanswered, before / after it is carried out, until the client
        goes); rate=R instead of a count:
        each matching request with probability R (seed=N)
  POST /_control/fail?clear=1   the failures not met yet are dropped
  POST /_control/set?pageSize=N&jobPolls=N (-1: never ends)&jobResult=
        completed|failed|empty&quotaRemaining=N&displayName=&upn=
        &discard=1&maxDeleteItems=N&lockedFolders=ID,ID&nextHost=H
        &raceCreate=1 (another writer takes a copy's name as its job ends)
  POST /_control/create?parent=ID&name=N&folder=1  (body: content) -> id
  POST /_control/age?path=P&seconds=S[&content=1]  the file at the path
        P (with the body as its content), dated S seconds back (a writer
        that wrote nothing there for so long)
  GET  /_log  one JSON object per request     GET /_tree  every item
"""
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
ITEMS = {}
TOKENS = cloud_server.Tokens()
FAULTS = cloud_server.Faults()
SESSIONS = {}
JOBS = {}
LOG = []
SETTINGS = {"pageSize": 200, "jobPolls": 2, "jobResult": "completed", "quotaRemaining": 1000000000,
            "displayName": "Ann Example", "upn": "ann@example.org", "discard": False, "maxDeleteItems": 0,
            "lockedFolders": "", "raceCreate": False, "nextHost": "127.0.0.1"}
DATA = sys.argv[3]
OTHER_HOST = sys.argv[4]
PORT = [0]
DRIVE = "b!drive0001"
ROOT = "ROOT0001"
FRAGMENT_UNIT = 327680
SIMPLE_LIMIT = 4194304


def now(back=0.0):
    t = time.time() - back
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def new_id():
    return "01" + secrets.token_hex(8).upper()


ITEMS[ROOT] = {"id": ROOT, "name": "root", "parent": None, "folder": True, "size": 0, "sha": "",
               "created": now(), "modified": now()}


def content_path(iid):
    return os.path.join(DATA, iid)


def children(pid):
    return sorted((i for i in ITEMS.values() if i["parent"] == pid), key=lambda i: i["name"].lower())


def child(pid, name):
    for i in ITEMS.values():
        if i["parent"] == pid and i["name"].lower() == name.lower():
            return i
    return None


def path_of(iid):
    names = []
    while iid and iid != ROOT:
        names.append(ITEMS[iid]["name"])
        iid = ITEMS[iid]["parent"]
    return "/" + "/".join(reversed(names))


def descendants(iid):
    n = 0
    for c in children(iid):
        n += 1 + descendants(c["id"])
    return n


def resource(iid):
    i = ITEMS[iid]
    r = {"id": i["id"], "name": i["name"], "size": i["size"], "createdDateTime": i["created"],
         "lastModifiedDateTime": i["modified"]}
    if i["parent"] is not None:
        parent_path = path_of(i["parent"])
        r["parentReference"] = {"driveId": DRIVE, "driveType": "personal", "id": i["parent"],
                                "path": "/drive/root:" + ("" if parent_path == "/" else parent_path)}
    else:
        r["root"] = {}
    if i["folder"]:
        r["folder"] = {"childCount": len(children(iid))}
    else:
        r["file"] = {"mimeType": "application/octet-stream", "hashes": {"sha256Hash": i["sha"].upper()}}
        r["eTag"], r["cTag"] = etag(i), '"c:{%s},%d"' % (i["id"], i.get("version", 0))
    return r


def etag(i):
    """As the service's: the item and a count of its writes."""
    return '"{%s},%d"' % (i["id"], i.get("version", 0))


def check_if_match(handler, iid):
    """An If-Match the item's eTag does not meet (or a missing item) is 412."""
    want = handler.headers.get("If-Match")
    if want is not None and want != "*" and (iid is None or etag(ITEMS[iid]) != want):
        raise ClientError(412, "preconditionFailed", "ETag does not match current item's value")


def make(parent, name, folder, data=b""):
    iid = new_id()
    ITEMS[iid] = {"id": iid, "name": name, "parent": parent, "folder": folder, "size": 0, "sha": "",
                  "created": now(), "modified": now()}
    if not folder:
        store(iid, data)
    return iid


def store(iid, data):
    i = ITEMS[iid]
    i["size"] = len(data)
    i["sha"] = hashlib.sha256(data).hexdigest()
    i["modified"] = now()
    i["version"] = i.get("version", 0) + 1
    if not SETTINGS["discard"]:
        with open(content_path(iid), "wb") as f:
            f.write(data)


def remove_tree(iid):
    for c in children(iid):
        remove_tree(c["id"])
    ITEMS.pop(iid, None)
    try:
        os.remove(content_path(iid))
    except OSError:
        pass


class ClientError(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status, self.code, self.message, self.headers = status, code, message, headers or {}


def not_found(what):
    return ClientError(404, "itemNotFound", "The resource could not be found: " + what)


class Handler(cloud_server.Handler):
    tokens = TOKENS

    # -- plumbing
    def body_length(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raise ClientError(411, "invalidRequest", "Chunked bodies are not accepted here.")
        return int(self.headers.get("Content-Length") or 0)

    def read_body(self):
        n = self.body_length()
        self.consumed = True
        if getattr(self, "mode", None) == "cut-request":
            self.rfile.read(n // 2)
            self.close_connection = True
            self.connection.shutdown(2)
            raise ConnectionAbortedError()
        return self.rfile.read(n) if n else b""

    def json_body(self):
        body = self.read_body()
        if not self.headers.get("Content-Type", "").startswith("application/json"):
            raise ClientError(415, "invalidRequest", "A JSON body needs Content-Type application/json.")
        try:
            return json.loads(body)
        except ValueError:
            raise ClientError(400, "invalidRequest", "Invalid request: the body is not JSON.")

    def error(self, status, code, message, headers=None, retry_after_seconds=None, inner=None):
        err = {"code": code, "message": message}
        if retry_after_seconds is not None:
            err["retryAfterSeconds"] = retry_after_seconds
        cur = err
        for c in inner or []:
            cur["innerError"] = {"code": c}
            cur = cur["innerError"]
        self.send(status, {"error": err}, headers=headers)

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        if url.path.startswith("/_"):
            return self.control(method, url.path, q, self.read_body())
        if url.path == "/oauth/token":
            return self.token(self.read_body())
        line = method + " " + url.path + ("?" + url.query if url.query else "")
        auth = self.headers.get("Authorization")
        with LOCK:
            LOG.append({"method": method, "path": url.path, "query": url.query, "host": self.headers.get("Host"),
                        "auth": auth, "contentType": self.headers.get("Content-Type"),
                        "range": self.headers.get("Range"), "contentRange": self.headers.get("Content-Range"),
                        "prefer": self.headers.get("Prefer"), "ifMatch": self.headers.get("If-Match"),
                        "userAgent": self.headers.get("User-Agent"),
                        "length": self.headers.get("Content-Length"), "time": time.time()})
        self.mode = None
        self.consumed = False
        try:
            f = FAULTS.take(line)
            if f and f["mode"] == "drop":
                self.read_body()
                return self.drop()
            if f and f["mode"] == "hang":
                return FAULTS.hang(self, line)
            if f and f["mode"] in ("cut", "slow", "drop-after", "cut-request", "created-cut", "head-cut", "hang-after"):
                self.mode = f["mode"]
                self.hung = (FAULTS, line)
            elif f:
                self.read_body()
                headers = {"Retry-After": f["retryAfter"]} if f["retryAfter"] else None
                return self.error(f["status"], f["code"], f["message"], headers, f["retryAfterSeconds"], f["inner"])
            host = (self.headers.get("Host") or "").split(":")[0]
            if url.path.startswith("/upload/") or url.path.startswith("/monitor/"):
                if host != OTHER_HOST:
                    raise not_found(url.path)
                if auth is not None:
                    self.read_body()
                    raise ClientError(401, "unauthenticated", "Authorization is not accepted on this URL.")
                if url.path.startswith("/upload/"):
                    return self.session(method, url.path[len("/upload/"):])
                return self.monitor(url.path[len("/monitor/"):])
            if not TOKENS.is_live(self.bearer()) or host != "127.0.0.1":
                self.read_body()
                self.refused_for_token(FAULTS, f)
                raise ClientError(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.")
            self.graph(method, url, q)
        except ClientError as e:
            if not self.consumed:
                # What the client sent must not be read as its next request.
                self.rfile.read(self.body_length())
            self.error(e.status, e.code, e.message, e.headers)
        except ConnectionAbortedError:
            pass

    # -- control
    def control(self, method, path, q, body):
        with LOCK:
            if path == "/_log":
                return self.send(200, "\n".join(json.dumps(e) for e in LOG).encode(), "text/plain")
            if path == "/_faults":
                return self.send(200, "".join(l + "\n" for l in FAULTS.met).encode(), "text/plain")
            if path == "/_tree":
                return self.send(200, {iid: dict(i, path=path_of(iid)) for iid, i in ITEMS.items()})
            if path == "/_control/token":
                TOKENS.control(q)
                return self.send(200, {})
            if path == "/_control/fail" and "clear" in q:
                FAULTS.clear()
                return self.send(200, {})
            if path == "/_control/fail":
                FAULTS.add(dict(cloud_server.fault_of(q), code=q.get("code", "generalException"),
                                retryAfterSeconds=int(q["retryAfterSeconds"]) if "retryAfterSeconds" in q else None,
                                message=q.get("message", "Injected failure"),
                                inner=[c for c in q.get("inner", "").split(",") if c]))
                return self.send(200, {})
            if path == "/_control/set":
                for k in ("pageSize", "jobPolls", "quotaRemaining", "maxDeleteItems"):
                    if k in q:
                        SETTINGS[k] = int(q[k])
                for k in ("jobResult", "displayName", "upn", "lockedFolders", "nextHost"):
                    if k in q:
                        SETTINGS[k] = q[k]
                for k in ("discard", "raceCreate"):
                    if k in q:
                        SETTINGS[k] = q[k] == "1"
                return self.send(200, {})
            if path == "/_control/age":
                found = [iid for iid in ITEMS if path_of(iid) == q.get("path") and not ITEMS[iid]["folder"]]
                if len(found) != 1:
                    return self.send(404, {})
                if q.get("content") == "1":
                    store(found[0], body)
                ITEMS[found[0]]["modified"] = now(float(q.get("seconds", "0")))
                return self.send(200, {})
            if path == "/_control/create":
                parent = q.get("parent", ROOT)
                if parent not in ITEMS:
                    return self.send(404, {})
                return self.send(200, {"id": make(parent, q["name"], q.get("folder") == "1", body)})
            return self.send(404, {})

    # -- addressing
    def item_and_action(self, path):
        """(item id or None for a missing last name, parent id, last name, action)"""
        m = re.match(r"^/v1\.0/(me/drive|drives/([^/]+))/(root|items/([^/:]+))(.*)$", path)
        if not m:
            raise ClientError(400, "invalidRequest", "Invalid request: unknown resource " + path)
        if m.group(2) is not None and urllib.parse.unquote(m.group(2)) != DRIVE:
            raise not_found("drive " + m.group(2))
        iid = ROOT if m.group(3) == "root" else urllib.parse.unquote(m.group(4))
        if iid not in ITEMS:
            raise not_found(iid)
        rest = m.group(5)
        action = ""
        names = []
        if rest.startswith(":"):
            rest = rest[1:]
            end = rest.find(":")
            rel, tail = (rest, "") if end < 0 else (rest[:end], rest[end + 1:])
            names = [urllib.parse.unquote(n) for n in rel.split("/") if n]
            action = tail
        else:
            action = rest
        action = action.strip("/")
        if action not in ("", "children", "content", "createUploadSession", "copy"):
            raise ClientError(400, "invalidRequest", "Invalid request: unknown action " + action)
        parent, last = None, None
        for k, name in enumerate(names):
            c = child(iid, name)
            if c is None:
                if k == len(names) - 1:
                    return None, iid, name, action
                raise not_found(name)
            parent, iid, last = iid, c["id"], name
        return iid, parent, last, action

    def graph(self, method, url, q):
        path = url.path
        if path in ("/v1.0/me", "/v1.0/me/") and method == "GET":
            me = {"id": "user0001"}
            if SETTINGS["displayName"] != "-":
                me["displayName"] = SETTINGS["displayName"]
            if SETTINGS["upn"] != "-":
                me["userPrincipalName"] = SETTINGS["upn"]
            return self.send(200, me)
        if path == "/v1.0/me/drive" and method == "GET":
            quota = {} if SETTINGS["quotaRemaining"] < 0 else {"remaining": SETTINGS["quotaRemaining"], "total": 5 << 40}
            return self.send(200, {"id": DRIVE, "driveType": "personal", "quota": quota})
        with LOCK:
            iid, parent, name, action = self.item_and_action(path)
        if action == "children":
            if iid is None:
                raise not_found(name)
            if method == "GET":
                return self.list_children(iid, q)
            if method == "POST":
                return self.create_folder(iid)
        if action == "content":
            if method == "GET":
                if iid is None:
                    raise not_found(name)
                return self.download(iid)
            if method == "PUT":
                return self.simple_upload(iid, parent, name, q)
        if action == "createUploadSession" and method == "POST":
            return self.create_session(iid, parent, name)
        if action == "copy" and method == "POST":
            if iid is None:
                raise not_found(name)
            return self.copy(iid)
        if action == "":
            if iid is None:
                self.read_body()
                raise not_found(name)
            if method == "GET":
                with LOCK:
                    return self.send(200, resource(iid))
            if method == "DELETE":
                return self.delete(iid)
            if method == "PATCH":
                return self.patch(iid)
        raise ClientError(405, "invalidRequest", "Invalid request: method not allowed")

    # -- folders
    def list_children(self, iid, q):
        with LOCK:
            if not ITEMS[iid]["folder"]:
                raise ClientError(400, "invalidRequest", "Invalid request: not a folder")
            items = [resource(c["id"]) for c in children(iid)]
        start = int(q.get("$skiptoken", "0"))
        size = SETTINGS["pageSize"]
        page = {"value": items[start:start + size]}
        if start + size < len(items):
            page["@odata.nextLink"] = "https://%s:%d%s?$skiptoken=%d" % (
                SETTINGS["nextHost"], PORT[0], self.path.split("?")[0], start + size)
        self.send(200, page)

    def create_folder(self, pid):
        meta = self.json_body()
        if not isinstance(meta.get("name"), str) or "folder" not in meta:
            raise ClientError(400, "invalidRequest", "Invalid request: a folder needs a name and a folder facet")
        with LOCK:
            existing = child(pid, meta["name"])
            if existing:
                if meta.get("@microsoft.graph.conflictBehavior", "fail") == "fail":
                    raise ClientError(409, "nameAlreadyExists", "An item with the same name already exists under the parent")
            iid = make(pid, meta["name"], True)
            return self.send(201, resource(iid))

    # -- content
    def download(self, iid):
        with LOCK:
            i = ITEMS[iid]
            if i["folder"]:
                raise ClientError(400, "invalidRequest", "Invalid request: folders have no content")
            if SETTINGS["discard"]:
                raise ClientError(400, "invalidRequest", "Invalid request: contents were discarded")
            # Open under the lock: an upload that replaces the file
            # leaves this one whole.
            f = open(content_path(iid), "rb")
        with f:
            self.send_ranged_file(f, lambda: ClientError(416, "invalidRange", "Bad range"))

    def place(self, iid, parent, name, behavior):
        """The item an upload replaces or creates: (id, created)."""
        if iid is not None:
            if ITEMS[iid]["folder"]:
                raise ClientError(409, "nameAlreadyExists", "A folder has that name")
            if behavior == "fail":
                raise ClientError(409, "nameAlreadyExists", "An item with the same name already exists under the parent")
            return iid, False
        return make(parent, name, False), True

    def simple_upload(self, iid, parent, name, q):
        data = self.read_body()
        if len(data) > SIMPLE_LIMIT:
            raise ClientError(413, "invalidRequest", "Simple uploads take at most 4 MiB")
        behavior = q.get("@microsoft.graph.conflictBehavior", "replace")
        with LOCK:
            if iid is None and (parent is None or not ITEMS[parent]["folder"]):
                raise not_found(name or "")
            check_if_match(self, iid)
            target, created = self.place(iid, parent, name, behavior)
            store(target, data)
            return self.send(201 if created else 200, resource(target))

    def create_session(self, iid, parent, name):
        meta = self.json_body()
        item = meta.get("item") if isinstance(meta, dict) else None
        if not isinstance(item, dict):
            raise ClientError(400, "invalidRequest", "Invalid request: no item")
        with LOCK:
            if iid is None and parent is None:
                raise not_found(name or "")
            if iid is not None and ITEMS[iid]["folder"]:
                raise ClientError(409, "nameAlreadyExists", "A folder has that name")
            check_if_match(self, iid)
            behavior = item.get("@microsoft.graph.conflictBehavior", "replace")
            if iid is not None and behavior == "fail":
                raise ClientError(409, "nameAlreadyExists", "An item with the same name already exists under the parent")
            sid = secrets.token_hex(12)
            SESSIONS[sid] = {"parent": parent if iid is None else ITEMS[iid]["parent"],
                             "name": name if iid is None else ITEMS[iid]["name"], "behavior": behavior,
                             "next": 0, "total": None, "hash": hashlib.sha256(), "file": None}
        self.send(200, {"uploadUrl": "https://%s:%d/upload/%s" % (OTHER_HOST, PORT[0], sid),
                        "expirationDateTime": "2099-01-01T00:00:00Z", "nextExpectedRanges": ["0-"]})

    def session(self, method, sid):
        with LOCK:
            s = SESSIONS.get(sid)
        if s is None:
            self.read_body()
            raise ClientError(404, "itemNotFound", "The upload session was not found")
        if method == "DELETE":
            with LOCK:
                SESSIONS.pop(sid, None)
            return self.send(204, b"")
        if method == "GET":
            return self.send(200, {"expirationDateTime": "2099-01-01T00:00:00Z",
                                   "nextExpectedRanges": ["%d-" % s["next"]]})
        if method != "PUT":
            raise ClientError(405, "invalidRequest", "Invalid request: method not allowed")
        n = self.body_length()
        self.consumed = True
        m = re.match(r"^bytes (\d+)-(\d+)/(\d+)$", self.headers.get("Content-Range", ""))
        if not m:
            self.rfile.read(n)
            raise ClientError(400, "invalidRequest", "Invalid request: Content-Range is missing or malformed")
        first, last, total = int(m.group(1)), int(m.group(2)), int(m.group(3))
        if last - first + 1 != n or (s["total"] is not None and total != s["total"]) or total <= last:
            self.rfile.read(n)
            raise ClientError(400, "invalidRequest", "Invalid request: Content-Range does not match the body")
        if first != s["next"]:
            self.rfile.read(n)
            raise ClientError(416, "invalidRange", "The fragment overlaps or skips what was received",
                              {"Content-Range": "bytes */%d" % total})
        if n % FRAGMENT_UNIT != 0 and last != total - 1:
            self.rfile.read(n)
            raise ClientError(400, "invalidRequest", "Invalid request: fragments must be multiples of 320 KiB")
        if self.mode == "cut-request":
            self.rfile.read(n // 2)
            self.close_connection = True
            self.connection.shutdown(2)
            return
        part = os.path.join(DATA, "session-" + sid)
        digest = s["hash"].copy()
        left = n
        with open(part, "ab" if first else "wb") as out:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                left -= len(chunk)
                digest.update(chunk)
                if not SETTINGS["discard"]:
                    out.write(chunk)
        if left:
            # A fragment that did not arrive whole counts for nothing.
            with open(part, "r+b") as out:
                out.truncate(first if not SETTINGS["discard"] else 0)
            self.close_connection = True
            return
        with LOCK:
            s["hash"], s["next"], s["total"] = digest, last + 1, total
            if s["next"] < total:
                return self.send(202, {"expirationDateTime": "2099-01-01T00:00:00Z",
                                       "nextExpectedRanges": ["%d-" % s["next"]]})
            SESSIONS.pop(sid, None)
            if s["parent"] not in ITEMS:
                raise not_found("parent")
            existing = child(s["parent"], s["name"])
            target, created = self.place(existing["id"] if existing else None, s["parent"], s["name"], s["behavior"])
            i = ITEMS[target]
            i["size"], i["sha"], i["modified"] = total, digest.hexdigest(), now()
            i["version"] = i.get("version", 0) + 1
            if SETTINGS["discard"]:
                os.remove(part)
            else:
                os.replace(part, content_path(target))
            return self.send(201 if created else 200, resource(target))

    # -- changes
    def target_parent(self, ref):
        if not isinstance(ref, dict):
            return None
        if "id" in ref:
            if ref.get("driveId") not in (None, DRIVE) or ref["id"] not in ITEMS:
                raise not_found(str(ref))
            return ref["id"]
        if "path" in ref:
            p = ref["path"]
            if p == "/drive/root":
                return ROOT
            if not p.startswith("/drive/root:"):
                raise ClientError(400, "invalidRequest", "Invalid request: bad parent path")
            iid = ROOT
            for n in [x for x in p[len("/drive/root:"):].split("/") if x]:
                c = child(iid, n)
                if c is None:
                    raise not_found(n)
                iid = c["id"]
            return iid
        raise ClientError(400, "invalidRequest", "Invalid request: parentReference needs id or path")

    def patch(self, iid):
        meta = self.json_body()
        with LOCK:
            if iid == ROOT:
                raise ClientError(400, "invalidRequest", "Invalid request: the root cannot move")
            pid = self.target_parent(meta.get("parentReference"))
            pid = ITEMS[iid]["parent"] if pid is None else pid
            if not ITEMS[pid]["folder"]:
                raise ClientError(400, "invalidRequest", "Invalid request: the parent is not a folder")
            a = pid
            while a is not None:
                if a == iid:
                    raise ClientError(400, "invalidRequest", "Invalid request: an item cannot move below itself")
                a = ITEMS[a]["parent"]
            name = meta.get("name", ITEMS[iid]["name"])
            existing = child(pid, name)
            if existing and existing["id"] != iid:
                behavior = meta.get("@microsoft.graph.conflictBehavior", "fail")
                if behavior != "replace" or existing["folder"]:
                    raise ClientError(409, "nameAlreadyExists", "An item with the same name already exists under the parent")
                remove_tree(existing["id"])
            ITEMS[iid]["parent"], ITEMS[iid]["name"], ITEMS[iid]["modified"] = pid, name, now()
            return self.send(200, resource(iid))

    def delete(self, iid):
        self.read_body()
        with LOCK:
            if iid == ROOT:
                raise ClientError(403, "accessDenied", "The root cannot be deleted")
            if SETTINGS["maxDeleteItems"] and descendants(iid) > SETTINGS["maxDeleteItems"]:
                return self.error(403, "notAllowed", "Too many items to delete at once", None, None,
                                  ["resourceLocked", "totalAffectedItemCountExceeded"])
            if iid in SETTINGS["lockedFolders"].split(",") and children(iid):
                raise ClientError(403, "accessDenied", "Access denied")
            remove_tree(iid)
        self.send(204, b"")

    def copy(self, iid):
        meta = self.json_body()
        if self.headers.get("Prefer") != "respond-async":
            raise ClientError(400, "invalidRequest", "Invalid request: copies are asynchronous only")
        with LOCK:
            pid = self.target_parent(meta.get("parentReference"))
            if pid is None:
                pid = ITEMS[iid]["parent"]
            name = meta.get("name", ITEMS[iid]["name"])
            jid = secrets.token_hex(8)
            JOBS[jid] = {"source": iid, "parent": pid, "name": name, "polls": SETTINGS["jobPolls"], "done": None}
        self.send(202, b"", "text/plain", {"Location": "https://%s:%d/monitor/%s" % (OTHER_HOST, PORT[0], jid)})

    def copy_tree(self, iid, pid, name):
        i = ITEMS[iid]
        nid = make(pid, name, i["folder"])
        if not i["folder"]:
            n = ITEMS[nid]
            n["size"], n["sha"] = i["size"], i["sha"]
            if not SETTINGS["discard"]:
                with open(content_path(iid), "rb") as src, open(content_path(nid), "wb") as dst:
                    dst.write(src.read())
        for c in children(iid):
            self.copy_tree(c["id"], nid, c["name"])
        return nid

    def monitor(self, jid):
        with LOCK:
            j = JOBS.get(jid)
            if j is None:
                raise ClientError(404, "itemNotFound", "No such job")
            if j["polls"] != 0:
                if j["polls"] > 0:
                    j["polls"] -= 1
                return self.send(202, {"operation": "itemCopy", "status": "inProgress", "percentageComplete": 50.0})
            result = SETTINGS["jobResult"]
            if result == "failed":
                return self.send(200, {"operation": "itemCopy", "status": "failed",
                                       "error": {"code": "quotaLimitReached", "message": "Out of space"}})
            if j["done"] is None:
                if j["source"] not in ITEMS or j["parent"] not in ITEMS:
                    return self.send(200, {"status": "failed", "error": {"code": "itemNotFound", "message": "gone"}})
                name = j["name"]
                if SETTINGS["raceCreate"] and not child(j["parent"], name):
                    make(j["parent"], name, False, b"race")
                base, n = name, 1
                while child(j["parent"], name):
                    # The service keeps the copy under another name.
                    n += 1
                    stem, dot, ext = base.rpartition(".")
                    name = ("%s %d.%s" % (stem, n, ext)) if dot and stem else "%s %d" % (base, n)
                j["done"] = self.copy_tree(j["source"], j["parent"], name)
            if result == "empty":
                return self.send(200, {"operation": "itemCopy", "status": "completed"})
            return self.send(200, {"operation": "itemCopy", "status": "completed", "resourceId": j["done"]})


cloud_server.serve(Handler, sys.argv[1], sys.argv[2], on_port=lambda port: PORT.__setitem__(0, port))
