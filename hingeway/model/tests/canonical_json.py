#!/usr/bin/env python3
"""Writes the JSON text of the file named by the first argument as the
bridge writes records: compact, keys sorted, non-ASCII as UTF-8."""
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    value = json.load(f)
sys.stdout.buffer.write(
    json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
