#!/usr/bin/env python3
"""A client that tries to hold many kept-alive connections to the merchant service.

flood.py SOURCE_IP HOST PORT CONNECTIONS SECONDS

Opens CONNECTIONS connections from SOURCE_IP, sends one kept-alive GET /healthz on each and then
keeps them open and silent; a connection the server closes (or refuses with 503) is opened again at
once, so the server never gets its places back by waiting. Ends after SECONDS and prints what it
held: connections open at the end, answers, 503 refusals and closes by the server.
"""
import resource
import selectors
import socket
import sys
import time

src, host, port, want, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = ("GET /healthz HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port)).encode()
sel = selectors.DefaultSelector()
stats = {"answers": 0, "refused": 0, "closed": 0, "connect_failures": 0}


def open_one():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((src, 0))
        s.settimeout(2)
        s.connect((host, port))
        s.sendall(request)
        s.setblocking(False)
    except OSError:
        stats["connect_failures"] += 1
        s.close()
        return
    sel.register(s, selectors.EVENT_READ)


for _ in range(want):
    open_one()
end = time.monotonic() + secs
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            if data.startswith(b"HTTP/1.1 503"):
                stats["refused"] += 1
            elif data.startswith(b"HTTP/"):
                stats["answers"] += 1
            continue
        stats["closed"] += 1
        sel.unregister(s)
        s.close()
        if time.monotonic() < end:
            open_one()
print("flood from %s: %d connections open at the end, %d answers, %d refused (503), %d closed by the server, "
      "%d connect failures" % (src, len(sel.get_map()), stats["answers"], stats["refused"], stats["closed"],
                               stats["connect_failures"]))
