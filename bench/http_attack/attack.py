#!/usr/bin/env python3
"""Hostile HTTP clients (and the node they need) for bench/http_attack/run.sh; loopback only.

attack.py MODE HOST PORT [options]

  body   --conns connections each send a request head (--method, --path) announcing --length body
         bytes, then --send bytes of the body at once, then one more byte every --every seconds
         (0: none, the body stalls); with --reopen one the server closes or answers is opened again.
  heads  --conns connections each send a request head one byte every --every seconds; one that the
         server closes or answers, or that is not accepted within 10 s, is opened again.
  read   --conns connections each ask GET --path ("{window}" becomes the connection's number times
         2,048, so each reads a window of its own) and take the answer at --rate bytes/s through a
         4 KiB receive buffer.
  wait   keeps --conns GET --path requests pending: each one answered is asked again at once on a
         new connection.
  many   --conns connections opened as fast as blocking calls go (an asyncio loop is too slow to
         have 15,000 open at once before the first are cut), each sending a request head announcing
         --length body bytes and --send of them; held until the server closes them or --secs pass.
  expect --conns requests (--method, --path, --length), at most --batch at a time, each a head
         with "Expect: 100-continue" and then a reset (SO_LINGER 0 close) at once, before the
         server can say go ahead (after --hold seconds when given); ends when all were sent.
  probe  --count fresh calls, each on a new connection from an address no attacker uses, started
         one every --every seconds and given --timeout seconds; --rpc makes each a JSON-RPC
         getblockcount POST, else GET --path. Prints one line a call and a summary.
  node   a JSON-RPC node listening on HOST:PORT: getblockcount, getwalletsynchint and
         getoutputsrange over --records synthetic output records; with --hang it accepts, reads
         and never answers.

The attackers spread their connections over --addrs source addresses (127.NET.y.z, --net default
1; the probe uses 127.2.y.z), since the servers cap connections per address; they print "ready ..." once every
connection was tried (and body mode's bytes were sent, or --ready-secs passed), a line every
5 s, and a last "end ..." line with open, answered (by status), closed by the server, connects
that failed, reconnects and bytes sent. Everything ends by itself after --secs (or at SIGTERM).
"""
import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import struct
import sys
import time
from collections import Counter

def source(i, count, net=1):
    """The i-th of count source addresses of network 127.net.0.0/16 (never a .0 host)."""
    a = i % count
    return "127.%d.%d.%d" % (net, a // 250, a % 250 + 1)


class Tally:
    def __init__(self):
        self.open = self.closed = self.failed = self.reconnects = self.sent = self.received = 0
        self.answered = Counter()
        self.start = time.monotonic()

    def line(self, label):
        statuses = ",".join("%s:%d" % kv for kv in sorted(self.answered.items())) or "-"
        return ("%s t=%.1f open %d answered %d (%s) closed %d failed %d reconnects %d sent %.1f MB received %.1f MB"
                % (label, time.monotonic() - self.start, self.open, sum(self.answered.values()), statuses,
                   self.closed, self.failed, self.reconnects, self.sent / 1e6, self.received / 1e6))


async def connect(host, port, src, timeout=10.0, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setblocking(False)
    try:
        s.bind((src, 0))
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, (host, port)), timeout)
        return s
    except (OSError, asyncio.TimeoutError):
        s.close()
        return None


async def watch(s, tally, rate=0):
    """Reads until the server closes; counts the answer's status. At rate bytes/s when given."""
    loop = asyncio.get_running_loop()
    first = True
    while True:
        try:
            data = await loop.sock_recv(s, min(rate, 65536) if rate else 65536)
        except OSError:
            data = b""
        if not data:
            return "closed"
        tally.received += len(data)
        if first:
            first = False
            parts = data.split(b" ", 2)
            tally.answered[parts[1].decode() if data.startswith(b"HTTP/") and len(parts) > 1 else "junk"] += 1
            if not rate:
                return "answered"
        if rate:
            await asyncio.sleep(len(data) / rate)


def head_bytes(a, host, port, length=None, extra=""):
    h = "%s %s HTTP/1.1\r\nHost: %s:%d\r\n" % (a.method, a.path, host, port)
    if length is not None:
        h += "Content-Type: %s\r\nContent-Length: %d\r\n" % (a.content_type, length)
    return (h + extra + "\r\n").encode()


async def sessions(a, i, tally, ready, session, again, rcvbuf=0):
    """Runs session(socket) on a connection of the i-th attacker, and on a new one each time it
    ends while again holds; counts opens, closes by the server, failed connects and reconnects.
    The attacker counts as ready once a connect failed, or when the session says so."""
    first = True
    while first or again:
        if not first:
            tally.reconnects += 1
        first = False
        s = await connect(a.host, a.port, source(i, a.addrs, a.net), rcvbuf=rcvbuf)
        if s is None:
            tally.failed += 1
            ready.append(i)
            await asyncio.sleep(0.1)
            continue
        tally.open += 1
        try:
            if await session(s) == "closed":
                tally.closed += 1
        except OSError:
            tally.closed += 1
        finally:
            tally.open -= 1
            s.close()


async def body_conn(a, i, tally, ready):
    loop = asyncio.get_running_loop()
    head = head_bytes(a, a.host, a.port, a.length)
    chunk = b"x" * min(a.send, 1 << 20)

    async def session(s):
        watcher = asyncio.ensure_future(watch(s, tally))
        try:
            await loop.sock_sendall(s, head)
            left = a.send
            while left > 0 and not watcher.done():
                piece = chunk[:left]
                await loop.sock_sendall(s, piece)
                tally.sent += len(piece)
                left -= len(piece)
            ready.append(i)
            while a.every > 0 and not watcher.done():
                await asyncio.wait([watcher], timeout=a.every)
                if not watcher.done():
                    await loop.sock_sendall(s, b" ")
                    tally.sent += 1
            return await watcher
        finally:
            ready.append(i)
            watcher.cancel()

    await sessions(a, i, tally, ready, session, a.reopen)


async def heads_conn(a, i, tally, ready):
    loop = asyncio.get_running_loop()
    # A head that never completes within any run: a long header line a byte at a time.
    head = head_bytes(a, a.host, a.port, extra="X-Pad: " + "p" * 400 + "\r\n")

    async def session(s):
        ready.append(i)
        watcher = asyncio.ensure_future(watch(s, tally))
        try:
            for n in range(len(head)):
                await loop.sock_sendall(s, head[n:n + 1])
                tally.sent += 1
                await asyncio.wait([watcher], timeout=a.every)
                if watcher.done():
                    return watcher.result()
            return "open"
        finally:
            watcher.cancel()

    await sessions(a, i, tally, ready, session, True)


async def read_conn(a, i, tally, ready):
    loop = asyncio.get_running_loop()
    a2 = argparse.Namespace(**vars(a))
    a2.path = a.path.replace("{window}", str(i * 2048))
    head = head_bytes(a2, a.host, a.port, extra="Accept-Encoding: gzip\r\n")

    async def session(s):
        ready.append(i)
        await loop.sock_sendall(s, head)
        return await watch(s, tally, rate=a.rate)

    await sessions(a, i, tally, ready, session, False, rcvbuf=4096)


async def wait_conn(a, i, tally, ready):
    loop = asyncio.get_running_loop()
    head = head_bytes(a, a.host, a.port)

    async def session(s):
        ready.append(i)
        await loop.sock_sendall(s, head)
        return await watch(s, tally)

    await sessions(a, i, tally, ready, session, True)


async def expect(a):
    """Heads asking to be told to go ahead, each reset right after it left: a handler that asked
    for the body meets a connection that is already gone."""
    loop = asyncio.get_running_loop()
    tally = Tally()
    head = head_bytes(a, a.host, a.port, a.length, extra="Expect: 100-continue\r\n")
    gate = asyncio.Semaphore(max(1, a.batch))

    async def one(i):
        async with gate:
            s = await connect(a.host, a.port, source(i, a.addrs, a.net))
            if s is None:
                tally.failed += 1
                return
            try:
                await loop.sock_sendall(s, head)
                tally.sent += len(head)
                tally.open += 1
                if a.hold > 0:
                    await asyncio.sleep(a.hold)
            except OSError:
                tally.closed += 1
            finally:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()

    await asyncio.gather(*(one(i) for i in range(a.conns)))
    # "open" here counts the heads that left before their reset.
    print(tally.line("end"), flush=True)


def many(a):
    tally = Tally()
    data = head_bytes(a, a.host, a.port, a.length) + b"x" * a.send
    held = []
    for i in range(a.conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(10)
        try:
            s.bind((source(i, a.addrs, a.net), 0))
            s.connect((a.host, a.port))
            s.sendall(data)
            tally.sent += a.send
            held.append(s)
        except OSError:
            tally.failed += 1
            s.close()
    tally.open = len(held)
    print(tally.line("ready"), flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    end = tally.start + a.secs
    while held and not stop and time.monotonic() < end:
        time.sleep(1)
        still = []
        for s in held:
            s.setblocking(False)
            try:
                got = s.recv(4096)
                gone = got == b""
                if got.startswith(b"HTTP/"):
                    tally.answered[got.split(b" ", 2)[1].decode()] += 1
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                tally.closed += 1
                s.close()
            else:
                still.append(s)
        held = still
        tally.open = len(held)
        print(tally.line("at"), flush=True)
    print(tally.line("end"), flush=True)
    os._exit(0)


async def attack(a, conn):
    tally = Tally()
    ready = []
    tasks = []
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    end = tally.start + a.secs
    said_ready = False
    next_line = tally.start + 5
    for i in range(a.conns):
        tasks.append(asyncio.ensure_future(conn(a, i, tally, ready)))
        if a.ramp and (i + 1) % a.ramp == 0:
            await asyncio.sleep(1)
    ready_by = time.monotonic() + a.ready_secs
    while not stop.is_set() and time.monotonic() < end:
        try:
            await asyncio.wait_for(stop.wait(), 0.1)
        except asyncio.TimeoutError:
            pass
        now = time.monotonic()
        if not said_ready and (len(set(ready)) >= a.conns or now >= ready_by):
            said_ready = True
            print(tally.line("ready"), flush=True)
        if now >= next_line:
            next_line += 5
            print(tally.line("at"), flush=True)
    if not said_ready:
        print(tally.line("ready"), flush=True)
    print(tally.line("end"), flush=True)
    # Out at once: the kernel closes every socket, and a task whose cancel raced a finished connect
    # (which asyncio.wait_for can swallow) cannot hold the exit up.
    os._exit(0)


async def probe(a):
    loop = asyncio.get_running_loop()
    results = []
    if a.rpc:
        body = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
        a.method, a.path = "POST", "/"
        request = head_bytes(a, a.host, a.port, len(body)) + body
    else:
        request = head_bytes(a, a.host, a.port)

    async def call(i):
        t0 = time.monotonic()
        status = "none"
        s = None
        try:
            s = await connect(a.host, a.port, source(i, 60000, net=2), timeout=a.timeout)
            if s is None:
                status = "noconnect"
            else:
                left = a.timeout - (time.monotonic() - t0)
                await asyncio.wait_for(loop.sock_sendall(s, request), max(left, 0.001))
                data = b""
                while b"\r\n" not in data:
                    left = a.timeout - (time.monotonic() - t0)
                    more = await asyncio.wait_for(loop.sock_recv(s, 4096), max(left, 0.001))
                    if not more:
                        status = "closed"
                        break
                    data += more
                else:
                    status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "junk"
        except asyncio.TimeoutError:
            status = "timeout"
        except OSError:
            status = "reset"
        finally:
            if s is not None:
                s.close()
        took = time.monotonic() - t0
        results.append((i, status, took))
        print("call %d at t=%.1f: %s in %.3f s" % (i, i * a.every, status, took), flush=True)

    tasks = []
    for i in range(a.count):
        tasks.append(asyncio.ensure_future(call(i)))
        await asyncio.sleep(a.every)
    await asyncio.gather(*tasks)
    answered = [r for r in results if r[1].isdigit()]
    within = [r for r in answered if r[2] <= a.limit]
    statuses = Counter(r[1] for r in results)
    print("summary calls %d answered %d within %.0f s %d max %.3f s statuses %s" % (
        len(results), len(answered), a.limit, len(within), max((r[2] for r in answered), default=0),
        ",".join("%s:%d" % kv for kv in sorted(statuses.items()))), flush=True)


# Random record texts, made once: a window of 2,048 records never repeats one (4,099 is prime), so
# it compresses as a real window does. An ecdh_info of 1,200 bytes: a post-quantum ciphertext of
# 1,088 bytes and the sealed note.
RECORD_TEXTS = []


def feed_record(g):
    if not RECORD_TEXTS:
        RECORD_TEXTS.extend(os.urandom(32 * 3 + 1200).hex() for _ in range(4099))
    pub = RECORD_TEXTS[g % len(RECORD_TEXTS)]
    return ('{"gidx":%d,"height":%d,"txid":"%s","vout":%d,"one_time_pub":"%s","commitment":"%s","ecdh_info":"%s"}'
            % (g, g // 4, pub[:64], g % 4, pub[64:128], pub[128:192], pub[192:]))


async def node(a):
    """Answers the feed's node calls over synthetic records, or (--hang) never answers."""
    tip = max(1, a.records // 4)

    def result(method, params):
        if method == "getblockcount":
            return str(tip)
        if method == "getwalletsynchint":
            return json.dumps({"out_count": a.records, "tip_height": tip, "best_blockhash": "ab" * 32})
        if method == "getoutputsrange":
            start, limit = int(params[0]), int(params[1])
            outs = ",".join(feed_record(g) for g in range(start, min(start + limit, a.records)))
            return '{"start":%d,"limit":%d,"total_outs":%d,"tip_height":%d,"outputs":[%s]}' % (
                start, limit, a.records, tip, outs)
        return None

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if a.hang:
                    while await reader.read(65536):
                        pass
                    return
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                req = json.loads(await reader.readexactly(length))
                res = result(req.get("method"), req.get("params") or [])
                if res is None:
                    body = '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found"}}' % json.dumps(req.get("id"))
                else:
                    body = '{"jsonrpc":"2.0","id":%s,"result":%s}' % (json.dumps(req.get("id")), res)
                data = body.encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, a.host, a.port, backlog=4096)
    print("node listening on %s:%d" % (a.host, a.port), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), a.secs)
    except asyncio.TimeoutError:
        pass
    server.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["body", "heads", "read", "wait", "expect", "many", "probe", "node"])
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--addrs", type=int, default=256, help="source addresses the connections spread over")
    p.add_argument("--net", type=int, default=1, help="their network: 127.NET.0.0/16 (the probe's is 2)")
    p.add_argument("--secs", type=float, default=60, help="the whole run ends after this long")
    p.add_argument("--ready-secs", type=float, default=30, help="say ready after this long at the latest")
    p.add_argument("--ramp", type=int, default=0, help="connections started a second (0: all at once)")
    p.add_argument("--method", default="GET")
    p.add_argument("--path", default="/")
    p.add_argument("--content-type", default="application/json")
    p.add_argument("--length", type=int, default=100, help="body length announced")
    p.add_argument("--send", type=int, default=0, help="body bytes sent at once")
    p.add_argument("--every", type=float, default=0, help="seconds between trickled bytes (or probe calls)")
    p.add_argument("--reopen", action="store_true", help="body: open a connection again once it ends")
    p.add_argument("--batch", type=int, default=200, help="expect: connections at a time")
    p.add_argument("--hold", type=float, default=0, help="expect: seconds between the head and the reset")
    p.add_argument("--rate", type=int, default=2048, help="bytes a second a reader takes")
    p.add_argument("--count", type=int, default=20, help="probe calls")
    p.add_argument("--timeout", type=float, default=10, help="the longest a probe call waits")
    p.add_argument("--limit", type=float, default=2, help="a probe call answered within this counts as in time")
    p.add_argument("--rpc", action="store_true")
    p.add_argument("--records", type=int, default=2048 * 256)
    p.add_argument("--hang", action="store_true")
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    modes = {"body": body_conn, "heads": heads_conn, "read": read_conn, "wait": wait_conn}
    if a.mode == "probe":
        asyncio.run(probe(a))
    elif a.mode == "node":
        asyncio.run(node(a))
    elif a.mode == "many":
        many(a)
    elif a.mode == "expect":
        asyncio.run(expect(a))
    else:
        asyncio.run(attack(a, modes[a.mode]))


if __name__ == "__main__":
    sys.exit(main())
