#!/usr/bin/env python3
"""Writes records of the Windows backup stream format (WIN32_STREAM_ID
headers and their data) from a JSON list, for tests of what reads them.

    winstreams.py STREAMS.json OUT [--winmeta]

Each element of the list is one record:
    {"id": 1, "data": "text"}                file data (or "hex": "...")
    {"id": 4, "name": "s", "data": "..."}    alternate data ":s:$DATA"
    {"id": 3, "sd": {"owner": SID, "group": SID, "dacl": [[SID, mask], ...]}}
    {"id": 9, "offset": N, "data": "..."}    sparse block
    {"id": N, "data": "..."}                 any other record
"attributes" sets the header's attribute field, "rawname" a name as it
stands, "size" and "namesize" override the header's size fields. With --winmeta the records of IDs 1 and 4 keep their size field but
carry no data, as a backed-up "winmeta" stream stores them.
"""
import json
import struct
import sys


def sid_bytes(text):
    parts = text.split("-")
    assert parts[0] == "S" and parts[1] == "1"
    authority = int(parts[2])
    subs = [int(p) for p in parts[3:]]
    return bytes([1, len(subs)]) + authority.to_bytes(6, "big") + b"".join(struct.pack("<I", s) for s in subs)


def security_descriptor(sd):
    owner = sid_bytes(sd["owner"]) if "owner" in sd else b""
    group = sid_bytes(sd["group"]) if "group" in sd else b""
    dacl = b""
    control = 0x8000  # self-relative
    if "dacl" in sd:
        control |= 0x0004
        aces = b""
        for who, mask in sd["dacl"]:
            s = sid_bytes(who)
            aces += struct.pack("<BBHI", 0, 0, 8 + len(s), mask) + s
        dacl = struct.pack("<BBHHH", 2, 0, 8 + len(aces), len(sd["dacl"]), 0) + aces
    off = 20
    off_owner = off if owner else 0
    off += len(owner)
    off_group = off if group else 0
    off += len(group)
    off_dacl = off if dacl else 0
    return struct.pack("<BBHIIII", 1, 0, control, off_owner, off_group, 0, off_dacl) + owner + group + dacl


def record(r, winmeta):
    sid = r["id"]
    if "sd" in r:
        data = security_descriptor(r["sd"])
    elif "hex" in r:
        data = bytes.fromhex(r["hex"])
    else:
        data = r.get("data", "").encode("utf-8")
    if sid == 9:
        data = struct.pack("<q", r.get("offset", 0)) + data
    if "rawname" in r:
        name = r["rawname"]
    elif "name" in r:
        name = ":" + r["name"] + ":$DATA"
    else:
        name = ""
    name_bytes = name.encode("utf-16-le")
    size = r.get("size", len(data))
    name_size = r.get("namesize", len(name_bytes))
    head = struct.pack("<IIqI", sid, r.get("attributes", 0), size, name_size) + name_bytes
    if winmeta and sid in (1, 4):
        return head
    return head + data


def main():
    streams = json.load(open(sys.argv[1], encoding="utf-8"))
    winmeta = "--winmeta" in sys.argv[3:]
    with open(sys.argv[2], "wb") as f:
        for r in streams:
            f.write(record(r, winmeta))


if __name__ == "__main__":
    main()
