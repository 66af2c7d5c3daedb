#!/usr/bin/env python3
"""A status watcher written from the wire format alone: basq's handshake
byte, then messages of uint8 type, int32 length and body, little-endian.
Prints one JSON object per exchange."""
import json
import socket
import struct
import sys


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def send(s, type_, body):
    s.sendall(struct.pack("<Bi", type_, len(body)) + body)


def receive(s):
    type_, length = struct.unpack("<Bi", read_exact(s, 5))
    return type_, read_exact(s, length)


def decode_status(body):
    version, record_version, action, progress, done, total = struct.unpack_from("<BBidqq", body, 0)
    pos = struct.calcsize("<BBidqq")
    (units,) = struct.unpack_from("<I", body, pos)
    pos += 4
    item = body[pos:pos + 2 * units].decode("utf-16-le")
    pos += 2 * units
    item_size, item_done, elapsed, prepare = struct.unpack_from("<qqqq", body, pos)
    pos += 32
    assert pos == len(body), "trailing bytes"
    return dict(version=version, recordVersion=record_version, action=action, progress=progress, done=done,
                total=total, item=item, itemSize=item_size, itemDone=item_done, elapsed=elapsed, prepare=prepare)


def main():
    path, script = sys.argv[1], sys.argv[2:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(path)
    admitted = read_exact(s, 1)[0]
    print(json.dumps({"admitted": admitted}), flush=True)
    if not admitted:
        return
    for step in script:
        if step == "status":
            send(s, 160, b"\x01")
        else:  # a message type of no meaning here, with a body of three bytes
            send(s, int(step), b"abc")
        type_, body = receive(s)
        if type_ == 161:
            print(json.dumps(decode_status(body)), flush=True)
        else:
            print(json.dumps({"type": type_, "size": len(body), "text": body.decode("utf-16-le", "replace")}),
                  flush=True)


if __name__ == "__main__":
    main()
