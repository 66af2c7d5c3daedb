#!/usr/bin/env python3
"""Rebuilds data items from their stored files, from the layouts alone.

  data_items.py DUMP ITEMID OUT

DUMP holds the storage's files one after another: uint32 name length, the
UTF-8 name, uint32 data length, the data. The item's content (through its
base chain) goes to OUT; key=value lines tell what the head and parts held
and whether the block hashes and the full digest match the content
(rolling checksum and the SHA-1 share of md4-sha1; SHA-1 and Adler-32 of
md4-sha1-adler32 over the block digests; MD4 is left out, hashlib may lack
it).
"""
import base64
import hashlib
import itertools
import struct
import sys
import zlib

from stored_files import Reader, open_envelope


def load_dump(path):
    data = open(path, "rb").read()
    files, pos = {}, 0
    while pos < len(data):
        n = struct.unpack_from("<I", data, pos)[0]
        name = data[pos + 4:pos + 4 + n].decode("utf-8")
        pos += 4 + n
        m = struct.unpack_from("<I", data, pos)[0]
        files[name] = data[pos + 4:pos + 4 + m]
        pos += 4 + m
    return files


def header(r):
    h = {"version": r.u8()}
    start = r.pos
    length = r.u32()
    h["unique"] = r.u64()
    h["partCount"] = r.i32()
    h["firstPartWithBlockHashes"] = r.i32()
    h["blockHashesStart"] = r.i32()
    h["payloadOffset"] = r.i64()
    h["payloadSize"] = r.i64()
    h["nonBasePayloadSize"] = r.i64()
    h["base"] = r.s()
    h["sizes"] = [r.i64() for _ in range(r.i32())]
    if r.pos - start != length:
        raise ValueError("header length %d, read %d" % (length, r.pos - start))
    return h


def b64(text):
    return base64.b64decode(text + "=" * (-len(text) % 4), altchars=b"+_")


def weak_checksum(block):
    # A is the sum of the bytes, B the sum of A after each byte.
    a = sum(block)
    b = sum(itertools.accumulate(block))
    return ((b << 16) | (a & 0xFFFF)) & 0xFFFFFFFF


def rebuild(files, item, out, depth=0):
    if depth > 64:
        raise ValueError("base chain too deep")
    tokens = item.split("-")
    size, block_size = int(tokens[0], 16), int(tokens[1], 16)
    block_digest_id, full_digest_id = int(tokens[2], 16), int(tokens[3], 16)
    full_digest = b64(tokens[4])
    head_bytes = files["D-%s-H" % item]
    head = header(Reader(head_bytes))
    info = {"partCount": head["partCount"], "sizes": head["sizes"], "base": head["base"],
            "unique": head["unique"]}
    if head["partCount"] != len(head["sizes"]):
        raise ValueError("part count and size list differ")
    base_content = None
    if head["base"]:
        base_content = rebuild(files, head["base"], {}, depth + 1)
    content = bytearray()
    hashes = bytearray()
    hash_count = 0
    new_bytes = old_bytes = 0
    for p in range(head["partCount"]):
        name = "D-%s-H" % item if p == 0 else "D-%s-P-%x-%x" % (item, head["unique"], p)
        data = files[name]
        r = Reader(data)
        h = header(r)
        if h["payloadOffset"] != len(content):
            raise ValueError("part %d starts at %d, content has %d" % (p, h["payloadOffset"], len(content)))
        if h["payloadSize"] != head["sizes"][p]:
            raise ValueError("part %d payload %d, head lists %d" % (p, h["payloadSize"], head["sizes"][p]))
        _, plain = open_envelope(r)
        e = Reader(plain)
        part_new = 0
        while not e.end():
            kind, length = e.u8(), e.i32()
            if kind == 1:
                content += e.take(length)
                part_new += length
            elif kind == 2:
                old = e.i64()
                if base_content is None or old + length > len(base_content):
                    raise ValueError("old entry outside the base")
                content += base_content[old:old + length]
                old_bytes += length
            else:
                raise ValueError("entry type %d" % kind)
        new_bytes += part_new
        if len(content) - h["payloadOffset"] != h["payloadSize"] or part_new != h["nonBasePayloadSize"]:
            raise ValueError("part %d sizes do not add up" % p)
        if h["blockHashesStart"] != -1:
            if r.pos != h["blockHashesStart"]:
                raise ValueError("part %d block hashes at %d, header says %d" % (p, r.pos, h["blockHashesStart"]))
            if r.u8() != 1:
                raise ValueError("block hash record version")
            count, length = r.i32(), r.i32()
            hashes += r.take(length)
            hash_count += count
        if not r.end():
            raise ValueError("bytes left in part %d" % p)
    if len(content) != size:
        raise ValueError("content %d bytes, ID says %d" % (len(content), size))
    entry = 4 + 36
    blocks = (size + block_size - 1) // block_size
    ok = hash_count == blocks and len(hashes) == blocks * entry and block_digest_id == 4
    sha1s = b""
    for i in range(blocks if ok else 0):
        block = bytes(content[i * block_size:(i + 1) * block_size])
        rec = hashes[i * entry:(i + 1) * entry]
        digest = rec[4:]
        ok = ok and struct.unpack("<I", rec[:4])[0] == weak_checksum(block)
        ok = ok and digest[16:] == hashlib.sha1(block).digest()
        sha1s += digest
    full_ok = full_digest_id == 5 and len(full_digest) == 40
    full_ok = full_ok and full_digest[16:36] == hashlib.sha1(sha1s).digest()
    full_ok = full_ok and struct.unpack(">I", full_digest[36:40])[0] == zlib.adler32(sha1s)
    info.update(size=len(content), blocks=hash_count, hashesOK=int(ok), fullDigestOK=int(full_ok),
                newBytes=new_bytes, oldBytes=old_bytes)
    out.update(info)
    return bytes(content)


def main():
    files = load_dump(sys.argv[1])
    info = {}
    content = rebuild(files, sys.argv[2], info)
    open(sys.argv[3], "wb").write(content)
    for k, v in info.items():
        print("%s=%s" % (k, ",".join(map(str, v)) if isinstance(v, list) else v))


if __name__ == "__main__":
    main()
