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
  const served = L.repairCommand("http://127.0.0.1:28999", "http://shop.test:8390/");
  assert.ok(served.includes("$cargs = 'client-scannerd -net mainnet -listen 127.0.0.1:28999 -web-origins http://shop.test:8390'"), served);
  assert.equal(L.ignoredDiagnosticError("HTTP 400 http://127.0.0.1:28999/v1/wallet/balance"), true);
  assert.equal(L.ignoredDiagnosticError("HTTP 400 /healthz"), false);
});

// ---- send panel ----------------------------------------------------------------------------------

const RECIPIENT = "kwo1" + "q".repeat(140);
const SOURCE = "kwo1" + "s".repeat(140);

test("amount text to base units", () => {
  const cases = [
    ["0.00000001", 1],
    ["1", 100000000],
    [" 12.5 ", 1250000000],
    ["0.1", 10000000],
    ["90071992.54740991", 9007199254740991],
    ["90071992.54740992", null, "one unit over the largest exact integer"],
    ["0.000000001", null, "nine decimals"],
    ["1.", null, "bare trailing point"],
    [".5", null, "bare leading point"],
    ["0", null, "zero"],
    ["0.00000000", null, "zero with decimals"],
    ["-1", null, "negative"],
    ["1e3", null, "exponent"],
    ["1,5", null, "comma"],
    ["", null, "empty"],
    ["0.30000000", 30000000, "a value floating point gets wrong as 0.1 + 0.2"],
  ];
  for (const [typed, want, name] of cases) {
    const got = L.parseAmountToBaseUnits(typed);
    if (want === null) assert.equal(got.ok, false, name || typed);
    else assert.deepEqual(got, { ok: true, units: want }, name || typed);
  }
});

test("decimal texts and shown amounts", () => {
  for (const [value, want] of [["1.25", 125000000], ["0.123456789", 12345678], ["3", 300000000], ["", 0], ["abc", 0], [".5", 50000000]]) {
    assert.equal(L.decimalTextToUnits(value), want, value);
  }
  for (const [units, want] of [[1, "0.00000001"], [150000000, "1.5"], [100000000, "1"], [0, "0"], [-5, "0"], ["x", "0"], [9007199254740991, "90071992.54740991"]]) {
    assert.equal(L.formatUnits(units), want, String(units));
  }
});

test("memo length in UTF-8 bytes", () => {
  const cases = [["\u4e2d".repeat(80), 240, true], ["\u4e2d".repeat(81), 243, false], ["a".repeat(240), 240, true], ["", 0, true], ["\u{1F600}", 4, true]];
  for (const [memo, bytes, allowed] of cases) {
    assert.equal(L.memoUtf8Bytes(memo), bytes);
    assert.equal(L.memoAllowed(memo), allowed);
  }
});

test("recipient parsing", () => {
  const cases = [
    ["kwo:" + RECIPIENT + "?amount=2", "", { recipient: RECIPIENT, amount: "2", cleared: false, refused: false }, "receive URI fills an empty amount box"],
    ["kwo:" + RECIPIENT + "?amount=2", "5", { recipient: RECIPIENT, amount: "", cleared: false, refused: false }, "a typed amount stays"],
    ["  " + RECIPIENT + "  ", "", { recipient: RECIPIENT, amount: "", cleared: false, refused: false }, "trimmed"],
    ["kwo1abc\u2026xyz", "", { recipient: "", amount: "", cleared: true, refused: false }, "masked copy"],
    ["kwo1abc...xyz", "", { recipient: "", amount: "", cleared: true, refused: false }, "dotted copy"],
    [WORDS.join(" "), "", { recipient: "", amount: "", cleared: true, refused: true }, "mnemonic pasted"],
    ["", "", { recipient: "", amount: "", cleared: true, refused: false }, "empty"],
  ];
  for (const [typed, box, want, name] of cases) assert.deepEqual(L.parseRecipient(typed, box), want, name);
});

test("recipient risk check", () => {
  const cases = [
    ["", "waiting", false],
    [HEX64, "secret", false],
    ["kwo1abc\u2026", "incomplete", false],
    ["bc1" + "q".repeat(140), "wrong_chain", false],
    ["kwo1" + "q".repeat(115), "abnormal_length", false],
    ["kwo1" + "q".repeat(116), "passed", true],
    ["kwo1" + "q".repeat(2497), "abnormal_length", false],
    ["KWO1" + "Q".repeat(140), "passed", true],
    [SOURCE.toUpperCase(), "same_as_source", true],
  ];
  for (const [r, code, pass] of cases) {
    const got = L.recipientRisk(r, SOURCE);
    assert.equal(got.code, code, r.slice(0, 20) + " len " + r.length);
    assert.equal(got.pass, pass, code);
  }
  assert.equal(L.recipientRisk(SOURCE, SOURCE).warning, true);
});

test("error classes of the flow", () => {
  const cases = [
    ["Vault password not unlocked in local companion memory", "unlock"],
    ["unlock before Confirm", "unlock"],
    ["x KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1", "unlock"],
    ["wallet mnemonic requires 24 words", "mnemonic"],
    ["Unexpected end of JSON input", "eof"],
    ["server_non_json_response", "eof"],
    ["insufficient funds", ""],
  ];
  for (const [t, want] of cases) {
    const got = L.matchesUnlock(t) ? "unlock" : L.matchesMnemonic(t) ? "mnemonic" : L.matchesJsonEof(t) ? "eof" : "";
    assert.equal(got, want, t);
  }
  const stepUp = [
    [{ reauth_required: true }, true], [{ error: "STEP_UP_REQUIRED" }, true], [{ concise_error: "x step_up_required" }, true],
    [{ status: "step_up_required" }, true], [{ reauth_required: "true" }, false], [{ error: "forbidden" }, false], [null, false],
  ];
  for (const [a, want] of stepUp) assert.equal(L.stepUpNeeded(a), want, JSON.stringify(a));
});

test("companion answers", () => {
  const html = L.readCompanionAnswer("/quote-transfer", 200, "text/html", "<html>oops</html>");
  assert.equal(html.ok, false);
  assert.equal(html.error, "local_companion_non_json_response");
  assert.equal(html.payload.response_kind, "html_response");
  assert.equal(html.payload.status_detail, "Companion returned html_response on /quote-transfer");
  assert.equal(html.payload.no_broadcast, true);
  assert.equal(html.payload.can_send, false);
  assert.equal(L.readCompanionAnswer("/x", 200, "text/plain", "nope").payload.response_kind, "non_json_response");
  assert.equal(L.readCompanionAnswer("/x", 200, "text/plain", "x".repeat(2000)).payload.response_preview.length, 1200);

  const cases = [
    [200, "", { ok: true, value: {} }],
    [200, '{"can_send":true}', { ok: true, value: { can_send: true } }],
    [500, '{"error":"boom"}', { ok: false, error: "boom" }],
    [200, '{"error":"busy","x":1}', { ok: false, error: "busy" }],
    [502, '{"detail":"y"}', { ok: false, error: "Local companion /scan-outputs HTTP 502" }],
  ];
  for (const [status, body, want] of cases) {
    const got = L.readCompanionAnswer("/scan-outputs", status, "application/json", body);
    assert.equal(got.ok, want.ok, body);
    if (want.ok) assert.deepEqual(got.value, want.value);
    else assert.equal(got.error, want.error);
  }
  const non2xx = L.readCompanionAnswer("/scan-outputs", 502, "application/json", '{"detail":"y"}').payload;
  assert.equal(non2xx.detail, "y");
  assert.equal(non2xx.no_broadcast, true);
  assert.equal(L.readCompanionAnswer("/x", 500, "", '{"error":"boom","a":2}').payload.a, 2);

  const server = [
    [200, '{"intent_id":"i"}', true, ""],
    [403, '{"error":"step_up_required"}', false, "step_up_required"],
    [500, "{}", false, "HTTP 500"],
    [502, "<html>bad gateway</html>", false, "server_non_json_response"],
  ];
  for (const [status, body, ok, error] of server) {
    const got = L.readServerAnswer(status, body);
    assert.equal(got.ok, ok, body);
    if (!ok) assert.equal(got.error, error);
  }
  assert.equal(L.readServerAnswer(502, "<html>").payload.no_broadcast, true);
});

test("quote figures, slim quote and the local estimate", () => {
  assert.equal(L.quoteFee({ fee_atomic: 7, estimated_fee_atomic: 9 }), 7);
  assert.equal(L.quoteTotal({ need: 11 }, 5), 11);
  assert.equal(L.quoteTotal({ fee: 3 }, 5), 8);
  const slim = L.slimQuote({ amount: 5, estimated_fee: 2, outputs: [1, 2], scan_data: {}, can_send: true });
  assert.deepEqual(Object.keys(slim).sort(), ["amount", "can_send", "estimated_fee", "r1z8_wallet_lite_build_payload_slim_marker"]);
  const cases = [[100, 9476610, true], [100, 9476609, false], [0, 0, false]];
  for (const [amount, available, canSend] of cases) {
    const e = L.localEstimate(amount, available, "unlock first");
    assert.equal(e.can_send, canSend, `${amount} of ${available}`);
    assert.equal(e.estimated_total_floor_atomic, amount + 9476510);
    assert.equal(e.password_required_before_send, true);
  }
});

test("raw transaction hex to base64", () => {
  const cases = [["0x0AFF", "Cv8="], ["0X0aff", "Cv8="], [" 00 ".trim(), "AA=="], ["000102", "AAEC"], ["fbff", "+/8="], ["66", "Zg=="]];
  for (const [hex, want] of cases) assert.equal(L.rawTxHexToBase64(hex), want, hex);
  for (const bad of ["", "0x", "abc", "0x0AF", "zz"]) assert.throws(() => L.rawTxHexToBase64(bad), /raw_tx_hex empty or odd length/, bad);
  assert.equal(L.rawTxBytes("0x0AFF0"), 2);
});

test("watch delays and transaction states", () => {
  const cases = [[0, 2000], [1, 3000], [10, 12000], [28, 30000], [200, 30000]];
  for (const [n, want] of cases) assert.equal(L.nextWatchDelayMs(n), want, String(n));
  const states = [
    [{ location: "chain" }, "confirmed"], [{ location: "chain_xolunnative" }, "confirmed"], [{ state: "confirmed" }, "confirmed"],
    [{ location: "mempool_v21" }, "pending"], [{ state: "accepted" }, "pending"], [{ state: "pending" }, "pending"],
    [{ location: "not_found" }, "not_found"], [{}, "not_found"],
  ];
  for (const [a, want] of states) assert.equal(L.txStatusClass(a), want, JSON.stringify(a));
});

test("the pending freeze of an accepted submit", () => {
  const req = { amount: 500, wallet_id: "vault-session", real_wallet_id: "wal_abc", from_address: SOURCE };
  const f = L.makePendingFreeze(req, { selected_gidx: 7, fee: 30, txid: "built" }, { accepted: true, accepted_txid: "acc" }, 1000);
  assert.deepEqual(
    [f.txid, f.accepted_txid, f.fee_atomic, f.frozen_atomic, f.selected_gidx, f.wallet_id, f.state, f.expires_at_ms, f.marker],
    ["acc", "acc", 30, 530, 7, "wal_abc", "pending", 1000 + 86400000, "KWO_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1"]);
  const cases = [
    [{ txid: "b" }, { accepted: true, txid: "s", selected_gidx: 3, fee: 4 }, { txid: "s", selected_gidx: 3, fee_atomic: 4 }],
    [{ txid: "b", selected_gidx: 0 }, { accepted: true }, { txid: "b", selected_gidx: 0, fee_atomic: 0 }],
    [{ txid: "b" }, { accepted: true }, null],
    [{ txid: "b", selected_gidx: "x" }, { accepted: true }, null],
  ];
  for (const [build, submit, want] of cases) {
    const got = L.makePendingFreeze({ amount: 1, wallet_id: "w" }, build, submit, 0);
    if (want === null) assert.equal(got, null);
    else for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, k);
  }
});

// ---- balances and activity -----------------------------------------------------------------------

const NOW = 1_800_000_000_000;
const freeze = (txid, gidx, extra) => Object.assign({ txid, selected_gidx: gidx, state: "pending", created_at_ms: NOW - 1000, expires_at_ms: NOW + 1000 }, extra);

test("pending freezes, confirmed spends and excluded outputs", () => {
  const a = freeze("t1", 5), b = freeze("t2", 2), lapsed = freeze("t3", 9, { expires_at_ms: NOW - 1 });
  const forever = freeze("t4", 11, { expires_at_ms: 0 }), unusable = freeze("t5", -1), noIndex = freeze("t6", undefined);
  const merged = L.mergePendingFreezes([a, lapsed], [a, b, forever, unusable, noIndex], NOW);
  assert.deepEqual(merged.map((e) => e.txid), ["t1", "t2", "t4"]);
  const confirmed = L.confirmedSpends([freeze("c1", 3), freeze("c2", 3), freeze("c3", 2)]);
  assert.deepEqual(confirmed.map((e) => e.txid), ["c1", "c3"]);
  assert.deepEqual(L.excludedGidxs(merged, confirmed), [2, 3, 5, 11]);
  assert.deepEqual(L.excludedGidxs(L.mergePendingFreezes([lapsed], [], NOW), []), [], "a lapsed freeze no longer excludes its output");
  const many = Array.from({ length: 100 }, (_, i) => freeze("m" + i, i));
  const cut = L.mergePendingFreezes(many, [], NOW);
  assert.equal(cut.length, 80);
  assert.equal(cut[0].txid, "m20");
});

test("promotion of a confirmed txid", () => {
  const f = freeze("tx", 4, { accepted_txid: "acc" });
  const cases = [
    ["tx", true], ["acc", true], ["other", false], ["", false],
  ];
  for (const [txid, matched] of cases) {
    const got = L.promoteTxid({ session: [f, freeze("o", 1)], local: [f], confirmed: [] }, txid, NOW);
    assert.equal(got.matched, matched, txid);
    if (matched) {
      assert.deepEqual(got.session.map((e) => e.txid), ["o"]);
      assert.deepEqual(got.local, []);
      assert.equal(got.confirmed.length, 1, "once, though it was in both lists");
      assert.equal(got.confirmed[0].state, "confirmed_spent");
      assert.equal(got.confirmed[0].confirmed_at_ms, NOW);
    } else assert.equal(got.session.length, 2);
  }
  const again = L.promoteTxid({ session: [f], local: [], confirmed: [freeze("old", 4)] }, "tx", NOW);
  assert.equal(again.confirmed.length, 1, "an index already spent is not added twice");
});

test("output feed paging", async () => {
  const feed = (total, size, pageSize) => async (start) => {
    const n = Math.max(0, Math.min(pageSize, total - start));
    return { outputs: Array.from({ length: n }, (_, i) => ({ gidx: start + i })), total_outs: total, tip_height: 9, fixed_window_size: size };
  };
  // No page ceiling: a feed past 64 windows (131,072 outputs) is read to its end.
  const cases = [
    [2048, 2048, 2048, 1],
    [2049, 2048, 2048, 2],
    [0, 2048, 2048, 1],
    [10, 4, 4, 3],
    [64 * 2048 + 1, 2048, 2048, 65],
    [64 * 2048, 2048, 2048, 64],
    [100 * 2048 + 5, 2048, 2048, 101],
  ];
  for (const [total, size, pageSize, pages] of cases) {
    const got = await L.readOutputFeed(feed(total, size, pageSize));
    assert.equal(got.pages, pages, `total ${total}`);
    assert.equal(got.outputs.length, total);
  }
  const steps = [
    [0, { outputs: [1], total_outputs: 5, limit: 2 }, { stop: false, next: 2 }],
    [0, { outputs: [1], total_outs: 5 }, { stop: true, next: 2048 }],
    [0, { outputs: [], total_outs: 5, limit: 2 }, { stop: true, next: 2 }],
    // A start inside a window: the service answers the aligned window; the next one follows it.
    [2050, { outputs: [1], total_outs: 9000, aligned_start: 2048, fixed_window_size: 2048 }, { stop: false, next: 4096 }],
  ];
  for (const [start, page, want] of steps) {
    const got = L.feedStep(start, page);
    assert.equal(got.stop, want.stop);
    assert.equal(got.next, want.next);
  }
  // Window by window from a later start, one window handed over at a time.
  const seen = [];
  const got = await L.readFeedWindows(feed(10, 4, 4), 4, (page) => { seen.push(page.outputs.map((o) => o.gidx)); });
  assert.deepEqual(seen, [[4, 5, 6, 7], [8, 9]]);
  assert.equal(got.pages, 2);
  assert.equal(got.total_outs, 10);
});

test("balance refresh progress: only new records are scanned, learnt outputs are summed again", () => {
  const fresh = L.scanProgress(null, 100);
  assert.deepEqual(fresh, { last_gidx: -1, owned: {} });
  assert.equal(L.firstScanWindow([fresh], 2048), 0);
  // The vault scan's answer for the first window: one spendable, one not, one excluded.
  const answer = {
    recent_received: [{ gidx: 3, amount_raw: 500, proof_spendable: true }, { gidx: 9, amount_raw: 70, proof_spendable: false }],
    excluded_outputs: [{ gidx: 5, amount_raw: 40, proof_spendable: true }],
  };
  const records = Array.from({ length: 12 }, (_, i) => ({ gidx: i }));
  const p1 = L.learnScan(fresh, records, answer);
  assert.equal(p1.last_gidx, 11);
  assert.deepEqual(L.progressBalance(p1, [5]), { available_raw: 500, owned_outputs: 2, encrypted_outputs_seen: 12 });
  // The excluded output counts again once the page no longer holds it as spent; a new spend drops one.
  assert.equal(L.progressBalance(p1, []).available_raw, 540);
  assert.equal(L.progressBalance(p1, [3, 5]).available_raw, 0);
  // Kept and read back: the next refresh starts in the window of index 12 and posts only later records.
  const kept = L.scanProgress(JSON.parse(JSON.stringify(p1)), 14);
  assert.equal(L.firstScanWindow([kept], 8), 8);
  assert.deepEqual(L.unscannedRecords([{ gidx: 8 }, { gidx: 11 }, { gidx: 12 }, { gidx: 13 }], kept).map((r) => r.gidx), [12, 13]);
  const p2 = L.learnScan(kept, [{ gidx: 12 }, { gidx: 13 }], { recent_received: [{ gidx: 13, amount_raw: 1 }] });
  assert.equal(L.progressBalance(p2, [5]).available_raw, 501, "a member without proof_spendable counts as spendable");
  // The slowest address decides the first window; a feed shorter than what was scanned starts over.
  assert.equal(L.firstScanWindow([p2, L.scanProgress({ last_gidx: 3 }, 14)], 8), 0);
  assert.deepEqual(L.scanProgress(p2, 12), { last_gidx: -1, owned: {} });
  assert.deepEqual(L.scanProgress({ last_gidx: "x", owned: [] }, 5), { last_gidx: -1, owned: {} });
  // The stateless scan's form.
  assert.deepEqual(L.ownedFromAnswer({ proof_spendable_output_ids: [4], recent_received_memos: [{ gidx: 4, amount: 9 }, { gidx: 6, amount: 2 }] }),
    { 4: { amount_raw: 9, spendable: true }, 6: { amount_raw: 2, spendable: false } });
});

test("send windows: the windows holding enough unspent outputs, else the newest", () => {
  const p = { last_gidx: 9000, owned: {
    10: { amount_raw: 5, spendable: true }, 20: { amount_raw: 5, spendable: true },
    3000: { amount_raw: 100, spendable: true }, 5000: { amount_raw: 7, spendable: true },
    6000: { amount_raw: 1000, spendable: false }, 7000: { amount_raw: 999, spendable: true } } };
  assert.deepEqual(L.sendWindows(p, [], 2048, 9001, 50, 3), [6144]);
  assert.deepEqual(L.sendWindows(p, [7000], 2048, 9001, 50, 3), [2048]);
  assert.deepEqual(L.sendWindows(p, [7000], 2048, 9001, 104, 3), [0, 2048]);
  assert.deepEqual(L.sendWindows(p, [7000], 2048, 9001, 10000, 2), [0, 2048]);
  assert.deepEqual(L.sendWindows({ last_gidx: -1, owned: {} }, [], 2048, 9001, 1, 3), [8192]);
});

test("pending incoming", () => {
  const me = "KWO1MINE";
  const cases = [
    [{ state: "pending", to_address: "kwo1mine", amount_atomic: 5 }, true],
    [{ state: "pending", no_broadcast: true, to_address: "kwo1mine", amount_atomic: 5 }, false],
    [{ state: "accepted", last_status: "rejected", to_address: "kwo1mine", amount_atomic: 5 }, false],
    [{ state: "x", location: "mempool_v21", to_address: "kwo1mine", amount_atomic: 5 }, true],
    [{ state: "x", status: "Pending", to_address: "kwo1mine", amount_atomic: 5 }, true],
    [{ state: "confirmed", to_address: "kwo1mine", amount_atomic: 5 }, false],
    [{ state: "pending", location: "not_found", to_address: "kwo1mine", amount_atomic: 5 }, false],
  ];
  for (const [t, want] of cases) assert.equal(L.isPendingIncoming(t), want, JSON.stringify(t));
  const map = L.pendingIncomingMap([
    { state: "pending", to_address: "kwo1mine", amount_atomic: 5, txid: "a" },
    { state: "pending", client_asserted_to_address: "KWO1MINE", amount_text: "0.5", txid: "b" },
    { state: "pending", to: "kwo1other", amount_atomic: 9, txid: "c" },
  ], [me]);
  assert.deepEqual(map, { kwo1mine: { amount: 50000005, count: 2, txid: "b" } });
});

test("sticky rows and the balance merge", () => {
  const pos = { address: "kwo1a", available_raw: 700, owned_outputs: 2 };
  const zero = { address: "KWO1A", available_raw: 0, owned_outputs: 0 };
  const kept = L.stickyMerge({ kwo1a: pos }, [zero], NOW, "scan");
  assert.equal(kept.kwo1a.available_raw, 700, "a zero never replaces a positive row");
  assert.equal(kept.kwo1a.last_zero_ignored_at, NOW);
  assert.equal(L.stickyMerge({ kwo1a: pos }, [{ address: "kwo1a", available_raw: 0, owned_outputs: 1 }], NOW, "scan").kwo1a.owned_outputs, 1,
    "outputs with zero balance still count as positive");
  assert.equal(L.stickyMerge({ kwo1a: pos }, [{ address: "kwo1a", available_raw: 900, owned_outputs: 3 }], NOW, "scan").kwo1a.available_raw, 900);

  const addresses = ["kwo1A", "kwo1b", "kwo1c", "kwo1d"];
  const scanned = [
    { address: "kwo1A", available_raw: 0, owned_outputs: 0, error: "scan failed" },
    { address: "kwo1b", available_raw: 0, owned_outputs: 0 },
    { address: "kwo1c", available_raw: 40, owned_outputs: 1 },
  ];
  const rows = L.mergeBalanceRows(addresses, scanned, { KWO1B: { balance: 300 } }, {}, { kwo1a: pos, kwo1c: { available_raw: 5000 } });
  assert.deepEqual(rows.map((r) => [r.address, r.available_raw, r.source]), [
    ["kwo1A", 700, "sticky"], ["kwo1b", 300, "dashboard-cache"], ["kwo1c", 40, undefined], ["kwo1d", 0, "none"],
  ]);
  const fromRecord = L.mergeBalanceRows(["kwo1e"], [], {}, { kwo1e: { transferable_balance: 12 } }, {});
  assert.equal(fromRecord[0].available_raw, 12);
});

test("applying a balance", () => {
  const cases = [
    [{ available_raw: 500 }, { available_raw: 0, source: "scan" }, false],
    [{ available_raw: 500 }, { available_raw: 0, explicit_empty: true }, true],
    [{ available_raw: 500 }, { available_raw: 0, source: "Vault-Locked" }, true],
    [{ available_raw: 500 }, { available_raw: 0, source: "x manual-clear" }, true],
    [{ available_raw: 500 }, { available_raw: 0, source: "address-removed" }, true],
    [{ available_raw: 500 }, { available_raw: 20 }, true],
    [{ available_raw: 0 }, { available_raw: 0 }, true],
    [null, { available_raw: 0 }, true],
  ];
  for (const [prev, next, want] of cases) assert.equal(L.balanceReplaces(prev, next), want, JSON.stringify([prev, next]));
});

test("refresh triggers", () => {
  const MIN = 60 * 1000;
  const last = { at: NOW - 5 * MIN, reason: "timer", height: 100 };
  const cases = [
    ["timer", last, 100, true, false, "5 minutes, same height"],
    ["manual", last, 100, true, true, "manual"],
    ["timer", { at: NOW - 2 * MIN, height: 100 }, 101, true, true, "2 minutes, new height"],
    ["timer", { at: NOW - 30 * 1000, height: 100 }, 101, true, false, "30 seconds, new height"],
    ["timer", { at: NOW - 2 * MIN, height: 100 }, 0, true, false, "height unknown"],
    ["timer", { at: NOW - 11 * MIN, height: 100 }, 100, true, true, "older than 10 minutes"],
    ["height-change", null, 100, true, true, "no record"],
    ["vault-check", "{broken", 100, true, true, "unreadable record"],
    ["send", last, 100, true, true, "send"],
    ["first-load", last, 100, true, true, "first load"],
    ["manual", null, 100, false, false, "logged out"],
  ];
  for (const [reason, rec, height, loggedIn, want, name] of cases) {
    assert.equal(L.refreshTriggerPasses(reason, rec, NOW, height, loggedIn), want, name);
  }
});

test("activity de-duplication and search", () => {
  const rows = [
    { type: "local", txid: "t1", source: "pending", wallet_id: "wal_a" },
    { type: "local", txid: "t1", source: "pending", wallet_id: "wal_a" },
    { type: "local", txid: "t1", source: "confirmed", wallet_id: "wal_a" },
    { type: "block", txid: "", height: 5 },
    { type: "block", txid: "", height: 5 },
  ];
  assert.deepEqual(L.dedupActivity(rows).map((r) => r.source || r.height), ["pending", "confirmed", 5, 5]);
  const many = Array.from({ length: 120 }, (_, i) => ({ txid: "ab" + i, height: i }));
  assert.equal(L.searchActivity(many, "").length, 80);
  assert.deepEqual(L.searchActivity(many, "AB11").map((r) => r.height), [11, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119]);
  assert.equal(L.isTxidQuery(HEX64.toUpperCase()), true);
  assert.equal(L.isTxidQuery(HEX64.slice(1)), false);
});

test("a top-level member's text as written", () => {
  const cases = [
    ['{"outputs":[{"gidx":0}],"total_outs":1}', "outputs", '[{"gidx":0}]', "first member"],
    ['{ "total_outs" : 2 , "outputs" :\n [ 1 , 2 ] \n}', "outputs", "[ 1 , 2 ]", "white space around, kept inside"],
    ['{"a":{"outputs":[9]},"outputs":[1]}', "outputs", "[1]", "a nested member of that name is not it"],
    ['{"a":"\\"outputs\\":[9]","outputs":[1]}', "outputs", "[1]", "the name inside a text value is not it"],
    ['{"a":"x\\\\","outputs":"]}\\""}', "outputs", '"]}\\""', "escaped backslash before a quote, brackets in text"],
    ['{"outputs":[1],"outputs":[2]}', "outputs", "[2]", "the last of a repeated name, as JSON.parse keeps"],
    ['{"out\\u0070uts":[3]}', "outputs", "[3]", "a name written with an escape"],
    ['{"n":7}', "n", "7", "a number"],
    ['{"n":null,"m":1}', "n", "null", "null"],
    ['{"total_outs":1}', "outputs", null, "absent"],
    ['[{"outputs":[1]}]', "outputs", null, "not an object"],
    ['{"outputs":[1', "outputs", null, "cut short"],
    ['{"outputs":"ab', "outputs", null, "text cut short"],
    [null, "outputs", null, "no text"],
  ];
  for (const [text, name, want, label] of cases) {
    assert.equal(L.memberText(text, name), want, label);
    if (want !== null) assert.deepEqual(JSON.parse(want), JSON.parse(text)[name], label);
  }
});
