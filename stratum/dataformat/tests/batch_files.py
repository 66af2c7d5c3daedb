#!/usr/bin/env python3
"""Reads begin-run files and data batches from their layouts alone, with the
envelope reader of stored_files.py (null cipher), and prints key=value lines.

  batch_files.py beginrun FILE   version, beginTime, paths
  batch_files.py batch FILE      header fields, then per entry its offset in
                                 the plain content, names, length, MD5
"""
import hashlib
import sys

from stored_files import Reader, open_envelope, print_flat


def beginrun(data):
    r = Reader(data)
    env, plain = open_envelope(r)
    if not r.end():
        raise ValueError("bytes after the envelope")
    p = Reader(plain)
    rec = {"version": p.i32(), "beginTime": p.i64()}
    rec["paths"] = [p.s() for _ in range(p.i32())]
    if not p.end():
        raise ValueError("bytes after the record")
    return rec


def batch(data):
    r = Reader(data)
    rec = {"headerVersion": r.u8(), "entryCount": r.i32(), "totalDataSize": r.i64()}
    env, plain = open_envelope(r)
    if not r.end():
        raise ValueError("bytes after the envelope")
    rec["compress"] = env["compress"]
    p = Reader(plain)
    entries = []
    while not p.end():
        entry = {"offset": p.pos, "file": p.s(), "stream": p.s()}
        data = p.take(p.i32())
        entry["length"] = len(data)
        entry["md5"] = hashlib.md5(data).hexdigest()
        entries.append(entry)
    rec["entries"] = entries
    return rec


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        print_flat({"beginrun": beginrun, "batch": batch}[kind](f.read()))


if __name__ == "__main__":
    main()
