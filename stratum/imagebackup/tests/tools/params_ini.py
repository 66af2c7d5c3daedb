#!/usr/bin/env python3
"""Reads and writes the image parameter INI text as its other reader would:
root keys without a section, values with the backslash escapes of the INI
library (\\\\, \\n, \\t, \\r, \\") and optional surrounding quotes.

  params_ini.py read FILE              prints key<TAB>value lines, in file order
  params_ini.py write FILE k=v ...     writes the keys in the order given
"""
import sys


def unescape(value):
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        value = value[1:-1]
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            n = value[i + 1]
            out.append({"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def escape(value):
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace('"', '\\"')


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "read":
        with open(path, encoding="utf-8-sig") as f:
            for line in f:
                line = line.rstrip("\r\n")
                if not line.strip() or line.lstrip().startswith((";", "#")):
                    continue
                if line.startswith("["):
                    raise SystemExit("unexpected section: " + line)
                key, _, value = line.partition("=")
                print(key.strip() + "\t" + unescape(value.strip()))
    else:
        with open(path, "w", encoding="utf-8") as f:
            for pair in sys.argv[3:]:
                key, _, value = pair.partition("=")
                f.write(key + "=" + escape(value) + "\n")


main()
