#!/usr/bin/env python3
"""Holds many connections: requests whose bodies arrive one byte at a time, or silent ones.

trickle.py HOST PORT CONNECTIONS INTERVAL SECONDS [--silent]

Opens CONNECTIONS connections, sends on each the head of a JSON-RPC POST announcing a 100-byte body,
then one body byte per connection every INTERVAL seconds, for SECONDS (or until SIGTERM); with
--silent it sends nothing at all. Prints "opened N, failed F, in T s" once they are all tried, a
line per interval with how many are still open, answered and closed by the server, and the same at
the end. Connections the server closes are not opened again.
"""
import resource
import selectors
import signal
import socket
import sys
import time

host, port, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
interval, secs = float(sys.argv[4]), float(sys.argv[5])
silent = "--silent" in sys.argv[6:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
# 100 bytes: a valid call padded with spaces, so a body that does arrive whole is a real request.
body = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'.ljust(100)
head = ("POST / HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
        % (host, port, len(body))).encode()
sel = selectors.DefaultSelector()
sent = {}
failed = 0
opening = time.monotonic()
for _ in range(want):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(3)
        s.connect((host, port))
        if not silent:
            s.sendall(head)
        s.setblocking(False)
    except OSError:
        failed += 1
        s.close()
        continue
    sel.register(s, selectors.EVENT_READ)
    sent[s] = 0
print("opened %d, failed %d, in %.1f s" % (len(sent), failed, time.monotonic() - opening), flush=True)
answered = closed = 0
start = time.monotonic()
next_byte = start + interval
end = start + secs


def report(label):
    print("%s: open %d, answered %d, closed by the server %d" % (label, len(sent), answered, closed), flush=True)


def stop(signum, frame):
    report("stopped at t=%.0f s" % (time.monotonic() - start))
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
while time.monotonic() < end:
    for key, _ in sel.select(timeout=max(0.0, min(next_byte, end) - time.monotonic())):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            if data.startswith(b"HTTP/"):
                answered += 1
            continue
        closed += 1
        sel.unregister(s)
        del sent[s]
        s.close()
    if time.monotonic() >= next_byte:
        for s, n in list(sent.items()):
            if not silent and n < len(body):
                try:
                    s.send(body[n:n + 1])
                    sent[s] = n + 1
                except OSError:
                    pass
        report("t=%.0f s" % (time.monotonic() - start))
        next_byte += interval
report("end")
