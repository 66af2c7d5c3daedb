#!/usr/bin/env python3
"""Decodes stored records with struct and prints their fields, one per line."""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        (v,) = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return v

    def string(self):
        n = self.take("I")
        s = self.data[self.pos:self.pos + 2 * n].decode("utf-16-le")
        self.pos += 2 * n
        return s


def folder_item(r):
    return [("version", r.take("B")), ("name", r.string()), ("type", r.take("B")),
            ("faulty", r.take("?")), ("size", r.take("q")), ("modified", r.take("q")),
            ("lastBackupStart", r.take("q"))]


def chest(r):
    return [("version", r.take("B")), ("id", r.take("q")), ("name", r.string()), ("used", r.take("q"))]


def account(r):
    out = [("version", r.take("B")), ("total", r.take("q"))]
    n = r.take("i")
    out.append(("count", n))
    for i in range(n):
        out += [("chest%d.%s" % (i, k), v) for k, v in chest(r)]
    return out


def meta(r):
    names = [("version", "B"), ("type", "B"), ("size", "q"), ("created", "q"), ("modified", "q"),
             ("reserved", "q"), ("volume", "q"), ("idOnVolume", "q"), ("backupStart", "q"),
             ("backupEnd", "q"), ("hadError", "?"), ("flags", "H")]
    out = [(k, r.take(f)) for k, f in names]
    fields = dict(out)
    if fields["type"] == 3:
        out += [(k, r.take(f)) for k, f in [("symLinkType", "B"), ("symLinkFlavor", "B")]]
        out.append(("target", r.string()))
    if fields["flags"] & 0x20:
        out.append(("windowsAttributes", r.take("I")))
    if fields["flags"] & 0x40:
        out += [(k, r.take(f)) for k, f in [("unixMode", "Q"), ("uid", "q"), ("gid", "q")]]
    return out


kind, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
r = Reader(data)
fields = {"folderItem": folder_item, "account": account, "meta": meta}[kind](r)
if r.pos != len(data):
    sys.exit("trailing bytes: %d" % (len(data) - r.pos))
for k, v in fields:
    print("%s=%s" % (k, v))
