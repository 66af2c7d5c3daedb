#!/usr/bin/env python3
"""Reads the local storage's files the way an outside reader would, from the
documented layout alone (little-endian; strings as a uint32 count of UTF-16
units, then UTF-16LE), and prints one tab-separated line per record.

  stored FILE...     name, store time, data length, MD5 of the data, digest ok
  tree FOLDER        every stored file at a four-level numeric path below the
                     folder: file ID from the path, name, data length, digest
                     ok; then one line "other <path>" per other file outside
                     "index*", "writeCache*" and "passCheck"
  postponed FILE...  type, then for 0: file ID; for 1: slot, expected ID,
                     actual ID, folder revision ID, base ID; then data
                     length and MD5 of the data
"""
import hashlib
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("record ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def string(self):
        n = struct.unpack("<I", self.take(4))[0]
        return self.take(2 * n).decode("utf-16-le")


def stored(path):
    raw = open(path, "rb").read()
    r = Reader(raw)
    if r.u8() != 1:
        raise ValueError("version")
    length = r.i32()
    data = r.take(length)
    time = r.i64()
    name = r.string()
    digest = r.take(16)
    if r.pos != len(raw):
        raise ValueError("bytes after the digest")
    ok = hashlib.md5(raw[:-16]).digest() == digest
    return [name, str(time), str(length), hashlib.md5(data).hexdigest(), "ok" if ok else "bad"]


def postponed(path):
    raw = open(path, "rb").read()
    r = Reader(raw)
    kind = r.u8()
    if r.u8() != 1:
        raise ValueError("version")
    if kind == 0:
        fields = ["0", r.string()]
    elif kind == 1:
        fields = ["1", str(struct.unpack("<q", r.take(8))[0])] + [r.string() for _ in range(4)]
    else:
        raise ValueError("type")
    length = r.i32()
    data = r.take(length)
    if r.pos != len(raw):
        raise ValueError("bytes after the data")
    return fields + [str(length), hashlib.md5(data).hexdigest()]


def tree(folder):
    import os
    rows = []
    for dirpath, dirnames, filenames in os.walk(folder):
        rel = os.path.relpath(dirpath, folder)
        parts = [] if rel == "." else rel.split(os.sep)
        if parts and parts[0] == "writeCache":
            continue
        for f in filenames:
            comps = parts + [f]
            if len(comps) == 4 and all(c.isdigit() and (c == "0" or c[0] != "0") and len(c) <= 4 for c in comps):
                file_id = 0
                for c in comps:
                    file_id = file_id * 10000 + int(c)
                name, _, length, _, ok = stored(os.path.join(dirpath, f))
                rows.append([str(file_id), name, length, ok])
            elif not (len(comps) == 1 and (f.startswith("index") or f.startswith("writeCache") or f == "passCheck")):
                rows.append(["other", "/".join(comps)])
    return sorted(rows, key=lambda r: (r[0] == "other", int(r[0]) if r[0] != "other" else 0, r[-1]))


def main():
    kind, paths = sys.argv[1], sys.argv[2:]
    if kind == "tree":
        for row in tree(paths[0]):
            print("\t".join(row))
        return
    decode = {"stored": stored, "postponed": postponed}[kind]
    for p in paths:
        print("\t".join(decode(p)))


if __name__ == "__main__":
    main()
