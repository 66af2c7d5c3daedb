#!/usr/bin/env python3
"""Writes the legacy history staging file and backup state file, little-endian:

  legacy_state.py staging CASE FILE META_HEX   META_HEX: one stored meta info
  legacy_state.py backupstate CASE FILE

Staging: uint8 version 1, uint8 block digest ID, then records (uint8 type):
0 item info (q pathID, bool, [meta]), 1 streams (q pathID, i count, entries),
2 block hashes (q provisional ID, bool, [B 1, i n, i len, bytes]),
3 copy (q target, q source, q start, q end, bool). A stream entry begins with
its provisional ID, which is its own position in the file.
"""
import struct
import sys

DIGEST_MD4_SHA1 = 4  # "md4-sha1", the default block digest type (36-byte digests)


def string(s):
    units = s.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


class Staging:
    def __init__(self, digest_id=DIGEST_MD4_SHA1, version=1):
        self.data = bytearray([version, digest_id])

    def item(self, path_id, meta=None):
        self.data += struct.pack("<BqB", 0, path_id, 1 if meta is not None else 0)
        if meta is not None:
            self.data += meta

    def streams(self, path_id, entries):
        """entries: (name, size, blockSize, blockDigestID, fullDigestID, digest, containerType, containerID,
        batchOffset); returns the provisional IDs."""
        self.data += struct.pack("<Bqi", 1, path_id, len(entries))
        ids = []
        for (name, size, block, bd, fd, digest, ctype, cid, offset) in entries:
            ids.append(len(self.data))
            self.data += struct.pack("<q", len(self.data)) + string(name)
            self.data += struct.pack("<qiBBi", size, block, bd, fd, len(digest)) + digest
            self.data += struct.pack("<B", ctype) + string(cid) + struct.pack("<i", offset)
        return ids

    def hashes(self, stream_id, blocks=None, entry_size=40):
        self.data += struct.pack("<BqB", 2, stream_id, 1 if blocks is not None else 0)
        if blocks is not None:
            raw = b"".join(struct.pack("<I", c) + bytes([d]) * (entry_size - 4) for (c, d) in blocks)
            self.data += struct.pack("<Bii", 1, len(blocks), len(raw)) + raw

    def copy(self, target, source, start, end, had_error):
        self.data += struct.pack("<BqqqqB", 3, target, source, start, end, 1 if had_error else 0)


def staging(case, meta):
    s = Staging(version=2 if case == "version-2" else 1,
                digest_id=9 if case == "other-digest" else DIGEST_MD4_SHA1)
    if case in ("header-only", "version-2", "other-digest"):
        return s.data
    if case == "unknown-stream":
        s.item(40, meta)
        s.hashes(12345, [(1, 1)])
        return s.data
    if case == "unknown-type":
        s.item(40, meta)
        s.data += b"\x07"
        return s.data
    if case == "cut":
        s.item(40, meta)
        s.streams(40, [("", 100000, 65536, 4, 5, b"\xAA" * 40, 1, "D-item", -1)])
        return s.data[:-3]
    # "good": an item with two streams, hashes for the first, none for the
    # second, a removed item and a hard-link copy.
    s.item(40, meta)
    ids = s.streams(40, [("", 100000, 65536, 4, 5, b"\xAA" * 40, 1, "D-item-1", -1),
                         ("winmeta", 120, -1, 4, 5, b"\xBB" * 40, 2, "F-batch-B-1", 64)])
    s.hashes(ids[0], [(0x01020304, 0x11), (0x0A0B0C0D, 0x22)])
    s.hashes(ids[1])
    s.item(41)
    s.copy(42, 40, 1000000, 2000000, True)
    return s.data


def backup_state(case):
    version = {"version-3": 3, "version-5": 5}.get(case, 4)
    folders = ["WIN:C:\\Users\\me\\Documents", "WIN:D:\\Data"] if case != "no-folders" else []
    data = bytes([version]) + struct.pack("<i", len(folders)) + b"".join(string(f) for f in folders)
    if case == "good":
        data += bytes([12, 1, 1, 9]) + b"backuper state bytes"
    return data


def main():
    kind, case, path = sys.argv[1:4]
    if kind == "staging":
        data = staging(case, bytes.fromhex(sys.argv[4]))
    else:
        data = backup_state(case)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
