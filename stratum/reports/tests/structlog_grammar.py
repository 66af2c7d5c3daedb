#!/usr/bin/env python3
"""An independent reader and writer of the structured log line grammar.

check LOG EXPECT   parses every line of LOG, compares it with the record
                   of the same number in EXPECT and writes it back,
                   which must give the line byte for byte.
generate SEED N LOG EXPECT
                   writes N random entries and their records.

A record is one line of tab-separated fields; texts are hex of their
UTF-8, numbers decimal, times whole seconds since 1970 or "unset".
"""
import calendar
import random
import sys
import time

UNSET = "xxxx-xx-xxTxx:xx:xx"
UNSET_PRECISE = UNSET + ".xxxxxx"


class ParseError(Exception):
    pass


class Tokenizer:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def eos(self):
        return self.pos >= len(self.text)

    def try_one_of(self, chars):
        if self.eos():
            raise ParseError("end of text")
        c = self.text[self.pos]
        if c in chars:
            self.pos += 1
            return c
        return None

    def expect(self, chars):
        c = self.try_one_of(chars)
        if c is None:
            raise ParseError("expected one of %r at %d" % (chars, self.pos))
        return c

    def expect_or_eos(self, chars):
        return None if self.eos() else self.expect(chars)

    def until_char(self, c):
        end = self.text.find(c, self.pos)
        if end < 0:
            end = len(self.text)
        s = self.text[self.pos:end]
        self.pos = end
        return s

    def rest(self):
        s = self.text[self.pos:]
        self.pos = len(self.text)
        return s

    def unescaped(self, ends, required):
        out = []
        while True:
            if self.eos():
                if required:
                    raise ParseError("end of text before %r" % ends)
                return "".join(out)
            c = self.text[self.pos]
            if c in ends:
                return "".join(out)
            self.pos += 1
            if c != "\\":
                out.append(c)
                continue
            if self.eos():
                raise ParseError("backslash at the end")
            n = self.text[self.pos]
            self.pos += 1
            out.append({'"': '"', "\\": "\\", ";": ",", "n": "\n", "r": "\r"}.get(n, "\\" + n))


def field(t, unescape):
    s = t.unescaped(",", False) if unescape else t.until_char(",")
    t.expect_or_eos(",")
    return s


def quoted(t):
    t.expect('"')
    s = t.unescaped('"', True)
    t.expect('"')
    return s


def parse_map(t):
    m = {}
    t.expect("{")
    if t.try_one_of("}"):
        return m
    while True:
        k = quoted(t)
        t.expect(":")
        m[k] = quoted(t)
        if t.expect(",}") == "}":
            return m


def parse_int(s):
    if not s or not (s.isdigit() or (s[0] == "-" and s[1:].isdigit())) or s.startswith("+"):
        raise ParseError("not an integer: %r" % s)
    if not s.isascii():
        raise ParseError("not an integer: %r" % s)
    return int(s)


def parse_stamp(s):
    if s == UNSET:
        return None
    return calendar.timegm(time.strptime(s, "%Y-%m-%dT%H:%M:%S"))


def parse_error(t):
    domain = field(t, True)
    code = field(t, False)
    if domain == "_" and code == "_":
        t.expect("{")
        t.expect("}")
        return None
    code = parse_int(code)
    props = parse_map(t)
    cause = props.pop("-cause-", "")
    message = props.pop("-msg-", "")
    return {"domain": domain, "code": code, "message": message, "props": props,
            "cause": parse_error(Tokenizer(cause)) if cause else None}


def utf16_key(s):
    return s.encode("utf-16-be", "surrogatepass")


def write_quoted(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r") + '"'


def write_escaped(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace(",", "\\;")


def write_map(m):
    return "{" + ",".join(write_quoted(k) + ":" + write_quoted(m[k]) for k in sorted(m, key=utf16_key)) + "}"


def write_error(e):
    if e is None:
        return "_,_,{}"
    m = dict(e["props"])
    m["-msg-"] = e["message"]
    if e["cause"] is not None:
        m["-cause-"] = write_error(e["cause"])
    return write_escaped(e["domain"]) + "," + str(e["code"]) + "," + write_map(m)


def write_stamp(t):
    return UNSET if t is None else time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t))


STATUS = {"U": 0, "C": 1, "E": 2}
STATUS_TEXT = {v: k for k, v in STATUS.items()}
FILE_TYPES = {"FI": 1, "FO": 2, "SY": 3, "SP": 4}
FILE_TYPE_TEXT = {v: k for k, v in FILE_TYPES.items()}
VOLUME_TYPES = {"full": 0, "reverseIncremental": 1}
VOLUME_TYPE_TEXT = {v: k for k, v in VOLUME_TYPES.items()}
RESULTS = ["VERIFICATION ABORTED", "VERIFICATION FAILED", "VERIFICATION SUCCESSFULL",
           "VERIFICATION DETECTED ERRORS", "VERIFIED AND REPAIRED"]


def parse_line(line):
    """An entry as a dict with its type character and its values."""
    t = Tokenizer(line)
    stamp = t.until_char(",")
    t.expect_or_eos(",")
    typ = field(t, False)
    if len(typ) != 1:
        raise ParseError("type field %r" % typ)
    head = line[:len(stamp) + 1 + len(typ) + 1]
    body = line[len(head):] if len(line) > len(head) else ""
    e = {"type": typ, "time": parse_stamp(stamp)}
    b = Tokenizer(body)
    if typ == "I":
        e["code"] = body
    elif typ == "E":
        e["error"] = parse_error(b)
        if e["error"] is None:
            raise ParseError("error entry without error")
    elif typ == "F":
        e["path"] = body.replace('"{', "\r").replace('"}', "\n").replace('"*', '"')
    elif typ == "T":
        e["status"] = STATUS.get(field(b, False), 0)
        e["faulty"] = 1 if field(b, False) == "E" else 0
        e["filetype"] = FILE_TYPES.get(field(b, False), 0)
        e["name"] = quoted(b)
        b.expect(",")
        e["size"] = parse_int(field(b, False))
        e["mtime"] = parse_stamp(field(b, False))
        e["error"] = parse_error(b) if e["status"] == 2 else None
    elif typ == "M":
        e["name"] = quoted(b)
        b.expect(",")
        e["offset"] = parse_int(field(b, True))
    elif typ == "V":
        for k in ("id", "mount", "label"):
            e[k] = quoted(b)
            b.expect(",")
        e["size"] = parse_int(field(b, False))
        vt = field(b, False)
        if vt not in VOLUME_TYPES:
            raise ParseError("volume type %r" % vt)
        e["vtype"] = VOLUME_TYPES[vt]
        for k in ("src", "dst", "overhead"):
            e[k] = parse_int(field(b, False))
        e["error"] = parse_error(b) if not b.eos() else None
        e["bad"] = [0, 0, 0]
        if not b.eos():
            b.expect(",")
            e["bad"] = [parse_int(field(b, False)) for _ in range(3)]
    elif typ == "W":
        e["result"] = RESULTS.index(body) if body in RESULTS else 0
    else:
        raise ParseError("unknown type %r" % typ)
    return e


def write_line(e):
    typ = e["type"]
    head = write_stamp(e["time"]) + "," + typ + ","
    if typ == "I":
        return head + e["code"]
    if typ == "E":
        return head + write_error(e["error"])
    if typ == "F":
        return head + e["path"].replace('"', '"*').replace("\r", '"{').replace("\n", '"}')
    if typ == "T":
        s = ",".join([STATUS_TEXT[e["status"]], "E" if e["faulty"] else "K", FILE_TYPE_TEXT.get(e["filetype"], "UK"),
                      write_quoted(e["name"]), str(e["size"]), write_stamp(e["mtime"])])
        if e["status"] == 2:
            s += "," + write_error(e["error"])
        return head + s
    if typ == "M":
        return head + write_quoted(e["name"]) + "," + str(e["offset"])
    if typ == "V":
        return head + ",".join([write_quoted(e["id"]), write_quoted(e["mount"]), write_quoted(e["label"]),
                                str(e["size"]), VOLUME_TYPE_TEXT[e["vtype"]], str(e["src"]), str(e["dst"]),
                                str(e["overhead"]), write_error(e["error"])] + [str(n) for n in e["bad"]])
    if typ == "W":
        return head + RESULTS[e["result"]]
    raise ValueError(typ)


def hx(s):
    return s.encode("utf-8", "surrogatepass").hex()


def unhx(h):
    return bytes.fromhex(h).decode("utf-8")


def tm(t):
    return "unset" if t is None else str(t)


def error_record(e):
    levels = []
    while e is not None:
        props = [x for k in sorted(e["props"], key=utf16_key) for x in (hx(k), hx(e["props"][k]))]
        levels.append([hx(e["domain"]), str(e["code"]), hx(e["message"]), str(len(e["props"]))] + props)
        e = e["cause"]
    return [str(len(levels))] + [x for level in levels for x in level]


def record(e):
    typ = e["type"]
    r = [typ, tm(e["time"])]
    if typ == "I":
        r.append(hx(e["code"]))
    elif typ == "E":
        r += error_record(e["error"])
    elif typ == "F":
        r.append(hx(e["path"]))
    elif typ == "T":
        r += [str(e["status"]), str(e["faulty"]), str(e["filetype"]), hx(e["name"]), str(e["size"]), tm(e["mtime"])]
        r += error_record(e["error"])
    elif typ == "M":
        r += [hx(e["name"]), str(e["offset"])]
    elif typ == "V":
        r += [hx(e["id"]), hx(e["mount"]), hx(e["label"]), str(e["size"]), str(e["vtype"]), str(e["src"]),
              str(e["dst"]), str(e["overhead"])]
        r += error_record(e["error"])
        r += [str(n) for n in e["bad"]]
    elif typ == "W":
        r.append(str(e["result"]))
    return "\t".join(r)


POOL = (list("abcXYZ019 _-|:\\\",;{}*nr\"\\") + ["\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f"] +
        ["ä", "ß", "€", "漢", "\ufffd", "\U0001f600", "\U00010000", "\U0010ffff"])


def text(rng, allow_breaks=True, n=None):
    pool = POOL if allow_breaks else [c for c in POOL if c not in "\r\n"]
    return "".join(rng.choice(pool) for _ in range(rng.randrange(0, 12) if n is None else n))


def stamp(rng):
    return None if rng.random() < 0.1 else rng.randrange(946684800, 4102444800)


def number(rng):
    return rng.choice([0, -1, 1, 2**63 - 1, -2**63, rng.randrange(-2**63, 2**63), rng.randrange(0, 10**6)])


def error(rng, depth=0):
    props = {}
    for _ in range(rng.randrange(0, 4)):
        k = text(rng)
        if k not in ("-msg-", "-cause-"):
            props[k] = text(rng)
    return {"domain": text(rng), "code": number(rng), "message": text(rng), "props": props,
            "cause": error(rng, depth + 1) if depth < 3 and rng.random() < 0.4 else None}


def random_entry(rng):
    typ = rng.choice("IEFTMVW")
    e = {"type": typ, "time": stamp(rng)}
    if typ == "I":
        e["code"] = text(rng, allow_breaks=False)
    elif typ == "E":
        e["error"] = error(rng)
    elif typ == "F":
        e["path"] = rng.choice(["C:\\", "|$|/", "|:p/", ""]) + text(rng)
    elif typ == "T":
        e.update(status=rng.randrange(3), faulty=rng.randrange(2), filetype=rng.randrange(5), name=text(rng),
                 size=number(rng), mtime=stamp(rng))
        e["error"] = error(rng) if e["status"] == 2 and rng.random() < 0.8 else None
    elif typ == "M":
        e.update(name=text(rng), offset=rng.randrange(-720, 841))
    elif typ == "V":
        e.update(id=text(rng), mount=text(rng), label=text(rng), size=number(rng), vtype=rng.randrange(2),
                 src=number(rng), dst=number(rng), overhead=number(rng),
                 error=error(rng) if rng.random() < 0.5 else None,
                 bad=[number(rng) for _ in range(3)])
    elif typ == "W":
        e["result"] = rng.randrange(5)
    return e


def check(log_path, expect_path):
    lines = open(log_path, "rb").read().split(b"\n")
    if lines[-1] != b"":
        print("log does not end with a line feed")
        return 1
    lines = lines[:-1]
    expected = open(expect_path, "rb").read().decode("ascii").split("\n")[:-1]
    if len(lines) != len(expected):
        print("%d lines, %d records" % (len(lines), len(expected)))
        return 1
    bad = 0
    for i, (raw, want) in enumerate(zip(lines, expected)):
        line = raw.decode("utf-8")
        try:
            e = parse_line(line)
        except ParseError as err:
            print("line %d does not parse: %s: %r" % (i + 1, err, line))
            bad += 1
            continue
        got = record(e)
        if got != want:
            print("line %d reads differently:\n  line %r\n  ours %s\n  want %s" % (i + 1, line, got, want))
            bad += 1
        elif write_line(e).encode("utf-8") != raw:
            print("line %d is written differently:\n  ours %r\n  line %r" % (i + 1, write_line(e), line))
            bad += 1
    print("%d lines, %d disagree" % (len(lines), bad))
    return 1 if bad else 0


def generate(seed, n, log_path, expect_path):
    rng = random.Random(seed)
    with open(log_path, "wb") as log, open(expect_path, "wb") as expect:
        for _ in range(n):
            e = random_entry(rng)
            log.write(write_line(e).encode("utf-8") + b"\n")
            expect.write(record(e).encode("ascii") + b"\n")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    sys.exit(generate(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]))
