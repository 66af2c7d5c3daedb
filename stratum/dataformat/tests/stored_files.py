#!/usr/bin/env python3
"""Reads and writes the data-based storage files field by field, from the
layouts alone: little-endian integers, strings as a uint32 count of UTF-16
units then UTF-16LE, records inside the compress-and-encrypt envelope with
the null cipher.

  stored_files.py decode KIND FILE      prints the record as key=value lines
  stored_files.py encode CASE FILE      writes one of the parts of CASES and
                                        prints what it holds, as decode does

KIND: envelope, endrun, legacyrun, runlist, indexpart, blockhashes.
Keys are dotted paths (entries.0.meta.flags); bools print as 0 and 1.
"""
import struct
import sys
import zlib

NULL_CIPHER = 5
COMPRESS_ZLIB = 1
COMPRESS_NULL = 5
INVALID_TIME = 0x7FFFFFFFFFFFFFFF


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("read past the end at %d (+%d of %d)" % (self.pos, n, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self): return self.take(1)[0]
    def b(self): return self.u8() != 0
    def u16(self): return struct.unpack("<H", self.take(2))[0]
    def i32(self): return struct.unpack("<i", self.take(4))[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def i64(self): return struct.unpack("<q", self.take(8))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]

    def s(self):
        n = self.u32()
        return self.take(2 * n).decode("utf-16-le", "surrogatepass")

    def end(self): return self.pos == len(self.data)


class Writer:
    def __init__(self):
        self.out = bytearray()

    def raw(self, b): self.out += b
    def u8(self, v): self.out += struct.pack("<B", v)
    def b(self, v): self.u8(1 if v else 0)
    def u16(self, v): self.out += struct.pack("<H", v)
    def i32(self, v): self.out += struct.pack("<i", v)
    def u32(self, v): self.out += struct.pack("<I", v)
    def i64(self, v): self.out += struct.pack("<q", v)
    def u64(self, v): self.out += struct.pack("<Q", v)

    def s(self, text):
        units = text.encode("utf-16-le", "surrogatepass")
        self.u32(len(units) // 2)
        self.out += units


def open_envelope(r):
    env = {}
    env["version"] = r.u8()
    if env["version"] != 1:
        raise ValueError("envelope version %d" % env["version"])
    env["cipher"] = r.u8()
    env["compress"] = r.u8()
    env["salt"] = r.u64()
    env["iterations"] = r.i32()
    plain_length = r.i32()
    r.take(r.i32())  # the session key, under the null cipher nothing secret
    payload = r.take(r.i32())
    if env["cipher"] != NULL_CIPHER:
        raise ValueError("only the null cipher can be read here")
    if env["compress"] == COMPRESS_ZLIB:
        plain = zlib.decompress(payload)
    elif env["compress"] == COMPRESS_NULL:
        plain = payload
    else:
        raise ValueError("compressor %d" % env["compress"])
    if len(plain) != plain_length:
        raise ValueError("plain length %d, stored %d" % (len(plain), plain_length))
    return env, plain


def seal_envelope(plain, compress):
    w = Writer()
    w.u8(1)
    w.u8(NULL_CIPHER)
    w.u8(compress)
    w.u64(0)
    w.i32(1)
    w.i32(len(plain))
    w.i32(0)
    payload = zlib.compress(plain) if compress == COMPRESS_ZLIB else plain
    w.i32(len(payload))
    w.raw(payload)
    return bytes(w.out)


def type_values(r):
    if r.u8() != 1:
        raise ValueError("file type values version")
    return [r.i64() for _ in range(5)]


def statistics(r):
    st = {"version": r.u8()}
    if st["version"] not in (1, 2, 3):
        raise ValueError("statistics version")
    st["startTime"] = r.i64()
    st["endTime"] = r.i64()
    st["processedFileMainDataSize"] = r.i64()
    for name in ("processed", "changed", "changedFullSize", "changedDiffSize", "deleted"):
        st[name] = type_values(r)
    st["runTime"] = r.i64()
    st["prepareTime"] = r.i64()
    st["hardLinkCount"] = r.i64()
    st["errorCount"] = r.i64()
    if st["version"] == 3:
        st["backupType"] = r.i32()
        st["image"] = [r.i64() for _ in range(4)]
    return st


def paths(r):
    return [r.s() for _ in range(r.i32())]


def decode_endrun(data):
    r = Reader(data)
    env, plain = open_envelope(r)
    p = Reader(plain)
    rec = {"envelope": env, "version": p.i32(), "stats": statistics(p), "paths": paths(p)}
    rec["clean"] = p.end() and r.end()
    return rec


def decode_legacyrun(data):
    r = Reader(data)
    env, plain = open_envelope(r)
    p = Reader(plain)
    rec = {"envelope": env, "version": p.i32(), "paths": paths(p)}
    rec["clean"] = p.end() and r.end()
    return rec


def decode_runlist(data):
    r = Reader(data)
    rec = {"version": r.u8(), "entries": []}
    for _ in range(r.i32()):
        e = {"version": r.u8(), "runID": r.i64(), "runType": r.i32(),
             "legacyStoreTime": r.i64(), "beginTime": r.i64(), "endTime": r.i64()}
        rec["entries"].append(e)
    rec["clean"] = r.end()
    return rec


def meta_info(r):
    m = {"version": r.u8()}
    if m["version"] != 1:
        raise ValueError("meta info version")
    m["type"] = r.u8()
    m["size"] = r.i64()
    m["created"] = r.i64()
    m["modified"] = r.i64()
    m["reserved"] = r.i64()
    m["volumeID"] = r.i64()
    m["idOnVolume"] = r.i64()
    m["backupStart"] = r.i64()
    m["backupEnd"] = r.i64()
    m["hadError"] = r.b()
    m["flags"] = r.u16()
    if m["type"] == 3:
        m["symLinkType"] = r.u8()
        m["symLinkFlavor"] = r.u8()
        m["symLinkTarget"] = r.s()
    if m["flags"] & 0x20:
        m["windowsAttributes"] = r.u32()
    if m["flags"] & 0x40:
        m["unixMode"] = r.u64()
        m["unixUser"] = r.i64()
        m["unixGroup"] = r.i64()
    return m


def write_meta_info(w, m):
    w.u8(1)
    w.u8(m["type"])
    w.i64(m.get("size", -1))
    w.i64(m.get("created", INVALID_TIME))
    w.i64(m.get("modified", INVALID_TIME))
    w.i64(INVALID_TIME)
    w.i64(m.get("volumeID", -1))
    w.i64(m.get("idOnVolume", -1))
    w.i64(m.get("backupStart", INVALID_TIME))
    w.i64(m.get("backupEnd", INVALID_TIME))
    w.b(m.get("hadError", False))
    flags = m.get("flags", 0)
    w.u16(flags)
    if m["type"] == 3:
        w.u8(m["symLinkType"])
        w.u8(m["symLinkFlavor"])
        w.s(m["symLinkTarget"])
    if flags & 0x20:
        w.u32(m["windowsAttributes"])
    if flags & 0x40:
        w.u64(m["unixMode"])
        w.i64(m["unixUser"])
        w.i64(m["unixGroup"])


def data_ref(r):
    d = {"id": r.s(), "containerType": r.u8(), "containerID": r.s()}
    if d["containerType"] == 2:
        d["size"] = r.i64()
        d["blockSize"] = r.i32()
        d["blockDigestID"] = r.u8()
        d["fullDigestID"] = r.u8()
        d["fullDigest"] = r.take(r.i32()).hex()
        d["batchOffset"] = r.i32()
    elif d["containerType"] != 1:
        raise ValueError("container type")
    return d


def write_data_ref(w, d):
    w.s(d["id"])
    w.u8(d["containerType"])
    w.s(d["containerID"])
    if d["containerType"] == 2:
        w.i64(d["size"])
        w.i32(d["blockSize"])
        w.u8(d["blockDigestID"])
        w.u8(d["fullDigestID"])
        digest = bytes.fromhex(d["fullDigest"])
        w.i32(len(digest))
        w.raw(digest)
        w.i32(d["batchOffset"])


def decode_indexpart(data):
    r = Reader(data)
    rec = {"headerVersion": r.u8(), "changedCount": r.i32(), "unchangedCount": r.i32()}
    env, plain = open_envelope(r)
    rec["envelope"] = env
    p = Reader(plain)
    entries = []
    while not p.end():
        e = {"type": p.u8(), "name": p.s()}
        if e["type"] in (1, 2):
            e["changed"] = p.b()
            e["nodeID"] = p.i64()
            if e["type"] == 2:
                e["hardLinkedPath"] = p.s()
            e["meta"] = meta_info(p)
            e["data"] = [data_ref(p) for _ in range(p.i32())]
        elif e["type"] != 3:
            raise ValueError("entry type %d" % e["type"])
        entries.append(e)
    rec["entries"] = entries
    rec["clean"] = r.end()
    return rec


def encode_indexpart(rec):
    p = Writer()
    changed = unchanged = 0
    for e in rec["entries"]:
        p.u8(e["type"])
        p.s(e["name"])
        if e["type"] == 3:
            changed += 1
            continue
        p.b(e["changed"])
        if e["changed"]:
            changed += 1
        else:
            unchanged += 1
        p.i64(e["nodeID"])
        if e["type"] == 2:
            p.s(e["hardLinkedPath"])
        write_meta_info(p, e["meta"])
        p.i32(len(e["data"]))
        for d in e["data"]:
            write_data_ref(p, d)
    w = Writer()
    w.u8(1)
    w.i32(changed)
    w.i32(unchanged)
    w.raw(seal_envelope(bytes(p.out), rec.get("compress", COMPRESS_ZLIB)))
    return bytes(w.out)


def decode_blockhashes(data):
    r = Reader(data)
    rec = {"version": r.u8(), "count": r.i32()}
    rec["entries"] = r.take(r.i32()).hex()
    rec["clean"] = r.end()
    return rec


DECODERS = {
    "envelope": lambda d: {"plain": open_envelope(Reader(d))[1].hex()},
    "endrun": decode_endrun,
    "legacyrun": decode_legacyrun,
    "runlist": decode_runlist,
    "indexpart": decode_indexpart,
    "blockhashes": decode_blockhashes,
}

FILE_META = {"type": 1, "size": 5, "created": 1000, "modified": 2000, "volumeID": 3,
             "idOnVolume": 77, "backupStart": 5000, "backupEnd": 6000}

CASES = {
    # A symbolic link, flags 0x20 and 0x40 set and clear, both container types.
    "mixed": {"entries": [
        {"type": 1, "name": "a.txt", "changed": True, "nodeID": 11,
         "meta": dict(FILE_META, flags=0x20 | 0x01, windowsAttributes=0x2021),
         "data": [{"id": "", "containerType": 1, "containerID": "D-item"},
                  {"id": "winmeta", "containerType": 2, "containerID": "P-1a-B-0", "size": 40,
                   "blockSize": 65536, "blockDigestID": 7, "fullDigestID": 8,
                   "fullDigest": "00112233445566778899", "batchOffset": 13}]},
        {"type": 1, "name": "b", "changed": False, "nodeID": 12,
         "meta": dict(FILE_META, type=2, size=0, flags=0x40, unixMode=0o40755, unixUser=1000,
                      unixGroup=100),
         "data": []},
        {"type": 3, "name": "c-gone"},
        {"type": 2, "name": "d-link", "changed": True, "nodeID": 11, "hardLinkedPath": "|:p|/x/a.txt",
         "meta": dict(FILE_META, type=3, size=0, flags=0x20 | 0x40, windowsAttributes=0x400,
                      unixMode=0o120777, unixUser=0, unixGroup=0, symLinkType=1, symLinkFlavor=1,
                      symLinkTarget="|:p|/x/a.txt"),
         "data": []},
        {"type": 1, "name": "e", "changed": True, "nodeID": 13,
         "meta": dict(FILE_META, type=3, flags=0x80, symLinkType=3, symLinkFlavor=0,
                      symLinkTarget="C:\\target"),
         "data": [{"id": "", "containerType": 2, "containerID": "P-1a-B-1", "size": 3,
                   "blockSize": 4096, "blockDigestID": 7, "fullDigestID": 8, "fullDigest": "",
                   "batchOffset": 0}]},
    ]},
    "mixed-nullcompress": None,  # the same entries without compression
    "empty": {"entries": []},
}
CASES["mixed-nullcompress"] = dict(CASES["mixed"], compress=COMPRESS_NULL)


def flat(value, prefix, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flat(v, prefix + "." + k if prefix else k, out)
    elif isinstance(value, list):
        out.append("%s.count=%d" % (prefix, len(value)))
        for i, v in enumerate(value):
            flat(v, "%s.%d" % (prefix, i), out)
    elif isinstance(value, bool):
        out.append("%s=%d" % (prefix, 1 if value else 0))
    else:
        out.append("%s=%s" % (prefix, value))


def print_flat(rec):
    out = []
    flat(rec, "", out)
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8", "surrogatepass"))


def main():
    mode, kind, path = sys.argv[1:4]
    if mode == "decode":
        with open(path, "rb") as f:
            print_flat(DECODERS[kind](f.read()))
    elif mode == "encode":
        with open(path, "wb") as f:
            f.write(encode_indexpart(CASES[kind]))
        with open(path, "rb") as f:
            print_flat(decode_indexpart(f.read()))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
