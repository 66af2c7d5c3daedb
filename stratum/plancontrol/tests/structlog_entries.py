#!/usr/bin/env python3
"""Prints each entry of a structured log as the independent grammar reader
reads it: "I:<code>" for info entries, "E:<domain>:<code>" for errors (with
"+fatal" when the error says it ended the run), the type character for the
others. Exits 1 when a line does not parse."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "reports", "tests"))
import structlog_grammar  # noqa: E402

with open(sys.argv[1], "rb") as f:
    data = f.read().decode("utf-8")
if data and not data.endswith("\n"):
    print("log does not end with a line feed")
    sys.exit(1)
for n, line in enumerate(data.split("\n")[:-1]):
    typ = line.split(",")[1] if line.count(",") >= 2 else ""
    if typ == "N":  # statistics: the grammar reader does not know their body
        print(typ)
        continue
    try:
        e = structlog_grammar.parse_line(line)
    except structlog_grammar.ParseError as err:
        print("line %d does not parse: %s" % (n + 1, err))
        sys.exit(1)
    if e["type"] == "I":
        print("I:" + e["code"])
    elif e["type"] == "E":
        err = e["error"]
        print("E:%s:%d%s" % (err["domain"], err["code"], "+fatal" if err["props"].get("fatalBackupError") else ""))
    else:
        print(e["type"])
