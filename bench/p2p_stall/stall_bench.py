#!/usr/bin/env python3
"""Block rate of a mining `kwo node` with peers that ask for many blocks and never read, beside its
rate without them.

    scripts/netns-run.sh python3 bench/p2p_stall/stall_bench.py [--kwo build-nu/bin/kwo]
        [--seconds 180] [--stalled 4] [--premine 500] [--node-cpus 2,3] [--peer-cpus 4]

Run it under scripts/netns-run.sh: the node listens on 127.0.0.1:33444 with its RPC on :33555, and a
private loopback keeps them apart from anything else on the machine.

Set-up: a new data directory with a pre-mined chain (`kwo mine -n <premine>` on a fast wall clock,
as the tests do), then `kwo node -mine -mine-every 2s` on a fast wall clock (the test clock: three
days back, 400 times the real rate) with one honest peer, this script, which the node dials
(-connect) and which reads everything it is sent. Phase 1 measures the node so for --seconds.
Phase 2 adds --stalled peers: each connects, completes the handshake, sends 100 getdata of every
block of the chain (about 50,000 entries) and then never reads; when the node drops it, it
connects again and does the same. Each phase reports blocks mined per minute and the longest pause
between two mined blocks (from the node's "[Mine] mined" lines), with the load average. The figures
are throughput only; nothing here passes or fails.
"""

import argparse
import hashlib
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FAKETIME_LIBS = [
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/faketime/libfaketimeMT.so.1",
]
NODE_ADDR = ("127.0.0.1", 33444)


def fake_clock_env(start, speed):
    lib = next((p for p in FAKETIME_LIBS if os.path.exists(p)), None)
    if lib is None:
        sys.exit("stall_bench: libfaketime is not installed")
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": lib,
        "FAKETIME": "@" + time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start)) + (" x%d" % speed),
        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        "NO_FAKE_STAT": "1",
    })
    return env


# --- wire ---------------------------------------------------------------------------------------

def checksum(payload):
    return hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]


def frame(magic, cmd, payload=b""):
    return struct.pack("<I", magic) + cmd.encode().ljust(12, b"\0") + struct.pack("<I", len(payload)) + \
        checksum(payload) + payload


def varint(n):
    if n < 0xfd:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def read_varint(b, at):
    first = b[at]
    if first < 0xfd:
        return first, at + 1
    if first == 0xfd:
        return struct.unpack_from("<H", b, at + 1)[0], at + 3
    if first == 0xfe:
        return struct.unpack_from("<I", b, at + 1)[0], at + 5
    return struct.unpack_from("<Q", b, at + 1)[0], at + 9


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return bytes(out)


def recv_frame(s):
    hdr = recv_exact(s, 24)
    magic = struct.unpack_from("<I", hdr, 0)[0]
    cmd = hdr[4:16].rstrip(b"\0").decode(errors="replace")
    n = struct.unpack_from("<I", hdr, 16)[0]
    return magic, cmd, recv_exact(s, n)


def with_nonce(version, nonce):
    return version[:4] + struct.pack("<Q", nonce) + version[12:]


def inv_payload(kind, hashes):
    return varint(len(hashes)) + b"".join(struct.pack("<I", kind) + h for h in hashes)


def getblocks_payload(locator):
    return varint(len(locator)) + b"".join(locator) + b"\0" * 32


# --- the honest peer the node dials -------------------------------------------------------------

class HonestPeer:
    """Accepts the node's dial, answers its handshake, collects block hashes by getblocks pages, then
    reads (and drops) everything."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.version = None
        self.magic = None
        self.hashes = []
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.serve()
        except (OSError, ConnectionError) as e:
            if not self.ready.is_set():
                print("stall_bench: honest peer:", repr(e), file=sys.stderr, flush=True)

    def serve(self):
        s, _ = self.listener.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.magic, cmd, payload = recv_frame(s)
        assert cmd == "version", cmd
        self.version = payload
        s.sendall(frame(self.magic, "version", with_nonce(payload, random.getrandbits(63) + 1)))
        s.sendall(frame(self.magic, "verack"))
        genesis = payload[26:58]
        s.sendall(frame(self.magic, "getblocks", getblocks_payload([genesis])))
        want_pages = True
        s.settimeout(5)
        while True:
            try:
                _, cmd, payload = recv_frame(s)
            except socket.timeout:
                # No further page came: the last one was the end of the chain.
                if want_pages and self.hashes:
                    want_pages = False
                    self.ready.set()
                continue
            if cmd == "inv" and want_pages:
                n, at = read_varint(payload, 0)
                page = [payload[at + 36 * i + 4: at + 36 * i + 36] for i in range(n)
                        if struct.unpack_from("<I", payload, at + 36 * i)[0] == 2]
                # The first inv after a getblocks is taken as its page (an announcement of a mined
                # block that slips in first only ends the collection early).
                if len(page) < 2 and not self.hashes:
                    continue  # an announcement of a mined block before the first page
                self.hashes += page
                if len(page) == 500:
                    s.sendall(frame(self.magic, "getblocks", getblocks_payload([page[-1]])))
                    continue
                want_pages = False
                self.ready.set()


# --- peers that ask and never read --------------------------------------------------------------

class StalledPeer:
    def __init__(self, index, honest, stop):
        self.index, self.honest, self.stop = index, honest, stop
        self.connects = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        hashes = self.honest.hashes
        per = max(1, 50_000 // 100)
        ask = [hashes[(i * per + j) % len(hashes)] for i in range(100) for j in range(min(per, len(hashes)))]
        requests = [frame(self.honest.magic, "getdata", inv_payload(2, ask[i:i + per]))
                    for i in range(0, len(ask), per)]
        while not self.stop.is_set():
            try:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind(("127.0.0.%d" % (10 + self.index), 0))
                s.connect(NODE_ADDR)
                self.connects += 1
                s.setblocking(True)
                s.sendall(frame(self.honest.magic, "version",
                                with_nonce(self.honest.version, random.getrandbits(63) + 1)))
                s.sendall(frame(self.honest.magic, "verack"))
                for r in requests:
                    s.sendall(r)
                # Never read; notice the node's close by the error it leaves on the socket.
                while not self.stop.is_set():
                    r, _, x = select.select([], [], [s], 1.0)
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err or x:
                        break
                    try:
                        s.send(b"", socket.MSG_DONTWAIT)
                    except OSError:
                        break
                    if self.closed(s):
                        break
                s.close()
            except OSError as e:
                if self.connects == 0:
                    print("stall_bench: stalled peer %d: %r" % (self.index, e), file=sys.stderr, flush=True)
                time.sleep(0.2)

    @staticmethod
    def closed(s):
        # A reset (the node closed with unread requests) shows as POLLHUP/POLLERR.
        p = select.poll()
        p.register(s, select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0x2000))
        return bool(p.poll(0))


# --- measuring ----------------------------------------------------------------------------------

class MinedWatcher:
    """Stamps each "[Mine] mined" line of the node's log with the real time it appeared."""

    def __init__(self, log_path):
        self.log_path, self.stamps, self.lock = log_path, [], threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        pos = 0
        while True:
            try:
                with open(self.log_path, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except OSError:
                return  # the work directory is gone: the run is over
            keep = data.rfind(b"\n") + 1
            now = time.monotonic()
            with self.lock:
                self.stamps += [now] * data[:keep].count(b"[Mine] mined height=")
            pos += keep
            time.sleep(0.05)

    def between(self, t0, t1):
        with self.lock:
            return [t for t in self.stamps if t0 <= t < t1]


def measure(watcher, seconds, label, extra=lambda: ""):
    t0 = time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    stamps = watcher.between(t0, t1)
    edges = [t0] + stamps + [t1]
    pause = max(b - a for a, b in zip(edges, edges[1:]))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("%-34s %5.1f blocks/min  longest pause %5.1f s  (%d blocks in %.0f s; load %s)%s" %
          (label, len(stamps) * 60.0 / (t1 - t0), pause, len(stamps), t1 - t0, load, extra()), flush=True)


def run(cmd, env=None, log=None):
    with open(log or os.devnull, "wb") as out:
        subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kwo", default="build-nu/bin/kwo")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--stalled", type=int, default=4)
    ap.add_argument("--premine", type=int, default=500)
    ap.add_argument("--node-cpus", default="")
    ap.add_argument("--peer-cpus", default="")
    ap.add_argument("--keep", action="store_true", help="keep the data directory and logs")
    a = ap.parse_args()
    kwo = os.path.abspath(a.kwo)
    if a.peer_cpus:
        os.sched_setaffinity(0, {int(c) for c in a.peer_cpus.split(",")})
    work = tempfile.mkdtemp(prefix="kwo-stall-bench-")
    node = None
    try:
        data, wallet = work + "/data", work + "/wallet"
        run([kwo, "ringwallet-init", "-walletdir", wallet], log=work + "/wallet.log")
        address = open(work + "/wallet.log").read().split("address: ")[1].split()[0]
        run([kwo, "init", "-datadir", data], log=work + "/init.log")
        # A day after genesis on a clock 100,000 times the real rate: the difficulty stays easy.
        run(["faketime", "-f", "@2025-01-13 00:00:00 x100000", kwo, "mine", "-n", str(a.premine), "-datadir", data,
             "-address", address], log=work + "/premine.log")
        honest = HonestPeer(18555)
        env = fake_clock_env(int(time.time()) - 3 * 86400, 400)
        env["KWO_RPC_TOKEN"] = "bench-token"
        cmd = [kwo, "node", "-datadir", data, "-listen", "%s:%d" % NODE_ADDR, "-connect", "127.0.0.1:18555",
               "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-relay-auto=false", "-mine", "-mine-address",
               address, "-mine-every", "2s", "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"]
        if a.node_cpus:
            cmd = ["taskset", "-c", a.node_cpus] + cmd
        log = open(work + "/node.log", "wb")
        node = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
        if not honest.ready.wait(120) or not honest.hashes:
            sys.exit("stall_bench: the honest peer got no block pages from the node")
        watcher = MinedWatcher(work + "/node.log")
        print("chain of %d blocks; node cpus %s, peer cpus %s" %
              (len(honest.hashes), a.node_cpus or "any", a.peer_cpus or "any"), flush=True)
        measure(watcher, a.seconds, "1 honest peer")
        stop = threading.Event()
        stalled = [StalledPeer(i, honest, stop) for i in range(a.stalled)]
        measure(watcher, a.seconds, "+ %d peers asking, never reading" % a.stalled,
                lambda: "  connections made %s" % ",".join(str(p.connects) for p in stalled))
        stop.set()
    finally:
        if node is not None:
            node.terminate()
            try:
                node.wait(30)
            except subprocess.TimeoutExpired:
                node.kill()
        if a.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
