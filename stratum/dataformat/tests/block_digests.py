#!/usr/bin/env python3
"""Reference block hashes and full digest of a file.

Usage: block_digests.py FILE BLOCKSIZE
Prints one line per block, "<checksum hex> <md4-sha1 hex>", then
"full <md4-sha1-adler32 hex>" of the block digests in order. The weak
checksum is (B << 16 | A & 0xFFFF) mod 2^32 over unsigned bytes, with
A = sum x and B = sum (L - i) x(i). MD4 comes from openssl (hashlib may
lack it), SHA-1 and Adler-32 from python.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

M = 1 << 32


def md4_of(chunks):
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, c in enumerate(chunks):
            n = os.path.join(d, '%08d' % i)
            with open(n, 'wb') as f:
                f.write(c)
            names.append(n)
        out = subprocess.run(['openssl', 'dgst', '-provider', 'legacy', '-provider', 'default', '-md4', '-r'] + names,
                             check=True, capture_output=True, text=True).stdout
    return [bytes.fromhex(line.split()[0]) for line in out.splitlines()]


def weak(block):
    a = b = 0
    for x in block:
        a += x
        b += a
    return ((b % M) << 16 | (a & 0xFFFF)) % M


data = open(sys.argv[1], 'rb').read()
size = int(sys.argv[2])
blocks = [data[i:i + size] for i in range(0, len(data), size)]
digests = [m + hashlib.sha1(b).digest() for m, b in zip(md4_of(blocks), blocks)] if blocks else []
for b, d in zip(blocks, digests):
    print('%08x %s' % (weak(b), d.hex()))
joined = b''.join(digests)
full = md4_of([joined])[0] + hashlib.sha1(joined).digest() + struct.pack('>I', zlib.adler32(joined) & 0xFFFFFFFF)
print('full ' + full.hex())
