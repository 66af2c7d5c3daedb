#!/usr/bin/env python3
"""A peer of the backup service written from the wire format alone: basq's
handshake byte (1 admitted, 0 refused), then framed messages of uint8 type,
int32 length and body, little-endian; strings are a uint32 count of UTF-16
units and the units. The service status address sends bare records instead.

Arguments: socket path, then steps:
  send TYPE FIELD...   one message; fields u8:N b:N i32:N i64:N s:TEXT, and
                       deep:N, a string of N elements nested in each other
  split TYPE FIELD...  the same in three pieces with pauses between them
  recv                 one message, printed as JSON (errors decoded)
  status               one bare status record, printed as JSON
  hold                 prints "held" and keeps the connection until stdin ends
  close                closes the connection
Prints {"admitted": N} first, one JSON line per recv/status."""
import json
import socket
import struct
import sys
import time


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def enc_string(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def encode(fields):
    body = b""
    for f in fields:
        kind, _, value = f.partition(":")
        if kind == "u8":
            body += struct.pack("<B", int(value))
        elif kind == "b":
            body += struct.pack("<B", 1 if int(value) else 0)
        elif kind == "i32":
            body += struct.pack("<i", int(value))
        elif kind == "i64":
            body += struct.pack("<q", int(value))
        elif kind == "s":
            body += enc_string(value)
        elif kind == "deep":
            body += enc_string("<a>" * int(value) + "</a>" * int(value))
        else:
            raise ValueError("unknown field " + f)
    return body


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return values[0] if len(values) == 1 else values

    def string(self):
        n = self.take("<I")
        text = self.data[self.pos:self.pos + 2 * n].decode("utf-16-le")
        self.pos += 2 * n
        return text


def decode(type_, body):
    r = Reader(body)
    out = {"type": type_, "length": len(body)}
    if type_ == 100:
        chain = []
        for _ in range(r.take("<i")):
            chain.append({"message": r.string(), "domain": r.string(), "code": r.take("<q"), "props": r.string()})
        out["errors"] = chain
    elif type_ == 9:
        out["version"], out["result"] = r.take("<B"), r.take("<i")
        out["hasError"] = r.take("<B")
    elif type_ == 22:
        out["version"], out["found"] = r.take("<B"), r.take("<B")
    elif type_ == 107:
        out["version"], out["shutdown"] = r.take("<B"), r.take("<B")
        out["plans"] = [r.string() for _ in range(r.take("<i"))]
    return out


def decode_status(s):
    version = read_exact(s, 1)[0]
    if version != 2:
        return {"version": version}

    def string():
        (n,) = struct.unpack("<I", read_exact(s, 4))
        return read_exact(s, 2 * n).decode("utf-16-le")

    out = {"version": version, "plan": string()}
    out["state"], out["reasons"], has_info = struct.unpack("<iIB", read_exact(s, 9))
    if has_info:
        out["abortAppID"], out["abortName"] = string(), string()
        out["abortFlag"], out["logOff"] = struct.unpack("<Bq", read_exact(s, 9))
    return out


def main():
    path, steps = sys.argv[1], sys.argv[2:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(path)
    admitted = read_exact(s, 1)[0]
    print(json.dumps({"admitted": admitted}), flush=True)
    if not admitted:
        return
    i = 0
    while i < len(steps):
        step = steps[i]
        i += 1
        if step in ("send", "split"):
            type_ = int(steps[i])
            i += 1
            fields = []
            while i < len(steps) and ":" in steps[i]:
                fields.append(steps[i])
                i += 1
            body = encode(fields)
            frame = struct.pack("<Bi", type_, len(body)) + body
            if step == "send":
                s.sendall(frame)
            else:
                for piece in (frame[:1], frame[1:4], frame[4:]):
                    s.sendall(piece)
                    time.sleep(0.3)
        elif step == "recv":
            type_, length = struct.unpack("<Bi", read_exact(s, 5))
            print(json.dumps(decode(type_, read_exact(s, length))), flush=True)
        elif step == "status":
            print(json.dumps(decode_status(s)), flush=True)
        elif step == "hold":
            print("held", flush=True)
            sys.stdin.read()
        elif step == "close":
            s.close()
            return
        else:
            raise ValueError("unknown step " + step)


main()
