#!/usr/bin/env python3
"""Decodes a direct channel's stored queue ("storageState"): one line per
entry, "sync NAME" or "msg TYPE" followed by the fields of the upload types
the storage protocol queues."""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self): return self.take(1)[0]
    def i32(self): return struct.unpack("<i", self.take(4))[0]
    def i64(self): return struct.unpack("<q", self.take(8))[0]
    def boolean(self): return self.u8() != 0
    def string(self):
        n = struct.unpack("<I", self.take(4))[0]
        return self.take(2 * n).decode("utf-16-le")
    def blob(self):
        return self.take(self.i32())


def body(kind, r):
    if kind == 124:  # data batch
        return [r.string(), str(r.i32()), str(len(r.blob()))]
    if kind == 128:  # link
        return [str(r.i32()), r.string(), r.string()]
    if kind == 126:  # folder index part
        rev, num, data = r.string(), r.i32(), r.blob()
        return [rev, str(num), str(len(data)), str(r.boolean()), str(r.i64()), str(r.i32())]
    if kind == 122:  # data item part or head
        fields = [str(r.i64())] + [r.string() for _ in range(4)] + [str(r.i32()), str(r.i64())]
        return fields + [str(len(r.blob()))]
    r.pos = len(r.data)
    return []


def main():
    r = Reader(open(sys.argv[1], "rb").read())
    if r.u8() != 1:
        raise ValueError("version")
    for _ in range(r.i32()):
        if r.boolean():
            kind, length = r.u8(), r.i32()
            inner = Reader(r.take(length))
            fields = body(kind, inner)
            if inner.pos != len(inner.data):
                raise ValueError("body not read to its end")
            name = r.string()
            print(" ".join(["msg", str(kind)] + fields))
        else:
            print("sync " + r.string())
    if r.pos != len(r.data):
        raise ValueError("trailing bytes")


main()
