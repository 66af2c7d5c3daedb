#!/usr/bin/env python3
"""Reads a file-copy folder meta file with python's json ("read FILE":
prints each item's key, times in microseconds and sizes, None for what is
missing), or writes one as another writer would ("write FILE")."""
import datetime
import json
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def micros(text):
    if text is None:
        return None
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    d = t - EPOCH
    return (d.days * 86400 + d.seconds) * 1000000 + d.microseconds


if sys.argv[1] == "read":
    with open(sys.argv[2], "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    out = []
    for key, item in sorted(doc["items"].items()):
        out.append([key, micros(item.get("m")), item.get("s"), micros(item.get("pm")), item.get("ps")])
    json.dump(out, sys.stdout)
else:
    doc = {"items": {
        "full.txt": {"m": "2024-03-05T13:07:33.250001Z", "s": 12345678901, "pm": "2024-03-01T00:00:00.000000Z",
                     "ps": 7},
        "zone.txt": {"m": "2024-03-05T14:07:33.000002+01:00"},
        "only-size.txt": {"s": 0},
        "null-time.txt": {"m": None, "s": 3},
        "skipped.txt": None,
        "empty.txt": {},
        "\u4e2d\u6587.txt": {"pm": "1969-12-31T23:59:59.999999Z", "ps": 1},
    }, "other": [1, 2]}
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
