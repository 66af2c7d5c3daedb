#!/usr/bin/env python3
"""Prints the used-cluster map of a volume image as hex, read with the file
systems' own tools (dumpe2fs, ntfscat) or straight from the FAT and exFAT
structures: bit i (LSB first) set when cluster i is in use, clusters
counted as Windows counts them (FAT/exFAT: cluster 0 is the first data
cluster)."""
import re
import struct
import subprocess
import sys


def bits_from_used(count, used):
    out = bytearray((count + 7) // 8)
    for i in range(count):
        if used(i):
            out[i >> 3] |= 1 << (i & 7)
    return bytes(out)


def ext(path):
    text = subprocess.run(["dumpe2fs", path], capture_output=True, text=True, check=True).stdout
    count = int(re.search(r"^Block count:\s+(\d+)", text, re.M).group(1))
    first = int(re.search(r"^First block:\s+(\d+)", text, re.M).group(1))
    free = bytearray(count)
    for line in re.findall(r"^\s+Free blocks: (.*)$", text, re.M):
        for part in filter(None, (p.strip() for p in line.split(","))):
            a, _, b = part.partition("-")
            for blk in range(int(a), int(b or a) + 1):
                free[blk] = 1
    return bits_from_used(count, lambda i: i < first or not free[i])


def ntfs(path):
    raw = subprocess.run(["ntfscat", path, "$Bitmap"], capture_output=True, check=True).stdout
    boot = open(path, "rb").read(512)
    bps, spc = struct.unpack_from("<HB", boot, 11)
    total_sectors = struct.unpack_from("<Q", boot, 40)[0]
    count = total_sectors // spc
    data = bytearray(raw[: (count + 7) // 8])
    if count % 8:
        data[-1] &= (1 << (count % 8)) - 1
    return bytes(data)


def fat(path):
    img = open(path, "rb").read()
    bps, spc, reserved, fats, root_entries, total16, _, fat16 = struct.unpack_from("<HBHBHHBH", img, 11)
    total = total16 or struct.unpack_from("<I", img, 32)[0]
    fat_size = fat16 or struct.unpack_from("<I", img, 36)[0]
    root_sectors = (root_entries * 32 + bps - 1) // bps
    count = (total - (reserved + fats * fat_size + root_sectors)) // spc
    table = img[reserved * bps: (reserved + fat_size) * bps]
    kind = 12 if count < 4085 else 16 if count < 65525 else 32

    def entry(n):
        if kind == 12:
            v = struct.unpack_from("<H", table, n + n // 2)[0]
            return v >> 4 if n & 1 else v & 0xFFF
        if kind == 16:
            return struct.unpack_from("<H", table, n * 2)[0]
        return struct.unpack_from("<I", table, n * 4)[0] & 0x0FFFFFFF

    return bits_from_used(count, lambda i: entry(i + 2) != 0)


def exfat(path):
    img = open(path, "rb").read()
    fat_off, _, heap, count, root = struct.unpack_from("<IIIII", img, 80)
    sshift, cshift = img[108], img[109]
    sector = 1 << sshift
    cluster = sector << cshift
    at = heap * sector + (root - 2) * cluster
    for e in range(at, at + cluster, 32):
        if img[e] == 0x81:
            first, length = struct.unpack_from("<IQ", img, e + 20)
            start = heap * sector + (first - 2) * cluster
            data = bytearray(img[start: start + (count + 7) // 8])
            if count % 8:
                data[-1] &= (1 << (count % 8)) - 1
            return bytes(data)
    raise SystemExit("no allocation bitmap")


print({"ext": ext, "ntfs": ntfs, "fat": fat, "exfat": exfat}[sys.argv[1]](sys.argv[2]).hex())
