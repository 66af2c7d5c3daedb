#!/usr/bin/env python3
"""Latency of the API's routes while event streams stay open.

Starts the API program on a machine root of its own, then, in the same run:
200 concurrent requests (GET plans, GET drives, POST urls/details in turn)
with no stream open, and the same 200 requests while 20 server-sent event
streams (GET messages, each polling the facade once a second) stay open.
Prints p50 and p99 of both and their ratio (with streams over without).

  bench/lampwick/routes_bench.py --program build/ci/lampwick/lampwick [--rounds 3]
"""
import argparse
import http.client
import json
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import start_api_program  # noqa: E402


def request(base, method, path, body=None):
    url = urllib.parse.urlparse(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.perf_counter()
    conn.request(method, url.path + path, body=body, headers=headers)
    answer = conn.getresponse()
    answer.read()
    elapsed = time.perf_counter() - start
    conn.close()
    if answer.status != 200:
        raise RuntimeError(f"{method} {path}: {answer.status} {answer.reason}")
    return elapsed


def burst(base, count):
    """count requests at once, each on a thread of its own; their latencies."""
    routes = [("GET", "plans", None), ("GET", "drives", None),
              ("POST", "urls/details", json.dumps({"url": "file:///C:/data"}))]
    latencies, errors = [], []
    gate = threading.Barrier(count)

    def one(i):
        method, path, body = routes[i % len(routes)]
        gate.wait()
        try:
            latencies.append(request(base, method, path, body))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(str(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"{len(errors)} requests failed, first: {errors[0]}")
    return latencies


class Stream:
    """One open event stream, read until closed."""

    def __init__(self, base):
        url = urllib.parse.urlparse(base)
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
        self.conn.request("GET", url.path + "messages")
        self.answer = self.conn.getresponse()
        if self.answer.status != 200:
            raise RuntimeError(f"messages: {self.answer.status}")
        self.events = 0
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        try:
            while self.answer.readline():
                self.events += 1
        except Exception:  # noqa: BLE001 - the stream is closed at the end
            pass

    def close(self):
        try:
            self.conn.sock.shutdown(2)
        except OSError:
            pass
        self.conn.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--streams", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as root:
        server, base = start_api_program(args.program, root, "-bench")
        try:
            burst(base, 10)  # warm up
            quiet, busy = [], []
            for _ in range(args.rounds):
                quiet += burst(base, args.requests)
                streams = [Stream(base) for _ in range(args.streams)]
                time.sleep(1.5)  # every stream has polled at least once
                busy += burst(base, args.requests)
                for s in streams:
                    s.close()
            q50, q99 = percentile(quiet, 50), percentile(quiet, 99)
            b50, b99 = percentile(busy, 50), percentile(busy, 99)
            print(f"requests: {len(quiet)} without streams, {len(busy)} with {args.streams} streams open")
            print(f"without streams: p50 {q50 * 1000:.1f} ms, p99 {q99 * 1000:.1f} ms")
            print(f"with streams:    p50 {b50 * 1000:.1f} ms, p99 {b99 * 1000:.1f} ms")
            print(f"ratio (with / without): p50 {b50 / q50:.2f}, p99 {b99 / q99:.2f}")
            print(f"mean without {statistics.mean(quiet) * 1000:.1f} ms, with {statistics.mean(busy) * 1000:.1f} ms")
        finally:
            try:
                request(base, "GET", "stop")
            except Exception:  # noqa: BLE001
                pass
            server.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
