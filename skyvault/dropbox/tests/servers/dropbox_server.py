#!/usr/bin/env python3
"""A strict server of ours that follows the published Dropbox API v2, for
the Dropbox storage's tests, beside the OAuth proxy of ours (whose tokens it
accepts: it imports requests/tests/servers/oauth_proxy.py).

  dropbox_server.py CERT KEY FOLDER

Prints "API_PORT PROXY_PORT". The API and content calls are served over
https on 127.0.0.1:API_PORT (both hosts), the proxy over plain HTTP on
127.0.0.1:PROXY_PORT below /oauth. Files live under FOLDER.

Refused as the real API refuses them: a missing, unknown or expired bearer
token (401, "expired_access_token" for an expired one); an RPC call whose
JSON content type comes with an empty body, or whose body is not JSON; an
argument object with unknown members; "Dropbox-API-Arg" with non-ASCII
text; a path without its leading "/"; an append or finish at another
offset than the session holds (409 incorrect_offset). Failures are 409 with
"error_summary" and a tagged "error", or 400 with a text.

Test calls (plain GET or POST, no token):
  GET  /_log          the calls so far, one per line: "ENDPOINT key=value ..."
  POST /_login        mints a login: {"access_token", "refresh_token"}
  POST /_control?...  what the next calls meet:
        status429=N        N calls answered 429 with Retry-After: 1
        writes=N           N calls answered 409 with a rate-limit error
                           (reason too_many_write_operations, "retry_after": 1)
        status503=N        N calls answered 503
        dropafter=ENDPOINT the answer to the next call of that endpoint is
                           dropped (the call itself takes effect)
        slow=1             answers trickle out in small pieces
        toomany=PATH       deleting that folder is refused with
                           too_many_files while it holds sub-folders
        pagesize=N         list_folder pages hold N entries
        crafted=PATH       listing PATH gives folders named by the POST body
                           (a JSON array) instead of its contents
        taken=PREFIX       every name that begins with PREFIX exists (as a
                           file, for get_metadata only)
        gone=PATH          the next get_metadata of PATH answers, then the
                           item vanishes (another client deleted it)
        allocated=N        the account's space (5000 bytes, 1000 of them used)
  POST /_control/fail?match=TEXT&status=N&count=K&skip=S&mode=M&rate=R&seed=N&retryAfter=S
                     the faults of the other servers of ours, matched on
                     "METHOD /path": mode "error" (the status), "drop"
                     (no answer, the call not made), "drop-after",
                     "cut" (half the body), "head-cut" (half the head),
                     "hang" / "hang-after" (held unanswered, before / after
                     the call, until the client goes); detail=TEXT: only
                     calls whose arguments or body hold TEXT; ?clear=1
                     drops them
  POST /_faults       the faults met, one a line
"""
import hashlib
import json
import os
import secrets
import shutil
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "requests", "tests",
                                "servers"))
import cloud_server  # noqa: E402
import oauth_proxy  # noqa: E402

ROOT = os.path.abspath(sys.argv[3])
LOCK = threading.RLock()
LOG = []
SESSIONS = {}   # id -> {"path": temp file, "offset": n}
CURSORS = {}    # cursor -> (remaining entries)
# The faults every server of ours takes (/_control/fail, cloud_server.Faults).
MIX = cloud_server.Faults()
FAULTS = {"status429": 0, "writes": 0, "status503": 0, "dropafter": "", "slow": False, "toomany": "",
          "pagesize": 1000, "crafted": {}, "taken": None, "gone": "", "allocated": 5000}

RPC_ARGS = {
    "/2/files/get_metadata": ({"path"}, {"include_media_info", "include_deleted",
                                         "include_has_explicit_shared_members", "include_property_groups"}),
    "/2/files/copy": ({"from_path", "to_path"}, {"allow_shared_folder", "autorename", "allow_ownership_transfer"}),
    "/2/files/copy_v2": ({"from_path", "to_path"}, {"allow_shared_folder", "autorename", "allow_ownership_transfer"}),
    "/2/files/move": ({"from_path", "to_path"}, {"allow_shared_folder", "autorename", "allow_ownership_transfer"}),
    "/2/files/move_v2": ({"from_path", "to_path"}, {"allow_shared_folder", "autorename", "allow_ownership_transfer"}),
    "/2/files/create_folder": ({"path"}, {"autorename"}),
    "/2/files/create_folder_v2": ({"path"}, {"autorename"}),
    "/2/files/delete": ({"path"}, {"parent_rev"}),
    "/2/files/delete_v2": ({"path"}, {"parent_rev"}),
    "/2/files/list_folder": ({"path"}, {"recursive", "include_media_info", "include_deleted",
                                        "include_has_explicit_shared_members", "include_mounted_folders", "limit",
                                        "shared_link", "include_property_groups",
                                        "include_non_downloadable_files"}),
    "/2/files/list_folder/continue": ({"cursor"}, set()),
    "/2/users/get_space_usage": None,
    "/2/users/get_current_account": None,
}
CONTENT_ARGS = {
    "/2/files/download": ({"path"}, {"rev"}),
    "/2/files/upload": ({"path"}, {"mode", "autorename", "client_modified", "mute", "property_groups",
                                   "strict_conflict", "content_hash"}),
    "/2/files/upload_session/start": (set(), {"close", "session_type", "content_hash"}),
    "/2/files/upload_session/append_v2": ({"cursor"}, {"close", "content_hash"}),
    "/2/files/upload_session/finish": ({"cursor", "commit"}, {"content_hash"}),
}


# Downloads longer than this are streamed from the file.
STREAMED = 64 << 20


class Refused(Exception):
    def __init__(self, status, summary=None, error=None, text=None):
        super().__init__(summary or text)
        self.status, self.summary, self.error, self.text = status, summary, error, text


def conflict(summary, error):
    return Refused(409, summary, error)


def not_found(key="path"):
    return conflict(key + "/not_found/", {".tag": key, key: {".tag": "not_found"}})


def disk(path):
    if path in ("", "/"):
        return ROOT
    parts = path.strip("/").split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise Refused(400, text="Error in call to API function: path is malformed")
    return os.path.join(ROOT, *parts)


def check_path(value, allow_root=False):
    if not isinstance(value, str):
        raise Refused(400, text="Error in call to API function: 'path' is not a string")
    if value == "" and allow_root:
        return value
    if not value.startswith("/"):
        raise Refused(400, text="Error in call to API function: 'path' did not match pattern '(/(.|[\\r\\n])*)'")
    return value


def metadata(path):
    p = disk(path)
    name = os.path.basename(p)
    if os.path.isdir(p):
        return {".tag": "folder", "name": name, "path_display": path, "id": "id:" + path}
    st = os.stat(p)
    modified = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(st.st_mtime))
    return {".tag": "file", "name": name, "path_display": path, "id": "id:" + path, "size": st.st_size,
            "client_modified": modified, "server_modified": modified, "rev": rev(st)}


def rev(st):
    """A revision that changes with every write of the file, as the service's."""
    return hashlib.sha1(("%d:%d:%d" % (st.st_ino, st.st_mtime_ns, st.st_size)).encode()).hexdigest()[:16]


def check_args(args, arg_rule, endpoint):
    if not isinstance(args, dict):
        raise Refused(400, text="Error in call to API function \"%s\": request body: expected object" % endpoint)
    required, optional = arg_rule
    for key in args:
        if key not in required and key not in optional:
            raise Refused(400, text="Error in call to API function \"%s\": unknown field '%s'" % (endpoint, key))
    for key in required:
        if key not in args:
            raise Refused(400, text="Error in call to API function \"%s\": missing field '%s'" % (endpoint, key))


class Handler(cloud_server.Handler):
    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", content_type="application/json", headers=()):
        mode = getattr(self, "mode", None)
        if mode == "hang-after":
            return self.hold_answer(MIX, self.hung)
        if self.dropping or mode == "drop-after":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "head-cut":
            return self.cut_head(status)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if mode == "cut" and len(body) > 4:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            return self.drop()
        if FAULTS["slow"] and body:
            for i in range(0, len(body), 7):
                self.wfile.write(body[i:i + 7])
                self.wfile.flush()
                time.sleep(0.002)
        else:
            self.wfile.write(body)

    def send_json(self, obj, status=200, headers=()):
        self.send(status, json.dumps(obj).encode(), headers=headers)

    def refuse(self, r):
        if r.text is not None:
            self.send(r.status, r.text.encode(), "text/plain; charset=utf-8")
        else:
            body = {"error_summary": r.summary, "error": r.error}
            self.send_json(body, r.status)

    def record(self, line):
        with LOCK:
            LOG.append(line)

    # --- test calls -----------------------------------------------------------

    def do_GET(self):
        self.dropping = False
        self.mode = None
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_log":
            with LOCK:
                text = "".join(l + "\n" for l in LOG)
            return self.send(200, text.encode(), "text/plain")
        if url.path == "/2/files/download":
            # Download calls may come as GET too (with ranges), as published.
            try:
                if self.injected("GET " + url.path):
                    return
                self.check_token()
                return self.content(url.path, b"")
            except Refused as r:
                return self.refuse(r)
        self.send(404, b"not found", "text/plain")

    def injected(self, line, body=b""):
        """The shared faults (/_control/fail): True when one answered
        already; the ones that come after the call set self.mode. A fault's
        detail is matched against the call's arguments and body."""
        self.mode = None
        f = self.taken = MIX.take(line, lambda: self.headers.get("Dropbox-API-Arg", "") + body.decode("latin-1"))
        if not f:
            return False
        if f["mode"] == "drop":
            self.drop()
            return True
        if f["mode"] == "hang":
            MIX.hang(self, line)
            return True
        if f["mode"] in ("cut", "drop-after", "head-cut", "hang-after"):
            self.mode = f["mode"]
            self.hung = line
            return False
        self.record(line + " %d" % f["status"])
        headers = [("Retry-After", f["retryAfter"])] if f.get("retryAfter") else []
        self.send(f["status"], b"injected", "text/plain", headers)
        return True

    def test_call(self, url, body):
        if url.path == "/_control/fail":
            if "clear" in url.query:
                MIX.clear()
            else:
                MIX.add(cloud_server.fault_of({k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}))
            return self.send_json({})
        if url.path == "/_faults":
            return self.send(200, "".join(l + "\n" for l in MIX.met).encode(), "text/plain")
        if url.path == "/_login":
            with oauth_proxy.LOCK:
                answer, refresh = oauth_proxy.mint("test-app")
            return self.send_json({"access_token": answer["access_token"], "refresh_token": refresh})
        q = urllib.parse.parse_qs(url.query)
        with LOCK:
            for key in ("status429", "writes", "status503", "pagesize", "allocated"):
                if key in q:
                    FAULTS[key] = int(q[key][0])
            for key in ("dropafter", "toomany", "taken", "gone"):
                if key in q:
                    FAULTS[key] = q[key][0]
            if "slow" in q:
                FAULTS["slow"] = q["slow"][0] == "1"
            if "crafted" in q:
                FAULTS["crafted"][q["crafted"][0]] = json.loads(body)
        self.send_json({})

    # --- the API --------------------------------------------------------------

    def do_POST(self):
        self.dropping = False
        self.mode = None
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_"):
            return self.test_call(url, body)
        endpoint = url.path
        try:
            if self.injected("POST " + endpoint, body):
                return
            self.check_token()
            with LOCK:
                if FAULTS["status503"] > 0:
                    FAULTS["status503"] -= 1
                    raise Refused(503, text="Service unavailable")
                if FAULTS["status429"] > 0:
                    FAULTS["status429"] -= 1
                    self.record(endpoint + " 429")
                    return self.send(429, b"too many requests", "text/plain", [("Retry-After", "1")])
                if FAULTS["writes"] > 0:
                    FAULTS["writes"] -= 1
                    self.record(endpoint + " too_many_write_operations")
                    raise conflict("too_many_write_operations/...",
                                   {"reason": {".tag": "too_many_write_operations"}, "retry_after": 1})
                if FAULTS["dropafter"] == endpoint:
                    FAULTS["dropafter"] = ""
                    self.dropping = True
            if endpoint in RPC_ARGS:
                return self.rpc(endpoint, body)
            if endpoint in CONTENT_ARGS:
                return self.content(endpoint, body)
            raise Refused(404, text="Unknown API function: " + endpoint)
        except Refused as r:
            self.refuse(r)

    def check_token(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with oauth_proxy.LOCK:
            if oauth_proxy.use(token):
                return
            self.refused_for_token(MIX, getattr(self, "taken", None))
            if token in oauth_proxy.EXPIRED:
                raise Refused(401, "expired_access_token/", {".tag": "expired_access_token"})
        raise Refused(401, "invalid_access_token/", {".tag": "invalid_access_token"})

    def rpc(self, endpoint, body):
        arg_rule = RPC_ARGS[endpoint]
        content_type = self.headers.get("Content-Type", "")
        if arg_rule is None:
            if content_type.startswith("application/json") and body.strip() not in (b"null",):
                raise Refused(400, text="Error in call to API function \"%s\": request body: could not decode "
                                        "input as JSON" % endpoint)
            args = None
        else:
            if not content_type.startswith("application/json"):
                raise Refused(400, text="Error in call to API function \"%s\": Bad HTTP \"Content-Type\" header"
                                        % endpoint)
            try:
                args = json.loads(body)
            except ValueError:
                raise Refused(400, text="Error in call to API function \"%s\": request body: could not decode "
                                        "input as JSON" % endpoint)
            check_args(args, arg_rule, endpoint)
        name = endpoint.removesuffix("_v2")
        handler = getattr(self, "rpc_" + name.replace("/2/", "").replace("/", "_"))
        result = handler(args)
        if endpoint.endswith("_v2") and endpoint != "/2/files/list_folder/continue":
            result = {"metadata": result}
        self.send_json(result)

    def log_args(self, endpoint, args):
        self.record(endpoint + "".join(" %s=%s" % (k, args[k]) for k in sorted(args)))

    def rpc_files_get_metadata(self, args):
        path = check_path(args["path"])
        self.log_args("/2/files/get_metadata", args)
        taken = FAULTS["taken"]
        if taken and path.rsplit("/", 1)[-1].startswith(taken):
            return {".tag": "file", "name": path.rsplit("/", 1)[-1], "size": 0}
        if not os.path.exists(disk(path)):
            raise not_found()
        meta = metadata(path)
        with LOCK:
            if FAULTS["gone"] == path:
                FAULTS["gone"] = ""
                os.remove(disk(path))
        return meta

    def rpc_files_create_folder(self, args):
        path = check_path(args["path"])
        self.log_args("/2/files/create_folder", args)
        p = disk(path)
        with LOCK:
            if os.path.exists(p):
                raise conflict("path/conflict/folder/", {".tag": "path", "path": {".tag": "conflict",
                                                                                  "conflict": {".tag": "folder"}}})
            if not os.path.isdir(os.path.dirname(p)):
                raise not_found()
            os.mkdir(p)
        return metadata(path)

    def rpc_files_delete(self, args):
        path = check_path(args["path"])
        self.log_args("/2/files/delete", args)
        p = disk(path)
        with LOCK:
            if not os.path.exists(p):
                raise conflict("path_lookup/not_found/", {".tag": "path_lookup",
                                                          "path_lookup": {".tag": "not_found"}})
            if FAULTS["toomany"] == path and any(os.path.isdir(os.path.join(p, n)) for n in os.listdir(p)):
                raise conflict("too_many_files/", {".tag": "too_many_files"})
            meta = metadata(path)
            if os.path.isdir(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
        return meta

    def two_paths(self, endpoint, args):
        source, target = check_path(args["from_path"]), check_path(args["to_path"])
        self.log_args(endpoint, args)
        s, t = disk(source), disk(target)
        if not os.path.exists(s):
            raise conflict("from_lookup/not_found/", {".tag": "from_lookup", "from_lookup": {".tag": "not_found"}})
        if os.path.exists(t):
            raise conflict("to/conflict/file/", {".tag": "to", "to": {".tag": "conflict",
                                                                     "conflict": {".tag": "file"}}})
        if not os.path.isdir(os.path.dirname(t)):
            raise conflict("to/not_found/", {".tag": "to", "to": {".tag": "not_found"}})
        return s, t, target

    def rpc_files_move(self, args):
        with LOCK:
            s, t, target = self.two_paths("/2/files/move", args)
            os.rename(s, t)
        return metadata(target)

    def rpc_files_copy(self, args):
        with LOCK:
            s, t, target = self.two_paths("/2/files/copy", args)
            if os.path.isdir(s):
                shutil.copytree(s, t)
            else:
                shutil.copyfile(s, t)
        return metadata(target)

    def rpc_files_list_folder(self, args):
        path = check_path(args["path"], allow_root=True)
        self.log_args("/2/files/list_folder", args)
        if path in FAULTS["crafted"]:
            entries = [{".tag": "folder", "name": n} for n in FAULTS["crafted"][path]]
        else:
            p = disk(path)
            if not os.path.isdir(p):
                raise conflict("path/not_found/", {".tag": "path", "path": {".tag": "not_found"}})
            entries = [metadata(path.rstrip("/") + "/" + n) for n in sorted(os.listdir(p))]
        return self.page(entries)

    def page(self, entries):
        size = FAULTS["pagesize"]
        first, rest = entries[:size], entries[size:]
        cursor = secrets.token_hex(8)
        with LOCK:
            CURSORS[cursor] = rest
        return {"entries": first, "cursor": cursor, "has_more": bool(rest)}

    def rpc_files_list_folder_continue(self, args):
        self.record("/2/files/list_folder/continue")
        with LOCK:
            rest = CURSORS.pop(args["cursor"], None)
        if rest is None:
            raise conflict("reset/", {".tag": "reset"})
        return self.page(rest)

    def rpc_users_get_space_usage(self, args):
        self.record("/2/users/get_space_usage")
        return {"used": 1000, "allocation": {".tag": "individual", "allocated": FAULTS["allocated"]}}

    def rpc_users_get_current_account(self, args):
        self.record("/2/users/get_current_account")
        return {"account_id": "dbid:test", "name": {"display_name": "Ann Tester", "given_name": "Ann"}}

    # --- content calls ----------------------------------------------------------

    def content(self, endpoint, body):
        raw = self.headers.get("Dropbox-API-Arg")
        if raw is None:
            raise Refused(400, text="Error in call to API function \"%s\": Must provide HTTP header "
                                    "\"Dropbox-API-Arg\" or URL parameter \"arg\"." % endpoint)
        if any(ord(c) > 127 for c in raw):
            raise Refused(400, text="Error in call to API function \"%s\": HTTP header \"Dropbox-API-Arg\": "
                                    "could not decode input as JSON" % endpoint)
        try:
            args = json.loads(raw)
        except ValueError:
            raise Refused(400, text="Error in call to API function \"%s\": HTTP header \"Dropbox-API-Arg\": "
                                    "could not decode input as JSON" % endpoint)
        check_args(args, CONTENT_ARGS[endpoint], endpoint)
        if endpoint != "/2/files/download" and self.headers.get("Content-Type") != "application/octet-stream":
            raise Refused(400, text="Error in call to API function \"%s\": Bad HTTP \"Content-Type\" header"
                                    % endpoint)
        if endpoint == "/2/files/download":
            return self.download(args)
        if endpoint == "/2/files/upload":
            path = check_path(args["path"])
            self.record("/2/files/upload path=%s mode=%s bytes=%d" % (path, args.get("mode", "add") if isinstance(args.get("mode", "add"), str) else json.dumps(args["mode"]), len(body)))
            return self.send_json(self.commit(path, args.get("mode", "add"), lambda f: f.write(body)))
        if endpoint == "/2/files/upload_session/start":
            sid = secrets.token_hex(8)
            temp = os.path.join(ROOT, ".session-" + sid)
            with open(temp, "wb") as f:
                f.write(body)
            with LOCK:
                SESSIONS[sid] = {"path": temp, "offset": len(body)}
            self.record("/2/files/upload_session/start bytes=%d" % len(body))
            return self.send_json({"session_id": sid})
        cursor = args["cursor"]
        with LOCK:
            session = SESSIONS.get(cursor.get("session_id"))
        if session is None:
            raise conflict("lookup_failed/not_found/", {".tag": "lookup_failed",
                                                        "lookup_failed": {".tag": "not_found"}})
        offset = cursor.get("offset")
        self.record("%s offset=%s bytes=%d" % (endpoint, offset, len(body)))
        if offset != session["offset"]:
            raise conflict("lookup_failed/incorrect_offset/", {".tag": "lookup_failed", "lookup_failed": {
                ".tag": "incorrect_offset", "correct_offset": session["offset"]}})
        with open(session["path"], "ab") as f:
            f.write(body)
        session["offset"] += len(body)
        if endpoint.endswith("append_v2"):
            return self.send(200, b"null")
        commit = args["commit"]
        path = check_path(commit["path"])
        with LOCK:
            del SESSIONS[cursor["session_id"]]
        return self.send_json(self.commit(path, commit.get("mode", "add"), None, session["path"]))

    def commit(self, path, mode, write, temp=None):
        p = disk(path)
        with LOCK:
            if not os.path.isdir(os.path.dirname(p)):
                raise not_found()
            # mode update: only over the file at that revision, else a conflict.
            update = mode.get("update") if isinstance(mode, dict) and mode.get(".tag") == "update" else None
            stale = update is not None and (not os.path.isfile(p) or rev(os.stat(p)) != update)
            if os.path.isdir(p) or stale or (os.path.exists(p) and mode != "overwrite" and update is None):
                raise conflict("path/conflict/file/", {".tag": "path", "reason": {".tag": "conflict"}})
            if temp:
                os.replace(temp, p)
            else:
                with open(p, "wb") as f:
                    write(f)
        return metadata(path)

    def download(self, args):
        path = check_path(args["path"])
        rng = self.headers.get("Range", "")
        self.record("/2/files/download path=%s range=%s" % (path, rng))
        p = disk(path)
        if not os.path.isfile(p):
            raise not_found()
        size = os.path.getsize(p)
        meta = json.dumps(metadata(path))
        first, last, status = 0, size - 1, 200
        if rng:
            a, _, b = rng.removeprefix("bytes=").partition("-")
            first = int(a)
            last = min(int(b), size - 1) if b else size - 1
            if first >= size:
                return self.send(416, b"", "application/octet-stream", [("Content-Range", "bytes */%d" % size)])
            status = 206
        headers = [("Dropbox-API-Result", meta)]
        if status == 206:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
        with open(p, "rb") as f:
            f.seek(first)
            if last - first + 1 > STREAMED and getattr(self, "mode", None) is None:
                # Files of gigabytes go out in pieces: whole, they cost the
                # server their size in memory.
                return self.send_stream(status, f, last - first + 1, headers)
            data = f.read(last - first + 1)
        self.send(status, data, "application/octet-stream", headers)


cloud_server.serve(Handler, sys.argv[1], sys.argv[2])
