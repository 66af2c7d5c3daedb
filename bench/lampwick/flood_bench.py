#!/usr/bin/env python3
"""Keyed requests whose heads come in pieces, beside a flood of connects.

Starts the API program on a machine root of its own. The flood: 600
clients of another user (nobody, through setpriv; the same user when not
run as root) that connect, say nothing, wait to be cut and connect again,
in a process of their own. Beside it, in the same run, 30 keyed clients of
this user at once, each sending "GET plans" with its head in 10 pieces a
gap apart (1, 3, 10 and 50 ms). Prints, for each gap, how many of the 30
were answered 200 with the flood and without it (the peer: the same
requests alone), the p50 of their times and its ratio, and how many
connections the flood made meanwhile.

  bench/lampwick/flood_bench.py --program build/release/lampwick/lampwick [--rounds 3]
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import start_api_program  # noqa: E402


def flood(port, count):
    """The flood itself (run as the other user): until stdin ends; prints
    the connections it made."""
    sel = selectors.DefaultSelector()
    made = [0]

    def connect():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        made[0] += 1
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        connect()
    sel.register(sys.stdin, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select(timeout=0.05):
            if key.fileobj is sys.stdin:
                print(made[0], flush=True)
                return
            s = key.fileobj
            sel.unregister(s)
            s.close()
            connect()
        while len(sel.get_map()) - 1 < count:
            connect()


def keyed(port, key, gap):
    """One keyed GET plans in 10 pieces a gap apart: (status, seconds)."""
    head = (f"GET /{key}/plans HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Connection: close\r\n\r\n").encode()
    start = time.perf_counter()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        for i in range(10):
            s.sendall(head[i * len(head) // 10:(i + 1) * len(head) // 10])
            if i < 9:
                time.sleep(gap)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        s.close()
        status = int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    return status, time.perf_counter() - start


def round_of(port, key, gap, clients):
    results = [None] * clients
    gate = threading.Barrier(clients)

    def one(i):
        gate.wait()
        results[i] = keyed(port, key, gap)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--flood", type=int, nargs=2, metavar=("PORT", "COUNT"), help=argparse.SUPPRESS)
    parser.add_argument("--clients", type=int, default=600)
    parser.add_argument("--keyed", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.flood:
        flood(*args.flood)
        return 0

    with tempfile.TemporaryDirectory() as root:
        server, url = start_api_program(args.program, root, "-bench")
        base = urllib.parse.urlparse(url)
        port, key = base.port, base.path.strip("/")
        as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        print("flood:", "uid 65534" if as_other else "this user (not root)")
        try:
            round_of(port, key, 0.001, 5)  # warm up
            for gap in (0.001, 0.003, 0.010, 0.050):
                alone, flooded, made = [], [], 0
                for _ in range(args.rounds):
                    alone += round_of(port, key, gap, args.keyed)
                    crowd = subprocess.Popen(as_other + [sys.executable, os.path.abspath(__file__), "--flood",
                                                         str(port), str(args.clients)],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    time.sleep(1.0)  # every waiting slot taken, the churn going
                    flooded += round_of(port, key, gap, args.keyed)
                    made += int(crowd.communicate("", timeout=60)[0].strip() or 0)
                a200 = [t for s, t in alone if s == 200]
                f200 = [t for s, t in flooded if s == 200]
                p_alone = statistics.median(a200) if a200 else float("nan")
                p_flood = statistics.median(f200) if f200 else float("nan")
                print(f"gap {gap * 1000:4.0f} ms: answered {len(a200)}/{len(alone)} alone, "
                      f"{len(f200)}/{len(flooded)} in the flood ({made} connections made); "
                      f"p50 {p_alone * 1000:.0f} ms alone, {p_flood * 1000:.0f} ms in the flood, "
                      f"ratio {p_flood / p_alone:.2f}")
        finally:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(f"GET /{key}/stop HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                s.recv(4096)
                s.close()
            except OSError:
                pass
            server.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
