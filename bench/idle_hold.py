#!/usr/bin/env python3
"""Holds idle TCP connections to one server and times normal requests meanwhile.

  idle_hold.py HOST PORT COUNT SECONDS REQUEST_HOST PATH PIDFILE

PIDFILE names the server's processes (one or more pids). Opens COUNT connections that send nothing (reopening any the server closes),
then for SECONDS sends one request a time over a fresh connection every 20 ms
and prints, as key=value lines: the connections held, the server's threads and
resident memory before and while holding them, and the p50/p99 of the requests.
"""
import os
import selectors
import socket
import sys
import time


def proc_status(pids):
    """Threads and resident KiB, summed over the processes."""
    threads = rss = 0
    for pid in pids:
        out = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
        threads += int(out["Threads"])
        rss += int(out["VmRSS"].split()[0])
    return threads, rss


def main():
    host, port, count, seconds, req_host, path, pidfile = sys.argv[1:8]
    port, count, seconds = int(port), int(count), float(seconds)
    pid = [int(p) for p in open(pidfile).read().split()]
    threads0, rss0 = proc_status(pid)
    sel = selectors.DefaultSelector()

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    reopened = 0
    max_threads = 0
    samples = []
    request = f"GET {path} HTTP/1.1\r\nHost: {req_host}\r\nConnection: close\r\n\r\n".encode()
    end = time.monotonic() + seconds
    rss = rss0
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                open_one()
                reopened += 1
        t0 = time.monotonic()
        c = socket.create_connection((host, port), timeout=10)
        c.sendall(request)
        got = b""
        while b"\r\n" not in got:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
        samples.append(time.monotonic() - t0)
        c.close()
        threads, rss = proc_status(pid)
        max_threads = max(max_threads, threads)
        time.sleep(0.02)
    samples.sort()
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    print(f"held={count} reopened={reopened}")
    print(f"threads_before={threads0} threads_max={max_threads}")
    print(f"rss_before_kib={rss0} rss_holding_kib={rss} bytes_per_conn={(rss - rss0) * 1024 // max(count, 1)}")
    print(f"requests={len(samples)} p50_ms={p(0.50):.2f} p99_ms={p(0.99):.2f}")


if __name__ == "__main__":
    main()
