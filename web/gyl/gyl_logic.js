// The chain view's decisions, kept free of the document so that they can be checked on their own:
// globe projection and map placement, block filters and sizes, candidate roles and dot counts,
// statistics texts, search classification, language choice, node normalisation and the generated
// one-click install scripts. In the browser it is the one object KwoGylLogic; under Node it exports
// the same object.
const KwoGylLogic = (() => {
  const LANG_KEY = "kwo_chain_lang_r1c2v";
  const REFRESH_MS = 8000;
  const REPLAY_MS = 1800;
  const PULSE_MS = 1800;
  const COPIED_MS = 1800;
  const BACK_LIMIT = -0.28;
  const BACK_OPACITY = 0.32;
  const BACK_SCALE = 0.72;
  const START_FOCUS = { id: "sin-1", lon: 2.35, lat: 18 };
  const ONECLICK_MARKER = "KWO_R1C22R1Z5_GYL_WINDOWS_MINER_ONECLICK_BUTTONS=1";
  const DEFAULT_HUB_MARKER = "KWO_R1C13_GYL_MINER_DOWNLOAD_HUB=1";
  const HEARTBEAT_PATH = "/api/v1/gyl-chain/miner-heartbeat";

  const text = (v) => (v == null ? "" : String(v));
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const rad = (deg) => (deg * Math.PI) / 180;

  // A node's marker on the 100 x 100 globe box around the focus.
  function project(lat, lon, focusLat, focusLon) {
    const la = rad(num(lat));
    const dl = rad(num(lon) - num(focusLon));
    const x = 50 + 42 * Math.cos(la) * Math.sin(dl);
    const y = 50 - 42 * (Math.sin(la) - 0.18 * Math.sin(rad(num(focusLat)))) * 0.92;
    const front = Math.cos(la) * Math.cos(dl) >= BACK_LIMIT;
    return {
      x: clamp(x, 8, 92),
      y: clamp(y, 10, 90),
      front,
      opacity: front ? 1 : BACK_OPACITY,
      scale: front ? 1 : BACK_SCALE,
    };
  }

  // The globe's turn for a focus longitude: about the vertical axis, then the fixed tilt.
  const globeTurn = (focusLon) => ({ y: -0.22 * num(focusLon) - 12, x: 10 });

  // The quadratic arc between two projected markers, or null when both ends are behind.
  function arcPath(a, b) {
    if (!a.front && !b.front) return null;
    const cx = (a.x + b.x) / 2;
    const cy = Math.min(a.y, b.y) - 10;
    return `M ${a.x.toFixed(2)} ${a.y.toFixed(2)} Q ${cx.toFixed(2)} ${cy.toFixed(2)} ${b.x.toFixed(2)} ${b.y.toFixed(2)}`;
  }

  // A node's place on the 1000 x 500 world map.
  function mapPlace(lat, lon) {
    return {
      x: clamp(((num(lon) + 180) / 360) * 1000, 8, 992),
      y: clamp(((90 - num(lat)) / 180) * 500, 10, 490),
    };
  }

  const ACCENT_COLOURS = { gold: "#f6c453", violet: "#8b5cf6", cyan: "#67e8f9" };
  const mapColour = (accent) => ACCENT_COLOURS[text(accent)] || "#5eead4";

  const txCount = (b) => num(b && b.tx_count);

  function blockPasses(b, filter) {
    const n = txCount(b);
    if (filter === "busy") return n > 1 || num(b.busy_score) >= 3;
    if (filter === "reward") return n <= 1 || (!!text(b.coinbase_txid) && n <= 2);
    return true;
  }
  const filterBlocks = (blocks, filter) => (Array.isArray(blocks) ? blocks : []).filter((b) => blockPasses(b, filter));

  const blockSphereSize = (tx) => Math.max(52, Math.min(110, 48 + 5 * num(tx)));
  function blockStyle(tx) {
    const n = num(tx);
    if (n <= 1) return "reward";
    if (n >= 4) return "busy";
    return "";
  }

  function candidateRole(id) {
    if (id === "gyl-active") return "active";
    if (id === "gyl-next") return "queued";
    return "shadow";
  }
  function candidateSphereSize(role, radius) {
    const r = radius == null || radius === "" || !Number.isFinite(Number(radius)) ? 82 : Number(radius);
    return role === "active" ? Math.max(90, r + 16) : Math.max(72, r);
  }
  // The two orbit rings' dot counts and the inflow of a candidate sphere.
  function candidateDots(role, hint) {
    const h = num(hint);
    if (role === "active") return { inner: clamp(h + 2, 5, 10), outer: clamp(h + 4, 6, 12), inflow: 9 };
    if (role === "queued") return { inner: clamp(h + 2, 4, 8), outer: clamp(h + 3, 5, 9), inflow: 7 };
    return { inner: clamp(h + 1, 4, 7), outer: clamp(h + 2, 4, 8), inflow: 5 };
  }
  const TONES = ["cyan", "violet", "gold", "mint"];
  const toneOf = (tone) => (TONES.includes(text(tone)) ? text(tone) : "cyan");

  // The effects a new summary starts, given each candidate's previous progress.
  function candidateEffects(prevProgress, candidates, newHeight, lastHeight) {
    const out = [];
    for (const c of Array.isArray(candidates) ? candidates : []) {
      const id = text(c.id);
      if (!(id in prevProgress)) continue;
      const rise = num(c.progress) - num(prevProgress[id]);
      if (id === "gyl-active" ? rise > 0.015 : rise > 0.05)
        out.push({ id, effect: "absorb", ms: id === "gyl-active" ? 1500 : 1200 });
    }
    const pulse = lastHeight != null && num(newHeight) > num(lastHeight);
    if (pulse) out.push({ id: "gyl-active", effect: "block-hit", ms: 1800 });
    return { effects: out, pulseMs: pulse ? PULSE_MS : 0 };
  }

  // Numbers with the locale's grouping.
  const group = (v, locale) => num(v).toLocaleString(locale || undefined);

  function statsCards(stats, locale) {
    const s = stats || {};
    const height = num(s.height);
    const avg = num(s.avg_interval_sec);
    const fee = s.fee_final_per_kb != null && s.fee_final_per_kb !== "" ? s.fee_final_per_kb : s.fee_per_kb;
    const hash = text(s.best_hash);
    return [
      ["Height", group(height, locale)],
      ["Best hash", hash ? hash.slice(0, 18) + "…" : "—"],
      ["Avg interval", height < 2 || !(avg > 0) ? "warming up" : avg.toFixed(1) + " s"],
      ["Avg tx / block", num(s.avg_tx_per_block).toFixed(2)],
      ["Avg block weight", group(Math.round(num(s.avg_weight)), locale)],
      ["Fee pressure", group(fee, locale) + " / KB"],
      ["Mempool bytes", group(s.mempool_bytes, locale)],
      ["Chain health", text(s.health) || "healthy"],
    ];
  }

  // What a search text asks for: nothing, a block height, or a prefix within the loaded view.
  function classifySearch(raw) {
    const t = text(raw).trim();
    if (!t) return { kind: "empty" };
    if (/^[0-9]+$/.test(t)) return { kind: "height", height: Number(t), route: "/api/v1/gyl-chain/block?height=" + encodeURIComponent(t) };
    return { kind: "prefix", text: t };
  }
  // The first block of the filtered view matching a hash prefix, else holding a txid with it.
  function findBlock(blocks, prefix) {
    const p = text(prefix).toLowerCase();
    if (!p) return null;
    const list = Array.isArray(blocks) ? blocks : [];
    return (
      list.find((b) => text(b.hash).toLowerCase().startsWith(p)) ||
      list.find((b) => (Array.isArray(b.transactions) ? b.transactions : []).some((t) => text(t.txid).toLowerCase().startsWith(p))) ||
      null
    );
  }
  const focusedLine = (b) => "Focused block #" + num(b.height) + " (" + text(b.hash).slice(0, 18) + ")";

  // The replay's next position in a list of n blocks, cyclically; -1 when there is nothing.
  const replayNext = (pos, n) => (n > 0 ? (pos + 1 + n) % n : -1);

  // A language tag or setting to one of the page's languages.
  function mapLanguage(raw) {
    const t = text(raw).trim().toLowerCase();
    if (t.startsWith("zh-cn") || t.startsWith("zh-sg") || t === "cn") return "zh-CN";
    if (t.startsWith("zh")) return "zh-TW";
    if (t.startsWith("es")) return "es";
    return "en";
  }
  // The language in force: a saved choice other than "auto", else the browser's first preference.
  function chooseLanguage(saved, preferred) {
    const s = text(saved).trim();
    if (s && s.toLowerCase() !== "auto") return mapLanguage(s);
    return mapLanguage(Array.isArray(preferred) ? preferred[0] : preferred);
  }
  // A text through a dictionary, keeping its surrounding white space; null when it has no entry.
  function translateText(dict, value) {
    if (!dict) return null;
    const v = text(value);
    const key = v.trim();
    if (!key || !Object.prototype.hasOwnProperty.call(dict, key)) return null;
    const lead = v.slice(0, v.indexOf(key));
    const tail = v.slice(v.indexOf(key) + key.length);
    return lead + dict[key] + tail;
  }

  const BUILTIN_NODES = [
    { id: "na-1", code: "NA-1", name: "Atlas", label: "Atlas (NA-1)", continent: "North America", region: "North America", role: "Relay Node", kind: "public relay / node", status: "online", accent: "cyan", lat: 39.8, lon: -98.6, ip_redacted: true, approx_location: "North America region" },
    { id: "ap-1", code: "AP-1", name: "Meridian", label: "Meridian (AP-1)", continent: "Asia", region: "Asia / Singapore", role: "Core Node", kind: "public node", status: "online", accent: "gold", lat: 1.3521, lon: 103.8198, ip_redacted: true, approx_location: "Singapore region" },
    { id: "sin-1", code: "SIN-1", name: "Beacon", label: "Beacon (SIN-1)", continent: "Europe", region: "Europe / France", role: "Dashboard Hub", kind: "dashboard + node", status: "online", accent: "violet", lat: 48.8566, lon: 2.3522, ip_redacted: true, approx_location: "France region" },
  ];

  function normaliseNode(n, i) {
    const o = n && typeof n === "object" ? n : {};
    const id = text(o.id).toLowerCase() || text(o.code) || "node-" + (i + 1);
    const code = text(o.code) || id.toUpperCase();
    const name = text(o.name) || code;
    const continent = text(o.continent) || text(o.region) || "Region";
    const region = text(o.region) || text(o.continent) || "Region";
    const role = text(o.role) || "Relay Node";
    return {
      id, code, name,
      label: text(o.label) || name + " (" + code + ")",
      accent: ["cyan", "gold", "violet", "mint"].includes(text(o.accent)) ? text(o.accent) : "mint",
      status: text(o.status).toLowerCase() || "online",
      continent, region, role,
      kind: text(o.kind) || text(o.role) || "relay node",
      lat: num(o.lat),
      lon: num(o.lon),
      ip_redacted: true,
      approx_location: text(o.approx_location) || text(o.region) || "region",
      source: text(o.source),
    };
  }
  // The node route's answer as the page draws it; the built-in nodes when it has none.
  function normaliseNodes(answer) {
    const list = answer && Array.isArray(answer.nodes) ? answer.nodes : Array.isArray(answer) ? answer : [];
    const nodes = list.map(normaliseNode);
    return nodes.length ? nodes : BUILTIN_NODES.map(normaliseNode);
  }
  const nodeTitle = (n) => (text(n.name) || text(n.code) || text(n.id)) + " (" + (text(n.code) || text(n.id) || "NODE") + ")";

  // The heartbeat route under the operator's public address, else under the page's own origin.
  function heartbeatURL(publicBase, origin) {
    let base = text(publicBase).trim();
    if (!base || base.startsWith("@@")) base = text(origin).trim();
    while (base.endsWith("/")) base = base.slice(0, -1);
    return base + HEARTBEAT_PATH;
  }

  const ONECLICK_MODES = {
    local: { listen: "LocalOnly", start: true, code: "OBRIN-WIN", prefix: "KWO Local Miner " },
    relay: { listen: "PublicP2P", start: true, code: "OBRIN-RELAY-WIN", prefix: "KWO Public Relay Miner " },
    install: { listen: "LocalOnly", start: false, code: "OBRIN-WIN-INSTALL", prefix: "KWO Installed Miner " },
  };

  // A PowerShell single-quoted literal.
  const psq = (s) => "'" + text(s).replace(/'/g, "''") + "'";
  const isDigest = (s) => /^[0-9a-fA-F]{64}$/.test(text(s));

  // The Windows package's digest from the loaded manifest, lower case; "" when unknown.
  function windowsDigest(manifest) {
    const rows = manifest && Array.isArray(manifest.platforms) ? manifest.platforms : [];
    const win = rows.find((p) => text(p.platform) === "windows-amd64");
    const sum = win ? text(win.sha256) : "";
    return isDigest(sum) ? sum.toLowerCase() : "";
  }

  // The one-click script of a mode. Without a known package digest there is no script.
  function oneClickScript(mode, heartbeat, sha256) {
    const m = ONECLICK_MODES[mode];
    if (!m || !isDigest(sha256)) return "";
    const expected = text(sha256).toLowerCase();
    const lines = [
      "$ErrorActionPreference = 'Stop'",
      "$downloads = Join-Path $env:USERPROFILE 'Downloads'",
      "$zip = Get-ChildItem -Path $downloads -Filter 'kwo_obrin_node_miner_windows_amd64*.zip' -File -ErrorAction SilentlyContinue | Sort-Object LastWriteTime -Descending | Select-Object -First 1",
      "if (-not $zip) { throw 'No kwo_obrin_node_miner_windows_amd64*.zip in Downloads: download the Windows x64 package from the chain page first.' }",
      "$expected = " + psq(expected),
      "$actual = (Get-FileHash -Algorithm SHA256 -Path $zip.FullName).Hash.ToLowerInvariant()",
      "if ($actual -ne $expected) { throw ('miner package SHA256 mismatch: actual=' + $actual + ' expected=' + $expected) }",
      "$stage = Join-Path $env:TEMP 'KWOObrinNodeMinerStage'",
      "if (Test-Path $stage) { Remove-Item -Recurse -Force $stage }",
      "New-Item -ItemType Directory -Force -Path $stage | Out-Null",
      "$root = Join-Path $env:LOCALAPPDATA 'KWOObrinNodeMiner'",
      "New-Item -ItemType Directory -Force -Path $root | Out-Null",
      "Expand-Archive -Path $zip.FullName -DestinationPath $stage -Force",
      "$pkg = Join-Path $stage 'KWOObrinNodeMiner'",
      "if (-not (Test-Path $pkg)) { $found = Get-ChildItem -Path $stage -Recurse -Filter 'kwo_windows_amd64_node_miner.exe' | Select-Object -First 1; if ($found) { $pkg = $found.DirectoryName } else { throw 'KWOObrinNodeMiner package folder not found in the ZIP' } }",
      "Get-ChildItem -Path $pkg -Recurse -File | Unblock-File",
      "$exe = Join-Path $pkg 'kwo_windows_amd64_node_miner.exe'",
      "if (-not (Test-Path $exe)) { throw 'kwo_windows_amd64_node_miner.exe missing from the package' }",
      "$walletDir = Join-Path $root 'miner-wallet'",
      "$out = & $exe ringwallet-init -net mainnet -dir $walletDir 2>&1 | Out-String",
      "Write-Host '=== New miner wallet: write the recovery words below down on paper now; they are shown only this once and are not saved to a file ==='",
      "Write-Host $out",
      "$addrLine = ($out -split \"`r?`n\") | Where-Object { $_ -like 'address:*' } | Select-Object -First 1",
      "if (-not $addrLine) { throw 'ringwallet-init printed no address' }",
      "$address = $addrLine.Substring(8).Trim()",
      "if (-not $address.StartsWith('kwo1')) { throw ('unexpected miner address: ' + $address) }",
      "$addrFile = Join-Path $root 'miner-address.txt'",
      "[System.IO.File]::WriteAllText($addrFile, $address)",
      "$computer = $env:COMPUTERNAME",
      "& (Join-Path $pkg 'Install-KWOObrinNodeMiner.ps1') -MinerAddressFile $addrFile -MineEvery '2m' -ListenMode " + psq(m.listen) +
        " -InstallRoot $root -GylHeartbeatURL " + psq(heartbeat) + " -GylNodeID ('obrin-' + $computer.ToLowerInvariant()) -GylNodeCode " +
        psq(m.code) + " -GylNodeName (" + psq(m.prefix) + " + $computer) -GylApproxRegion 'User selected / approximate' -NoPauseCmd",
    ];
    if (m.start) lines.push("& (Join-Path $root 'Start-KWOObrinNodeMiner.cmd')");
    lines.push(
      "Write-Host ('KWO Obrin node miner installed" + (m.start ? " and started" : " (not started)") + ". Receiving address: ' + $address)",
      "Write-Host ('Status: ' + (Join-Path $root 'Status-KWOObrinNodeMiner.cmd'))",
      "Write-Host ('Start: ' + (Join-Path $root 'Start-KWOObrinNodeMiner.cmd'))",
      "Write-Host ('Stop: ' + (Join-Path $root 'Stop-KWOObrinNodeMiner.cmd'))",
      "Write-Host " + psq(ONECLICK_MARKER),
    );
    return lines.join("\r\n") + "\r\n";
  }

  // A download row's texts.
  function downloadRow(p) {
    const o = p || {};
    const sum = text(o.sha256);
    const size = o.size_bytes != null && o.size_bytes !== "" ? num(o.size_bytes) : null;
    // Only a path on this service: a manifest value never becomes a link elsewhere or a script URL.
    const path = text(o.download_url);
    const available = text(o.status) === "available" && path.startsWith("/") && !path.startsWith("//") && !path.includes("\\");
    return {
      label: text(o.label) || text(o.platform),
      meta: text(o.platform) + " • " + (size != null ? size + " bytes" : ""),
      sha: sum ? "SHA256 " + sum.slice(0, 18) : "package not installed on this relay",
      available,
      url: available ? path : "",
      windows: available && text(o.platform) === "windows-amd64",
    };
  }

  return {
    LANG_KEY, REFRESH_MS, REPLAY_MS, PULSE_MS, COPIED_MS, START_FOCUS, ONECLICK_MARKER, DEFAULT_HUB_MARKER, BUILTIN_NODES,
    ONECLICK_MODES, project, globeTurn, arcPath, mapPlace, mapColour, blockPasses, filterBlocks, blockSphereSize, blockStyle,
    candidateRole, candidateSphereSize, candidateDots, toneOf, candidateEffects, statsCards, classifySearch, findBlock,
    focusedLine, replayNext, mapLanguage, chooseLanguage, translateText, normaliseNode, normaliseNodes, nodeTitle,
    heartbeatURL, windowsDigest, oneClickScript, downloadRow,
  };
})();
if (typeof module === "object" && module.exports) module.exports = KwoGylLogic;
else globalThis.KwoGylLogic = KwoGylLogic;
