// The chain view in the browser: loads the service's own JSON routes and draws them. Every text
// that comes from outside (node fields, block and transaction fields, error texts, manifest values)
// enters the document only as text content, created elements or attribute setters.
(() => {
  const L = KwoGylLogic;
  const D = KwoGylDictionaries;
  const $ = (id) => document.getElementById(id);
  const SVG_NS = "http://www.w3.org/2000/svg";

  // el("div", {class: "x", title: t}, child, "text", ...)
  function el(tag, attrs, ...children) {
    const e = tag.startsWith("svg:") ? document.createElementNS(SVG_NS, tag.slice(4)) : document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v == null || v === false) continue;
      if (k === "style") Object.assign(e.style, v);
      else e.setAttribute(k, String(v));
    }
    for (const c of children) if (c != null) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }
  const clear = (e) => { while (e.firstChild) e.removeChild(e.firstChild); };

  const state = {
    window: 48, filter: "all", auto: true, replay: false, replayPos: -1, replayTimer: 0,
    blocks: [], candidates: [], stats: null, selected: "", lastHeight: null, prevProgress: {}, effects: {},
    pulseUntil: 0, nodes: [], nodeId: L.START_FOCUS.id, focusLon: L.START_FOCUS.lon, focusLat: L.START_FOCUS.lat,
    manifest: null, lang: "en",
  };
  const locale = () => (state.lang === "en" ? undefined : state.lang);

  async function getJSON(path) {
    const res = await fetch(path, { credentials: "same-origin", cache: "no-store" });
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    if (!res.ok) {
      const said = body && typeof body.error === "string" ? body.error : "";
      const e = new Error(said || "HTTP " + res.status);
      e.answerError = said;
      throw e;
    }
    return body || {};
  }

  // ---- language ----
  const SKIP = new Set(["SCRIPT", "STYLE", "TEXTAREA", "CODE", "PRE"]);
  function translateNode(root) {
    const dict = D.DICTS[state.lang];
    if (!dict || !root) return;
    const walkText = (n) => {
      if (n.nodeType === 3) {
        const t = L.translateText(dict, n.nodeValue);
        if (t != null && t !== n.nodeValue) n.nodeValue = t;
        return;
      }
      if (n.nodeType !== 1 || SKIP.has(n.nodeName)) return;
      for (const a of ["placeholder", "title", "aria-label"]) {
        if (!n.hasAttribute(a)) continue;
        const t = L.translateText(dict, n.getAttribute(a));
        if (t != null && t !== n.getAttribute(a)) n.setAttribute(a, t);
      }
      for (const c of Array.from(n.childNodes)) walkText(c);
    };
    walkText(root);
  }
  function setupLanguage() {
    let saved = "";
    try {
      const q = new URLSearchParams(location.search).get("lang");
      if (q != null && q !== "") localStorage.setItem(L.LANG_KEY, q);
      saved = localStorage.getItem(L.LANG_KEY) || "";
    } catch (_) { saved = ""; }
    state.lang = L.chooseLanguage(saved, navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]);
    const sel = $("lang-select");
    sel.value = saved && saved.toLowerCase() !== "auto" ? state.lang : "auto";
    document.documentElement.lang = state.lang;
    const dict = D.DICTS[state.lang];
    document.title = dict ? dict["KWO Gyl Chain"] : "KWO Gyl Chain";
    translateNode(document.body);
    if (dict) {
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === "characterData") translateNode(r.target);
          else if (r.type === "attributes") translateNode(r.target);
          else for (const n of r.addedNodes) translateNode(n);
        }
      }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["placeholder", "title", "aria-label"] });
    }
    sel.addEventListener("change", () => {
      try { localStorage.setItem(L.LANG_KEY, sel.value); } catch (_) { /* private mode: the choice lasts this page */ }
      const u = new URL(location.href);
      u.searchParams.delete("lang");
      location.replace(u.pathname + u.search);
    });
  }

  // ---- statistics ----
  function drawStats() {
    const box = $("stats");
    clear(box);
    for (const [k, v] of L.statsCards(state.stats || {}, locale())) {
      const value = k === "Chain health" ? el("span", { class: "pill" }, v) : v;
      box.append(el("div", { class: "card stat" }, el("div", { class: "k" }, k), el("div", { class: "v" }, value)));
    }
  }

  // ---- candidates ----
  function ring(cls, n) {
    const r = el("div", { class: cls });
    for (let i = 0; i < n; i++) {
      const a = (i / n) * 2 * Math.PI;
      r.append(el("i", { style: { left: 50 + 50 * Math.cos(a) + "%", top: 50 + 50 * Math.sin(a) + "%" } }));
    }
    return r;
  }
  function drawCandidates() {
    const box = $("candidates");
    for (const c of Array.from(box.querySelectorAll(".cand"))) c.remove();
    const now = Date.now();
    for (const c of state.candidates) {
      const role = L.candidateRole(c.id);
      const size = L.candidateSphereSize(role, c.radius);
      const dots = L.candidateDots(role, c.tx_hint);
      const sphere = el("div", { class: "sphere", style: { width: size + "px", height: size + "px" } },
        ring("orbit", dots.inner), ring("orbit outer", dots.outer), ring("inflow", dots.inflow));
      const fx = state.effects[c.id];
      const cls = ["cand", role, "tone-" + L.toneOf(c.accent_tone)];
      if (fx && fx.until > now) cls.push(fx.effect);
      const pct = Math.round(Math.max(0, Math.min(1, Number(c.progress) || 0)) * 100);
      box.append(el("div", { class: cls.join(" "), "data-id": c.id, "data-role": role },
        el("strong", {}, String(c.label || "")), el("span", { class: "muted" }, String(c.phase || "")),
        el("span", { class: "badge" }, "~" + (Number(c.tx_hint) || 0) + " tx"), sphere,
        el("div", { class: "progress" }, el("span", { style: { width: pct + "%" } })),
        el("span", { class: "muted small" }, String(c.cue || ""))));
    }
    drawBeams();
  }
  function centreIn(box, e) {
    const b = box.getBoundingClientRect(), r = e.getBoundingClientRect();
    return { x: r.left - b.left + r.width / 2, y: r.top - b.top + r.height / 2 };
  }
  function drawBeams() {
    const box = $("candidates"), svg = $("beams");
    clear(svg);
    const find = (role) => box.querySelector('.cand[data-role="' + role + '"] .sphere');
    const [a, q, s] = ["active", "queued", "shadow"].map(find);
    const line = (p, r, cls) => svg.append(el("svg:path", { class: cls, d: `M ${p.x} ${p.y} L ${r.x} ${r.y}` }));
    if (a && q) line(centreIn(box, a), centreIn(box, q), "");
    if (q && s) line(centreIn(box, q), centreIn(box, s), "");
    if (a && s) {
      const p = centreIn(box, a), r = centreIn(box, s);
      svg.append(el("svg:path", { class: "faint", d: `M ${p.x} ${p.y} Q ${(p.x + r.x) / 2} ${Math.min(p.y, r.y) - 60} ${r.x} ${r.y}` }));
    }
  }

  // ---- chain ----
  const visible = () => L.filterBlocks(state.blocks, state.filter);
  function drawChain() {
    const grid = $("chain");
    clear(grid);
    const list = visible();
    const sel = list.find((b) => b.hash === state.selected) || list[0] || null;
    for (const b of list) {
      const tx = Number(b.tx_count) || 0;
      const size = L.blockSphereSize(tx);
      const cls = ["gyl", L.blockStyle(tx), sel && b.hash === sel.hash ? "selected" : ""].filter(Boolean).join(" ");
      const btn = el("button", { type: "button", class: cls, "data-height": b.height },
        el("div", { class: "sphere", style: { width: size + "px", height: size + "px" } }),
        el("div", { class: "h" }, "#" + b.height),
        el("div", {}, tx + " tx • " + new Date((Number(b.time_unix) || 0) * 1000).toLocaleDateString(locale())),
        el("code", {}, String(b.hash || "").slice(0, 14)));
      btn.addEventListener("click", () => { state.selected = b.hash; drawChain(); });
      grid.append(btn);
    }
    $("chain-summary").textContent = list.length + " visible blocks • replay " + (state.replay ? "on" : "off");
    // A timeline mark per drawn grid, for load measurements.
    if (list.length && performance.mark) performance.mark("gyl-grid-" + state.window);
    $("chain-wrap").classList.toggle("pulse", state.pulseUntil > Date.now());
    drawDetail(sel);
    drawFlow();
  }
  function drawFlow() {
    const wrap = $("chain-wrap"), svg = $("flow");
    clear(svg);
    const first = $("chain").querySelector(".gyl .sphere");
    const active = $("candidates").querySelector('.cand[data-role="active"] .sphere');
    if (!first || !active) return;
    const p = centreIn(wrap, first), a = centreIn(wrap, active);
    svg.append(el("svg:path", { d: `M ${a.x} ${a.y} Q ${a.x} ${(a.y + p.y) / 2} ${p.x} ${p.y}` }));
  }
  function drawDetail(b) {
    const box = $("detail");
    clear(box);
    if (!b) { box.append(el("p", { class: "muted" }, "No block selected yet.")); return; }
    const dash = (v) => (v == null || v === "" ? "—" : String(v));
    const pairs = [
      ["Height", b.height], ["Hash", b.hash], ["Prev hash", dash(b.prev_hash)],
      ["Time", new Date((Number(b.time_unix) || 0) * 1000).toLocaleString(locale())],
      ["Transactions", b.tx_count], ["Weight", b.weight], ["Bits / nonce", b.bits + " / " + b.nonce],
      ["Interval", b.interval_sec ? b.interval_sec + " s" : "—"],
      ["Coinbase", b.coinbase_txid ? String(b.coinbase_txid).slice(0, 24) : "—"],
      ["Privacy note", b.privacy_note || "Metadata only."],
    ];
    const dl = el("dl");
    for (const [k, v] of pairs) dl.append(el("dt", {}, k), el("dd", {}, String(v == null ? "" : v)));
    box.append(dl, el("h3", {}, "Public tx fingerprints"));
    const txs = Array.isArray(b.transactions) ? b.transactions : [];
    if (!txs.length) box.append(el("p", { class: "muted" }, "No public transaction fingerprints decoded for this block."));
    for (const t of txs) {
      box.append(el("div", { class: "txrow" }, el("code", {}, String(t.txid || "").slice(0, 18)), el("span", {}, String(t.weight == null ? "" : t.weight)),
        el("span", { class: "muted" }, `${t.kind || ""} • v${t.version} • ${t.inputs} in / ${t.outputs} out`)));
    }
  }

  // ---- search and replay ----
  async function search() {
    const out = $("search-result");
    const q = L.classifySearch($("search-input").value);
    if (q.kind === "empty") { out.textContent = "Search cleared."; drawChain(); return; }
    if (q.kind === "height") {
      try {
        const b = await getJSON(q.route);
        const block = b.block || b;
        state.selected = block.hash;
        out.textContent = L.focusedLine(block);
        drawChain();
        // The block may lie outside the loaded window: the detail shows it all the same.
        drawDetail(block);
      } catch (e) {
        out.textContent = (e && e.answerError) || "Block not found.";
      }
      return;
    }
    const hit = L.findBlock(visible(), q.text);
    if (!hit) { out.textContent = "No match in the current public window."; return; }
    state.selected = hit.hash;
    out.textContent = L.focusedLine(hit);
    drawChain();
  }
  function replayStep() {
    const list = visible();
    const at = list.findIndex((b) => b.hash === state.selected);
    const next = L.replayNext(at < 0 ? -1 : at, list.length);
    if (next < 0) return;
    state.selected = list[next].hash;
    drawChain();
  }
  function setReplay(on) {
    state.replay = on;
    clearInterval(state.replayTimer);
    state.replayTimer = on ? setInterval(replayStep, L.REPLAY_MS) : 0;
    $("replay").textContent = on ? "Stop replay" : "Start replay";
    $("chain-summary").textContent = visible().length + " visible blocks • replay " + (on ? "on" : "off");
  }

  // ---- nodes ----
  const selectedNode = () => state.nodes.find((n) => n.id === state.nodeId) || state.nodes[0] || null;
  function selectNode(id) {
    const n = state.nodes.find((x) => x.id === id);
    if (!n) return;
    state.nodeId = n.id;
    state.focusLon = n.lon;
    state.focusLat = n.lat;
    drawGlobe();
    drawMap();
  }
  async function loadNodes() {
    try {
      state.nodes = L.normaliseNodes(await getJSON("/api/v1/gyl-chain/nodes"));
    } catch (_) {
      state.nodes = L.normaliseNodes(null);
    }
    if (!state.nodes.some((n) => n.id === state.nodeId)) state.nodeId = state.nodes[0].id;
  }
  function drawGlobe() {
    const markers = $("globe-markers"), arcs = $("globe-arcs"), list = $("node-list"), detail = $("node-detail");
    clear(markers); clear(arcs); clear(list); clear(detail);
    const turn = L.globeTurn(state.focusLon);
    $("globe").style.transform = `rotateY(${turn.y}deg) rotateX(${turn.x}deg)`;
    const sel = selectedNode();
    const placed = new Map();
    for (const n of state.nodes) {
      const p = L.project(n.lat, n.lon, state.focusLat, state.focusLon);
      placed.set(n.id, p);
      const m = el("button", { type: "button", class: "gm " + n.accent + (sel && n.id === sel.id ? " selected" : ""), title: n.label, "aria-label": n.label,
        style: { left: p.x + "%", top: p.y + "%", opacity: String(p.opacity), transform: `scale(${p.scale})` } });
      m.addEventListener("click", (ev) => { ev.stopPropagation(); selectNode(n.id); });
      markers.append(m);
    }
    if (sel) {
      const a = placed.get(sel.id);
      for (const n of state.nodes) {
        if (n.id === sel.id) continue;
        const d = L.arcPath(a, placed.get(n.id));
        if (d) arcs.append(el("svg:path", { d }));
      }
    }
    for (const n of state.nodes) {
      const row = el("button", { type: "button", class: "node-row" + (sel && n.id === sel.id ? " selected" : "") },
        el("strong", {}, L.nodeTitle(n)), el("span", { class: "muted" }, n.continent + " • " + n.role),
        el("span", { class: "small" }, n.status + " view"));
      row.addEventListener("click", () => selectNode(n.id));
      list.append(row);
    }
    if (sel) {
      const dl = el("dl");
      for (const [k, v] of [["Status", sel.status], ["Role", sel.kind], ["Globe", sel.approx_location], ["Coordinates", "region-level marker only"]])
        dl.append(el("dt", {}, k), el("dd", {}, v));
      detail.append(el("div", {}, el("strong", {}, sel.code), " ", el("span", { class: "muted" }, "IP hidden")),
        el("div", {}, sel.name), el("div", { class: "muted" }, sel.region + " • " + sel.role), dl,
        el("p", { class: "muted small" }, "The browser receives only code, role, approximate region and redacted coordinates."));
    }
    const h = state.stats ? "height " + state.stats.height : "waiting for chain summary";
    $("node-summary").textContent = state.nodes.length + " nodes • registry-driven • " + h;
  }
  function drawMap() {
    const svg = $("world"), cards = $("map-cards");
    clear(svg); clear(cards);
    for (let x = 0; x <= 1000; x += 100) svg.append(el("svg:line", { class: "grid", x1: x, y1: 0, x2: x, y2: 500 }));
    for (let y = 0; y <= 500; y += 100) svg.append(el("svg:line", { class: "grid", x1: 0, y1: y, x2: 1000, y2: y }));
    svg.append(el("svg:path", { class: "land", d: "M 60 120 Q 220 60 360 140 T 620 120 Q 800 90 940 150 L 930 220 Q 760 200 600 240 T 320 230 Q 180 250 70 210 Z" }));
    svg.append(el("svg:path", { class: "land", d: "M 180 300 Q 300 270 420 320 T 700 300 Q 820 290 880 340 L 860 400 Q 720 380 560 420 T 260 400 Q 190 390 170 350 Z" }));
    for (const n of state.nodes) {
      const p = L.mapPlace(n.lat, n.lon);
      const g = el("svg:g", { class: "dot" },
        el("svg:circle", { cx: p.x, cy: p.y, r: n.id === state.nodeId ? 9 : 7, fill: L.mapColour(n.accent) }),
        el("svg:text", { x: p.x + 12, y: p.y + 5 }, n.code));
      g.addEventListener("click", () => selectNode(n.id));
      svg.append(g);
      cards.append(el("div", { class: "card" }, el("strong", {}, n.label), el("div", { class: "muted" }, n.region + " • " + n.role),
        el("div", { class: "small" }, n.status + " • ", el("span", {}, "IP hidden"), " • " + (n.source || "registry"))));
    }
  }
  function openMap() { drawMap(); $("map-modal").hidden = false; }
  function closeMap() { $("map-modal").hidden = true; }

  // ---- downloads ----
  const publicBase = () => {
    const m = document.querySelector('meta[name="kwo-gyl-public-base"]');
    return m ? m.getAttribute("content") : "";
  };
  async function copyText(t) {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(t);
      return;
    }
    const ta = el("textarea", { "aria-hidden": "true", style: { position: "fixed", left: "-9999px", top: "0" } });
    ta.value = t;
    document.body.append(ta);
    ta.select();
    const ok = document.execCommand("copy");
    ta.remove();
    if (!ok) throw new Error("copy refused");
  }
  const COPY_LABELS = [["local", "複製一般挖礦指令"], ["relay", "複製公開節點 / Relay 指令"], ["install", "複製僅安裝指令"]];
  function drawDownloads(err) {
    const box = $("dl-rows"), foot = $("dl-footer");
    clear(box);
    const m = state.manifest || {};
    foot.textContent = (m.download_hub_marker || L.DEFAULT_HUB_MARKER) + " • " + L.ONECLICK_MARKER;
    if (err) { box.append(el("p", { class: "err" }, "Failed to load miner download manifest: " + err)); return; }
    const rows = Array.isArray(m.platforms) ? m.platforms : [];
    if (!rows.length) { box.append(el("p", { class: "muted" }, "No miner packages are installed on this relay yet.")); return; }
    const digest = L.windowsDigest(m);
    const heartbeat = L.heartbeatURL(publicBase(), location.origin);
    for (const p of rows) {
      const r = L.downloadRow(p);
      const row = el("div", { class: "dl-row", "data-platform": String(p.platform || "") },
        el("strong", {}, r.label), el("span", { class: "muted" }, r.meta), el("code", { class: "small" }, r.sha),
        r.available ? el("a", { class: "button", href: r.url, title: r.sha, download: "" }, "Download") : el("span", { class: "muted" }, "Pending"));
      if (r.windows) {
        const btns = el("div", { class: "row" });
        for (const [mode, label] of COPY_LABELS) {
          const b = el("button", { type: "button", class: "copy", "data-mode": mode, disabled: digest ? null : "disabled" }, label);
          b.addEventListener("click", async (ev) => {
            ev.stopPropagation();
            const script = L.oneClickScript(mode, heartbeat, digest);
            if (!script) return;
            try {
              await copyText(script);
              const before = b.textContent;
              b.textContent = "✓ copied";
              setTimeout(() => { b.textContent = before; }, L.COPIED_MS);
            } catch (e) {
              alert("Copy failed: " + ((e && e.message) || e));
            }
          });
          btns.append(b);
        }
        row.append(btns, el("p", { class: "muted small" },
          "These PowerShell commands create or reuse a local miner wallet under %LOCALAPPDATA%\\KWOObrinNodeMiner and check the downloaded package's SHA256 first. Linux and macOS packages have no one-click buttons."));
      }
      box.append(row);
    }
  }
  async function loadDownloads() {
    try {
      state.manifest = await getJSON("/api/v1/gyl-chain/miner-downloads");
      drawDownloads(null);
    } catch (e) {
      drawDownloads((e && e.message) || String(e));
    }
  }
  function toggleMenu(open) {
    const menu = $("dl-menu");
    menu.hidden = !open;
    $("dl-button").setAttribute("aria-expanded", open ? "true" : "false");
    if (open) loadDownloads();
  }

  // ---- summary ----
  async function loadSummary() {
    const s = await getJSON("/api/v1/gyl-chain/summary?window=" + state.window);
    const now = Date.now();
    const newHeight = s.stats ? Number(s.stats.height) : null;
    const fx = L.candidateEffects(state.prevProgress, s.candidates, newHeight, state.lastHeight);
    for (const e of fx.effects) {
      state.effects[e.id] = { effect: e.effect, until: now + e.ms };
      setTimeout(() => {
        const c = $("candidates").querySelector('.cand[data-id="' + CSS.escape(e.id) + '"]');
        if (c) c.classList.remove(e.effect);
      }, e.ms);
    }
    if (fx.pulseMs) {
      state.pulseUntil = now + fx.pulseMs;
      setTimeout(() => $("chain-wrap").classList.remove("pulse"), fx.pulseMs);
    }
    state.prevProgress = {};
    for (const c of Array.isArray(s.candidates) ? s.candidates : []) state.prevProgress[c.id] = Number(c.progress) || 0;
    state.blocks = Array.isArray(s.blocks) ? s.blocks : [];
    state.candidates = Array.isArray(s.candidates) ? s.candidates : [];
    state.stats = s.stats || {};
    if (newHeight != null) state.lastHeight = newHeight;
    await loadNodes();
    drawStats();
    drawGlobe();
    drawCandidates();
    drawChain();
  }
  function showFailure(e) {
    const box = $("detail");
    clear(box);
    box.append(el("p", { class: "err" }, el("span", {}, "Failed to load gyl chain:"), " " + ((e && e.message) || String(e))));
  }

  // ---- start ----
  function bind() {
    $("window-select").addEventListener("change", (e) => { state.window = Number(e.target.value) || 48; loadSummary().catch(showFailure); });
    $("refresh").addEventListener("click", () => loadSummary().catch(showFailure));
    $("auto-refresh").addEventListener("click", () => {
      state.auto = !state.auto;
      $("auto-refresh").textContent = state.auto ? "Auto refresh: on" : "Auto refresh: off";
    });
    $("replay").addEventListener("click", () => setReplay(!state.replay));
    $("replay-next").addEventListener("click", replayStep);
    $("filter-select").addEventListener("change", (e) => { state.filter = e.target.value; drawChain(); });
    $("search").addEventListener("click", search);
    $("search-input").addEventListener("keydown", (e) => { if (e.key === "Enter") search(); });
    $("search-clear").addEventListener("click", () => { $("search-input").value = ""; $("search-result").textContent = "Search cleared."; drawChain(); });
    $("dl-button").addEventListener("click", (e) => { e.stopPropagation(); toggleMenu($("dl-menu").hidden); });
    $("dl-menu").addEventListener("click", (e) => e.stopPropagation());
    document.addEventListener("click", () => { if (!$("dl-menu").hidden) toggleMenu(false); });
    $("fullscreen").addEventListener("click", () => {
      if (document.fullscreenElement) document.exitFullscreen();
      else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen().catch(() => {});
    });
    $("globe-box").addEventListener("click", openMap);
    $("map-close").addEventListener("click", closeMap);
    $("map-modal").addEventListener("click", (e) => { if (e.target === $("map-modal")) closeMap(); });
    window.addEventListener("resize", () => { drawBeams(); drawFlow(); drawGlobe(); });
  }
  async function start() {
    setupLanguage();
    bind();
    loadDownloads();
    await loadNodes();
    drawGlobe();
    try { await loadSummary(); } catch (e) { showFailure(e); }
    setInterval(() => {
      if (!state.auto) return;
      loadSummary().catch(() => {});
    }, L.REFRESH_MS);
  }
  start();
})();
