#!/usr/bin/env python3
"""Reads the local storage's files the way an outside reader would, from the
documented layout alone (little-endian; strings as a uint32 count of UTF-16
units, then UTF-16LE), and prints one tab-separated line per record.

  stored FILE...     name, store time, data length, MD5 of the data, digest ok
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


def main():
    kind, paths = sys.argv[1], sys.argv[2:]
    decode = {"stored": stored, "postponed": postponed}[kind]
    for p in paths:
        print("\t".join(decode(p)))


if __name__ == "__main__":
    main()
