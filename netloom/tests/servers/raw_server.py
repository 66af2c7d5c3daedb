#!/usr/bin/env python3
"""A raw-socket peer for the HTTP client's tests. Listens on 127.0.0.1 at a
free port and prints the port. Modes:

  record DIR  reads each request (head, then a body of its Content-Length,
           or a chunked body, kept decoded; "100 Continue" first when the
           head expects it), writes its bytes to DIR/request-<n>, prints
           "REQUEST " and that path, answers 200
  early    reads the request head, answers 201 at once without reading the
           body, then reads and drops what comes until the peer closes
  no100 DIR  the same, but never answers "100 Continue"
  head DIR  reads the request head only, writes it to DIR/request-<n>,
           prints "REQUEST " and that path, and closes
  badlength  reads the request head, answers 200 with the Content-Length
           given twice (which the request's header map joins into a text
           that is not a number), sends "hello" and closes
  reset    reads the request head, then resets the connection
  headcut  reads the request, answers a status line and half a header
           field, and closes (an answer broken off inside its head)
  badhead  reads the request, answers a whole head whose status line is
           no HTTP one, and closes
  hang     reads the request head, then nothing more, and keeps the
           connection open
  hangreset  reads the request head, waits half a second, then resets
  interim2 reads the request head, answers "100 Continue" twice, reads the
           body, answers 200
  dropbody  the first request gets 200 with a Content-Length of 100, 10
           bytes of body, and the connection closed; later ones the whole
           body ("0123456789" ten times)
  stallbody the same, but the first connection stays open after the 10
           bytes and sends nothing more
  closefirst the first request is read and its connection closed without
           a word; later ones get the whole body
  greetclose  reads what the client sends first (a TLS client's hello) and
           closes: a handshake broken off by the peer
  greetreset  the same, but resets the connection
  once     each connection's first request gets 200 "ok" and the connection
           is kept; the second request's head is read and the connection
           closed without a word (a keep-alive peer that went away)
"""
import socket
import struct
import sys
import threading
import time


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data, b"", 0
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return head, rest, length


def read_chunked(conn, rest):
    """Decodes a chunked body whose first bytes are rest."""
    body = b""

    def need(n):
        nonlocal rest
        while len(rest) < n:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError("connection closed inside a chunked body")
            rest += chunk

    def line():
        nonlocal rest
        while b"\r\n" not in rest:
            need(len(rest) + 1)
        text, _, rest = rest.partition(b"\r\n")
        return text

    while True:
        size = int(line().split(b";")[0], 16)
        if size == 0:
            while line():
                pass
            return body
        need(size + 2)
        body += rest[:size]
        if rest[size:size + 2] != b"\r\n":
            raise ValueError("chunk without its CRLF")
        rest = rest[size + 2:]


def read_request(conn, answer_expect=False):
    head, rest, length = read_head(conn)
    if answer_expect and b"expect: 100-continue" in head.lower():
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        return head + b"\r\n\r\n" + read_chunked(conn, rest)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


counter = [0]
counter_lock = threading.Lock()


def serve(conn, mode):
    with conn:
        if mode in ("greetclose", "greetreset"):
            conn.recv(65536)
            if mode == "greetreset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if mode in ("reset", "hang", "hangreset"):
            read_head(conn)
            if mode == "hang":
                time.sleep(3600)
            if mode == "hangreset":
                time.sleep(0.5)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if mode == "interim2":
            head, rest, length = read_head(conn)
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n")
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            return
        if mode == "head":
            head, _, _ = read_head(conn)
            with counter_lock:
                counter[0] += 1
                path = "%s/request-%d" % (sys.argv[2], counter[0])
            with open(path, "wb") as f:
                f.write(head + b"\r\n\r\n")
            print("REQUEST " + path, flush=True)
            return
        if mode == "once":
            read_request(conn, True)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            read_head(conn)
            return
        if mode in ("dropbody", "stallbody", "closefirst"):
            read_request(conn)
            with counter_lock:
                counter[0] += 1
                first = counter[0] == 1
            body = b"0123456789" * 10
            head = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
            if not first:
                conn.sendall(head + body)
                return
            if mode == "closefirst":
                return
            conn.sendall(head + body[:10])
            if mode == "stallbody":
                time.sleep(3600)
            return
        if mode == "early":
            read_head(conn)
            conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            while conn.recv(65536):
                pass
            return
        if mode in ("headcut", "badhead"):
            read_request(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Ty" if mode == "headcut" else
                         b"HTTQ/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            return
        if mode == "badlength":
            read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
            return
        request = read_request(conn, mode == "record")
        with counter_lock:
            counter[0] += 1
            path = "%s/request-%d" % (sys.argv[2], counter[0])
        with open(path, "wb") as f:
            f.write(request)
        print("REQUEST " + path, flush=True)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


def main():
    mode = sys.argv[1]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
