// Tables over the chain view page's decisions (web/gyl/gyl_logic.js), run with `node --test`.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const web = path.join(__dirname, "..", "..", "..", "web", "gyl");
const L = require(path.join(web, "gyl_logic.js"));
const D = require(path.join(web, "gyl_i18n.js"));

const near = (got, want, name) => assert.ok(Math.abs(got - want) < 1e-6, `${name}: ${got} != ${want}`);
const SIN = L.BUILTIN_NODES.find((n) => n.id === "sin-1");
const DIGEST = "ab".repeat(32);
const HEARTBEAT = "https://pay.example.test/api/v1/gyl-chain/miner-heartbeat";

test("globe projection around sin-1", () => {
  // The page's starting focus: node sin-1 at longitude 2.35, latitude 18.
  const f = { lat: L.START_FOCUS.lat, lon: L.START_FOCUS.lon };
  assert.equal(L.START_FOCUS.id, "sin-1");
  const y0 = (lat) => 50 - 42 * (Math.sin((lat * Math.PI) / 180) - 0.18 * Math.sin((f.lat * Math.PI) / 180)) * 0.92;
  const cases = [
    // name, lat, lon, x, y, front
    ["the focus itself", f.lat, f.lon, 50, y0(f.lat), true],
    ["equator at the focus longitude", 0, f.lon, 50, y0(0), true],
    ["90 degrees east, on the rim", 0, f.lon + 90, 92, y0(0), true],
    ["just past -0.28 behind", 0, f.lon + 107, 50 + 42 * Math.sin((107 * Math.PI) / 180), y0(0), false],
    ["antipode, behind", 0, f.lon + 180, 50 + 42 * Math.sin(Math.PI), y0(0), false],
    ["north pole", 90, 0, 50, y0(90), true],
    ["south pole, y clamped to 90", -90, 0, 50, 90, true],
    ["far west clamps x to 8", 0, f.lon - 90, 8, y0(0), true],
  ];
  for (const [name, lat, lon, x, y, front] of cases) {
    const p = L.project(lat, lon, f.lat, f.lon);
    near(p.x, Math.min(92, Math.max(8, x)), name + " x");
    near(p.y, Math.min(90, Math.max(10, y)), name + " y");
    assert.equal(p.front, front, name + " front");
    assert.equal(p.opacity, front ? 1 : 0.32, name + " opacity");
    assert.equal(p.scale, front ? 1 : 0.72, name + " scale");
  }
  // A focus far south lifts the north pole above the box: y is held at 10.
  near(L.project(90, 0, -60, 0).y, 10, "north pole under a southern focus");
  // The front test's limit itself: cos(lat)cos(dlon) == -0.28 is still in front.
  const edge = (Math.acos(-0.28) * 180) / Math.PI;
  assert.equal(L.project(0, f.lon + edge - 1e-9, f.lat, f.lon).front, true);
  assert.equal(L.project(0, f.lon + edge + 1e-6, f.lat, f.lon).front, false);
  assert.deepEqual(L.globeTurn(10), { y: -14.2, x: 10 });
  assert.equal(L.arcPath({ x: 1, y: 2, front: false }, { x: 3, y: 4, front: false }), null);
  assert.equal(L.arcPath({ x: 10, y: 40, front: true }, { x: 30, y: 20, front: false }), "M 10.00 40.00 Q 20.00 10.00 30.00 20.00");
});

test("world map placement and clamps", () => {
  const cases = [
    [0, 0, 500, 250], [90, -180, 8, 10], [-90, 180, 992, 490], [45, 90, 750, 125], [SIN.lat, SIN.lon, ((SIN.lon + 180) / 360) * 1000, ((90 - SIN.lat) / 180) * 500],
  ];
  for (const [lat, lon, x, y] of cases) {
    const p = L.mapPlace(lat, lon);
    near(p.x, x, `${lat},${lon} x`);
    near(p.y, y, `${lat},${lon} y`);
  }
  assert.deepEqual(["gold", "violet", "cyan", "mint", "red", undefined].map(L.mapColour), ["#f6c453", "#8b5cf6", "#67e8f9", "#5eead4", "#5eead4", "#5eead4"]);
});

test("block filters on their thresholds", () => {
  const cases = [
    // tx_count, busy_score, coinbase, all, busy, reward
    [0, 0, "", true, false, true],
    [1, 0, "cb", true, false, true],
    [1, 3, "", true, true, true],
    [2, 0, "", true, true, false],
    [2, 0, "cb", true, true, true],
    [3, 0, "cb", true, true, false],
    [1, 2.99, "", true, false, true],
    [5, 0, "", true, true, false],
  ];
  for (const [tx, busy, cb, all, isBusy, reward] of cases) {
    const b = { tx_count: tx, busy_score: busy, coinbase_txid: cb };
    const name = JSON.stringify(b);
    assert.equal(L.blockPasses(b, "all"), all, name + " all");
    assert.equal(L.blockPasses(b, "busy"), isBusy, name + " busy");
    assert.equal(L.blockPasses(b, "reward"), reward, name + " reward");
  }
  assert.deepEqual(L.filterBlocks([{ tx_count: 1 }, { tx_count: 4 }], "busy"), [{ tx_count: 4 }]);
  assert.deepEqual(L.filterBlocks(null, "all"), []);
});

test("sphere sizes and styles", () => {
  const cases = [[0, 52, "reward"], [1, 53, "reward"], [4, 68, "busy"], [12, 108, "busy"], [20, 110, "busy"], [2, 58, ""]];
  for (const [tx, size, style] of cases) {
    assert.equal(L.blockSphereSize(tx), size, `size at ${tx}`);
    assert.equal(L.blockStyle(tx), style, `style at ${tx}`);
  }
  const cand = [["active", undefined, 98], ["active", 60, 90], ["active", 100, 116], ["queued", 60, 72], ["queued", undefined, 82], ["shadow", 90, 90]];
  for (const [role, radius, size] of cand) assert.equal(L.candidateSphereSize(role, radius), size, `${role} ${radius}`);
});

test("candidate roles and dot counts", () => {
  assert.deepEqual(["gyl-active", "gyl-next", "gyl-shadow", "x"].map(L.candidateRole), ["active", "queued", "shadow", "shadow"]);
  const cases = [
    ["active", 0, 5, 6, 9], ["active", 4, 6, 8, 9], ["active", 20, 10, 12, 9],
    ["queued", 0, 4, 5, 7], ["queued", 3, 5, 6, 7], ["queued", 20, 8, 9, 7],
    ["shadow", 0, 4, 4, 5], ["shadow", 4, 5, 6, 5], ["shadow", 20, 7, 8, 5],
  ];
  for (const [role, hint, inner, outer, inflow] of cases) assert.deepEqual(L.candidateDots(role, hint), { inner, outer, inflow }, `${role} ${hint}`);
  assert.deepEqual(["cyan", "violet", "gold", "mint", "red", ""].map(L.toneOf), ["cyan", "violet", "gold", "mint", "cyan", "cyan"]);
});

test("candidate effects", () => {
  const prev = { "gyl-active": 0.5, "gyl-next": 0.5, "gyl-shadow": 0.5 };
  const cands = (a, n, s) => [{ id: "gyl-active", progress: a }, { id: "gyl-next", progress: n }, { id: "gyl-shadow", progress: s }];
  const cases = [
    ["small rises", cands(0.514, 0.549, 0.549), 5, 5, [], 0],
    ["rises past the limits", cands(0.516, 0.551, 0.5), 5, 5, [["gyl-active", "absorb", 1500], ["gyl-next", "absorb", 1200]], 0],
    ["a new block", cands(0.1, 0.1, 0.1), 6, 5, [["gyl-active", "block-hit", 1800]], 1800],
    ["first load", cands(0.9, 0.9, 0.9), 6, null, [], 0],
  ];
  for (const [name, cs, h, last, want, pulse] of cases) {
    const got = L.candidateEffects(name === "first load" ? {} : prev, cs, h, last);
    assert.deepEqual(got.effects.map((e) => [e.id, e.effect, e.ms]), want, name);
    assert.equal(got.pulseMs, pulse, name);
  }
});

test("statistics texts", () => {
  const cards = (s) => Object.fromEntries(L.statsCards(s, "en-US"));
  const cases = [
    [{ height: 1, avg_interval_sec: 30 }, "Avg interval", "warming up"],
    [{ height: 2, avg_interval_sec: 0 }, "Avg interval", "warming up"],
    [{ height: 2, avg_interval_sec: 31.25 }, "Avg interval", "31.3 s"],
    [{ best_hash: "00112233445566778899aabb" }, "Best hash", "001122334455667788…"],
    [{ fee_per_kb: 1000, fee_final_per_kb: 2500 }, "Fee pressure", "2,500 / KB"],
    [{ fee_per_kb: 1000 }, "Fee pressure", "1,000 / KB"],
    [{ avg_tx_per_block: 1.5 }, "Avg tx / block", "1.50"],
    [{ avg_weight: 1234.6 }, "Avg block weight", "1,235"],
    [{ height: 123456 }, "Height", "123,456"],
    [{}, "Chain health", "healthy"],
    [{ health: "degraded" }, "Chain health", "degraded"],
  ];
  for (const [s, key, want] of cases) assert.equal(cards(s)[key], want, JSON.stringify(s));
  assert.deepEqual(L.statsCards({}).map((c) => c[0]), ["Height", "Best hash", "Avg interval", "Avg tx / block", "Avg block weight", "Fee pressure", "Mempool bytes", "Chain health"]);
});

test("search classification and lookup", () => {
  const cases = [
    ["", { kind: "empty" }], ["   ", { kind: "empty" }],
    ["000", { kind: "height", height: 0, route: "/api/v1/gyl-chain/block?height=000" }],
    [" 42 ", { kind: "height", height: 42, route: "/api/v1/gyl-chain/block?height=42" }],
    ["ab12", { kind: "prefix", text: "ab12" }], ["-1", { kind: "prefix", text: "-1" }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(L.classifySearch(raw), want, JSON.stringify(raw));
  const blocks = [
    { height: 0, hash: "000aaa", transactions: [{ txid: "ffee01" }] },
    { height: 1, hash: "ABCDEF0123456789abcdef", transactions: [{ txid: "0011" }] },
    { height: 2, hash: "111", transactions: [{ txid: "abcd99" }] },
  ];
  // "000" is all digits: the block route by height, never the loaded block 0.
  assert.equal(L.classifySearch("000").kind, "height");
  assert.equal(L.findBlock(blocks, "abcd").height, 1, "hash first, ignoring case");
  assert.equal(L.findBlock(blocks, "FFEE").height, 0, "then txid");
  assert.equal(L.findBlock(blocks, "zz"), null);
  assert.equal(L.focusedLine(blocks[1]), "Focused block #1 (ABCDEF0123456789ab)");
  assert.deepEqual([[-1, 3], [0, 3], [2, 3], [0, 0]].map(([p, n]) => L.replayNext(p, n)), [0, 1, 0, -1]);
});

test("language mapping and choice", () => {
  const cases = [
    ["zh-SG", "zh-CN"], ["cn", "zh-CN"], ["zh-CN", "zh-CN"], ["zh-cn-x", "zh-CN"], ["zh-HK", "zh-TW"], ["zh", "zh-TW"],
    ["zh-TW", "zh-TW"], ["es-MX", "es"], ["es", "es"], ["fr", "en"], ["", "en"], [undefined, "en"], ["EN-us", "en"],
  ];
  for (const [raw, want] of cases) assert.equal(L.mapLanguage(raw), want, String(raw));
  assert.equal(L.chooseLanguage("zh-SG", ["es-MX"]), "zh-CN");
  assert.equal(L.chooseLanguage("auto", ["es-MX", "en"]), "es");
  assert.equal(L.chooseLanguage("", ["zh-HK"]), "zh-TW");
  assert.equal(L.chooseLanguage(null, "fr"), "en");
  const dict = D.DICTS["zh-CN"];
  assert.equal(L.translateText(dict, "  Refresh \n"), "  刷新 \n");
  assert.equal(L.translateText(dict, "Refresh now"), null);
  assert.equal(L.translateText(null, "Refresh"), null);
  for (const lang of ["zh-TW", "zh-CN", "es"]) {
    assert.equal(Object.keys(D.DICTS[lang]).length, 73, lang);
    for (const k of D.KEYS) assert.ok(D.DICTS[lang][k], `${lang}: ${k}`);
  }
});

test("node normalisation and fallback", () => {
  assert.deepEqual(L.normaliseNodes({ nodes: [] }).map((n) => n.id), ["na-1", "ap-1", "sin-1"]);
  assert.deepEqual(L.normaliseNodes(null).map((n) => n.id), ["na-1", "ap-1", "sin-1"]);
  const [a, b] = L.normaliseNodes({ nodes: [{ id: "X-1", status: "ONLINE", accent: "pink", lat: "bad", address: "10.0.0.1" }, { code: "RLY" }] });
  assert.deepEqual([a.id, a.code, a.name, a.label, a.accent, a.status, a.continent, a.region, a.role, a.kind, a.lat, a.approx_location, a.ip_redacted],
    ["x-1", "X-1", "X-1", "X-1 (X-1)", "mint", "online", "Region", "Region", "Relay Node", "relay node", 0, "region", true]);
  assert.equal(a.address, undefined);
  assert.deepEqual([b.id, b.code], ["RLY", "RLY"]);
  assert.equal(L.normaliseNodes({ nodes: [{}] })[0].id, "node-1");
  assert.equal(L.nodeTitle({ id: "z" }), "z (z)");
  assert.equal(L.nodeTitle({}), " (NODE)");
});

test("download rows", () => {
  const cases = [
    [{ platform: "windows-amd64", label: "Windows x64 miner", status: "available", download_url: "/downloads/x.zip", size_bytes: 10, sha256: DIGEST },
      { label: "Windows x64 miner", meta: "windows-amd64 • 10 bytes", sha: "SHA256 " + DIGEST.slice(0, 18), available: true, url: "/downloads/x.zip", windows: true }],
    [{ platform: "linux-amd64", label: "Linux", status: "unavailable", download_url: "/d.tgz" },
      { label: "Linux", meta: "linux-amd64 • ", sha: "package not installed on this relay", available: false, url: "", windows: false }],
    [{ platform: "windows-amd64", status: "available", download_url: "javascript:alert(1)" },
      { label: "windows-amd64", meta: "windows-amd64 • ", sha: "package not installed on this relay", available: false, url: "", windows: false }],
    [{ platform: "windows-amd64", status: "available", download_url: "//elsewhere.test/x.zip" },
      { label: "windows-amd64", meta: "windows-amd64 • ", sha: "package not installed on this relay", available: false, url: "", windows: false }],
  ];
  for (const [p, want] of cases) assert.deepEqual(L.downloadRow(p), want, JSON.stringify(p));
  assert.equal(L.windowsDigest({ platforms: [{ platform: "windows-amd64", sha256: DIGEST.toUpperCase() }] }), DIGEST);
  assert.equal(L.windowsDigest({ platforms: [{ platform: "windows-amd64", sha256: "abc" }] }), "");
  assert.equal(L.windowsDigest({ platforms: [{ platform: "linux-amd64", sha256: DIGEST }] }), "");
  assert.equal(L.heartbeatURL("https://pay.example.test/", "http://127.0.0.1:1"), HEARTBEAT);
  assert.equal(L.heartbeatURL("", "http://127.0.0.1:8080"), "http://127.0.0.1:8080/api/v1/gyl-chain/miner-heartbeat");
  assert.equal(L.heartbeatURL("@@KWO_GYL_PUBLIC_BASE@@", "http://h"), "http://h/api/v1/gyl-chain/miner-heartbeat");
});

test("one-click scripts", () => {
  const cases = [
    ["local", "LocalOnly", true, "OBRIN-WIN", "KWO Local Miner "],
    ["relay", "PublicP2P", true, "OBRIN-RELAY-WIN", "KWO Public Relay Miner "],
    ["install", "LocalOnly", false, "OBRIN-WIN-INSTALL", "KWO Installed Miner "],
  ];
  for (const [mode, listen, starts, code, prefix] of cases) {
    const s = L.oneClickScript(mode, HEARTBEAT, DIGEST.toUpperCase());
    const has = (t) => assert.ok(s.includes(t), `${mode}: ${t}`);
    has("-MinerAddressFile $addrFile");
    has("-MineEvery '2m'");
    has("-ListenMode '" + listen + "'");
    has("-GylHeartbeatURL '" + HEARTBEAT + "'");
    has("-GylNodeID ('obrin-' + $computer.ToLowerInvariant())");
    has("-GylNodeCode '" + code + "'");
    has("-GylNodeName ('" + prefix + "' + $computer)");
    has("-GylApproxRegion 'User selected / approximate'");
    has("-NoPauseCmd");
    has("$expected = '" + DIGEST + "'");
    has("miner package SHA256 mismatch: actual=");
    has("kwo_obrin_node_miner_windows_amd64*.zip");
    has("ringwallet-init -net mainnet");
    has(L.ONECLICK_MARKER);
    const check = s.indexOf("if ($actual -ne $expected)");
    assert.ok(check > 0 && check < s.indexOf("Expand-Archive"), `${mode}: the digest is checked before the ZIP is expanded`);
    assert.equal(s.includes("Start-KWOObrinNodeMiner.cmd')\r\n") && s.includes("& (Join-Path $root 'Start-KWOObrinNodeMiner.cmd')"), starts, `${mode}: starts`);
    assert.ok(!/Set-Content|Out-File|Add-Content/.test(s), `${mode}: the wallet output is not written to a file`);
  }
  // Without a known digest there is no script; quotes in the URL cannot end its literal.
  assert.equal(L.oneClickScript("local", HEARTBEAT, ""), "");
  assert.equal(L.oneClickScript("local", HEARTBEAT, "xyz"), "");
  assert.equal(L.oneClickScript("other", HEARTBEAT, DIGEST), "");
  assert.ok(L.oneClickScript("local", "http://h/'; calc; '", DIGEST).includes("-GylHeartbeatURL 'http://h/''; calc; '''"));
});
