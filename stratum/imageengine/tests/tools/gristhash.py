#!/usr/bin/env python3
"""An outside reader of the hash-file format's hash header and hash files.

gristhash.py header FILE          the header's fields as JSON (checks the frame)
gristhash.py path N FANOUT LEVELS the hash file path of file number N
gristhash.py records FILE SIZE    one line per record: its hex, or "zero"
"""
import hashlib
import json
import struct
import sys


def unframe(data):
    assert data[:8] == b"GRSTAUX1", "no frame ID"
    (n,) = struct.unpack_from("<I", data, 8)
    payload = data[12:12 + n]
    assert len(data) == 12 + n + 16, "frame length"
    assert hashlib.md5(payload).digest() == data[12 + n:], "frame checksum"
    return payload


def header(path):
    p = unframe(open(path, "rb").read())
    assert p[:8] == b"GRSTHASH"
    version, second = struct.unpack_from("<qq", p, 8)
    (units,) = struct.unpack_from("<I", p, 24)
    name = p[28:28 + 2 * units].decode("utf-16-le")
    per_file, fan_out, levels = struct.unpack_from("<iii", p, 28 + 2 * units)
    assert len(p) == 28 + 2 * units + 12
    return {"version": version, "second": second, "digest": name, "hashesPerFile": per_file,
            "fanOut": fan_out, "levels": levels}


def hash_path(n, fan_out, levels):
    width = len("%x" % fan_out)
    parts = ["hashes"]
    for i in range(levels - 1, -1, -1):
        digit = (n // fan_out ** i) % fan_out
        text = ("%x" % digit).rjust(width, "0")
        parts.append((chr(96 + i) if i > 0 else "") + text + (".gristhash" if i == 0 else ""))
    return "/".join(parts)


def main():
    cmd = sys.argv[1]
    if cmd == "header":
        print(json.dumps(header(sys.argv[2]), sort_keys=True))
    elif cmd == "path":
        print(hash_path(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif cmd == "records":
        data = open(sys.argv[2], "rb").read()
        size = int(sys.argv[3])
        for j in range(len(data) // size):
            rec = data[j * size:(j + 1) * size]
            print("zero" if rec == bytes(size) else rec.hex())


if __name__ == "__main__":
    main()
