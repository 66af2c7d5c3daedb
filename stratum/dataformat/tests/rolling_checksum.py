#!/usr/bin/env python3
"""Reference weak checksum of every window of a file, from prefix sums.

Usage: rolling_checksum.py FILE WINDOW OUT
Writes to OUT one uint32 (little endian) per window start 0..len-WINDOW:
(B << 16 | A & 0xFFFF) mod 2^32 with A = sum x, B = sum (L - i) x(i).
"""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
L = int(sys.argv[2])
M = 1 << 32
s = [0] * (len(data) + 1)  # prefix sums of x
t = [0] * (len(data) + 1)  # prefix sums of k * x
for k, x in enumerate(data):
    s[k + 1] = s[k] + x
    t[k + 1] = t[k] + k * x
out = bytearray()
for i in range(0, len(data) - L + 1):
    a = s[i + L] - s[i]
    b = (i + L) * a - (t[i + L] - t[i])
    out += struct.pack('<I', ((b % M) << 16 | (a & 0xFFFF)) % M)
open(sys.argv[3], 'wb').write(out)
