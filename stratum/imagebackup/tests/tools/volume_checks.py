#!/usr/bin/env python3
"""Checks of a volume backup made with the outside world's own means.

zero-free-fat IMAGE: zeroes the free data clusters of a FAT volume image in
place, read from the FAT itself (the zeroing that ntfswipe -u and zerofree
do for NTFS and ext).
grain-md5 RAW COUNT: prints the hex MD5 of each of the first COUNT 64 KiB
grains of a raw disk image, one a line (zeros past its end)."""
import hashlib
import struct
import sys

GRAIN = 65536


def zero_free_fat(path):
    with open(path, "r+b") as f:
        boot = f.read(512)
        bps, spc = struct.unpack_from("<HB", boot, 11)
        reserved, nfats, rootents, total16, _media, fatsz16 = struct.unpack_from("<HBHHBH", boot, 14)
        total32, = struct.unpack_from("<I", boot, 32)
        fatsz = fatsz16 or struct.unpack_from("<I", boot, 36)[0]
        total = total16 or total32
        rootsecs = (rootents * 32 + bps - 1) // bps
        data_start = reserved + nfats * fatsz + rootsecs
        clusters = (total - data_start) // spc
        f.seek(reserved * bps)
        fat = f.read(fatsz * bps)
        kind = 12 if clusters < 4085 else (16 if clusters < 65525 else 32)

        def entry(n):
            if kind == 12:
                v, = struct.unpack_from("<H", fat, n + n // 2)
                return (v >> 4) if n & 1 else (v & 0xFFF)
            if kind == 16:
                return struct.unpack_from("<H", fat, n * 2)[0]
            return struct.unpack_from("<I", fat, n * 4)[0] & 0x0FFFFFFF

        cs = spc * bps
        zeros = bytes(cs)
        for i in range(clusters):
            if entry(i + 2) == 0:
                f.seek((data_start + i * spc) * bps)
                f.write(zeros)


def grain_md5(path, count):
    with open(path, "rb") as f:
        for _ in range(count):
            g = f.read(GRAIN)
            print(hashlib.md5(g + bytes(GRAIN - len(g))).hexdigest())


if sys.argv[1] == "zero-free-fat":
    zero_free_fat(sys.argv[2])
elif sys.argv[1] == "grain-md5":
    grain_md5(sys.argv[2], int(sys.argv[3]))
