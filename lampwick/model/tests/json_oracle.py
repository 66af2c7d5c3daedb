#!/usr/bin/env python3
"""Checks the model's JSON texts with Python's own reader.

compare FILE: lines "name<TAB>theirs<TAB>ours"; both must hold the same
value, member by member (the order of members aside).
written FILE: lines "name<TAB>expected<TAB>ours"; ours must hold the
expected value with its members in the expected order and carry no
whitespace outside strings.
reals FILE: lines "hex<TAB>ours"; ours is a JSON number that reads as the
double whose float.hex form is hex.
Prints every difference and exits 1 when there is one.
"""
import json
import sys


def differences(path, a, b, ordered):
    if isinstance(a, dict) and isinstance(b, dict):
        if ordered and list(a) != list(b):
            yield f"{path}: members {list(a)} != {list(b)}"
            return
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                yield f"{path}.{key}: only in {'ours' if key in b else 'theirs'}"
            else:
                yield from differences(f"{path}.{key}", a[key], b[key], ordered)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            yield f"{path}: {len(a)} elements != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(f"{path}[{i}]", x, y, ordered)
    elif type(a) is bool or type(b) is bool:
        if a is not b:
            yield f"{path}: {a!r} != {b!r}"
    elif a != b:
        yield f"{path}: {a!r} != {b!r}"


def whitespace_outside_strings(text):
    inside = escaped = False
    for c in text:
        if inside:
            inside = escaped or c != '"'
            escaped = not escaped and c == "\\"
        elif c == '"':
            inside = True
        elif c in " \t\r\n":
            return True
    return False


def main():
    mode, path = sys.argv[1], sys.argv[2]
    problems = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line:
                continue
            fields = line.split("\t")
            if mode == "reals":
                want, ours = fields
                got = float(json.loads(ours))
                if float.hex(got) != float.hex(float.fromhex(want)):
                    problems.append(f"{ours} reads as {float.hex(got)}, not {want}")
                continue
            name, theirs, ours = fields
            try:
                a, b = json.loads(theirs), json.loads(ours)
            except ValueError as e:
                problems.append(f"{name}: {e}")
                continue
            for d in differences(name, a, b, mode == "written"):
                problems.append(d)
            if mode == "written" and whitespace_outside_strings(ours):
                problems.append(f"{name}: whitespace in {ours}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
