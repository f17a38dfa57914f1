"""Turns the JSON output of the benchmark programs (one file per program) into the table of bench/run."""
import json
import os
import sys


def load(d):
    runs = {}
    for f in sorted(os.listdir(d)):
        if f.endswith(".json"):
            with open(os.path.join(d, f)) as fh:
                for b in json.load(fh).get("benchmarks", []):
                    if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred"):
                        runs[b["name"]] = b
    return runs


def num(v):
    if v is None:
        return "n/a"
    for limit, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if v >= limit:
            return f"{v / limit:.2f}{suffix}"
    return f"{v:.2f}" if v < 100 else f"{v:.0f}"


def main():
    runs = load(sys.argv[1])
    rows = []

    def get(name, key="items_per_second"):
        # Rates by wall-clock time: Google Benchmark divides by the main thread's CPU time unless a
        # benchmark asks for real time, which undercounts work done on other threads or while waiting.
        b = runs.get(name) or runs.get(name + "/real_time")
        if b is None or b.get(key) is None:
            return None
        if "/real_time" in b["name"] or not b.get("real_time"):
            return b[key]
        return b[key] * b["cpu_time"] / b["real_time"]

    def row(what, value, unit, note=""):
        if value is not None:
            rows.append((what, num(value) + " " + unit, note))

    def per_op(name):
        b = runs.get(name)
        if b is None:
            return None
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        return 1.0 / (b["real_time"] * scale)

    nonce = get("BM_HeaderNonceHasher")
    full = get("BM_Hash256dHeader")
    bulk = get("BM_OpenSSLSha256Bulk", "ceiling_hashes_per_s")
    transform = get("BM_OpenSSLSha256Transform", "ceiling_hashes_per_s")
    row("Header hashes (midstate, mining loop)", nonce, "hashes/s", "one core")
    row("Header hashes (whole 80 bytes)", full, "hashes/s", "one core")
    row("init nonce search (genesis header, changed time)", get("BM_InitNonceSearch"), "hashes/s", "one core")
    row("OpenSSL SHA-256 limit (bulk rate / 128 bytes)", bulk, "hashes/s", "two compressions per header")
    row("OpenSSL SHA-256 limit (compression calls / 2)", transform, "hashes/s", "")
    if nonce and bulk:
        rows.append(("Mining loop share of the bulk limit", f"{100 * nonce / bulk:.0f} %", ""))
    for arg, label in ((1, "SHA extensions, 2 nonces interleaved"), (2, "AVX-512, 16 lanes")):
        scan = get(f"BM_NonceScan/{arg}/real_time")
        row(f"Nonce range scan ({label})", scan, "hashes/s", "one core")
        if scan and bulk:
            rows.append((f"Nonce range scan ({label}) over the bulk limit", f"{scan / bulk:.2f}x", ""))
        # Thread scaling: every benchmark thread scans its own nonces; the rate is the total.
        for name, b in sorted(runs.items(), key=lambda kv: int(kv[0].rsplit(":", 1)[-1]) if "threads:" in kv[0] else 0):
            if name.startswith(f"BM_NonceScan/{arg}/real_time/threads:"):
                threads = int(name.rsplit(":", 1)[1])
                total = get(name)
                note = f"{total / scan:.2f}x one thread" if total and scan else ""
                row(f"Nonce range scan ({label}), {threads} threads", total, "hashes/s", note)

    # The miner's own search (bench_mine): chunks of the nonce space over the affinity mask's CPUs.
    one = get("BM_MinerSearch/1/real_time")
    for arg in (1, 2, 4, 0):
        b = runs.get(f"BM_MinerSearch/{arg}/real_time")
        if b is None:
            continue
        threads = int(b.get("threads", arg))
        total = get(f"BM_MinerSearch/{arg}/real_time")
        note = f"{total / one:.2f}x one thread" if total and one else ""
        if arg == 1 and total and bulk:
            note = f"{100 * total / bulk:.0f} % of the bulk limit"
        row(f"Miner nonce search, {threads} thread(s)" + (" (all)" if arg == 0 else ""), total, "hashes/s", note)

    for op in ("KeyGen", "Sign", "Verify"):
        best, which = None, ""
        for arg, label in ((0, "portable"), (1, "AVX2")):
            v = get(f"BM_{op}/{arg}", "ops/s")
            if v is not None and (best is None or v > best):
                best, which = v, label
        row(f"Dilithium2 {op.lower()}", best, "ops/s", which)

    # Per-operation counter ticks, median of 1,000 calls (bench_speed, vector code).
    for name, label in (("Dilithium2KeyGen", "Dilithium2 key generation"), ("Dilithium2Sign", "Dilithium2 signing"),
                        ("Dilithium2Verify", "Dilithium2 verification"), ("MlKem768KeyPair", "ML-KEM-768 key pair"),
                        ("MlKem768Encaps", "ML-KEM-768 encapsulation"),
                        ("MlKem768Decaps", "ML-KEM-768 decapsulation (expanded key)")):
        b = runs.get(f"BM_{name}/1/iterations:1/repeats:1")
        if b is not None and b.get("median_ticks") is not None:
            rows.append((f"{label}, counter ticks", num(b["median_ticks"]), "median of 1,000 calls, one core"))

    row("ML-KEM-768 key pair from seed", get("BM_KeyPairFromSeed", "ops"), "ops/s", "")
    row("ML-KEM-768 encapsulation", get("BM_Encapsulate", "ops"), "ops/s", "")
    row("ML-KEM-768 decapsulation (seed-form key)", get("BM_DecapsulateFromSeed", "ops"), "ops/s", "")
    row("Note open (decapsulation + AEAD)", get("BM_NoteOpen", "ops"), "ops/s", "through the library")

    for n in (1, 3, 5):
        row(f"Transfer proof generation, {n} output(s)", get(f"BM_ProveTransfer/outputs:{n}"), "proofs/s",
            "stand-in library")
    for n in (1, 3, 5):
        row(f"Transfer proof verification, {n} output(s)", get(f"BM_LibraryVerify/outputs:{n}"), "proofs/s",
            "library verify call")
    row("Compact reference rebuild + consensus verify, 1 output", get("BM_NodeVerifyCompactReference/outputs:1"),
        "tx/s", "node path")

    row("Privacy pool admissions", get("BM_Admit500", "tx/s"), "tx/s", "every stage but the proof check")
    row("Block template from 500 pooled", per_op("BM_Template500"), "templates/s", "")
    row("Ring coinbase mint build", get("BM_RingCoinbaseMint"), "mints/s", "two per mining attempt with a pool")
    row("Blocks connected (empty, sync normal)", get("BM_ConnectEmptyBlocks/0/iterations:2", "blocks/s"), "blocks/s", "RocksDB")
    row("Blocks connected (empty, sync safe)", get("BM_ConnectEmptyBlocks/1/iterations:2", "blocks/s"), "blocks/s", "RocksDB")
    row("10-block reorganisations (sync normal)", per_op("BM_Reorg10Blocks/0/real_time"), "reorgs/s", "RocksDB, one batch each")
    row("10-block reorganisations (sync safe)", per_op("BM_Reorg10Blocks/1/real_time"), "reorgs/s", "RocksDB, one batch each")
    row("Precheck of a one-input transfer", per_op("BM_PrecheckHonest"), "tx/s", "64 KB artifact")
    row("Ring-member check, fabricated member", per_op("BM_RingMemberCheck/0"), "tx/s", "200k outputs, index built")
    row("Pool refusal of a fabricated ring member", per_op("BM_AdmitFabricatedMember/1"), "tx/s",
        "200k outputs, index built")
    row("Pool refusal of a fabricated ring member, no index", per_op("BM_AdmitFabricatedMember/0/iterations:3"),
        "tx/s", "200k outputs, a walk per miss")
    for t in (1, 2):
        row(f"Outputs scanned, {t} thread(s)",
            get(f"BM_ScanMixedOnePercentOwn/real_time/threads:{t}", "outputs_per_s_per_core"),
            "outputs/s per core", "1% owned")

    row("Wallet sync, in-memory source, none owned", get("BM_SyncInMemory/0/real_time"), "outputs/s", "10,000 sealed notes, one core")
    row("Wallet sync, in-memory source, 1% owned", get("BM_SyncInMemory/100/real_time"), "outputs/s", "10,000 sealed notes, one core")
    row("Wallet sync over loopback RPC", get("BM_SyncOverLoopbackRPC/real_time"), "outputs/s", "256 outputs, batch 512")
    row("Rescan first-index search", get("BM_FindFirstGIDXForHeight/real_time"), "outputs/s", "100,000 outputs walked")
    row("Dashboard: submit body decode (1 MiB transaction, hex with line breaks)", get("BM_DecodeSubmitBody", "bytes_per_second"), "bytes/s", "one core")
    row("Dashboard: /api/status over loopback HTTP", get("BM_StatusRoute"), "answers/s", "one client")
    row("Wallet store: outputs written (PutDiscovered)", get("BM_PutDiscovered/10000"), "rows/s",
        "10,000 new v3 outputs per batch, fresh file")
    row("Wallet store: outputs rediscovered (PutDiscovered)", get("BM_RediscoverOutputs/10000"), "rows/s",
        "10,000 merged rows per batch")
    row("Wallet store: ListSpendable", get("BM_ListSpendable/10000"), "rows/s", "over 10,000 v3 outputs")
    for arg, what in (("1", "worst case, eight needed"), ("0", "nothing reaches, fallback")):
        b = runs.get("BM_ChooseTargetedPreparationOutputsWorstCase/" + arg)
        if b is not None:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            rows.append((f"Consolidation output choice, {what}", f"{b['real_time'] * scale:.1f} µs",
                         "24 outputs, cap 8, one core"))
    for name, what in (("BM_GenerateRingWalletConfig", "in memory"), ("BM_EnsureRingWalletNew", "file written")):
        b = runs.get(name) or runs.get(name + "/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Ring wallet creation, {what}", f"{b['real_time'] * scale:.2f} ms", "one core"))
    for name, what in (("BM_OpenNewFile", "new file"), ("BM_OpenCurrentFile", "current file")):
        b = runs.get(name + "/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Merchant store: open and migrate, {what}", f"{b['real_time'] * scale:.2f} ms", ""))
    row("Merchant store: one-row insert", get("BM_InsertAutocommit"), "rows/s", "autocommit, WAL, one core")
    row("Merchant store: primary-key read", get("BM_ReadByPrimaryKey"), "reads/s", "over 10,000 rows, one core")
    row("Merchant store: UpdateTransferStatus", get("BM_UpdateTransferStatus"), "ops/s",
        "checked transition in one transaction, WAL, one core")
    row("Merchant store: AuthenticateAPIKeyRequest, accepted", get("BM_AuthenticateAPIKeyRequest"),
        "requests/s", "five statements, two writes, WAL, one core")
    for iters in (210000, 260000):
        b = runs.get(f"BM_Pbkdf2SHA256/{iters}")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Merchant store: pbkdf2SHA256, {iters:,} iterations", f"{b['cpu_time'] * scale:.1f} ms",
                         "one core"))
    row("Merchant store: session by token hash, then its user", get("BM_SessionThenUserLookup"), "lookups/s",
        "both statements of a console request, WAL, one core")
    row("Merchant store: wallet lease acquire and release", get("BM_WorkflowLeaseCycle"), "cycles/s",
        "free lease, job row, heartbeat thread, one core")
    row("Merchant store: payment intent at the next pooled address", get("BM_AllocatePooledPaymentIntent"),
        "intents/s", "10,000 available rows, one transaction each, one core")
    b = runs.get("BM_RecordPaymentOutputCredits256")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Merchant store: credit 256 wallet outputs to an intent", f"{b['real_time'] * scale:.1f} ms",
                     "new credits, reconciliation and event rows, one core"))
    b = runs.get("BM_CreateOutputReservations16/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Merchant store: CreateOutputReservations, 16 inputs", f"{b['real_time'] * scale:.2f} ms",
                     "one autocommit insert per input"))
    for poll in (5, 250):
        b = runs.get(f"BM_WorkflowLeaseContention8/{poll}/iterations:1/real_time")
        if b is not None:
            rows.append((f"Merchant store: 8 threads on one wallet lease, poll {poll} ms",
                         f"{num(b.get('items_per_second'))} runs/s",
                         f"longest wait {b.get('longest_wait_ms', 0):.0f} ms, 1 ms workflows"))
    b = runs.get("BM_SubmitShareCycle/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Pool file: SubmitShare load-change-save cycle", f"{b['real_time'] * scale:.2f} ms",
                     f"4,096 shares, 100 workers, {b.get('file_bytes', 0) / 1e6:.2f} MB file, lock, fsync and rename"))
    row("Answer sanitiser: 150-key map", get("BM_PublicForJSONMap150"), "maps/s", "nested maps, release keys, one core")
    row("Answer sanitiser: 100 transfers", get("BM_PublicForJSONTransfers100"), "lists/s", "one core")
    b = runs.get("BM_NewServiceExistingFile/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Merchant service start-up on an existing file", f"{b['real_time'] * scale:.2f} ms",
                     "open and schema check, secrets (one file), clients"))
    for name, what, note in (("BM_QuoteScripted/0/real_time", "scripted node and wallet, no stored transfers", ""),
                             ("BM_QuoteScripted/10000/real_time", "scripted node and wallet, 10,000 stored transfers",
                              ""),
                             ("BM_QuoteRealNode/real_time", "real node and ring wallet, stand-in library",
                              "trial builds with proofs")):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Transfer quote, {what}", f"{b['real_time'] * scale:.2f} ms", note))
    row("Preparation workflow document written and read back", get("BM_PreparationWorkflowRoundTrip"), "docs/s",
        "one core")
    for name, what in (("BM_RecoverIdle/0/real_time", "no stored transfers"),
                       ("BM_RecoverIdle/10000/real_time", "10,000 stored transfers")):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Preparation recovery check, nothing preparing, {what}", f"{b['real_time'] * scale:.2f} ms",
                         ""))
    b = runs.get("BM_AdvanceWaiting/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Preparation advance step inside the grace", f"{b['real_time'] * scale:.2f} ms",
                     "scripted node on loopback, no write"))
    for size, label in ((1024, "1 KiB"), (1 << 20, "1 MiB"), (16000000, "16 MB")):
        row(f"Peer frame read, {label} payload", get(f"BM_ReadFrameCapped/{size}", "bytes_per_second"), "B/s",
            "in memory, checksum included")
    for n, label in ((100, "100"), (10000, "10,000"), (1000000, "1,000,000")):
        b = runs.get(f"BM_LocalDecoySelection/{n}/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Local decoy selection, 63 of {label} outputs", f"{b['real_time'] * scale:.2f} ms",
                         "RocksDB output set, one read per draw"))
    for name, label in (("BM_NodeModeSend", "Ring send, node mode (automatic fee: build, estimate, broadcast)"),
                        ("BM_SendQuote", "Ring send fee quote (automatic fee)"),
                        ("BM_NodeModeBuild", "Ring send, one node-mode build (manual fee)")):
        b = runs.get(f"{name}/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((label, f"{b['real_time'] * scale:.1f} ms",
                         f"in-process node over loopback RPC, 256 outputs, fee {b.get('fee', 0):,.0f}"))
    row("inv decode (50,000 vectors)", get("BM_DecodeInv50000"), "vectors/s", "")
    row("headers decode (2,000 headers)", get("BM_DecodeHeaders2000"), "headers/s", "")
    row("addr decode (2,000 addresses)", get("BM_DecodeAddr2000"), "addresses/s", "")
    row("Ring payload sidecar decode (16 MB)", get("BM_DecodeSidecar16MB", "bytes_per_second"), "B/s",
        "one-input transfers, parsed")
    row("Peer message admission (buckets and window counts)", get("BM_PolicyAllow"), "messages/s",
        "one peer, refill on every message")
    row("Peer list view, 125 peers", get("BM_PeersSnapshot125"), "views/s", "sorted, with each policy read")
    row("Metrics text (18 series)", get("BM_MetricsRender"), "answers/s", "one core")
    row("Metrics scrapes over loopback", get("BM_MetricsScrape/real_time"), "scrapes/s", "one kept-alive connection")
    row("Address book good peers (128), full book", get("BM_AddrManGetGoodPeers128"), "selections/s",
        "20,000 entries in RocksDB, 1,280 visited")
    row("Address book random peers (250), full book", get("BM_AddrManGetRandomPeers250"), "selections/s",
        "20,000 entries in RocksDB, 5,000 visited")
    row("Address book additions into a full book", get("BM_AddrManAddCandidateFull"),
        "additions/s", "each evicts the most-failed entry")
    row("Relay stream over loopback TCP (1 MiB writes)", get("BM_RelayStreamThroughput/1048576", "bytes_per_second"),
        "B/s", "one stream, client to server, client masking included")
    row("Relay end-to-end handshakes (both roles, in-memory pipe)", get("BM_RelayE2EHandshake"),
        "handshakes/s", "ML-KEM-768 and two Dilithium2 signatures and checks each")
    row("Relay end-to-end records, 32,768 bytes (in-memory pipe)",
        get("BM_RelayE2EThroughput", "bytes_per_second"), "B/s", "AES-256-GCM seal and open")
    for peers in (1, 8):
        row(f"Transfer submission over RPC, {peers} peer(s)", get(f"BM_SubmitOverRPC/{peers}"), "tx/s",
            "whole request on loopback")
    row("Transfer admission under the engine lock", get("BM_AdmissionUnderEngineLock"), "tx/s", "tip height and AddTx")
    for peers in (1, 8):
        row(f"Rebroadcast of a 64-transaction pool, {peers} peer(s)", get(f"BM_RebroadcastPool64/{peers}"), "tx/s", "")
    row("Parallel download pass (128 in flight, 2,000 queued, 8 peers)", get("BM_SyncFill128"), "requests/s",
        "dispatch and arrival")
    row("Download window flush (64 requests)", get("BM_IBDFlushWindow64"), "requests/s", "one getdata, frame discarded")
    row("Compact block rebuild and parse (1,000 transactions)", get("BM_CompactAssembleAndParse1000"), "blocks/s",
        "one core")
    row("getdata of 64 blocks with sidecars, served", get("BM_ServeGetData64WithSidecars"), "blocks/s",
        "frames discarded")
    row("Gateway bridge between two relay clients, plain", get("BM_GatewayBridgeThroughput/0", "bytes_per_second"),
        "B/s", "loopback gateway, byte limits off, one stream, 1 MiB writes")
    row("Gateway bridge between two relay clients, end to end", get("BM_GatewayBridgeThroughput/1", "bytes_per_second"),
        "B/s", "as above, AES-256-GCM records forwarded unread")
    row("Gateway hellos admitted", get("BM_GatewayHelloAdmitted"), "hellos/s",
        "dial, upgrade, signed hello, admission and close, one client at a time")
    hello = runs.get("BM_RelayHelloPoW16")
    if hello is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[hello.get("time_unit", "ns")]
        rows.append(("Relay hello with the 16-bit proof-of-work search", f"{hello['real_time'] * scale:.2f} ms",
                     "mean per hello, search and one Dilithium2 signature"))

    # The transfer builder's benchmark, once it is built: one two-output transfer end to end.
    tb = runs.get("BM_CreatePrivacyTxTwoOutputs/real_time") or runs.get("BM_CreatePrivacyTxTwoOutputs")
    if tb is not None and "total_ms" in tb:
        parts = ", ".join(f"{k[:-3].replace('_', ' ')} {tb[k]:.1f} ms"
                          for k in ("proof_gen_ms", "self_verify_ms", "rest_ms") if k in tb)
        rows.append(("Transfer build, 2 outputs (CreatePrivacyTx)", f"{tb['total_ms']:.1f} ms", parts))

    # RPC reading methods called directly over a warm store of 4,096 privacy outputs.
    row("RPC getoutputsrange, 2,048 records", per_op("BM_RpcOutputsRange2048/real_time"), "replies/s",
        "one engine-lock hold per record")
    dec = runs.get("BM_RpcDecoys256/real_time")
    row("RPC getdecoys, 256 decoys", per_op("BM_RpcDecoys256/real_time"), "replies/s",
        f"{dec['draws_per_call']:.0f} draws per reply" if dec and "draws_per_call" in dec else "")
    row("RPC getdecoys, 256 asked, every draw spent", per_op("BM_RpcDecoys256Exhausted/real_time"), "replies/s",
        "196,608 draws, then the shortfall error")
    row("RPC getstatus, headless chain", per_op("BM_RpcStatus/real_time"), "replies/s", "")

    # getblockcount through the client over loopback, connections pooled and kept alive.
    for threads in (1, 8):
        b = runs.get(f"BM_GetBlockCount/real_time/threads:{threads}")
        row(f"RPC client getblockcount, {threads} thread{'s' if threads > 1 else ''}",
            b.get("items_per_second") if b else None, "calls/s", "one shared client")

    # Merchant webhooks: delivery passes to a loopback receiver, and the store's per-request rows.
    row("Webhook deliveries, 2,000 rows drained", get("BM_WebhookDrain2000/iterations:3/real_time"),
        "deliveries/s", "back-to-back passes, receiver answers 204")
    row("Rate-limit token on a real file", get("BM_TakeRateLimitToken/real_time"), "tokens/s", "one core")
    row("Webhook outbox rows queued", get("BM_RecordWebhookOutbox/real_time"), "rows/s", "")
    # Serving getheaders: 2,000 headers from the first block of a stored chain.
    for kind in ("Warm", "Cold"):
        b = runs.get(f"BM_GetHeaders2000{kind}/real_time")
        row(f"getheaders answer, 2,000 headers, {kind.lower()} header cache",
            b.get("real_time") if b else None, "ms", "HeadersAfter under one shared hold")

    # The node's side of block download: a 2,000-header message, and 600 blocks across a veth pair.
    b = runs.get("BM_HeadersMessage2000")
    row("Handling a headers message, 2,000 headers extending the chain", b.get("real_time") if b else None, "ms",
        "handled to the first getdata of 64")
    for arg, how in ((0, "payloads asked for afterwards"), (1, "sidecar after each committed block")):
        b = runs.get(f"BM_Download600OverVeth/{arg}/manual_time")
        row("Block download, 600 blocks over a veth pair", b.get("items_per_second") if b else None, "blocks/s",
            f"fresh node, serving peer; {how}")
    row("Seed manifest built and signed, 64 seeds", get("BM_BuildManifest64/real_time"), "manifests/s", "one core")
    row("Seed manifest verified locally, 64 seeds, signer third of 3 keys", get("BM_VerifyManifestLocal64/real_time"),
        "manifests/s", "one core")

    for what, bm in (("export", "BM_SnapshotExport"), ("import", "BM_SnapshotImport")):
        for pairs, label in ((100000, "100,000"), (1000000, "1,000,000")):
            b = runs.get(f"{bm}/{pairs}/iterations:1/real_time")
            if b is None:
                continue
            note = f"peak RSS {b.get('peak_rss_MiB', 0):.0f} MiB"
            if b.get("file_MiB") is not None:
                note += f", file {b['file_MiB']:.1f} MiB"
            row(f"Snapshot {what}, {label} unspent pairs", b.get("real_time"), b.get("time_unit", "ms"), note)
    row("Raw/undo key migration", get("BM_MigrateV14/20000/iterations:2/real_time"), "heights/s",
        "20,000 heights, batches of 2,000")
    # The main road's commands as processes, exec to exit (bench_commands).
    for name, what, note in (
            ("BM_NodeStartToRPCReady/iterations:10/manual_time", "kwo node: start to RPC-ready", "chain at height 0"),
            ("BM_NodeSigtermToExit/iterations:10/manual_time", "kwo node: SIGTERM to exit", ""),
            ("BM_MineCommand64/iterations:3/manual_time", "kwo mine -n 64, new data directory",
             "fake wall clock, difficulty at the easy limit"),
            ("BM_RingWalletSync64/iterations:5/manual_time", "kwo ringwallet-sync, 64 mints over RPC",
             "fresh wallet database, loopback node"),
            ("BM_RingWalletSendBuildOnly/iterations:5/manual_time", "kwo ringwallet-send -build-only",
             "automatic fee, ring of 64, proof and self-check"),
            ("BM_RingWalletSend/iterations:1/manual_time", "kwo ringwallet-send, one send broadcast",
             "as above, then the node's admission")):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((what, f"{b['real_time'] * scale:.1f} ms", note))
    b = runs.get("BM_Reindex/1000/iterations:3/real_time")
    if b is not None:
        row("Reindex, 1,000-block chain on RocksDB", b.get("real_time"), b.get("time_unit", "ms"),
            f"easy-difficulty blocks, peak RSS {b.get('peak_rss_MiB', 0):.0f} MiB")
    for name, what, note in (("BM_CreateTransferScripted/real_time", "scripted node and wallet",
                              "claim, build, reservation, broadcast and read-back on loopback, outcome and event"),
                             ("BM_CreateTransferRealNode/iterations:3/real_time", "real node and ring wallet",
                              "stand-in library: fee convergence builds with proofs, broadcast")):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Merchant transfer send, {what}", f"{b['real_time'] * scale:.2f} ms", note))

    b = runs.get("BM_DerivePasswordHash/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Console password hash (260,000 PBKDF2-SHA256 rounds)", f"{b['real_time'] * scale:.1f} ms",
                     "bounds logins per core"))
    row("Console session of a request on a real store file", get("BM_SessionFromRequest"), "lookups/s",
        "session, user, merchant and the expiry write")
    for threads in (1, 8):
        for watch, label in ((0, "without"), (1, "with")):
            row(f"Trivial route over loopback, {label} the client-gone watcher, {threads} thread{'s' if threads > 1 else ''}",
                get(f"BM_TrivialRoute/{watch}/real_time/threads:{threads}"), "requests/s",
                "keep-alive; one request at a time per thread")
    for threads in (1, 8):
        row(f"Merchant API request through the front, {threads} thread{'s' if threads > 1 else ''}",
            get(f"BM_MerchantRequestThroughTheFront/real_time/threads:{threads}"), "requests/s",
            "rate token, gate, key, rotation and policy reads, usage count; real file")
    b = runs.get("BM_StreamPolls/100/iterations:1/real_time")
    if b is not None:
        row("Event stream, 100 open streams of one merchant: store polls", b.get("store_polls_per_s"), "polls/s",
            "one poll per stream every 2 s; one event stored every 100 ms")
        row("Event stream, 100 open streams: events delivered", b.get("events_per_s"), "events/s", "all streams together")
    for n, label in ((0, "no stream open"), (100, "100 streams open on the same store")):
        b = runs.get(f"BM_SendBesideStreams/{n}/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Merchant transfer send, scripted node and wallet, {label}", f"{b['real_time'] * scale:.2f} ms",
                         "claim, build, reservation, broadcast and read-back, outcome and event"))
    row("Public transaction status over loopback", get("BM_TxStatus"), "requests/s",
        "kept connection; one scripted node call per request")
    row("Console login page built", get("BM_RenderLoginPage"), "pages/s", "settings escaped, user count read")
    for threads in (1, 8):
        row(f"Console application with a session, {threads} thread{'s' if threads > 1 else ''}",
            get(f"BM_ConsoleAppWithSession/real_time/threads:{threads}"), "requests/s",
            "session look-up and expiry write, page from memory; real file")
    row("Wallet page assembled", get("BM_WalletPageAssemble"), "pages/s", "fixed pieces, 40 escaped markers, meta block")
    for threads in (1, 8):
        row(f"GET /wallet through the front, {threads} thread{'s' if threads > 1 else ''}",
            get(f"BM_WalletPageGET/real_time/threads:{threads}"), "requests/s",
            "rate token written, page rebuilt per request; real file")
    row("Chain view page filled", get("BM_GylPageRender"), "pages/s", "three escaped settings texts and the public base")
    for threads in (1, 8):
        row(f"GET /chain through the front, {threads} thread{'s' if threads > 1 else ''}",
            get(f"BM_GylPageGET/real_time/threads:{threads}"), "requests/s",
            "rate token written, page filled per request; real file")
    b = runs.get("BM_GylPageLoad/iterations:5/manual_time")
    if b is not None and "first_grid_48_ms" in b:
        rows.append(("Chain view page in headless Chromium, first grid (48 blocks)", f"{b['first_grid_48_ms']:.0f} ms",
                     "navigation to the first drawn grid; merchantd over a scriptable node, 101 real blocks"))
        rows.append(("Chain view page, switch to the 96-block window", f"{b['window_96_ms']:.0f} ms",
                     "window change to the drawn grid of 96 blocks"))
    row("Login form decoded", get("BM_ParseLoginForm"), "forms/s", "urlencoded, three fields")
    row("Multipart form decoded", get("BM_ParseMultipartForm", "bytes_per_second"), "B/s", "64 parts of 1000 bytes")
    for what, name in (("export", "BM_WorkspaceExport"), ("import", "BM_WorkspaceImport")):
        b = runs.get(name + "/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Console workspace file {what}", f"{b['real_time'] * scale:.1f} ms",
                         "210,000 PBKDF2-SHA256 rounds; key stored or authenticated on a real file"))

    # The wallet companion (bench_companion).
    for name, what in (("BM_FilterScanAnswer", "Companion answer filter, 2,048-record scan answer"),
                       ("BM_WriteScanAnswer", "Companion answer written (filter and JSON), 2,048 records")):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            rows.append((what, f"{b['real_time'] * scale:.0f} µs", "one core"))
    for name, what, unit, scale_to in (
            ("BM_DeriveMultiChainAll", "Multi-chain derivation, all five foreign chains", "ms", 1e-3),
            ("BM_LocalQR/134", "Local QR symbol, 134 bytes (version 6)", "µs", 1.0),
            ("BM_LocalQR/1920", "Local QR symbol, 1,920-byte receive URI (version 32)", "µs", 1.0)):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            rows.append((what, f"{b['real_time'] * scale * scale_to:.1f} {unit}", "one core"))
    feed = runs.get("BM_ReadFeedBody")
    if feed is not None and feed.get("bytes_per_second"):
        rows.append(("Companion body reader, 2,048-record feed body", f"{feed['bytes_per_second'] / 1e6:.0f} MB/s",
                     f"{feed.get('body_MB', 0):.1f} MB body, peak RSS {feed.get('peak_rss_MB', 0):.0f} MB"))
    # The companion's local transfer builder (bench_companion_build), wallet A to wallet B.
    for name, what, unit, scale_to in (
            ("BM_BuildWhole/64", "Companion local transfer build, 64-record feed", "ms", 1e-3),
            ("BM_BuildWhole/2048", "Companion local transfer build, 2,048-record feed", "ms", 1e-3),
            ("BM_BuildScan/64", "  of which scan, 64 records", "ms", 1e-3),
            ("BM_BuildScan/2048", "  of which scan, 2,048 records", "ms", 1e-3),
            ("BM_BuildRebindFilters/64", "  of which rebind and filters, 64 records", "ms", 1e-3),
            ("BM_BuildRebindFilters/2048", "  of which rebind and filters, 2,048 records", "ms", 1e-3),
            ("BM_BuildProof/64", "  of which build and proof, 64 records", "ms", 1e-3),
            ("BM_BuildProof/2048", "  of which build and proof, 2,048 records", "ms", 1e-3),
            ("BM_BuildRelayFee", "  of which relay fee of the built transaction", "ms", 1e-3),
            ("BM_QuoteAnswer", "Companion quote answer, 64 proof-spendable outputs", "µs", 1.0),
            ("BM_QuoteFee", "Companion single-input fee quote", "µs", 1.0)):
        b = runs.get(name)
        if b is not None:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            rows.append((what, f"{b['real_time'] * scale * scale_to:.2f} {unit}", "one core"))
    # "/build-transfer" through the build children against the in-process build (bench_companion_build_child).
    for n in ("2048", "8192"):
        inproc = runs.get(f"BM_BuildInProcess/{n}/real_time")
        child = runs.get(f"BM_BuildThroughChildren/{n}/real_time")
        if inproc is not None and child is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[child.get("time_unit", "ns")]
            rows.append((f"Companion build through children, {int(n):,} records",
                         f"{child['real_time'] * scale:.0f} ms vs {inproc['real_time'] * scale:.0f} ms in process",
                         f"children CPU {child.get('children_cpu_s', 0):.2f} s; peak RSS companion "
                         f"{child.get('peak_rss_MB', 0):.0f} MB, largest child {child.get('child_peak_rss_MB', 0):.0f} MB"))
        b = runs.get(f"BM_RequestJSONPass/{n}/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Companion build request JSON pass, {int(n):,} records", f"{b['real_time'] * scale:.0f} ms",
                         "one encode and one decode; the child path makes one more decode per child"))
    b = runs.get("BM_ChildStartAndExit/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Companion build child start and exit", f"{b['real_time'] * scale:.1f} ms", "posix_spawn of kwo"))
    # The companion's feed scan (bench_companion_scan), 1 % of the records owned.
    for n in ("2048", "8192", "12000"):
        row(f"Companion /scan-outputs, {int(n):,} records", get(f"BM_ScanOutputsRequest/{n}"), "outputs/s",
            "parse, conversion, scan, filters, answer; one core")
        row(f"Companion feed body parse, {int(n):,} records", get(f"BM_ScanBodyParse/{n}"), "records/s", "one core")
        row(f"Companion feed scan (ML-KEM), {int(n):,} records", get(f"BM_ScanKEM/{n}"), "records/s", "one core")
        b = runs.get(f"BM_ScanOutputsRequest/{n}")
        if b is not None and b.get("body_MB"):
            rows.append((f"Companion feed of {int(n):,} records, body and peak RSS",
                         f"{b['body_MB']:.0f} MB / {b.get('peak_rss_MB', 0):.0f} MB",
                         f"{b.get('records_per_128MiB', 0):,.0f} records fit a 128 MiB body"))
    # The companion vault (bench_companion_vault).
    b = runs.get("BM_VaultPasswordCheck/real_time")
    if b is not None:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows.append(("Companion vault password check (210,000 PBKDF2-SHA256 rounds)", f"{b['real_time'] * scale:.1f} ms",
                     "bounds logins per core"))
    for arg, what in (("0", "idle"), ("8", "8 logins running")):
        b = runs.get(f"BM_HealthDuringLogins/{arg}/real_time")
        if b is not None:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            rows.append((f"Companion /health latency, {what}", f"{b['real_time'] * scale:.2f} ms",
                         "loopback, thread per connection"))
    row("Public companion ZIP, built (16 MiB + 4 MiB programs)", get("BM_CompanionZipCold"), "requests/s",
        "read, deflate and hash both files")
    row("Public companion ZIP, kept archive", get("BM_CompanionZipCached"), "requests/s", "loopback, one connection")
    row("Windows updater ZIP, built (16 MiB + 4 MiB programs)", get("BM_UpdaterZipCold"), "requests/s",
        "scripts filled, both files read and deflated")
    row("Windows updater ZIP, kept archive", get("BM_UpdaterZipCached"), "requests/s", "loopback, one connection")
    row("Windows updater manifest", get("BM_UpdaterManifest"), "requests/s", "digests from the digest cache")
    b = runs.get("BM_GuardedDownload64MiB/real_time")
    if b is not None and b.get("bytes_per_second"):
        row("Guarded companion download, 64 MiB", b["bytes_per_second"] / 1e6, "MB/s", "hashed, then streamed")
    for name, what, note in (("BM_RuntimePass100Merchants", "Runtime pass, 100 merchants x 5 wallets",
                               "scripted node on loopback"),
                              ("BM_HealthDocumentSanitised", "Health document, 153 members sanitised", ""),
                              ("BM_MetricsPage", "Metrics page (refresh, node probe, print)", "loopback node")):
        b = runs.get(name) or runs.get(name + "/real_time")
        if b is not None:
            row(what, b["real_time"], b.get("time_unit", "ns"), note)

    row("Wallet-lite status document", get("BM_WalletLiteStatus/real_time"), "requests/s", "loopback, one node call each")
    row("Wallet-lite download document", get("BM_WalletLiteDownloads/real_time"), "requests/s", "program digests kept")
    row("Wallet-lite vault policy", get("BM_WalletLiteVaultPolicy/real_time"), "requests/s", "loopback, one connection")
    row("Seed registry document", get("BM_SeedRegistry/real_time"), "requests/s", "loopback, rows built per request")
    row("Liveness probe", get("BM_Livez/real_time"), "requests/s", "loopback, one connection")
    row("Wallet core capability document", get("BM_WalletCoreCapabilities/real_time"), "requests/s",
        "loopback, one connection")
    row("Chain summary, kept answer", get("BM_GylSummaryKept/real_time"), "requests/s", "window 120, within 2 s")
    for ms in (1, 20):
        b = runs.get(f"BM_GylSummaryBuild120/{ms}/real_time")
        if b is not None:
            rows.append((f"Chain summary built, 120 blocks, node {ms} ms per call", f"{b['real_time']:.1f} ms",
                         "8 block loads in flight"))
    for arg, what in ((0, "digest kept"), (1, "file changed, hashed anew")):
        b = runs.get(f"BM_CompanionHead50MB/{arg}/real_time")
        if b is not None:
            rows.append((f"HEAD on a 50 MB companion program, {what}", f"{b['real_time']:.2f} ms", "loopback"))
    row("Signed miner heartbeat accepted (RSA-2048)", get("BM_GylSignedHeartbeatAccepted/iterations:2048/real_time"),
        "verifications/s", "decode, verify, store with nonce")
    b = runs.get("BM_GylNodeList1000/real_time")
    if b is not None:
        rows.append(("Node list with 1,000 live heartbeats", f"{b['real_time']:.0f} {b.get('time_unit', 'us')}",
                     "built and written"))
    row("Miner download manifest, digests kept", get("BM_GylMinerManifestCached/real_time"), "requests/s",
        "loopback, two 16 MiB packages")
    b = runs.get("BM_FeedWindowUncached/real_time")
    if b is not None:
        rows.append(("Output feed window, not kept (node call, checks, 2,048 records encoded)",
                     f"{b['real_time']:.1f} ms", "loopback scriptable node"))
    b = runs.get("BM_FeedWindowCachedWrk/iterations:1/real_time")
    if b is not None and b.get("wrk_rps"):
        rows.append(("Output feed window, kept", f"{num(b['wrk_rps'])} requests/s", "wrk -t4 -c16, loopback"))
    b = runs.get("BM_SubmitDecodeBreakdown")
    if b is not None:
        rows.append(("Client submit: body decode, base64 and size breakdown", f"{b['real_time']:.0f} µs",
                     f"{int(b.get('raw_tx_bytes', 0)):,}-byte transfer"))

    for n in (2048, 8192, 12000):
        b = runs.get(f"BM_WalletBalanceRefresh/{n}/iterations:1/manual_time")
        if b is not None and "wall_ms" in b:
            posts = int(b["posts"])
            rows.append((f"Wallet page balance refresh, one address, {n:,}-record feed",
                         f"{b['wall_ms']:,.0f} ms",
                         f"headless Chromium, merchantd and client-scannerd; {b['posted_MB']:.1f} MB posted in "
                         f"{posts} bod{'y' if posts == 1 else 'ies'}, {b['feed_MB']:.1f} MB of feed read; "
                         f"companion peak RSS {b['companion_peak_rss_MB']:.0f} MB; "
                         f"{int(b['owned_outputs'])} outputs found"))

    print("| Measure | Figure | Note |")
    print("| --- | ---: | --- |")
    for what, fig, note in rows:
        print(f"| {what} | {fig} | {note} |")


if __name__ == "__main__":
    main()
