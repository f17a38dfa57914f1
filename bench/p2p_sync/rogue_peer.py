#!/usr/bin/env python3
"""Peers that misbehave against a downloading `kwo node`, for bench/p2p_sync/kwo_sync.sh (which runs
them inside the network namespaces it makes; nothing here leaves them).

silent: listens at --listen for the node's dial. It takes the node's own version (with a nonce of its
own) as its version, fetches every header of the chain once from the serving node --headers-from
(dialled with that version), answers every getheaders with the headers after the locator (so the node
sees its whole chain proven by work) and never sends a block: getdata, getblocks and the rest are read
and dropped. Each getdata is counted on stderr at the end.

wrong: as silent, but each block asked is fetched from --headers-from and sent with its last byte (the
last transaction's lock time) changed: a block that hashes as asked whose body no longer matches the
header's merkle root.

fork: as silent, but the chain it proves is a fork of its own: --fork-len headers on the chain's block
at --fork-at, each 480 s after its parent with the parent's bits (what the difficulty rule gives then)
and a proof of work that meets them, a made-up merkle root each; less work than the chain when it is
shorter. It sends them unasked after the handshake, answers every getheaders with them and never
sends a block. Mined once (about two minutes of a core) and kept in --fork-cache.

heavy: a fork that outweighs the chain, proven only once the node holds its branch point: --fork-len
headers on the chain's block at --fork-at, each with the version, time and bits of the real header at its
height (the difficulty rule then gives it those bits) and the rest 480 s apart with the last bits, so 803
on block 1,200 of a 2,000-block chain carry 2,003 blocks' work against 2,000 (mined once
into --fork-cache: as much work as the real chain above the branch point, hours of a core in
Python, so it is best mined once elsewhere into that file). Until the node asks it for a block
of the fork it is an honest peer: it answers getheaders with the real headers, getblocks with an inv of
the real blocks (up to 500) and getdata with the real blocks with their sidecars (fetched from
--headers-from); four times a second it sends the fork's headers
unasked, which the node
can prove once it holds block --fork-at. --shape says what it does once asked for a fork block: silent
(stays connected, answers nothing more), hangup (closes the connection; when dialled again, the same),
or inbound (it dials the node at --target after learning its version at --capture, as flood does, and is
never asked for anything).

claim: seeds that claim heavier header branches, one listener a --listen address (comma-separated), each
with its own fork point (--claim-at, in the same order). Until the node holds the chain's tip (the script
then makes --go-file) each is an honest peer, as heavy is. From then, claimer i sends, at go + i x
--claim-every seconds and again every --claim-resend seconds, a header branch on the chain's block at its
fork point: the real headers' version, time and bits up to the tip and one header more (480 s later), so
it carries one block's work more than the chain (mined once into --fork-cache.<fork point>); its
getheaders and getblocks answers (an inv of up to 500 blocks after the locator) then follow its branch.
Asked for a block of its branch it sends nothing
(--claim-shape withhold) or the claimed header with no transactions, a block the node refuses (empty);
real blocks asked it still serves. The blocks of its branch each was asked are counted on stderr at the
end.

flood: listens at --capture for one dial of the node (only to learn its version), then dials the node
at --target (an inbound peer of the node) and, --per-minute times a minute until killed, sends an inv
of 2,048 made-up block hashes (each carrying the marker bytes b"KWOFAKE!") followed by the hash of
--wanted in both byte orders (one of them is a block the node wants). With --real N it names instead N
real block hashes of the chain at --headers-from in each inv (the next N each time, round the chain):
hashes the node holds or wants. It reads and drops what the node sends.
"""

import argparse
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "p2p_stall"))
from stall_bench import frame, recv_frame, read_varint, varint, with_nonce  # noqa: E402

MARKER = b"KWOFAKE!"


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def handshake_out(s, magic, version):
    """Dials done: version out, then the peer's version and verack; verack back."""
    s.sendall(frame(magic, "version", with_nonce(version, random.getrandbits(63) + 1)))
    got_version = got_verack = False
    while not (got_version and got_verack):
        _, cmd, _ = recv_frame(s)
        got_version |= cmd == "version"
        got_verack |= cmd == "verack"
    s.sendall(frame(magic, "verack"))


def handshake_in(s):
    """A dial from the node: its version (returned with its magic); ours (its own, another nonce) and verack."""
    magic, cmd, payload = recv_frame(s)
    if cmd != "version":
        raise ConnectionError("first frame " + cmd)
    s.sendall(frame(magic, "version", with_nonce(payload, random.getrandbits(63) + 1)))
    s.sendall(frame(magic, "verack"))
    return magic, payload


def getheaders_payload(locator):
    return varint(len(locator)) + b"".join(locator) + b"\0" * 32


def fetch_headers(addr, magic, version):
    s = socket.create_connection(split(addr), timeout=30)
    handshake_out(s, magic, version)
    genesis = version[26:58]
    headers = []
    tip = genesis
    while True:
        s.sendall(frame(magic, "getheaders", getheaders_payload([tip])))
        while True:
            _, cmd, payload = recv_frame(s)
            if cmd == "headers":
                break
        n, at = read_varint(payload, 0)
        page = [payload[at + 80 * i: at + 80 * (i + 1)] for i in range(n)]
        headers += page
        if n < 2000:
            break
        tip = sha256d(page[-1])
    s.close()
    return genesis, headers


def compact_target(bits):
    exp = bits >> 24
    mant = bits & 0x007FFFFF
    return mant << (8 * (exp - 3)) if exp >= 3 else mant >> (8 * (3 - exp))


MINER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin", "bench_p2p_sync_mine")


def mine_run(parent, shapes, tag):
    """Headers linked on parent, one a (version, time, bits) shape, each with a made-up merkle root
    (tag and its index) and a proof of work that meets its bits. The C++ miner
    (bench_p2p_sync_mine, on every core the process may use) when it is built; Python otherwise
    (hours of a core for a few hundred headers of the bench's chains)."""
    templates = [version + b"\0" * 32 + hashlib.sha256(b"%s %d" % (tag, i)).digest() + when + bits
                 for i, (version, when, bits) in enumerate(shapes)]
    miner = os.environ.get("KWO_ROGUE_MINER", MINER)
    if os.path.exists(miner):
        import subprocess
        raw = subprocess.run([miner], input=sha256d(parent) + b"".join(templates), stdout=subprocess.PIPE,
                             check=True).stdout
        return [raw[i:i + 80] for i in range(0, len(raw), 80)]
    prev = sha256d(parent)
    out = []
    for t in templates:
        base = t[0:4] + prev + t[36:76]
        target = compact_target(struct.unpack("<I", t[72:76])[0])
        nonce = 0
        while int.from_bytes(sha256d(base + struct.pack("<I", nonce)), "little") > target:
            nonce += 1
        out.append(base + struct.pack("<I", nonce))
        prev = sha256d(out[-1])
    return out


def mine_fork(parent, n):
    """n headers on parent, each 480 s after the one before, with its bits and their proof of work."""
    version, bits = parent[0:4], parent[72:76]
    when = struct.unpack("<I", parent[68:72])[0]
    return mine_run(parent, [(version, struct.pack("<I", when + 480 * (i + 1)), bits) for i in range(n)], b"fork")


def mine_heavy(parent, above, extra, tag=b"heavy"):
    """A fork on parent as heavy as the headers above it (each copies their version, time and bits:
    the difficulty rule then gives it the same bits), plus extra headers 480 s apart with the last
    bits; a made-up merkle root each."""
    shapes = [(h[0:4], h[68:72], h[72:76]) for h in above]
    version, when, bits = shapes[-1] if shapes else (parent[0:4], parent[68:72], parent[72:76])
    t = struct.unpack("<I", when)[0]
    for _ in range(extra):
        t += 480
        shapes.append((version, struct.pack("<I", t), bits))
    return mine_run(parent, shapes, tag)


def locator_start(payload, index):
    """Where a getheaders or getblocks asks from: the place after the first locator hash known in
    index (the start when none is)."""
    n, at = read_varint(payload, 0)
    for i in range(n):
        h = payload[at + 32 * i: at + 32 * (i + 1)]
        if h in index:
            return index[h]
    return 0


def headers_answer(magic, payload, headers, index):
    """The headers frame answering a getheaders: up to 2,000 headers after the first locator hash
    known in index (from the start when none is)."""
    start = locator_start(payload, index)
    page = headers[start:start + 2000]
    return frame(magic, "headers", varint(len(page)) + b"".join(page))


def blocks_answer(magic, payload, headers, index):
    """The inv answering a getblocks: up to 500 blocks after the first locator hash known in index
    (from the start when none is); None when there are none."""
    start = locator_start(payload, index)
    page = [sha256d(h) for h in headers[start:start + 500]]
    if not page:
        return None
    return frame(magic, "inv", varint(len(page)) + b"".join(struct.pack("<I", 2) + h for h in page))


class Silent:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.headers = None
        self.index = {}
        self.getdata = 0
        self.asked_blocks = 0
        self.conns = 0
        self.fork_asks = 0
        self.local = threading.local()  # each served connection's own link to the serving node
        self.sidecars_seen = False
        self.no_sidecars = False

    def chain(self, magic, version):
        with self.lock:
            if self.headers is None:
                genesis, hs = fetch_headers(self.args.headers_from, magic, version)
                self.index = {genesis: 0}
                for i, h in enumerate(hs):
                    self.index[sha256d(h)] = i + 1
                if self.args.mode in ("fork", "heavy"):
                    at = self.args.fork_at
                    cache = self.args.fork_cache
                    if cache and os.path.exists(cache):
                        with open(cache, "rb") as f:
                            raw = f.read()
                        fork = [raw[i:i + 80] for i in range(0, len(raw), 80)]
                    else:
                        if self.args.mode == "heavy":
                            fork = mine_heavy(hs[at - 1], hs[at:at + self.args.fork_len],
                                              max(0, self.args.fork_len - len(hs[at:])))
                        else:
                            fork = mine_fork(hs[at - 1], self.args.fork_len)
                        if cache:
                            with open(cache, "wb") as f:
                                f.write(b"".join(fork))
                    self.fork = fork
                    self.fork_hashes = {sha256d(h) for h in fork}
                    work = sum(2 ** 256 // (compact_target(struct.unpack("<I", h[72:76])[0]) + 1) for h in fork)
                    real = sum(2 ** 256 // (compact_target(struct.unpack("<I", h[72:76])[0]) + 1) for h in hs[at:])
                    print("rogue %s: fork of %d on %d carries %.4f of the chain's work above it" %
                          (self.args.mode, len(fork), at, work / real), file=sys.stderr, flush=True)
                    if self.args.mode == "fork":
                        # The chain up to the fork point, then the fork: every locator of the real chain
                        # above it finds the fork point.
                        for h in hs[at:]:
                            self.index[sha256d(h)] = at
                        hs = hs[:at] + fork
                self.headers = hs
                print("rogue %s: %d headers from %s" % (self.args.mode, len(hs), self.args.headers_from),
                      file=sys.stderr, flush=True)
            return self.headers, self.index

    def serve_heavy(self, s, magic, version):
        """The heavy fork's peer on one connection (see the module text)."""
        headers, index = self.chain(magic, version)
        fork_page = frame(magic, "headers", varint(len(self.fork)) + b"".join(self.fork))
        wlock = threading.Lock()
        done = threading.Event()

        def push():
            # Often enough that the node proves it within a few blocks of the branch point, and
            # within its headers budget (5 a second).
            while not done.wait(0.25):
                try:
                    with wlock:
                        s.sendall(fork_page)
                except OSError:
                    return

        threading.Thread(target=push, daemon=True).start()
        revealed = False
        try:
            while True:
                _, cmd, payload = recv_frame(s)
                if cmd == "ping":
                    with wlock:
                        s.sendall(frame(magic, "pong", payload))
                if revealed:
                    continue
                if cmd == "getheaders":
                    with wlock:
                        s.sendall(headers_answer(magic, payload, headers, index))
                elif cmd == "getblocks":
                    answer = blocks_answer(magic, payload, headers, index)
                    if answer:
                        with wlock:
                            s.sendall(answer)
                elif cmd == "getdata":
                    n, at = read_varint(payload, 0)
                    with self.lock:
                        self.getdata += 1
                        self.asked_blocks += n
                    asked = [payload[at + 36 * i + 4: at + 36 * (i + 1)] for i in range(n)]
                    if any(h in self.fork_hashes for h in asked):
                        with self.lock:
                            self.fork_asks += 1
                        print("rogue heavy: asked for a fork block (%s)" % self.args.shape, file=sys.stderr, flush=True)
                        if self.args.shape == "hangup":
                            return
                        revealed = True
                        continue
                    self.relay_blocks(s, wlock, magic, version, payload, n)
        finally:
            done.set()

    def serve(self, s):
        try:
            magic, version = handshake_in(s)
            if self.args.mode == "heavy":
                self.serve_heavy(s, magic, version)
                return
            headers, index = self.chain(magic, version)
            if self.args.mode == "fork":
                page = headers[self.args.fork_at:self.args.fork_at + 2000]
                s.sendall(frame(magic, "headers", varint(len(page)) + b"".join(page)))
            while True:
                _, cmd, payload = recv_frame(s)
                if cmd == "getheaders":
                    s.sendall(headers_answer(magic, payload, headers, index))
                elif cmd == "ping":
                    s.sendall(frame(magic, "pong", payload))
                elif cmd == "getdata":
                    n, _ = read_varint(payload, 0)
                    with self.lock:
                        self.getdata += 1
                        self.asked_blocks += n
                    if self.args.mode == "wrong":
                        for block in self.fetch_blocks(magic, version, payload, n):
                            s.sendall(frame(magic, "block", block[:-1] + bytes([block[-1] ^ 1])))
        except (OSError, ConnectionError, struct.error, IndexError):
            pass
        finally:
            s.close()

    def relay_blocks(self, s, wlock, magic, version, getdata, n):
        """The n blocks a getdata names, fetched from the serving node and sent on s, each with its
        sidecar behind it when it has one."""
        for block, sidecar in self.fetch_blocks(magic, version, getdata, n, sidecars=True):
            with wlock:
                s.sendall(frame(magic, "block", block))
                if sidecar is not None:
                    s.sendall(frame(magic, "blockxolunna", sidecar))

    def fetch_blocks(self, magic, version, getdata, n, sidecars=False):
        """The n blocks a getdata names, from the serving node, over a connection of this thread's;
        with sidecars, (block, its sidecar) pairs: the serving node sends each block's ring payload
        right behind it (every block of the bench's chains commits to one; a block whose sidecar
        does not come within a second gets None)."""
        local = self.local
        if getattr(local, "conn", None) is None:
            local.conn = socket.create_connection(split(self.args.headers_from), timeout=30)
            handshake_out(local.conn, magic, version)
        local.conn.sendall(frame(magic, "getdata", getdata))
        blocks = []
        held = None  # the next block, read while looking for a sidecar
        while len(blocks) < n:
            if held is not None:
                cmd, payload, held = "block", held, None
            else:
                _, cmd, payload = recv_frame(local.conn)
            if cmd != "block":
                continue
            if not sidecars:
                blocks.append(payload)
                continue
            if self.no_sidecars:
                blocks.append((payload, None))
                continue
            sidecar = None
            local.conn.settimeout(1.0)
            try:
                while True:
                    _, cmd2, p2 = recv_frame(local.conn)
                    if cmd2 == "blockxolunna":
                        sidecar = p2
                        break
                    if cmd2 == "block":
                        held = p2
                        break
            except socket.timeout:
                pass
            finally:
                local.conn.settimeout(30)
            with self.lock:
                if sidecar is not None:
                    self.sidecars_seen = True
                elif not self.sidecars_seen:
                    # A chain without ring payloads: no block waits a second for one again.
                    self.no_sidecars = True
            blocks.append((payload, sidecar))
        return blocks

    def run(self):
        ln = socket.create_server(split(self.args.listen))
        while True:
            s, _ = ln.accept()
            with self.lock:
                self.conns += 1
            threading.Thread(target=self.serve, args=(s,), daemon=True).start()

    def report(self):
        with self.lock:
            print("rogue %s: connections=%d getdata=%d blocks_asked=%d fork_asks=%d" %
                  (self.args.mode, self.conns, self.getdata, self.asked_blocks, self.fork_asks), file=sys.stderr,
                  flush=True)

    def run_inbound(self):
        """Dials the node once its version is known, and again whenever the link ends."""
        magic, version = captured_version(self.args.capture, "heavy")
        while True:
            try:
                s = socket.create_connection(split(self.args.target), timeout=30)
                s.settimeout(None)
                handshake_out(s, magic, version)
                with self.lock:
                    self.conns += 1
                self.serve_heavy(s, magic, version)
            except (OSError, ConnectionError, struct.error, IndexError):
                pass
            time.sleep(1.0)


class Claims(Silent):
    """Seeds that serve the honest chain, then claim heavier header branches (see the module text)."""

    def __init__(self, args):
        super().__init__(args)
        self.listens = args.listen.split(",")
        self.forks = [int(f) for f in args.claim_at.split(",")]
        if len(self.forks) != len(self.listens):
            sys.exit("rogue claim: one --claim-at a --listen address")
        self.go = threading.Event()
        self.go_at = None
        self.first_sent = [None] * len(self.forks)
        self.asked = [0] * len(self.forks)  # branch blocks asked of each claimer
        self.sent_empty = [0] * len(self.forks)
        self.branches = None

    def chain(self, magic, version):
        headers, index = super().chain(magic, version)
        with self.lock:
            if self.branches is None:
                branches = []
                for at in self.forks:
                    path = "%s.%d" % (self.args.fork_cache, at)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            raw = f.read()
                        branch = [raw[i:i + 80] for i in range(0, len(raw), 80)]
                    else:
                        # One header past the chain's tip: the branch carries one block's work more.
                        branch = mine_heavy(headers[at - 1], headers[at:], 1, b"claim %d" % at)
                        with open(path, "wb") as f:
                            f.write(b"".join(branch))
                    branches.append(branch)
                    print("rogue claim: branch of %d headers on block %d" % (len(branch), at), file=sys.stderr,
                          flush=True)
                self.branches = branches
                self.branch_hashes = [{sha256d(h): h for h in b} for b in branches]
        return headers, index

    def wait_go(self):
        """Sets go once --go-file exists (the script makes it when the node holds the chain's tip)."""
        while not os.path.exists(self.args.go_file):
            time.sleep(0.05)
        self.go_at = time.time()
        print("rogue claim: go at %.3f" % self.go_at, file=sys.stderr, flush=True)
        self.go.set()

    def claim_due(self, i):
        return self.go_at + i * self.args.claim_every

    def serve_claim(self, s, i):
        try:
            magic, version = handshake_in(s)
            headers, index = self.chain(magic, version)
            at, branch, hashes = self.forks[i], self.branches[i], self.branch_hashes[i]
            claim_page = frame(magic, "headers", varint(len(branch)) + b"".join(branch))
            # Its getheaders answers once it claims: the chain up to the fork point, then the branch.
            claimed = headers[:at] + branch
            claimed_index = dict(index)
            for h in headers[at:]:
                claimed_index[sha256d(h)] = at
            for k, h in enumerate(branch):
                claimed_index[sha256d(h)] = at + k + 1
            wlock = threading.Lock()
            done = threading.Event()

            def push():
                # The claim, from its turn on, and again every --claim-resend seconds.
                self.go.wait()
                while not done.wait(max(0.0, self.claim_due(i) - time.time())):
                    with self.lock:
                        if self.first_sent[i] is None:
                            self.first_sent[i] = time.time()
                            print("rogue claim: block %d's branch first sent at %.3f" % (at, self.first_sent[i]),
                                  file=sys.stderr, flush=True)
                    try:
                        with wlock:
                            s.sendall(claim_page)
                    except OSError:
                        return
                    if done.wait(self.args.claim_resend):
                        return

            threading.Thread(target=push, daemon=True).start()
            try:
                while True:
                    _, cmd, payload = recv_frame(s)
                    claiming = self.go.is_set() and time.time() >= self.claim_due(i)
                    if cmd == "ping":
                        with wlock:
                            s.sendall(frame(magic, "pong", payload))
                    elif cmd == "getheaders":
                        answer = headers_answer(magic, payload, claimed if claiming else headers,
                                                claimed_index if claiming else index)
                        with wlock:
                            s.sendall(answer)
                    elif cmd == "getblocks":
                        answer = blocks_answer(magic, payload, claimed if claiming else headers,
                                               claimed_index if claiming else index)
                        if answer:
                            with wlock:
                                s.sendall(answer)
                    elif cmd == "getdata":
                        n, off = read_varint(payload, 0)
                        entries = [payload[off + 36 * k: off + 36 * (k + 1)] for k in range(n)]
                        mine = [e for e in entries if e[4:] in hashes]
                        real = [e for e in entries if e[4:] not in hashes]
                        with self.lock:
                            self.getdata += 1
                            self.asked_blocks += n
                            self.asked[i] += len(mine)
                        if mine and self.args.claim_shape == "empty":
                            # The claimed header with no transactions: a block the node refuses.
                            for e in mine:
                                with wlock:
                                    s.sendall(frame(magic, "block", hashes[e[4:]] + b"\0"))
                            with self.lock:
                                self.sent_empty[i] += len(mine)
                        if real:
                            asked = varint(len(real)) + b"".join(real)
                            self.relay_blocks(s, wlock, magic, version, asked, len(real))
            finally:
                done.set()
        except (OSError, ConnectionError, struct.error, IndexError):
            pass
        finally:
            s.close()

    def run(self):
        threading.Thread(target=self.wait_go, daemon=True).start()

        def accept(i):
            ln = socket.create_server(split(self.listens[i]))
            while True:
                c, _ = ln.accept()
                with self.lock:
                    self.conns += 1
                threading.Thread(target=self.serve_claim, args=(c, i), daemon=True).start()

        for i in range(1, len(self.listens)):
            threading.Thread(target=accept, args=(i,), daemon=True).start()
        accept(0)

    def report(self):
        with self.lock:
            sent = ",".join("-" if t is None else "%.1f" % (t - self.go_at) for t in self.first_sent)
            print("rogue claim: connections=%d first_sent=%s asked=%s empty_sent=%s" %
                  (self.conns, sent, ",".join(map(str, self.asked)), ",".join(map(str, self.sent_empty))),
                  file=sys.stderr, flush=True)


def captured_version(capture, mode):
    """The magic and version message of one dial of the node to capture, only to learn its version."""
    ln = socket.create_server(split(capture))
    c, _ = ln.accept()
    magic, cmd, version = recv_frame(c)
    c.close()
    ln.close()
    if cmd != "version":
        sys.exit("rogue %s: no version captured" % mode)
    return magic, version


def run_flood(args):
    magic, version = captured_version(args.capture, "flood")
    real = []
    if args.real > 0:
        _, hs = fetch_headers(args.headers_from, magic, version)
        real = [sha256d(h) for h in hs]
    s = socket.create_connection(split(args.target), timeout=30)
    handshake_out(s, magic, version)
    s.settimeout(None)

    def drain():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    wanted = bytes.fromhex(args.wanted)
    sent = 0
    gap = 60.0 / args.per_minute
    nxt = time.monotonic()
    try:
        while True:
            if real:
                at = sent * args.real
                hashes = [real[(at + i) % len(real)] for i in range(args.real)]
            else:
                hashes = [MARKER + os.urandom(24) for _ in range(2048)] + [wanted, wanted[::-1]]
            payload = varint(len(hashes)) + b"".join(struct.pack("<I", 2) + h for h in hashes)
            s.sendall(frame(magic, "inv", payload))
            sent += 1
            print("rogue flood: %d invs sent" % sent, file=sys.stderr, flush=True)
            nxt += gap
            time.sleep(max(0.0, nxt - time.monotonic()))
    except OSError as e:
        print("rogue flood: closed after %d invs: %r" % (sent, e), file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["silent", "wrong", "fork", "heavy", "claim", "flood"])
    ap.add_argument("--shape", choices=["silent", "hangup", "inbound"], default="silent")
    ap.add_argument("--fork-at", type=int, default=10)
    ap.add_argument("--fork-len", type=int, default=1500)
    ap.add_argument("--fork-cache")
    ap.add_argument("--listen")
    ap.add_argument("--headers-from")
    ap.add_argument("--capture")
    ap.add_argument("--target")
    ap.add_argument("--wanted")
    ap.add_argument("--per-minute", type=float, default=180)
    ap.add_argument("--real", type=int, default=0)
    ap.add_argument("--claim-at")
    ap.add_argument("--claim-shape", choices=["withhold", "empty"], default="withhold")
    ap.add_argument("--claim-every", type=float, default=4.0)
    ap.add_argument("--claim-resend", type=float, default=5.0)
    ap.add_argument("--go-file")
    args = ap.parse_args()
    if args.mode in ("silent", "wrong", "fork", "heavy", "claim"):
        sil = Claims(args) if args.mode == "claim" else Silent(args)
        import signal
        signal.signal(signal.SIGTERM, lambda *_: (sil.report(), os._exit(0)))
        if args.mode == "heavy" and args.shape == "inbound":
            sil.run_inbound()
        else:
            sil.run()
    else:
        run_flood(args)


if __name__ == "__main__":
    main()
