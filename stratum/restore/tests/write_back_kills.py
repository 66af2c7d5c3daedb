#!/usr/bin/env python3
"""Backups killed (SIGKILL) at each step of the write-back of a remote
storage's index: the copy's upload, each request of the move onto "index"
(WebDAV: MOVE with "Overwrite: F", then "T"; Google Drive, Dropbox and
OneDrive, which move nothing only while it is at a version: the copy's
bytes uploaded over "index" only while it is at the version the run read,
then the copy's removal), and the removal of a copy an earlier killed run
left. The server holds the request of the step unanswered (before it
acts, or after), the test waits on the server's record that it holds it
and kills the backup there; then the next run finishes, its restore
equals the newest source, verify is clean, and the storage folder holds
one "index" and no copy.

    write_back_kills.py --tools BUILD/tools --work DIR --upstream URL --disk FOLDER

runs the WebDAV table through the fault proxy of ours before the server at
URL (its root folder, on 127.0.0.1; FOLDER is that root on disk); the cloud
servers' table runs from cloud_end_to_end.py (--part writeback). Prints a
line per step, then "every step survived".
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lost_answers  # noqa: E402

COPY = "index.new-"

# The steps of each provider, each a list of the holds that kill a run in
# turn (a removal of a left copy needs one left first); a hold is the fault
# as the provider's faults take it, or a function of the storage's objects
# (Google Drive's requests name objects by ID).


def both(label, holds, before=(), answered="done"):
    """A request's two steps: held before the server acts, and held after
    it did (answered says what it did)."""
    return [("%s held" % label, list(before) + [holds[0]]),
            ("%s %s, answer held" % (label, answered), list(before) + [holds[1]])]


def proxied(method, n=1):
    """The holds of the n-th request of method on a copy, as the fault
    proxy's rules."""
    return tuple("%s@/%s %s once %d" % (method, COPY, kind, n) for kind in ("hang", "hang-after"))


WEBDAV_STEPS = (both("copy's PUT", proxied("PUT")) + both("MOVE Overwrite F", proxied("MOVE"), answered="refused") +
                both("MOVE Overwrite T", proxied("MOVE", 2)) +
                both("left copy's DELETE", proxied("DELETE"), [proxied("PUT")[1]]))


def quoted(text):
    return urllib.parse.quote(text, safe="")


def drive_id(title_start, request="DELETE /drive/v2/files/"):
    """A hold on the request (DELETE unless told) of the storage's object
    whose title is, or begins with, title_start (an exact title unless it
    ends with "-")."""
    def hold(objects, mode):
        ids = [i for i, title in objects if (title.startswith(title_start) if title_start.endswith("-")
                                             else title == title_start)]
        if len(ids) != 1:
            raise lost_answers.Failure("expected one object titled %s, found %d" % (title_start, len(ids)))
        return "match=" + quoted(request + ids[0]) + "&mode=" + mode
    return hold


def new_drive_object(request="DELETE /drive/v2/files/"):
    """A hold on the request of an object the storage folder does not hold
    yet (the copy a run is about to make)."""
    def hold(objects, mode):
        known = "|".join(i + "$" for i, _ in objects)
        return "match=" + quoted("~^" + request + ("(?!%s)" % known if known else "")) + "&mode=" + mode
    return hold


def on(match, detail=None, skip=0):
    """The holds of one request, before and after the server acts, as the
    cloud servers' control call takes them."""
    query = "match=" + quoted(match) + ("&detail=" + quoted(detail) if detail else "") + \
        ("&skip=%d" % skip if skip else "")
    return query + "&mode=hang", query + "&mode=hang-after"


def cloud_steps(service):
    if service == "googledrive":
        upload = on("~^(POST|PUT) /upload/", COPY)
        return (both("copy's upload", upload) +
                both("PUT over index at its etag", [(drive_id("index", "PUT /upload/drive/v2/files/"), m)
                                                    for m in ("hang", "hang-after")]) +
                both("copy's DELETE", [(new_drive_object(), m) for m in ("hang", "hang-after")]) +
                both("left copy's DELETE", [(drive_id(COPY), m) for m in ("hang", "hang-after")], [upload[1]]))
    if service == "dropbox":
        upload = on("/2/files/upload", "/" + COPY)
        return (both("copy's upload", upload) +
                both("upload over index at its rev", on("/2/files/upload", '/index"')) +
                both("copy's delete", on("/2/files/delete", "/" + COPY)) +
                both("left copy's delete", on("/2/files/delete", "/" + COPY), [upload[1]]))
    upload = on("~^PUT .*/index\\.new-")
    return (both("copy's upload", upload) + both("PUT over index at its eTag", on("~^PUT .*/index:")) +
            both("copy's DELETE", on("~^DELETE .*/index\\.new-")) +
            both("left copy's DELETE", on("~^DELETE .*/index\\.new-"), [upload[1]]))


def kill_at(env, case, hold):
    """A backup of the changed source, killed once the server holds the
    step's request."""
    lost_answers.change(case.src, case.rng)
    before = len(env.held())
    env.set_faults([env.fault(hold)])
    cmd = [os.path.join(env.tools, "strx_backup"), case.src, case.url, case.control] + env.extra
    os.makedirs(env.work, exist_ok=True)
    output = os.path.join(env.work, "killed-run.txt")
    with open(output, "w") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    try:
        give_up = time.monotonic() + 300
        while len(env.held()) == before:
            if time.monotonic() > give_up:
                raise lost_answers.Failure("waited 300 s for the run to reach the step; it holds %d answers" %
                                           len(env.held()))
            if p.poll() is not None:
                with open(output, errors="replace") as f:
                    raise lost_answers.Failure("the run ended (exit %d) before the step was reached:\n%s" %
                                               (p.returncode, f.read()[-3000:]))
            time.sleep(0.2)
    finally:
        p.kill()
        p.wait()
        env.set_faults([])


def run_table(env, case, steps, names):
    """Each step's kills, then a clean run, its restore, verify and the
    folder's names; returns a line per step."""
    lost_answers.fill(case.src, case.rng)
    case.backup(False)
    lines = []
    for label, holds in steps:
        for hold in holds:
            kill_at(env, case, hold)
        r = case.backup(False)
        case.verify(False)
        left = names()
        indexes = [n for n in left if n == "index"]
        copies = [n for n in left if n.startswith(COPY)]
        if len(indexes) != 1 or copies:
            raise lost_answers.Failure("after %s: the storage folder holds %d index and %s" %
                                       (label, len(indexes), copies))
        lines.append("%s: killed there, next run exit %d, restore equal, verify clean, one index" %
                     (label, r.returncode))
        print(lines[-1], flush=True)
    return lines


class ProxyEnv(lost_answers.Env):
    """The WebDAV server behind the fault proxy; its log is the record."""

    def fault(self, hold):
        return hold

    def held(self):
        try:
            with open(self.faults + ".log") as f:
                return [l for l in f.read().splitlines() if l.endswith((" hang", " hang-after"))]
        except FileNotFoundError:
            return []


def main():
    ap = argparse.ArgumentParser()
    for name in ("--tools", "--work", "--upstream", "--disk"):
        ap.add_argument(name, required=True)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    env = ProxyEnv(args)
    try:
        case = lost_answers.Case(env, "writeback", 75)
        folder = os.path.join(args.disk, "writeback")
        lines = run_table(env, case, WEBDAV_STEPS, lambda: os.listdir(folder))
    except lost_answers.Failure as e:
        print(e)
        sys.exit(1)
    finally:
        env.proxy.shutdown()
    print("%d steps; every step survived" % len(lines))


if __name__ == "__main__":
    main()
