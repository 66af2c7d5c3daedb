#!/usr/bin/env python3
"""Writes a restore selection tree as JSON text to the file named first:
"deep N" nests N entries, each partially selected with one child;
"flat N" is one entry with N fully selected children."""
import json
import sys

path, shape, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
if shape == "deep":
    # Built from the innermost entry out; written without recursion by
    # joining the text, since json.dumps recurses once per level.
    head = "".join('{"itemId":"i%d","selection":"partiallySelected","childrenIfPartial":[' % level
                   for level in range(1, count))
    inner = '{"itemId":"i%d","selection":"fullySelected","childrenIfPartial":[]}' % count
    text = head + inner + "]}" * (count - 1)
else:
    children = [{"itemId": "c%d" % i, "selection": "fullySelected"} for i in range(count)]
    text = json.dumps({"itemId": "root", "selection": "partiallySelected", "childrenIfPartial": children},
                      separators=(",", ":"))
sys.setrecursionlimit(20000)
json.loads(text)  # it is JSON
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
