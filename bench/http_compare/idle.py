#!/usr/bin/env python3
"""Holds many idle TCP connections to a server.

idle.py HOST PORT CONNECTIONS SECONDS

Opens CONNECTIONS connections one after another and sends nothing on them; prints
"opened N, failed F, in T s" once they are all tried, then keeps them open and silent for SECONDS,
noting each one the server closes, and at the end prints how many are still open. A connection the
server closes is not opened again: the count shows how many places the server kept for them.
"""
import resource
import selectors
import socket
import sys
import time

host, port, want, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sel = selectors.DefaultSelector()
failed = 0
start = time.monotonic()
for _ in range(want):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(3)
        s.connect((host, port))
        s.setblocking(False)
    except OSError:
        failed += 1
        s.close()
        continue
    sel.register(s, selectors.EVENT_READ)
print("opened %d, failed %d, in %.1f s" % (len(sel.get_map()), failed, time.monotonic() - start), flush=True)
closed = 0
end = time.monotonic() + secs
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            continue  # an answer (say a refusal) before the close; the close is what counts
        closed += 1
        sel.unregister(s)
        s.close()
print("after %.0f s: still open %d, closed by the server %d" % (secs, len(sel.get_map()), closed), flush=True)
