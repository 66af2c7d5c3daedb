#!/usr/bin/env python3
"""Reference answers for the file-copy naming tests, computed independently
with hashlib and datetime/zoneinfo. Reads one JSON request list on stdin,
writes one JSON answer list on stdout."""
import datetime
import hashlib
import json
import sys
import zoneinfo

UTC = datetime.timezone.utc


def folded_md5(text):
    d = hashlib.md5(text.encode("utf-8")).digest()
    return bytes(a ^ b for a, b in zip(d[:8], d[8:])).hex()


def split(name):
    dot = name.rfind(".")
    if dot <= 0 or len(name) - dot > 32:
        return name, ""
    return name[:dot], name[dot:]


def truncate_title(title, n):
    if n == -1 or len(title) <= n:
        return title
    keep = n - 17
    return title[:keep] + "-" + folded_md5(title[keep:])


def micros(dt):
    delta = dt - datetime.datetime(1970, 1, 1, tzinfo=UTC)
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def local_instant(zone, wall):
    return datetime.datetime.fromisoformat(wall).replace(tzinfo=zoneinfo.ZoneInfo(zone))


def old_name(zone, name, modified_wall, superseded_utc, max_len):
    title, ext = split(name)
    m = local_instant(zone, modified_wall)
    s = datetime.datetime.fromisoformat(superseded_utc).replace(tzinfo=UTC)
    minutes = micros(s) // 60000000
    suffix = "-[%04d-%02d-%02d--%02d-%02d [%08x]]" % (m.year, m.month, m.day, m.hour, m.minute, minutes & 0xFFFFFFFF)
    if max_len != -1:
        title = truncate_title(title, max_len - len(suffix) - len(ext))
    return title + suffix + ext


def answer(req):
    kind = req["kind"]
    if kind == "hash":
        return folded_md5(req["text"])
    if kind == "local":
        return micros(local_instant(req["zone"], req["wall"]))
    if kind == "utc":
        return micros(datetime.datetime.fromisoformat(req["wall"]).replace(tzinfo=UTC))
    if kind == "oldName":
        return old_name(req["zone"], req["name"], req["modified"], req["superseded"], req["maxLength"])
    if kind == "truncateName":
        title, ext = split(req["name"])
        n = req["maxLength"]
        return req["name"] if len(req["name"]) <= n else truncate_title(title, n - len(ext)) + ext
    raise ValueError(kind)


json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout)
