// Tables over the wallet page's decisions (web/wallet/wallet_logic.js), run with `node --test`.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const L = require(path.join(__dirname, "..", "..", "..", "web", "wallet", "wallet_logic.js"));

const REQUIRED = { marker: "KWO_R1C18_CONSUMER_WALLET_LITE=1", version: "kwoR1-solvane-halvern-xolun" };
const WORDS = "absorb abstract acoustic adjust admit adult advice aerobic affair afford agent airport alcohol alien almost alpha already amateur amazing ambush amount analyst anchor ancient".split(" ");
const KWO_ADDR = "kwo1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlhkwo1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh";
const B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
const HEX64 = "0123456789abcdef".repeat(4);

// A localStorage stand-in over a Map: getItem, key(i), length.
function storage(entries) {
  const m = new Map(Object.entries(entries).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), key: (i) => [...m.keys()][i] ?? null, get length() { return m.size; } };
}

test("secret blocker", () => {
  const cases = [
    [WORDS.slice(0, 12).join(" "), true, "12 lower-case words"],
    [WORDS.concat(WORDS.slice(0, 12)).join(" "), true, "36 lower-case words"],
    [WORDS.concat(WORDS.slice(0, 13)).join(" "), false, "37 words"],
    [WORDS.slice(0, 11).join(" "), false, "11 words"],
    [WORDS.slice(0, 11).join(" ") + " Ancient", false, "12 words, one capitalised"],
    ["  " + WORDS.slice(0, 12).join("\n ") + " ", true, "12 words across lines"],
    ["-----BEGIN RSA PRIVATE KEY-----\nMIIE...", true, "RSA PEM"],
    ["-----BEGIN EC PRIVATE KEY-----", true, "EC PEM"],
    ["x -----BEGIN OPENSSH PRIVATE KEY----- y", true, "OPENSSH PEM inside text"],
    ["-----BEGIN PRIVATE KEY-----", true, "PKCS#8 PEM"],
    ["-----BEGIN PUBLIC KEY-----", false, "public PEM"],
    ["xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi", true, "xprv"],
    ["xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8", true, "xpub"],
    ["K" + B58.repeat(1).slice(0, 51), true, "WIF K + 51"],
    ["L" + B58.slice(0, 50), true, "WIF L + 50"],
    ["5" + B58.slice(0, 49), false, "5 + 49 base58 characters"],
    ["K" + B58.slice(0, 30) + "0" + B58.slice(0, 25), false, "K with a non-base58 character early"],
    [HEX64, true, "64 hex digits"],
    ["key: " + HEX64.toUpperCase() + " end", true, "64 hex digits inside text"],
    ["kwo1" + HEX64, false, "64 hex digits after kwo1"],
    [HEX64.slice(1), false, "63 hex digits"],
    [KWO_ADDR, false, "a kwo address"],
    ["0x" + "ab".repeat(20), false, "an EVM address"],
    ["", false, "empty"],
  ];
  for (const [text, want, name] of cases) assert.equal(L.looksLikeSecret(text), want, name);
});

test("chain detection", () => {
  const cases = [
    [KWO_ADDR, "KWO"],
    ["KWO1ABC", "KWO"],
    ["0x" + "aB".repeat(20), "EVM"],
    ["0x" + "ab".repeat(19), "Unknown"],
    ["bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", "BTC"],
    ["1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "BTC"],
    ["3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "BTC"],
    ["TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", "TRON"],
    ["7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV", "SOL"],
    ["So11111111111111111111111111111111111111112", "SOL"],
    ["not an address", "Unknown"],
    ["", "Unknown"],
  ];
  for (const [addr, want] of cases) assert.equal(L.detectChain(addr), want, addr);
});

test("masking at 24 and 25 characters", () => {
  const a24 = "abcdefghijklmnopqrstuvwx", a25 = a24 + "y";
  assert.equal(L.maskAddress(a24), a24);
  assert.equal(L.maskAddress(a25), "abcdefghijklmnop\u2026nopqrstuvwxy");
  assert.equal(L.maskAddress(KWO_ADDR), KWO_ADDR.slice(0, 16) + "\u2026" + KWO_ADDR.slice(-12));
});

test("status reduction", () => {
  const cases = [
    ["connected KWO_R1C18_CONSUMER_WALLET_LITE=1 ok", "connected ok"],
    ["release kwoR1-solvane-halvern-xolun\u00b7 ready", "release \u00b7 ready"],
    ["release kwoR1-solvane-halvern-xolun ready KWO_CURRENT_RELEASE_X_R1CQ=1", "release ready"],
    ["lower kwo_r1c18=1 stays", "lower kwo_r1c18=1 stays"],
    ["x".repeat(96), "x".repeat(96)],
    ["y".repeat(97), "y".repeat(95) + "\u2026"],
  ];
  for (const [text, want] of cases) assert.equal(L.shortStatus(text), want, text);
  assert.equal(L.shortStatus("y".repeat(200)).length, 96);
  const sentences = new Set(["not_connected", "copied", "connected", "whatever"].map(L.companionSentence));
  assert.equal(sentences.size, 3);
  assert.equal(L.chainLine(true, 1234).includes("1234"), true);
  assert.equal(/KWO_|kwoR1-/.test(L.chainLine(false, 0)), false);
});

test("companion error classes", () => {
  const cases = [
    ["TypeError: Failed to fetch", "not_running_or_cors"],
    ["NetworkError when attempting to fetch resource.", "not_running_or_cors"],
    ["Load failed", "not_running_or_cors"],
    ["HTTP 0 http://127.0.0.1:28999/health", "not_running_or_cors"],
    ["HTTP 404 /health", "archived"],
    ["route Not Found", "archived"],
    ["HTTP 401", "vault_locked"],
    ["HTTP 403", "vault_locked"],
    ["vault is LOCKED", "vault_locked"],
    ["please unlock first", "vault_locked"],
    ["HTTP 500", "unknown"],
    ["", "unknown"],
  ];
  for (const [text, want] of cases) assert.equal(L.companionErrorClass(text), want, text);
  const abort = new Error("signal is aborted without reason");
  abort.name = "AbortError";
  assert.equal(L.probeFailureClass(abort), "timeout");
  assert.equal(L.probeFailureClass(new Error("HTTP 400 /healthz")), "bad_request");
  assert.equal(L.probeFailureClass(new TypeError("Failed to fetch")), "network");
  assert.equal(L.probeFailureClass(new Error("HTTP 500 /healthz")), "other");
});

test("companion compatibility", () => {
  const latest = {
    version: REQUIRED.version, canonical_companion_version: REQUIRED.version, current_release: REQUIRED.version,
    latest_wallet_lite_companion: true, transfer_sign_compatible: "true", network: "mainnet",
    proof_profile: "current_release_privacy_transfer", raw_tx_submit_path: "current_release_raw_tx_b64_only",
  };
  const cases = [
    ["latest", latest, { latest: true, transfer: true, connected: true, state: "connected_latest" }],
    ["one version member only", { version: REQUIRED.version, latest_wallet_lite_companion: "true", transfer_sign_compatible: true },
      { latest: true, transfer: true, connected: true, state: "connected_latest" }],
    ["required version but another canonical version", Object.assign({}, latest, { canonical_companion_version: "kwoR1-older" }),
      { latest: false, transfer: true, connected: true, state: "connected_archived" }],
    ["latest flags but no versions", { latest_wallet_lite_companion: true, transfer_sign_compatible: false },
      { latest: false, transfer: false, connected: false, state: "connected_archived" }],
    ["no versions, base marker", { wallet_lite_marker: REQUIRED.marker },
      { latest: false, base: true, transfer: true, connected: true, state: "connected_archived" }],
    ["marker under version_marker", { version_marker: REQUIRED.marker }, { base: true, transfer: true }],
    ["update marker", { update_marker: "KWO_COMPANION_UPDATE_SINGLE_UNLOCK=1" }, { base: true, transfer: true }],
    ["minwire marker", { r1c22b_hidden_vector_ipa_minwire_marker: "KWO_R1C22B_HIDDEN_VECTOR_IPA_MINWIRE=1" }, { base: true, transfer: true }],
    ["signing marker with good profile", { transfer_sign_marker: "KWO_TRANSFER_SIGN=1" }, { base: false, transfer: true }],
    ["signing marker with a bad submit path", { signing_marker: "KWO_TRANSFER_SIGN=1", raw_tx_submit_path: "hex" }, { transfer: false, connected: false }],
    ["build marker", { build_transfer_subprocess_marker: "KWO_BUILD_TRANSFER_CHILD=1" }, { transfer: true }],
    ["only ok", { ok: true }, { latest: false, transfer: false, connected: true }],
    ["status OK in capitals", { status: "OK" }, { connected: true }],
    ["testnet latest", Object.assign({}, latest, { network: "testnet" }), { latest: false, connected: false }],
    ["net member", Object.assign({}, latest, { network: undefined, net: "mainnet" }), { latest: true }],
    ["bad proof profile", Object.assign({}, latest, { proof_profile: "legacy" }), { latest: false, transfer: true }],
    ["minwire profile and path", Object.assign({}, latest, { proof_profile: "r1c22b_hidden_vector_ipa_minwire_folded_v11",
      raw_tx_submit_path: "r1c22b_hidden_vector_ipa_minwire_raw_tx_b64_only" }), { latest: true }],
    ["public_release differs", Object.assign({}, latest, { current_release: undefined, public_release: "kwoR1-other" }), { latest: false }],
    ["nothing", {}, { latest: false, base: false, transfer: false, connected: false }],
  ];
  for (const [name, health, want] of cases) {
    const got = L.companionCompatibility(health, REQUIRED);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, name + ": " + k);
  }
});

test("wallet id resolution order", () => {
  const A = "KWO1AAAA", a = A.toLowerCase();
  const wallets = [
    { address: "kwo1other", wallet_id: "wal_other" },
    { receive_address: A, id: "not-real", wallet_id: "", walletId: "wal_fromrecord" },
  ];
  const caches = {
    kwo_dashboard_live_balance_by_address_v1: { [a]: { wallet_id: "wal_live" } },
    kwo_wallet_lite_sticky_balance_by_address_v1: { [A]: { id: "wal_sticky" } },
  };
  const vaultRecord = { kwo_wallet_vault_v1_wal_console: { address: a } };
  const scanState = { kwo_client_scan_state_wal_scan: { from_address: A } };
  const cases = [
    ["vault record with a real id", wallets, storage(Object.assign({}, caches, vaultRecord, scanState)), "wal_fromrecord"],
    ["live balance cache", [{ address: a, id: "bad id" }], storage(Object.assign({}, caches, vaultRecord, scanState)), "wal_live"],
    ["sticky cache", [], storage({ kwo_wallet_lite_sticky_balance_by_address_v1: caches.kwo_wallet_lite_sticky_balance_by_address_v1, ...vaultRecord }), "wal_sticky"],
    ["console record, id from the key", [], storage(Object.assign({}, vaultRecord, scanState)), "wal_console"],
    ["console record's own id", [], storage({ kwo_wallet_vault_v1_x: { address: A, admin_wallet_id: "wal_admin" } }), "wal_admin"],
    ["console record without a real id", [], storage({ kwo_wallet_vault_v1_nope: { address: A }, ...scanState }), "wal_scan"],
    ["scan state", [], storage(scanState), "wal_scan"],
    ["vault record without a real id", [{ full_address: a, id: "legacy-7" }], storage({}), "legacy-7"],
    ["none", [{ address: "kwo1zzz", wallet_id: "wal_z" }], storage({}), ""],
    ["unreadable storage values", [], storage({ kwo_dashboard_live_balance_by_address_v1: "{not json", kwo_client_scan_state_wal_q: "[" }), ""],
  ];
  for (const [name, list, st, want] of cases) assert.equal(L.resolveWalletId(A, list, st), want, name);
  for (const [id, real] of [["wal_abc123", true], ["WAL_ABC", true], ["wal_", false], ["wal_a-b", false], ["xwal_a", false], [7, false]])
    assert.equal(L.isRealWalletId(id), real, String(id));
});

test("import gate", () => {
  const cases = [
    [WORDS.slice(0, 13).join(" "), true, "13 lower-case words"],
    [WORDS.slice(0, 24).join(" "), true, "24 words"],
    ["absorb abstract", false, "2 words"],
    [WORDS.slice(0, 11).join(" "), false, "11 words"],
    ["Absorb Abstract Acoustic Adjust Admit Adult Advice Aerobic Affair Afford Agent Airport", true, "12 capitalised words"],
    [HEX64, true, "a raw key"],
    ["", false, "empty"],
  ];
  for (const [text, want, name] of cases) assert.equal(L.importAllowed(text), want, name);
});

test("download link suffix", () => {
  assert.equal(L.downloadLink("/downloads/a.zip", 1700000000123), "/downloads/a.zip?r1z2=1&current_release_verify=1700000000123");
  assert.equal(L.downloadLink("/downloads/a.zip?v=2", 5), "/downloads/a.zip?v=2&r1z2=1&current_release_verify=5");
});

test("address book", () => {
  const now = "2026-01-01T00:00:00.000Z", later = "2026-01-02T00:00:00.000Z";
  let r = L.addressBookUpsert([], { label: "shop", address: " " + KWO_ADDR + " ", trust: "merchant" }, now);
  assert.equal(r.ok, true);
  assert.deepEqual(r.book, [{ label: "shop", address: KWO_ADDR, trust: "merchant", chain: "KWO", source: "manual", created_at: now, updated_at: now }]);
  r = L.addressBookUpsert(r.book, { label: "shop 2", address: KWO_ADDR.toUpperCase(), trust: "trusted", source: "send-form" }, later);
  assert.equal(r.book.length, 1, "same address in another case updates");
  assert.equal(r.book[0].label, "shop 2");
  assert.equal(r.book[0].created_at, now);
  assert.equal(r.book[0].updated_at, later);
  assert.equal(r.book[0].source, "send-form");
  for (const [entry, error] of [[{ address: WORDS.slice(0, 12).join(" ") }, "secret"], [{ address: "  " }, "empty"],
    [{ address: HEX64 }, "secret"], [{ label: WORDS.join(" "), address: KWO_ADDR }, "secret"]]) {
    const refused = L.addressBookUpsert(r.book, entry, later);
    assert.equal(refused.ok, false);
    assert.equal(refused.error, error);
    assert.equal(refused.book.length, 1);
  }
  let book = [];
  for (let i = 0; i < 305; i++) book = L.addressBookUpsert(book, { address: "0x" + i.toString(16).padStart(40, "0") }, now).book;
  assert.equal(book.length, 300);
  assert.equal(book[0].address, "0x" + (5).toString(16).padStart(40, "0"), "the oldest go first");
  assert.equal(book[0].trust, "first_use");
  const options = L.recipientOptions([{ address: KWO_ADDR, label: "shop" }], [KWO_ADDR.toUpperCase(), "kwo1mine"],
    [{ address: "0x" + "1".repeat(40), chain: "evm" }]);
  assert.deepEqual(options.map((o) => o.address), ["", KWO_ADDR, "kwo1mine", "0x" + "1".repeat(40)]);
  assert.equal(options[2].trust, "my_address");
});

test("companion answers and requests", () => {
  assert.deepEqual(L.companionBody("{\"ok\":true}"), { ok: true });
  assert.deepEqual(L.companionBody("vault locked"), { error: "vault locked" });
  assert.deepEqual(L.mnemonicWords({ mnemonic_words: ["a", "b"] }), ["a", "b"]);
  assert.deepEqual(L.mnemonicWords({ mnemonic: " a  b\nc " }), ["a", "b", "c"]);
  assert.deepEqual(L.addressesOf({ addresses: [], address: "kwo1x" }), ["kwo1x"]);
  assert.deepEqual(L.addressesOf({ addresses: ["kwo1a", "kwo1b"], address: "kwo1x" }), ["kwo1a", "kwo1b"]);
  assert.equal(L.receiveURI("kwo1abc", ""), "kwo:kwo1abc");
  assert.equal(L.receiveURI("kwo1abc", "1.5 &x"), "kwo:kwo1abc?amount=1.5%20%26x");
  assert.deepEqual(L.chainStatus({ ok: false, rpc: false, chain_status: "ready", height: 9 }), { ready: true, height: 9 });
  assert.deepEqual(L.chainStatus({ block_count: 0, height: 5 }), { ready: false, height: 0 });
  assert.deepEqual(L.chainStatus({ rpc: true }), { ready: true, height: 0 });
  assert.equal(L.keys.addressBook(""), "kwo_wallet_r1c2u_address_book_local");
  assert.equal(L.keys.balance("a@b", ""), "kwo_wallet_lite_balance_a@b_noaddr");
  assert.equal(L.keys.unlockedUntil("a@b"), "kwo_wallet_lite_r1z7_vault_unlocked_until_a@b");
  const one = L.installOneLiner("http://shop.test:8390/", 1700000000);
  assert.ok(one.includes("http://shop.test:8390/api/v1/companion/bootstrap.ps1?r1c2u=1700000000"), one);
  assert.ok(one.includes("kwo_companion_bootstrap_1700000000.ps1"), one);
  assert.ok(one.includes("-NoProfile -ExecutionPolicy Bypass") && one.includes("-BaseUrl \"http://shop.test:8390\""), one);
  assert.ok(one.startsWith("$ErrorActionPreference='Stop'"), one);
  const repair = L.repairCommand("http://127.0.0.1:28999");
  for (const part of ["KWOWalletCompanion", "KWOWalletCompanion.lnk", "kwo_windows_amd64_companion.exe", "xolun_lattice_phase2_ci.dll",
    "client-scannerd -net mainnet -listen 127.0.0.1:28999", "http://127.0.0.1:28999/health", "KWO\\Companion", "Start-Sleep -Seconds 2"])
    assert.ok(repair.includes(part), part);
  assert.equal(L.ignoredDiagnosticError("HTTP 400 http://127.0.0.1:28999/v1/wallet/balance"), true);
  assert.equal(L.ignoredDiagnosticError("HTTP 400 /healthz"), false);
});
