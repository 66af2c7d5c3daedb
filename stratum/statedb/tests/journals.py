#!/usr/bin/env python3
"""Writes and reads the legacy run manager and node ID journals: uint8
version 1, then chunks of int32 length, the payload and its CRC-32 (zlib,
from 0), all little-endian.

  journals.py write CASE FILE   writes one of the CASES
  journals.py read KIND FILE    prints each chunk's records, one chunk a line
"""
import struct
import sys
import zlib


def chunk(values, fields):
    payload = b"".join(struct.pack("<%dq" % fields, *v) if fields > 1 else struct.pack("<q", v) for v in values)
    return struct.pack("<i", len(payload)) + payload + struct.pack("<I", zlib.crc32(payload) & 0xFFFFFFFF)


def journal(*chunks, version=1):
    return bytes([version]) + b"".join(chunks)


RUN = 1
NODE = 5
CASES = {
    "run-good": journal(chunk([1, 2, 3], RUN), chunk([-1, 7], RUN)),
    "run-version-only": journal(),
    "run-empty-chunk": journal(chunk([], RUN), chunk([5], RUN)),
    "run-bad-crc": journal(chunk([1], RUN)[:-1] + b"\x00"),
    "run-cut": journal(chunk([1, 2], RUN))[:-9],
    "run-cut-checksum": journal(chunk([1, 2], RUN))[:-2],
    "run-version-2": journal(chunk([1], RUN), version=2),
    "run-negative-length": journal(struct.pack("<i", -8) + b"\x00" * 12),
    "run-huge-length": journal(struct.pack("<i", 0x7FFFFFFF) + b"\x00" * 12),
    "run-partial-record": journal(struct.pack("<i", 4) + b"\x01\x00\x00\x00" + struct.pack("<I", zlib.crc32(b"\x01\x00\x00\x00"))),
    # One path over several chunks: its greatest node ID wins.
    "nodes-good": journal(chunk([(10, 3, 77, 4, -1)], NODE),
                          chunk([(10, 3, 77, 9, -1), (11, 3, 77, 9, 10)], NODE),
                          chunk([(10, 3, 77, 6, -1), (12, 3, 78, 2, -1)], NODE)),
    "nodes-largest-id": journal(chunk([(10, 3, 77, 4, -1), (11, 3, 78, 0x7FFFFFFFFFFFFFFF, -1)], NODE)),
    "nodes-version-only": journal(),
    "nodes-version-3": journal(version=3),
}


def read(kind, data):
    fields = RUN if kind == "run" else NODE
    if data[0] != 1:
        raise SystemExit("version %d" % data[0])
    pos = 1
    while pos < len(data):
        (n,) = struct.unpack_from("<i", data, pos)
        payload = data[pos + 4:pos + 4 + n]
        (crc,) = struct.unpack_from("<I", data, pos + 4 + n)
        if crc != zlib.crc32(payload) & 0xFFFFFFFF:
            raise SystemExit("bad checksum")
        values = struct.unpack("<%dq" % (n // 8), payload)
        print(" ".join(str(v) for v in values))
        pos += 8 + n


def main():
    mode, what, path = sys.argv[1:4]
    if mode == "write":
        with open(path, "wb") as f:
            f.write(CASES[what])
    else:
        with open(path, "rb") as f:
            read(what, f.read())


if __name__ == "__main__":
    main()
