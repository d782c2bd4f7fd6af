#!/usr/bin/env python3
"""Holds idle TCP connections to one server and times normal requests meanwhile.

  idle_hold.py [--tls] HOST PORT COUNT SECONDS REQUEST_HOST PATH PIDFILE

PIDFILE names the server's processes (one or more pids). Opens COUNT connections that send nothing (reopening any the server closes),
then for SECONDS sends one request a time over a fresh connection every 20 ms
and prints, as key=value lines: the connections held, the server's threads and
resident memory before and while holding them, and the p50/p99 of the requests.
With --tls every connection, the timed ones too, completes a TLS handshake
first (the server's certificate unchecked): the idle ones are then idle TLS
sessions, and the timed requests include their handshake.
"""
import os
import selectors
import socket
import ssl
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
    args = sys.argv[1:]
    tls = args[:1] == ["--tls"]
    if tls:
        args = args[1:]
    host, port, count, seconds, req_host, path, pidfile = args[:7]
    port, count, seconds = int(port), int(count), float(seconds)
    pid = [int(p) for p in open(pidfile).read().split()]
    threads0, rss0 = proc_status(pid)
    sel = selectors.DefaultSelector()
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    handshaking = set()

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        if ctx is None:
            sel.register(s, selectors.EVENT_READ)
            return
        s = ctx.wrap_socket(s, do_handshake_on_connect=False)
        handshaking.add(s)
        sel.register(s, selectors.EVENT_WRITE)

    def handshake(s):
        """False when the connection failed."""
        try:
            s.do_handshake()
        except ssl.SSLWantReadError:
            sel.modify(s, selectors.EVENT_READ)
            return True
        except ssl.SSLWantWriteError:
            sel.modify(s, selectors.EVENT_WRITE)
            return True
        except (OSError, ssl.SSLError):
            return False
        handshaking.discard(s)
        sel.modify(s, selectors.EVENT_READ)
        return True

    def timed_connection():
        c = socket.create_connection((host, port), timeout=10)
        # As curl and browsers: a server that sends nothing after the handshake
        # (no session tickets) would otherwise hold the request back by the
        # delayed acknowledgement.
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return ctx.wrap_socket(c) if ctx is not None else c

    for _ in range(count):
        open_one()
    reopened = 0
    max_threads = 0
    min_held = count
    samples = []
    connected = []  # to the end of the TLS handshake
    request = f"GET {path} HTTP/1.1\r\nHost: {req_host}\r\nConnection: close\r\n\r\n".encode()
    # The handshakes of the first connections before the clock starts.
    settle = time.monotonic() + 30
    while handshaking and time.monotonic() < settle:
        for key, _ in sel.select(timeout=0.1):
            if key.fileobj in handshaking and not handshake(key.fileobj):
                handshaking.discard(key.fileobj)
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_one()
                reopened += 1
    end = time.monotonic() + seconds
    rss = rss0
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0):
            s = key.fileobj
            if s in handshaking:
                if handshake(s):
                    continue
                handshaking.discard(s)
                data = b""
            else:
                try:
                    data = s.recv(4096)
                except ssl.SSLWantReadError:
                    continue  # a record without data (a session ticket)
                except (OSError, ssl.SSLError):
                    data = b""
            if not data:
                sel.unregister(s)
                s.close()
                open_one()
                reopened += 1
        min_held = min(min_held, count - len(handshaking))
        t0 = time.monotonic()
        c = timed_connection()
        connected.append(time.monotonic() - t0)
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
    print(f"held={count} reopened={reopened}" + (f" fewest_handshaken={min_held}" if tls else ""))
    print(f"threads_before={threads0} threads_max={max_threads}")
    print(f"rss_before_kib={rss0} rss_holding_kib={rss} bytes_per_conn={(rss - rss0) * 1024 // max(count, 1)}")
    print(f"requests={len(samples)} p50_ms={p(0.50):.2f} p99_ms={p(0.99):.2f}")
    if tls:
        samples = sorted(connected)
        print(f"handshake p50_ms={p(0.50):.2f} p99_ms={p(0.99):.2f}")


if __name__ == "__main__":
    main()
