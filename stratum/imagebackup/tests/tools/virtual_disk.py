#!/usr/bin/env python3
"""Builds the virtual disk a source volume must stream: the partition
table's begin data, the volume's bytes cut from its disk image, zeros up to
the partition's end, and the table's end data.

  virtual_disk.py DISK OFFSET LENGTH BEGIN END PARTITION_SIZE OUT
"""
import sys

disk, offset, length, begin, end, partition, out = sys.argv[1:8]
offset, length, partition = int(offset), int(length), int(partition)
with open(disk, "rb") as f:
    f.seek(offset)
    volume = f.read(length)
assert len(volume) == length, "disk image too short"
assert partition >= length, "partition smaller than the volume"
with open(out, "wb") as o:
    o.write(open(begin, "rb").read())
    o.write(volume)
    o.write(b"\0" * (partition - length))
    o.write(open(end, "rb").read())
