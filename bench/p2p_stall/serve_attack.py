#!/usr/bin/env python3
"""A mining `kwo node` on a 2,000-block chain with one honest `kwo node` following it, then a crowd of
connections that each ask for every block in one getdata, never read, and connect again the moment
they are dropped. Reports the block rate before and during the crowd, the node's peak resident
memory growth, how far the honest node fell behind, and how long the node's RPC took to answer.

    bash scripts/netns-run.sh python3 bench/p2p_stall/serve_attack.py --kwo build/bin/kwo \\
        [--chain DIR] [--blocks 2000] [--before 60] [--attack 150] [--addresses 15] [--per-address 8] \\
        [--node-cpu 2] [--honest-cpu 3] [--attack-cpu 4] [--redial-after 32] [--rejoin-at 75] [--keep]

It needs root and the "ip" program. Every node runs in a network namespace of its own that this
script makes (kwo-stall-<pid>-m, -h, -a) and deletes on every exit path: the miner M, the honest node H
(198.19.1.2, which dials M at 198.19.1.1) and the crowd A (198.19.0.10 and up, in H's /16). Nothing
leaves these namespaces. --rejoin-at T restarts H T seconds into the crowd's run (0: never), so that
it dials M afresh after crowd addresses of its /16 were dropped, and reports how long M took to
admit it and H to catch up again. A peer in A that reads everything is the one address the miner
dials (-connect); it reads the chain's block hashes for the crowd's getdata.

--chain DIR reuses a data directory with the mined chain (it is copied for each run); without it
the chain is mined first (`kwo mine -n BLOCKS` on a fast wall clock, as the tests do) and kept for
the next runs under /tmp/kwo-serve-attack-chain-BLOCKS. The nodes run on the test clock (three days
back, 400 times the real rate) with `-mine-every 2s`. Nothing here passes or fails.
"""

import argparse
import ctypes
import os
import random
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import json

# The wire and the test clock are the stall bench's (same folder).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stall_bench  # noqa: E402
from stall_bench import read_varint, recv_frame, frame, varint  # noqa: E402,F401

P2P_PORT, RPC_PORT, CAPTURE_PORT = 18444, 18555, 18666
MINER_H, HONEST, MINER_A, CAPTURE = "198.19.1.1", "198.19.1.2", "198.19.0.1", "198.19.0.9"
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)


def sh(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.decode().strip()))
    return r.returncode


def enter(ns):
    """Moves the calling thread into namespace ns (sockets it opens from now on live there)."""
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
    finally:
        os.close(fd)


def in_thread(ns, fn):
    out = {}

    def run():
        enter(ns)
        out["v"] = fn()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out.get("v")


def fake_clock_env(start, speed):
    env = stall_bench.fake_clock_env(start, speed)
    env.pop("KWO_RPC_TOKEN", None)
    return env


# --- the reading peer the miner dials: it learns the magic, the version and the block hashes -----

class Capture:
    def __init__(self):
        self.ready = threading.Event()
        self.magic = self.version = None
        self.hashes = []
        self.error = None

    def serve(self, listener):
        try:
            s, _ = listener.accept()
            self.magic, cmd, self.version = recv_frame(s)
            s.sendall(frame(self.magic, "version", self.version[:4] + struct.pack("<Q", random.getrandbits(63) + 1) +
                            self.version[12:]))
            s.sendall(frame(self.magic, "verack"))
            s.sendall(frame(self.magic, "getblocks", varint(1) + self.version[26:58] + b"\0" * 32))
            while True:
                _, cmd, payload = recv_frame(s)
                if cmd != "inv" or self.ready.is_set():
                    continue
                n, at = read_varint(payload, 0)
                page = [payload[at + 36 * i + 4: at + 36 * i + 36] for i in range(n)
                        if struct.unpack_from("<I", payload, at + 36 * i)[0] == 2]
                if len(page) < 2:
                    continue  # an announcement of a mined block, not a page of the chain
                self.hashes += page
                if len(page) == 500:
                    s.sendall(frame(self.magic, "getblocks", varint(1) + page[-1] + b"\0" * 32))
                else:
                    self.ready.set()
        except (OSError, ConnectionError) as e:
            if not self.ready.is_set():
                self.error = e
                self.ready.set()


# --- the crowd ------------------------------------------------------------------------------------

class Crowd:
    """addresses x per connections from 198.19.0.10 on, all driven from one thread by epoll: each
    sends version, verack and one getdata of every block, never reads, and connects again as soon as
    the node drops it."""

    def __init__(self, magic, version, hashes, addresses, per, cpu, redial_after):
        inv = varint(len(hashes)) + b"".join(struct.pack("<I", 2) + h for h in hashes)
        self.hello = frame(magic, "version", version) + frame(magic, "verack") + frame(magic, "getdata", inv)
        self.slots = [("198.19.0.%d" % (10 + i // per)) for i in range(addresses * per)]
        self.cpu = cpu
        # A node that closes a link whose peer does not read sends its FIN behind data the peer never
        # takes, so the peer cannot see the close; it dials again once the node's write deadline
        # must have passed, as an attacker that knows it would.
        self.redial_after = redial_after
        self.stop = threading.Event()
        self.connects = 0
        self.lives = []  # seconds each dropped connection lasted
        self.thread = None

    def start(self, ns):
        def run():
            enter(ns)
            if self.cpu is not None:
                os.sched_setaffinity(0, {self.cpu})
            self.loop()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def open(self, ep, socks, i):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        s.bind((self.slots[i], 0))
        try:
            s.connect((MINER_A, P2P_PORT))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        self.connects += 1
        socks[s.fileno()] = [i, s, self.hello, time.monotonic()]
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        return True

    def loop(self):
        ep = select.epoll()
        socks = {}
        retry = []
        for i in range(len(self.slots)):
            if not self.open(ep, socks, i):
                retry.append(i)
        while not self.stop.is_set():
            for i in retry[:]:
                if self.open(ep, socks, i):
                    retry.remove(i)
            now = time.monotonic()
            events = ep.poll(0.2)
            stale = [(fd, select.EPOLLHUP) for fd, st in socks.items() if now - st[3] > self.redial_after]
            for fd, ev in events + stale:
                st = socks.get(fd)
                if st is None:
                    continue
                i, s, pending, born = st
                if ev & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    ep.unregister(fd)
                    del socks[fd]
                    s.close()
                    self.lives.append(time.monotonic() - born)
                    if not self.open(ep, socks, i):
                        retry.append(i)
                    continue
                if ev & select.EPOLLOUT and pending:
                    try:
                        n = s.send(pending)
                    except BlockingIOError:
                        n = 0
                    except OSError:
                        n = len(pending)
                    st[2] = pending = pending[n:]
                    if not pending:
                        ep.modify(fd, select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        for _, s, _, _ in socks.values():
            s.close()


# --- measuring ----------------------------------------------------------------------------------

def rpc_count(timeout=10.0):
    """getblockcount on this thread's namespace's RPC port: (height or None, seconds taken)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getblockcount", "params": []}).encode()
    req = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", RPC_PORT), timeout=timeout) as s:
            s.sendall(req)
            got = b""
            while True:
                c = s.recv(65536)
                if not c:
                    break
                got += c
        at = got.find(b'"result":')
        h = int(got[at + 9:].split(b",")[0].split(b"}")[0]) if at >= 0 else None
    except (OSError, ValueError):
        h = None
    return h, time.monotonic() - t0


class Prober:
    """Every second: the miner's and the honest node's heights over RPC (each from its own
    namespace) and the time the miner's answer took; every 100 ms the miner's resident memory."""

    def __init__(self, ns_m, ns_h, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.samples = []  # (t, miner height, honest height, miner rpc seconds)
        self.rss = []      # (t, MB)
        self.stop = threading.Event()
        self.heights = {}
        for ns, key in ((ns_m, "m"), (ns_h, "h")):
            threading.Thread(target=self.heights_of, args=(ns, key), daemon=True).start()
        threading.Thread(target=self.memory, daemon=True).start()
        threading.Thread(target=self.join, daemon=True).start()

    def heights_of(self, ns, key):
        enter(ns)
        while not self.stop.is_set():
            t = time.monotonic()
            h, took = rpc_count()
            with self.lock:
                self.heights[key] = (t, h, took)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))

    def join(self):
        last = None
        while not self.stop.is_set():
            time.sleep(0.25)
            with self.lock:
                m, h = self.heights.get("m"), self.heights.get("h")
                if m and h and m is not last:
                    last = m
                    self.samples.append((m[0], m[1], h[1], m[2]))

    def memory(self):
        while not self.stop.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            with self.lock:
                                self.rss.append((time.monotonic(), int(line.split()[1]) / 1024.0))
            except OSError:
                pass
            time.sleep(0.1)

    def window(self, t0, t1):
        with self.lock:
            return [s for s in self.samples if t0 <= s[0] < t1], [r for r in self.rss if t0 <= r[0] < t1]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(label, mined, prober, t0, t1, base_rss=None, extra=""):
    stamps = mined.between(t0, t1)
    samples, rss = prober.window(t0, t1)
    rate = len(stamps) * 60.0 / (t1 - t0)
    lag = max((m - h for _, m, h, _ in samples if m is not None and h is not None), default=None)
    answered = [took for _, m, _, took in samples if m is not None]
    slowest = max(answered, default=None)
    over = sum(1 for _, m, _, took in samples if m is None or took > 2.0)
    peak = max((r for _, r in rss), default=0.0)
    growth = "" if base_rss is None else "  peak RSS %.0f MB (+%.0f MB)" % (peak, peak - base_rss)
    print("%-28s %5.1f blocks/min (%d in %.0f s)  honest behind at most %s  RPC slowest %.2f s, %d of %d over 2 s "
          "or unanswered%s  load %s%s" % (label, rate, len(stamps), t1 - t0, lag, slowest or -1, over, len(samples),
                                           growth, loadavg(), extra), flush=True)
    return rate, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kwo", default="build/bin/kwo")
    ap.add_argument("--chain", default="")
    ap.add_argument("--blocks", type=int, default=2000)
    ap.add_argument("--before", type=float, default=60)
    ap.add_argument("--attack", type=float, default=150)
    ap.add_argument("--addresses", type=int, default=15)
    ap.add_argument("--per-address", type=int, default=8)
    ap.add_argument("--node-cpu", type=int, default=None)
    ap.add_argument("--honest-cpu", type=int, default=None)
    ap.add_argument("--attack-cpu", type=int, default=None)
    ap.add_argument("--redial-after", type=float, default=32,
                    help="seconds after which a crowd connection dials again though it saw no close")
    ap.add_argument("--rejoin-at", type=float, default=75,
                    help="seconds into the crowd's run at which the honest node is restarted (0: never)")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("ip") is None:
        sys.exit("serve_attack: needs root and the ip program")
    kwo = os.path.abspath(a.kwo)
    work = tempfile.mkdtemp(prefix="kwo-serve-attack-")
    tag = "kwo-stall-%d" % os.getpid()
    ns_m, ns_h, ns_a = tag + "-m", tag + "-h", tag + "-a"
    procs = []
    made = []
    try:
        def run(cmd, log, env=None):
            with open(log, "wb") as out:
                subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, check=True)

        run([kwo, "ringwallet-init", "-walletdir", work + "/wallet"], work + "/wallet.log")
        address = open(work + "/wallet.log").read().split("address: ")[1].split()[0]
        chain = a.chain or "/tmp/kwo-serve-attack-chain-%d" % a.blocks
        if not os.path.isdir(chain):
            tmp = chain + ".part"
            shutil.rmtree(tmp, ignore_errors=True)
            run([kwo, "init", "-datadir", tmp], work + "/init.log")
            print("mining the %d-block chain into %s" % (a.blocks, chain), flush=True)
            run(["faketime", "-f", "@2025-01-13 00:00:00 x100000", kwo, "mine", "-n", str(a.blocks), "-datadir", tmp,
                 "-address", address], work + "/premine.log")
            os.rename(tmp, chain)
        sh("cp", "-a", chain, work + "/m")
        run([kwo, "init", "-datadir", work + "/h"], work + "/init-h.log")

        for ns in (ns_m, ns_h, ns_a):
            sh("ip", "netns", "add", ns)
            made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "kwst-mh", "netns", ns_m, "type", "veth", "peer", "name", "kwst-hm", "netns", ns_h)
        sh("ip", "link", "add", "kwst-ma", "netns", ns_m, "type", "veth", "peer", "name", "kwst-am", "netns", ns_a)
        sh("ip", "-n", ns_m, "addr", "add", MINER_H + "/24", "dev", "kwst-mh")
        sh("ip", "-n", ns_h, "addr", "add", HONEST + "/24", "dev", "kwst-hm")
        sh("ip", "-n", ns_m, "addr", "add", MINER_A + "/24", "dev", "kwst-ma")
        sh("ip", "-n", ns_a, "addr", "add", CAPTURE + "/24", "dev", "kwst-am")
        for i in range(a.addresses):
            sh("ip", "-n", ns_a, "addr", "add", "198.19.0.%d/24" % (10 + i), "dev", "kwst-am")
        for ns, dev in ((ns_m, "kwst-mh"), (ns_m, "kwst-ma"), (ns_h, "kwst-hm"), (ns_a, "kwst-am")):
            sh("ip", "-n", ns, "link", "set", dev, "up")

        capture = Capture()
        listener = in_thread(ns_a, lambda: socket.create_server((CAPTURE, CAPTURE_PORT)))
        threading.Thread(target=capture.serve, args=(listener,), daemon=True).start()

        env = fake_clock_env(int(time.time()) - 3 * 86400, 400)
        common = ["-nat-map=false", "-dnsseeds=,", "-relay-auto=false", "-rpc", "127.0.0.1:%d" % RPC_PORT]

        def pinned(cpu):
            return ["taskset", "-c", str(cpu)] if cpu is not None else []

        miner_cmd = ["ip", "netns", "exec", ns_m] + pinned(a.node_cpu) + [
            kwo, "node", "-datadir", work + "/m", "-listen", "0.0.0.0:%d" % P2P_PORT,
            "-connect", "%s:%d" % (CAPTURE, CAPTURE_PORT), "-seeds=%s" % CAPTURE, "-mine", "-mine-address", address,
            "-mine-every", "2s", "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"] + common
        miner = subprocess.Popen(miner_cmd, env=env, stdout=open(work + "/m.log", "wb"), stderr=subprocess.STDOUT)
        procs.append(miner)
        capture.ready.wait(120)
        if capture.error or not capture.hashes:
            sys.exit("serve_attack: the reading peer got no chain from the miner: %r" % capture.error)
        honest_cmd = ["ip", "netns", "exec", ns_h] + pinned(a.honest_cpu) + [
            kwo, "node", "-datadir", work + "/h", "-listen", "%s:%d" % (HONEST, P2P_PORT),
            "-connect", "%s:%d" % (MINER_H, P2P_PORT), "-seeds=%s" % MINER_H] + common
        honest = subprocess.Popen(honest_cmd, env=env, stdout=open(work + "/h.log", "wb"), stderr=subprocess.STDOUT)
        procs.append(honest)

        def accepted_honest():
            with open(work + "/m.log", "rb") as f:
                return f.read().count(b"peer accepted remote=%s:" % HONEST.encode())

        # ip netns exec and taskset exec in place: the pid is the node's.
        time.sleep(1)
        prober = Prober(ns_m, ns_h, miner.pid)
        mined = stall_bench.MinedWatcher(work + "/m.log")
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            time.sleep(1)
            with prober.lock:
                m, h = prober.heights.get("m"), prober.heights.get("h")
            if m and h and m[1] is not None and h[1] is not None and m[1] - h[1] <= 1 and h[1] >= a.blocks:
                break
        else:
            sys.exit("serve_attack: the honest node did not catch up with the miner")
        print("chain of %d blocks (%d hashes read); miner cpu %s, honest cpu %s, crowd cpu %s; %d x %d connections" %
              (m[1], len(capture.hashes), a.node_cpu, a.honest_cpu, a.attack_cpu, a.addresses, a.per_address),
              flush=True)

        t0 = time.monotonic()
        time.sleep(a.before)
        t1 = time.monotonic()
        rate0, _ = report("before", mined, prober, t0, t1)
        _, rss_window = prober.window(t1 - 5, t1)
        base = max((r for _, r in rss_window), default=0.0)
        crowd = Crowd(capture.magic, capture.version[:4] + struct.pack("<Q", random.getrandbits(63) + 1) +
                      capture.version[12:], capture.hashes[:a.blocks], a.addresses, a.per_address, a.attack_cpu,
                      a.redial_after)
        crowd.start(ns_a)
        rejoin = ""
        if 0 < a.rejoin_at < a.attack:
            time.sleep(a.rejoin_at)
            honest.terminate()
            honest.wait(30)
            before_rejoin = accepted_honest()
            t_r = time.monotonic()
            honest = subprocess.Popen(honest_cmd, env=env, stdout=open(work + "/h2.log", "wb"),
                                      stderr=subprocess.STDOUT)
            procs.append(honest)
            admitted = caught_up = None
            while time.monotonic() < t1 + a.attack:
                now = time.monotonic()
                if admitted is None and accepted_honest() > before_rejoin:
                    admitted = now - t_r
                with prober.lock:
                    m, h = prober.heights.get("m"), prober.heights.get("h")
                if (admitted is not None and caught_up is None and m and h and m[0] > t_r and h[0] > t_r and
                        m[1] is not None and h[1] is not None and m[1] - h[1] <= 1):
                    caught_up = now - t_r
                if caught_up is not None:
                    break
                time.sleep(0.2)
            rejoin = "honest node restarted %.0f s into the crowd: admitted after %s, within one block after %s" % (
                a.rejoin_at, "%.1f s" % admitted if admitted is not None else "never",
                "%.1f s" % caught_up if caught_up is not None else "never")
        time.sleep(max(0.0, t1 + a.attack - time.monotonic()))
        t2 = time.monotonic()
        crowd.stop.set()
        lives = sorted(crowd.lives)
        extra = "  connections %d, median life %.2f s" % (crowd.connects, statistics.median(lives) if lives else -1)
        rate1, _ = report("+ crowd", mined, prober, t1, t2, base, extra)
        print("mining during the crowd: %.0f %% of the rate before" % (100.0 * rate1 / rate0 if rate0 else 0),
              flush=True)
        with open(work + "/m.log", "rb") as f:
            log = f.read()
        print("miner log: %d addresses discouraged, %d connections held, %d closed unserved, %d 'peer accepted'" %
              (log.count(b"peer slow-reader discourage addr="), log.count(b"peer inbound discouraged remote="),
               log.count(b"reason=discouraged") + log.count(b"reason=held_full"), log.count(b"peer accepted")),
              flush=True)
        if rejoin:
            print(rejoin, flush=True)
        prober.stop.set()
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in made:
            sh("ip", "netns", "del", ns, check=False)
        if a.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
