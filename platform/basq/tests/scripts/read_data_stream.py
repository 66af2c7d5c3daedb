#!/usr/bin/env python3
"""Reads the golden record file the data-stream test writes and prints each
field, one per line, so the test can compare them with what it wrote."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if pos + size > len(data):
            raise SystemExit("short data")
        value = struct.unpack_from(fmt, data, pos)
        pos += size
        return value[0]

    def string():
        nonlocal pos
        count = take("<I")
        raw = data[pos:pos + 2 * count]
        if len(raw) != 2 * count:
            raise SystemExit("short string")
        pos += 2 * count
        units = struct.unpack("<%dH" % count, raw)
        return " ".join("%04x" % u for u in units)

    out = []
    out.append("u8 %d" % take("<B"))
    out.append("u16 %d" % take("<H"))
    out.append("u32 %d" % take("<I"))
    out.append("u64 %d" % take("<Q"))
    out.append("i32 %d" % take("<i"))
    out.append("i64 %d" % take("<q"))
    out.append("bool %d" % take("<B"))
    out.append("bool %d" % take("<B"))
    out.append("str %s" % string())
    out.append("str %s" % string())
    out.append("time %d" % take("<q"))
    out.append("span %d" % take("<q"))
    out.append("double %r" % take("<d"))
    if pos != len(data):
        raise SystemExit("trailing bytes: %d" % (len(data) - pos))
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
