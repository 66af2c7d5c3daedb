#!/usr/bin/env python3
"""Reads a restore log (restoreLog.txt) on its own and prints its entries as
a JSON list, for tests that check what the restore wrote:

    restorelog.py LOG [--summary]

Each entry: {"time", "type"} and, by type,
    N n R  "path", "error"
    c m    "uri", "error"
    L l    "backupURI", "device"
    E      "error"
    other  "rest" (the line after its type)
An error is {"domain", "code", "message", "props", "cause"}. With --summary
one line per entry instead: type, path (or URI, or backup URI and device),
error domain, code and message, separated by tabs.
"""
import json
import sys

UNESCAPE = {"n": "\n", "r": "\r", ";": ","}


class Line:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def expect(self, chars):
        c = self.text[self.pos] if self.pos < len(self.text) else ""
        if not c or c not in chars:
            raise ValueError("expected %r at %d in %r" % (chars, self.pos, self.text))
        self.pos += 1
        return c

    def until(self, ends, escaped):
        out = []
        while self.pos < len(self.text) and self.text[self.pos] not in ends:
            c = self.text[self.pos]
            if escaped and c == "\\":
                self.pos += 1
                c = self.text[self.pos]
                c = UNESCAPE.get(c, c)
            out.append(c)
            self.pos += 1
        return "".join(out)

    def quoted(self):
        self.expect('"')
        s = self.until('"', True)
        self.expect('"')
        return s

    def field(self, escaped):
        s = self.until(",", escaped)
        if self.pos < len(self.text):
            self.expect(",")
        return s

    def mapping(self):
        self.expect("{")
        m = {}
        if self.text[self.pos] == "}":
            self.pos += 1
            return m
        while True:
            k = self.quoted()
            self.expect(":")
            m[k] = self.quoted()
            if self.expect(",}") == "}":
                return m

    def end(self):
        if self.pos != len(self.text):
            raise ValueError("trailing text in %r" % self.text)


def error(line):
    domain = line.field(True)
    code = line.field(False)
    props = line.mapping()
    if domain == "_" and code == "_":
        return None
    cause = props.pop("-cause-", None)
    return {
        "domain": domain,
        "code": int(code),
        "message": props.pop("-msg-", ""),
        "props": props,
        "cause": error(Line(cause)) if cause is not None else None,
    }


def entry(text):
    time, kind, rest = text.split(",", 2)
    e = {"time": time, "type": kind}
    line = Line(rest)
    if kind in "NnR":
        e["path"] = line.quoted()
        line.expect(",")
        e["error"] = error(line)
    elif kind in "cm":
        e["uri"] = line.quoted()
        line.expect(",")
        e["error"] = error(line)
    elif kind in "Ll":
        e["backupURI"] = line.quoted()
        line.expect(",")
        e["device"] = line.quoted()
    elif kind == "E":
        e["error"] = error(line)
    else:
        e["rest"] = rest
        return e
    line.end()
    return e


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        entries = [entry(t.rstrip("\n")) for t in f if t.strip()]
    if "--summary" not in sys.argv[2:]:
        json.dump(entries, sys.stdout, indent=1, sort_keys=True)
        return
    for e in entries:
        where = e.get("path", e.get("uri", e.get("backupURI", "")))
        if "device" in e:
            where += " -> " + e["device"]
        err = e.get("error") or {"domain": "", "code": "", "message": ""}
        print("\t".join([e["type"], where, err["domain"], str(err["code"]), err["message"]]))


if __name__ == "__main__":
    main()
