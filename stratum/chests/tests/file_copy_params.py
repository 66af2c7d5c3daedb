#!/usr/bin/env python3
"""Decodes a file-copy "params" file as the base library's data streams lay
it out (little-endian int32, a string as a uint32 count of UTF-16 units and
the units in UTF-16LE, bool as one byte) and prints it as JSON; refuses
trailing bytes."""
import json
import struct
import sys

data = open(sys.argv[1], "rb").read()
version, max_len, count = struct.unpack_from("<iiI", data, 0)
at = 12
chars = data[at:at + 2 * count].decode("utf-16-le")
at += 2 * count
flags = list(data[at:at + 3])
at += 3
assert at == len(data), "trailing bytes"
assert all(f in (0, 1) for f in flags)
json.dump({"version": version, "maxNameLength": max_len, "charsToEscape": chars,
           "zipWrapped": bool(flags[0]), "compress": bool(flags[1]), "encrypt": bool(flags[2])}, sys.stdout)
