// The wallet page's money side: the balance refresh (output feed, pending incoming, reconcile, one
// companion scan per address, cached and sticky figures), the activity list, and the client-signed
// transfer (preview, step-up, Confirm + Send, the pending freeze, watching). The decisions live in
// KwoWalletLogic; this file only moves data between the service, the companion and the document.
// Outside text reaches the document only through textContent or created nodes.
const KwoWalletFunds = (ctx) => {
  const L = KwoWalletLogic;
  const { $, el, clear, say, store, state } = ctx;
  const COMPANION_BASES = [ctx.companion, "http://localhost:28999"];
  const SERVICE_LIMIT_MS = 300000, COMPANION_LIMIT_MS = 120000, HEALTH_LIMIT_MS = 8000;
  const LAST_REFRESH_KEY = "kwo_wallet_lite_last_refresh_r1cx";
  const STICKY_KEY = "kwo_wallet_lite_sticky_balance_by_address_v1";
  const SHARED_KEY = "kwo_dashboard_live_balance_by_address_v1";
  const SESSION_MARKER = {
    r1z_wallet_lite_vault_session_preview_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_SESSION_PREVIEW_R1Z=1",
    r1z1_companion_vault_session_transfer_marker: "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1",
  };
  const SEND_PARITY = { r1cy_wallet_lite_send_parity_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_SEND_PARITY_R1CY=1" };
  const REUNLOCK_MARKER = "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1";
  const RELEASE_ID = "kwoR1-solvane-halvern-xolun";

  const session = (() => {
    try { return window.sessionStorage; } catch (_) { return null; }
  })();
  const sessionJSON = (key, fallback) => {
    try { const v = JSON.parse((session && session.getItem(key)) || "null"); return v === null ? fallback : v; } catch (_) { return fallback; }
  };
  const sessionSet = (key, value) => { try { if (session) session.setItem(key, JSON.stringify(value)); } catch (_) { /* refused */ } };
  const localList = (key) => { const v = store.json(key, []); return Array.isArray(v) ? v : []; };
  const localSetList = (key, list) => store.set(key, JSON.stringify(L.newest(list)));
  const message = (e) => String(e && e.message !== undefined ? e.message : e);

  // An error that carries the payload shown for it.
  function flowError(error, payload) {
    const e = new Error(String(error));
    e.payload = payload && typeof payload === "object" ? payload : { error: String(error), no_broadcast: true };
    return e;
  }

  async function fetchText(url, init, limitMs) {
    const ctl = new AbortController();
    const timer = limitMs ? setTimeout(() => ctl.abort(), limitMs) : null;
    try {
      const r = await fetch(url, Object.assign({ signal: ctl.signal }, init));
      return { status: r.status, contentType: r.headers.get("content-type") || "", body: await r.text() };
    } finally { if (timer) clearTimeout(timer); }
  }

  // A body already written as JSON text.
  function JSONText(text) { this.text = text; }
  // A companion call: the loopback address first, "localhost" only when no answer came at all.
  async function companion(method, path, body, limitMs) {
    let last = null;
    for (const base of COMPANION_BASES) {
      let answer;
      try {
        answer = await fetchText(base + path, {
          method, mode: "cors", cache: "no-store",
          headers: { "Content-Type": "application/json", "Accept": "application/json" },
          body: body === undefined ? undefined : body instanceof JSONText ? body.text : JSON.stringify(body),
        }, limitMs);
      } catch (e) { last = e; continue; }
      const read = L.readCompanionAnswer(path, answer.status, answer.contentType, answer.body);
      if (read.ok) return read.value;
      throw flowError(read.error, read.payload);
    }
    throw flowError("KWO local Companion unreachable for " + path + ": " + message(last));
  }

  async function serviceGet(path) {
    const answer = await fetchText(path, { method: "GET", credentials: "same-origin", cache: "no-store", headers: { "Accept": "application/json" } });
    let value = {};
    try { value = answer.body.trim() ? JSON.parse(answer.body) : {}; } catch (_) { throw flowError("HTTP " + answer.status + " " + path); }
    return { status: answer.status, value: value && typeof value === "object" ? value : {} };
  }
  async function servicePost(path, body) {
    const answer = await fetchText(path, {
      method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json", "Accept": "application/json" },
      body: JSON.stringify(body),
    }, SERVICE_LIMIT_MS);
    const read = L.readServerAnswer(answer.status, answer.body);
    if (!read.ok) throw flowError(read.error, read.payload);
    return read.value;
  }

  // ---- storage of spent outputs -------------------------------------------------------------------
  const keysOf = (walletId) => ({
    session: "kwo_client_pending_fee_freeze_" + walletId,
    local: "kwo_wallet_lite_pending_freeze_r1cy_" + walletId,
    confirmed: "kwo_client_confirmed_spent_gidxs_" + walletId,
  });
  function pendingFreezes(walletId) {
    const k = keysOf(walletId);
    const merged = L.mergePendingFreezes(sessionJSON(k.session, []), localList(k.local), Date.now());
    sessionSet(k.session, merged);
    return merged;
  }
  const confirmedSpends = (walletId) => L.confirmedSpends(localList(keysOf(walletId).confirmed));
  const excluded = (walletId) => (L.isRealWalletId(walletId) ? L.excludedGidxs(pendingFreezes(walletId), confirmedSpends(walletId)) : []);
  function promote(walletId, txid) {
    const k = keysOf(walletId);
    const got = L.promoteTxid({ session: sessionJSON(k.session, []), local: localList(k.local), confirmed: localList(k.confirmed) }, txid, Date.now());
    if (!got.matched) return false;
    localSetList(k.confirmed, got.confirmed);
    sessionSet(k.session, L.newest(got.session));
    localSetList(k.local, got.local);
    return true;
  }
  function recordFreeze(freeze) {
    const k = keysOf(freeze.wallet_id);
    sessionSet(k.session, L.newest(pendingFreezes(freeze.wallet_id).concat([freeze])));
    localSetList(k.local, localList(k.local).concat([freeze]));
  }
  const walletIdOf = (address) => L.resolveWalletId(address, state.wallets, window.localStorage);
  const realWalletIds = () => [...new Set(state.addresses.map(walletIdOf).filter(L.isRealWalletId))];

  // ---- output feed --------------------------------------------------------------------------------
  // The feed is read window by window (its fixed 2,048-record windows); what a refresh learnt per
  // address is kept, so the next one scans only records the address has not seen.
  const PROGRESS_KEY = "kwo_wallet_lite_scan_progress_v1";
  const FEED_WINDOW = 2048, SEND_WINDOW_LIMIT = 3;
  // One window; a failed read (the service's node call can time out on a busy node) is tried twice more.
  async function feedPage(start) {
    let last = null;
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        const answer = await fetchText("/api/v1/client-scan/outputs?start=" + start, { method: "GET", credentials: "same-origin" });
        if (answer.status >= 200 && answer.status <= 299) {
          let page;
          try { page = JSON.parse(answer.body); } catch (_) { last = new Error("public output feed HTTP " + answer.status); continue; }
          // The window's text stays beside it, so its records can be posted as written.
          if (page && typeof page === "object") Object.defineProperty(page, "text", { value: answer.body });
          return page;
        }
        last = new Error("public output feed HTTP " + answer.status);
        if (answer.status < 500) break;
      } catch (e) { last = e; }
    }
    throw last;
  }
  const progressAll = () => { const v = store.json(PROGRESS_KEY, {}); return v && typeof v === "object" && !Array.isArray(v) ? v : {}; };
  const progressOf = (address, totalOuts) => L.scanProgress(progressAll()[String(address).toLowerCase()], totalOuts);
  function saveProgress(address, progress) {
    const all = progressAll();
    all[String(address).toLowerCase()] = progress;
    store.set(PROGRESS_KEY, JSON.stringify(all));
  }

  // ---- balance ------------------------------------------------------------------------------------
  const rawOf = (b) => (b === null || b === undefined ? 0 : typeof b === "number" ? Math.round(b * 1e8) : Number(b.available_raw) || 0);
  async function pendingMap() {
    try {
      const { status, value } = await serviceGet("/api/v1/gyl-chain/summary?window=240");
      if (status < 200 || status > 299) return {};
      return L.pendingIncomingMap(value.recent_transfers, state.addresses);
    } catch (_) { return {}; }
  }
  async function reconcile() {
    const ids = realWalletIds().filter((id) => pendingFreezes(id).length > 0);
    if (!ids.length) return;
    try {
      const { status, value } = await serviceGet("/api/v1/gyl-chain/summary?window=500");
      if (status < 200 || status > 299) return;
      for (const t of Array.isArray(value.recent_transfers) ? value.recent_transfers : []) {
        if (t && t.state === "confirmed" && t.txid) for (const id of ids) promote(id, String(t.txid));
      }
    } catch (_) { /* the next refresh tries again */ }
  }
  // One batch of records of one address through the companion: the vault scan, else the stateless one.
  // recordsText, when given, is the records' own JSON text (the window's "outputs" as the service
  // wrote it), posted in place of a serialisation of records.
  async function scanBatch(s, records, meta, recordsText) {
    const members = {
      network: "mainnet", address: s.address, total_outs: meta.total_outs, tip_height: meta.tip_height,
      excluded_gidxs: s.excluded, r1z4_wallet_lite_spent_exclusion_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_SPENT_EXCLUSION_R1Z4=1",
    };
    const body = typeof recordsText === "string"
      ? new JSONText('{"outputs":' + recordsText + "," + JSON.stringify(members).slice(1))
      : Object.assign({ outputs: records }, members);
    try {
      // One window per call: the limit of any companion call, not the quick one.
      const a = await companion("POST", "/v1/wallet/scan-balance", body, COMPANION_LIMIT_MS);
      s.source = "companion-scan-balance";
      return a;
    } catch (first) {
      try {
        const a = await companion("POST", "/scan-outputs", body, COMPANION_LIMIT_MS);
        s.source = "companion-scan-outputs";
        return a;
      } catch (second) { throw new Error(message(second) || message(first)); }
    }
  }
  // Scans what the addresses have not seen, window by window, and answers one row per address. An
  // address whose scan fails stops there (its progress stays at the last window it finished).
  async function scanAddresses(addresses) {
    const states = addresses.map((address) => {
      const walletId = walletIdOf(address);
      return { address, wallet_id: walletId, excluded: excluded(walletId), progress: progressOf(address), error: "", source: "companion-scan-balance" };
    });
    let start = L.firstScanWindow(states.map((s) => s.progress), FEED_WINDOW);
    for (let again = true; again;) {
      again = false;
      let first = true;
      await L.readFeedWindows(feedPage, start, async (page, meta) => {
        if (first) {
          first = false;
          // A feed shorter than what an address scanned starts that address over.
          for (const s of states) s.progress = L.scanProgress(s.progress, meta.total_outs);
          const from = L.firstScanWindow(states.map((s) => s.progress), meta.size);
          if (from < start) { start = from; again = true; return false; }
        }
        let windowText;
        for (const s of states) {
          if (s.error) continue;
          const records = L.unscannedRecords(page.outputs, s.progress);
          if (!records.length) continue;
          // A window the address has not seen at all goes as the service wrote it.
          const whole = records.length === page.outputs.length;
          if (whole && windowText === undefined) windowText = L.memberText(page.text, "outputs");
          try {
            const answer = await scanBatch(s, records, meta, whole ? windowText : null);
            s.progress = L.learnScan(s.progress, records, answer);
            saveProgress(s.address, s.progress);
          } catch (e) { s.error = message(e) || "scan failed"; }
        }
        return true;
      });
    }
    return states.map((s) => {
      const row = { address: s.address, wallet_id: s.wallet_id, excluded_gidxs: s.excluded };
      if (s.error) return Object.assign(row, { available_raw: 0, available: "0", owned_outputs: 0, source: "scan-failed", error: s.error });
      const b = L.progressBalance(s.progress, s.excluded);
      return Object.assign(row, b, { available: L.formatUnits(b.available_raw), source: s.source });
    });
  }
  function consoleRecords() {
    const out = {};
    const ls = window.localStorage;
    for (let i = 0; i < ls.length; i++) {
      const key = ls.key(i);
      if (!key || !key.startsWith("kwo_wallet_vault_v1_")) continue;
      const rec = store.json(key, null);
      if (!rec || !rec.address) continue;
      const id = key.slice("kwo_wallet_vault_v1_".length);
      out[String(rec.address).toLowerCase()] = Object.assign({}, rec, sessionJSON("kwo_client_scan_state_" + id, {}));
    }
    return out;
  }
  const sticky = () => store.json(STICKY_KEY, {});
  function saveSticky(rows, source) {
    store.set(STICKY_KEY, JSON.stringify(L.stickyMerge(sticky(), rows, Date.now(), source)));
    const shared = store.json(SHARED_KEY, {});
    for (const r of rows) if (r.available_raw > 0 || r.owned_outputs > 0) shared[r.address.toLowerCase()] = Object.assign({}, r, { balance: r.available_raw });
    store.set(SHARED_KEY, JSON.stringify(shared));
  }
  function mergedRows(scanned) {
    return L.mergeBalanceRows(state.addresses, scanned, store.json(SHARED_KEY, {}), consoleRecords(), sticky());
  }
  function applyRows(rows, pmap, source, line) {
    const total = rows.reduce((s, r) => s + (Number(r.available_raw) || 0), 0);
    const pendingTotal = Object.values(pmap).reduce((s, p) => s + p.amount, 0);
    const perAddr = {}, perPending = {};
    for (const r of rows) {
      const k = r.address.toLowerCase();
      perAddr[k] = { available_raw: r.available_raw, available: L.formatUnits(r.available_raw), owned_outputs: r.owned_outputs || 0, source: r.source || "" };
      perPending[k] = pmap[k] ? pmap[k].amount : 0;
    }
    const next = {
      available: L.formatUnits(total), pending: L.formatUnits(pendingTotal), available_raw: total, pending_raw: pendingTotal,
      owned_outputs: rows.reduce((s, r) => s + (Number(r.owned_outputs) || 0), 0), address_count: rows.length,
      address_balances: perAddr, address_pending: perPending, source,
      r1cw_sticky_vault_balance_marker: "KWO_CURRENT_RELEASE_STICKY_VAULT_BALANCE_R1CW=1",
    };
    saveSticky(rows, source);
    if (!L.balanceReplaces({ available_raw: rawOf(state.lastBalance) }, next)) {
      say("balance-result", "餘額掃描未完成，保留上次的餘額。", "warn");
      renderAddressBalances();
      return false;
    }
    state.lastBalance = next;
    state.balances = perAddr;
    state.pending = perPending;
    ctx.saveState();
    ctx.renderBalance();
    renderAddressBalances();
    say("balance-result", line, "ok");
    return true;
  }
  function showZero() {
    state.lastBalance = { available: "0", pending: "0", available_raw: 0, pending_raw: 0, owned_outputs: 0, address_count: 0, address_balances: {}, address_pending: {}, source: "vault-locked", explicit_empty: true };
    state.balances = {};
    state.pending = {};
    ctx.renderBalance();
    renderAddressBalances();
  }
  function renderAddressBalances() {
    const list = $("address-balances");
    clear(list);
    for (const a of state.addresses) {
      const k = a.toLowerCase();
      const b = state.balances[k] || {};
      list.append(el("li", {}, el("code", { title: a }, L.maskAddress(a)),
        el("span", {}, " " + (b.available || "0") + " KWO"),
        state.pending[k] ? el("span", { className: "muted" }, " (+" + L.formatUnits(state.pending[k]) + " pending)") : null));
    }
  }
  function recordRefresh(reason) {
    store.set(LAST_REFRESH_KEY, JSON.stringify({ at: Date.now(), reason, height: state.chainHeight || 0, marker: "KWO_CURRENT_RELEASE_EVENT_TRIGGERED_SCAN_R1CX=1" }));
  }

  let refreshing = null;
  async function refreshBalance(reason) {
    reason = reason || "manual";
    if (!state.loggedIn || state.addresses.length === 0) { showZero(); return; }
    if (refreshing) return refreshing;
    refreshing = (async () => {
      if (state.lastBalance === null) {
        const rows = mergedRows([]);
        if (rows.some((r) => r.available_raw > 0)) applyRows(rows, await pendingMap(), "sticky", "顯示上次的餘額，正在更新…");
      }
      try {
        say("balance-result", "正在掃描餘額…", "");
        const pmap = await pendingMap();
        await reconcile();
        const scanned = await scanAddresses(state.addresses);
        const rows = mergedRows(scanned);
        const cached = rows.some((r) => r.cached);
        const line = rows.length + " 個地址已掃描。失敗、已丟棄、找不到或未廣播的轉帳不計入待入帳。" +
          (cached ? " 部分餘額取自本機快取。" : "");
        applyRows(rows, pmap, "companion-scan:" + reason, line);
        recordRefresh(reason);
      } catch (e) {
        const rows = mergedRows([]);
        const pmap = await pendingMap();
        if (rows.some((r) => r.available_raw > 0)) {
          applyRows(rows, pmap, "cache-after-feed-error", "輸出資料讀取失敗，保留本機餘額。");
          recordRefresh(reason);
        } else {
          say("balance-result", "餘額暫時無法更新：" + message(e), "error");
          if (state.lastBalance === null) ctx.renderBalance();
        }
        ctx.setLastError(message(e));
      }
    })();
    try { await refreshing; } finally { refreshing = null; }
  }
  function requestRefresh(reason) {
    if (!L.refreshTriggerPasses(reason, store.get(LAST_REFRESH_KEY), Date.now(), state.chainHeight, state.loggedIn)) return Promise.resolve();
    return refreshBalance(reason);
  }

  // ---- activity -----------------------------------------------------------------------------------
  let activityRows = [];
  async function loadActivity() {
    let summary = {};
    try {
      const { status, value } = await serviceGet("/api/v1/gyl-chain/summary?window=240");
      if (status < 200 || status > 299) throw new Error(String(value.error || "HTTP " + status));
      summary = value;
    } catch (e) {
      say("activity-summary", "活動讀取失敗：" + message(e), "error");
      return;
    }
    const rows = [];
    const mine = new Set(state.addresses.map((a) => a.toLowerCase()));
    const ids = new Set(realWalletIds());
    for (const id of ids) {
      const k = keysOf(id);
      for (const f of sessionJSON(k.session, []).concat(localList(k.local))) {
        if (f && f.txid) rows.push({ type: "local", txid: String(f.txid), source: "pending_freeze", wallet_id: id, state: f.state || "pending", amount: f.amount_atomic });
      }
      for (const f of localList(k.confirmed)) if (f && f.txid) rows.push({ type: "local", txid: String(f.txid), source: "confirmed_spend", wallet_id: id, state: "confirmed_spent", amount: f.amount_atomic });
    }
    const transfers = Array.isArray(summary.recent_transfers) ? summary.recent_transfers : [];
    const addrKeys = ["from_address", "to_address", "client_asserted_to_address", "address", "receive_address", "sender_address", "recipient_address"];
    for (const t of transfers) {
      if (!t || !t.txid) continue;
      const isMine = addrKeys.some((k) => mine.has(String(t[k] || "").toLowerCase())) ||
        ["wallet_id", "source_wallet_id", "from_wallet_id"].some((k) => ids.has(t[k]));
      if (isMine) rows.push({ type: "mine", txid: String(t.txid), source: "recent_transfer", wallet_id: String(t.wallet_id || ""), state: t.state, amount: t.amount_atomic || t.amount, height: t.height });
    }
    for (const t of transfers) {
      if (t && t.txid) rows.push({ type: "private", txid: String(t.txid), source: "recent_transfer", height: t.height, state: t.state, amount: t.amount_atomic || t.amount, fee: t.fee, last_status: t.last_status });
    }
    for (const b of Array.isArray(summary.blocks) ? summary.blocks : []) {
      const txs = Array.isArray(b.txs) ? b.txs : Array.isArray(b.transactions) ? b.transactions : [];
      if (!txs.length) rows.push({ type: "block", txid: "", height: b.height, block_hash: b.hash || b.block_hash, kind: "block" });
      for (const tx of txs) rows.push({ type: "block", txid: String((tx && (tx.txid || tx)) || ""), height: b.height, block_hash: b.hash || b.block_hash, kind: String((tx && tx.kind) || ""), source: "block" });
    }
    activityRows = L.dedupActivity(rows);
    const myCount = activityRows.filter((r) => r.type === "local" || r.type === "mine").length;
    const rewards = activityRows.filter((r) => r.kind === "reward").length;
    const height = summary.height !== undefined ? summary.height : summary.block_count !== undefined ? summary.block_count : (summary.stats || {}).height;
    $("activity-summary").textContent = "我的轉帳 " + myCount + " · 獎勵 " + rewards + " · 高度 " + (height || 0);
    renderActivity();
  }
  function renderActivity() {
    const list = $("activity-list");
    clear(list);
    const q = $("activity-search").value;
    const shown = L.searchActivity(activityRows, q);
    for (const r of shown) {
      const amount = r.kind === "reward" ? "50 KWO（歸屬以本機餘額掃描為準）" : r.amount !== undefined && r.amount !== null ? L.formatUnits(r.amount) + " KWO" : "";
      list.append(el("li", { className: "activity-row", "data-type": r.type },
        el("span", {}, r.type + (r.state ? " · " + String(r.state) : "")),
        r.height !== undefined ? el("span", { className: "muted" }, " #" + String(r.height)) : null,
        r.txid ? el("code", { title: r.txid }, " " + r.txid.slice(0, 16) + "\u2026") : null,
        amount ? el("span", {}, " " + amount) : null));
    }
    if (!shown.length && L.isTxidQuery(q)) lookupTx(q.trim().toLowerCase());
  }
  async function lookupTx(txid) {
    try {
      const { value } = await serviceGet("/api/v1/wallet-lite/tx-status?txid=" + txid);
      const cls = L.txStatusClass(value);
      const word = cls === "confirmed" ? "已確認" : cls === "pending" ? "待確認" : "找不到";
      $("tx-status").textContent = word + (value.height ? " · 高度 " + value.height : "") + (value.confirmations ? " · 確認數 " + value.confirmations : "");
      $("tx-status").dataset.state = cls;
    } catch (e) {
      $("tx-status").textContent = "查詢失敗：" + message(e);
    }
  }

  // ---- send: form ---------------------------------------------------------------------------------
  function renderSources() {
    const sel = $("send-source");
    const keep = sel.value;
    clear(sel);
    for (const a of state.addresses) {
      const id = walletIdOf(a);
      const b = state.balances[a.toLowerCase()] || {};
      sel.append(el("option", { value: a }, L.maskAddress(a) + " · " + (b.available || "0") + " KWO · " + (L.isRealWalletId(id) ? id : "vault session")));
    }
    if (keep) sel.value = keep;
  }
  const sourceAddress = () => $("send-source").value || state.addresses[0] || "";
  const available = (address) => Number((state.balances[String(address).toLowerCase()] || {}).available_raw) || 0;
  function onRecipientInput() {
    const parsed = L.parseRecipient($("send-to").value, $("send-amount").value);
    if (parsed.amount) $("send-amount").value = parsed.amount;
    if (parsed.refused) {
      $("send-to").value = "";
      $("recipient-check").textContent = "這看起來是助記詞或私鑰，已清除。請勿貼上任何秘密。";
      state.recipient = "";
      return;
    }
    if (parsed.cleared) $("send-to").value = "";
    else if (parsed.recipient !== $("send-to").value) $("send-to").value = parsed.recipient;
    state.recipient = parsed.recipient;
    liveCheck();
  }
  function liveCheck() {
    const risk = L.recipientRisk(state.recipient, sourceAddress());
    const amount = L.parseAmountToBaseUnits($("send-amount").value);
    const covered = amount.ok && available(sourceAddress()) >= amount.units;
    $("recipient-check").textContent = (state.recipient ? L.maskAddress(state.recipient) + " · " : "") + risk.code +
      (risk.warning ? "（收款人與來源相同）" : "") + (amount.ok ? " · " + (covered ? "餘額足夠" : "餘額不足") : "") +
      " · " + (state.companion.latest ? "companion 最新" : "companion 未確認");
    $("recipient-check").dataset.risk = risk.code;
    $("send-memo-bytes").textContent = L.memoUtf8Bytes($("send-memo").value) + " / " + L.MEMO_LIMIT;
  }

  function sessionMembers(src) {
    return Object.assign({ wallet_id: src.wallet_id, from_address: src.address, address: src.address, vault_session: true,
      vault_unlocked: state.loggedIn, source_wallet_index: src.index }, SESSION_MARKER);
  }
  function resolveSource(address) {
    const index = state.addresses.indexOf(address);
    const walletId = walletIdOf(address) || "vault-session";
    const wallet = state.wallets.find((w) => w && [w.address, w.receive_address, w.full_address].includes(address)) || {};
    return { index, address, wallet_id: walletId, wallet, vault_session: true, vault_unlocked: state.loggedIn };
  }
  function buildRequest() {
    const amount = L.parseAmountToBaseUnits($("send-amount").value);
    if (!amount.ok) return { error: "金額格式錯誤：" + amount.error };
    const memo = $("send-memo").value;
    if (!L.memoAllowed(memo)) return { error: "備註超過 240 bytes。" };
    const from = sourceAddress();
    if (!from) return { error: "沒有來源地址：請先登入 vault。" };
    const src = resolveSource(from);
    if (!src.wallet_id) return { error: "找不到來源地址的錢包。" };
    if (!state.recipient) return { error: "請輸入收款地址。" };
    const risk = L.recipientRisk(state.recipient, from);
    if (!risk.pass) return { error: "收款地址未通過檢查：" + risk.code };
    if (amount.units <= 0) return { error: "金額必須大於 0。" };
    return {
      request: Object.assign({
        wallet_id: src.wallet_id, from_address: from, to_address: state.recipient, amount: amount.units, memo,
        fee_mode: "auto", fee_safety: 1.5, max_auto_fee: 150000000, idempotency_key: $("send-key").value.trim(),
        source_wallet: Object.assign({}, src, L.SEND_MARKER),
      }, L.SEND_MARKER),
      source: src,
    };
  }
  async function resolveRealId(src) {
    if (L.isRealWalletId(src.wallet_id)) return src;
    try { await ctx.refreshVault(true); } catch (_) { /* the id stays as it is */ }
    return resolveSource(src.address);
  }

  // ---- send: preview ------------------------------------------------------------------------------
  let kept = null;
  // The records a transfer is quoted and built over: the windows holding enough of the address's
  // unspent outputs (what the last refresh learnt), their other records the ring members.
  async function sendFeed(req, src) {
    const progress = progressOf(src.address);
    const windows = L.sendWindows(progress, excluded(src.wallet_id), FEED_WINDOW, progress.last_gidx + 1, Number(req.amount) || 0, SEND_WINDOW_LIMIT);
    const outputs = [];
    let total = 0, tip = 0;
    for (const start of windows) {
      const page = await feedPage(start);
      if (Array.isArray(page.outputs)) outputs.push(...page.outputs);
      total = Number(page.total_outs !== undefined ? page.total_outs : page.total_outputs) || total;
      tip = Number(page.tip_height) || tip;
    }
    return { outputs, total_outs: total, tip_height: tip };
  }
  async function scanData(req, src) {
    let feed = null, scanBody = null;
    try { feed = await sendFeed(req, src); } catch (_) { feed = null; }
    scanBody = Object.assign({ network: "mainnet", outputs: feed ? feed.outputs : [], total_outs: feed ? feed.total_outs : 0,
      tip_height: feed ? feed.tip_height : 0 }, SEND_PARITY, sessionMembers(src));
    const lastKey = "kwo_wallet_lite_r1cy_last_good_scan_" + (src.wallet_id || "default");
    try {
      const a = await companion("POST", "/scan-outputs", scanBody, COMPANION_LIMIT_MS);
      const outputs = Array.isArray(a.outputs) ? a.outputs : Array.isArray(a.spendable_outputs_full) ? a.spendable_outputs_full :
        Array.isArray(a.owned_outputs_full) ? a.owned_outputs_full : scanBody.outputs;
      const data = { outputs, total_outs: a.total_outs !== undefined ? a.total_outs : scanBody.total_outs,
        tip_height: a.tip_height !== undefined ? a.tip_height : scanBody.tip_height,
        immature_outputs: a.immature_outputs !== undefined ? a.immature_outputs : a.unmatured_outputs, saved_at: Date.now() };
      store.set(lastKey, JSON.stringify(data));
      return data;
    } catch (e) {
      const last = store.json(lastKey, null);
      if (last && Array.isArray(last.outputs)) return Object.assign({}, last, { r1cx_preview_recovered_from_last_good_scan: true });
      if (feed) return Object.assign({}, scanBody, { r1cy_feed_only_fallback: true });
      throw e;
    }
  }
  function showPreview(view, lines) {
    $("send-preview").textContent = JSON.stringify(view, null, 2);
    const ul = $("send-preview-lines");
    clear(ul);
    for (const line of lines) ul.append(el("li", {}, line));
  }
  async function preview() {
    kept = null;
    $("send-confirm").disabled = true;
    const built = buildRequest();
    if (built.error) { say("send-status", built.error, "error"); return false; }
    let { request, source } = built;
    try {
      source = await resolveRealId(source);
      request.wallet_id = source.wallet_id;
      request.from_address = source.address;
      request.source_wallet = Object.assign({}, source, L.SEND_MARKER);
      say("send-status", "正在預覽…", "");
      let health;
      try { health = await companion("GET", "/health", undefined, HEALTH_LIMIT_MS); } catch (e) { health = { ok: false, error: message(e) }; }
      const scan = await scanData(request, source);
      const quoteBody = (req, src) => Object.assign({}, req, sessionMembers(src), { network: "mainnet", outputs: scan.outputs,
        total_outs: scan.total_outs, tip_height: scan.tip_height }, SEND_PARITY);
      let quote;
      try {
        quote = await companion("POST", "/quote-transfer", quoteBody(request, source), COMPANION_LIMIT_MS);
      } catch (e) {
        const p = e.payload || {};
        if (!state.loggedIn || !L.matchesMnemonic(p.error, p.status_detail, message(e)) || L.matchesUnlock(p.error, p.status_detail)) throw e;
        try { await ctx.refreshVault(true); } catch (_) { /* resolved below with what is known */ }
        source = resolveSource(source.address);
        request.wallet_id = source.wallet_id;
        request.source_wallet = Object.assign({}, source, L.SEND_MARKER);
        quote = await companion("POST", "/quote-transfer", Object.assign(quoteBody(request, source), { r1z_retry_after_mnemonic_branch: true }), COMPANION_LIMIT_MS);
      }
      const fee = L.quoteFee(quote) || 0;
      const total = L.quoteTotal(quote, request.amount);
      const view = Object.assign({ client_side: true, status_title: "Client-side preview", status_detail: "",
        canonical_companion_version: RELEASE_ID, health_before: health }, SESSION_MARKER, L.SEND_MARKER, quote);
      showPreview(view, [
        "金額：" + L.formatUnits(request.amount) + " KWO", "手續費：" + L.formatUnits(fee) + " KWO",
        "收款人：" + L.maskAddress(request.to_address),
        "轉帳後餘額：" + L.formatUnits(Math.max(0, available(source.address) - total)) + " KWO",
        "可送出：" + (quote.can_send === true ? "是" : "否"),
        "輸入數：" + String(quote.input_count !== undefined ? quote.input_count : scan.total_outs),
        "未成熟輸出：" + String(Array.isArray(scan.immature_outputs) ? scan.immature_outputs.length : scan.immature_outputs || 0),
      ]);
      if (quote.can_send === true) {
        kept = { request, source, quote, scan, needsPassword: false };
        $("send-confirm").disabled = false;
        say("send-status", "預覽通過，可以按 Confirm + Send。", "ok");
        return true;
      }
      say("send-status", "預覽未通過：" + String(quote.error || quote.status_detail || "can_send=false"), "error");
      return false;
    } catch (e) {
      const payload = Object.assign({}, e.payload || { error: message(e) }, { status_title: "Client-side preview failed", no_broadcast: true, can_send: false });
      if (state.loggedIn && L.matchesUnlock(payload.error, payload.status_detail)) {
        const est = L.localEstimate(request.amount, available(source.address), "需要先輸入 vault 密碼解鎖 companion");
        kept = { request, source, quote: est, scan: null, needsPassword: true };
        showPreview(est, ["金額：" + L.formatUnits(request.amount) + " KWO", "預估手續費下限：" + L.formatUnits(L.FEE_FLOOR_ATOMIC) + " KWO"]);
        $("send-confirm").disabled = !est.can_send;
        say("send-status", "預估完成；送出前需要 vault 密碼。", est.can_send ? "ok" : "error");
        return false;
      }
      if (L.matchesMnemonic(payload.error, payload.status_detail)) {
        payload.error = "companion_vault_session_transfer_not_active";
        payload.status_detail = "請重新安裝最新版 companion。";
      }
      showPreview(payload, []);
      say("send-status", "預覽失敗：" + String(payload.error || ""), "error");
      return false;
    }
  }

  // ---- send: step-up ------------------------------------------------------------------------------
  async function withStepUp(path, body) {
    try { return await servicePost(path, body); } catch (e) {
      if (!L.stepUpNeeded(e.payload || {})) throw e;
    }
    let me;
    try {
      const got = await serviceGet("/api/v1/auth/me");
      if (got.status < 200 || got.status > 299 || got.value.error) throw new Error(String(got.value.error || "HTTP " + got.status));
      me = got.value;
    } catch (e) {
      throw flowError("dashboard_login_required_for_step_up", { ok: false, error: "dashboard_login_required_for_step_up", detail: message(e) });
    }
    const password = window.prompt("請輸入主控台密碼以確認這筆轉帳");
    if (!password) throw flowError("step_up_canceled");
    const twofa = !!(me.user && me.user.twofa_enabled === true);
    const otp = window.prompt(twofa ? "請輸入 2FA 驗證碼（必填）" : "2FA 驗證碼（未啟用可留空）");
    if (otp === null) throw flowError("step_up_canceled");
    let verify;
    try { verify = await servicePost("/api/v1/auth/reverify", { password, otp: otp.trim() }); } catch (e) { verify = Object.assign({ ok: false }, e.payload || {}); }
    if (verify.ok !== true) {
      throw flowError("step_up_required", Object.assign({ error: "step_up_required", reauth_required: true, no_broadcast: true,
        status: "step_up_required", status_title: "Step-up required", status_detail: "主控台密碼驗證失敗" }, L.SEND_MARKER, verify));
    }
    return servicePost(path, body);
  }

  // ---- send: confirm ------------------------------------------------------------------------------
  let running = false;
  async function unlockForSend() {
    const password = $("unlock-password").value;
    try {
      if (!password) throw new Error("empty");
      await companion("POST", "/v1/vault/login", { email: state.email, password, marker: ctx.pageMarker }, COMPANION_LIMIT_MS);
      $("unlock-password").value = "";
      ctx.openUnlockWindow();
      return true;
    } catch (_) { return false; }
  }
  async function confirmSend() {
    if (running) return;
    running = true;
    $("send-confirm").disabled = true;
    try {
      for (let round = 0; round < 2; round++) {
        if (!kept) { say("send-status", "請先按「檢查轉帳」預覽。", "error"); return; }
        await ctx.checkUnlockWindow();
        if (!ctx.windowOpen()) kept.needsPassword = true;
        if (!kept.needsPassword) break;
        if (!(await unlockForSend())) {
          say("send-status", "Confirm + Send requires local Companion Vault password unlock; password stays on 127.0.0.1. " + REUNLOCK_MARKER, "error");
          return;
        }
        kept = null;
        await preview();
        if (!kept || kept.needsPassword || kept.quote.preview_estimate_only) { say("send-status", "預覽未通過，未廣播。", "error"); return; }
      }
      const { request, source, quote } = kept;
      if (!window.confirm("從 " + L.maskAddress(source.address) + " 轉出 " + L.formatUnits(request.amount) + " KWO 到 " + L.maskAddress(request.to_address) + "？")) {
        say("send-status", "已取消。", "");
        return;
      }
      const intent = await withStepUp("/api/v1/client-transfer/intent", { wallet_id: request.wallet_id, to_address: request.to_address,
        amount: request.amount, memo: request.memo || "", max_auto_fee: request.max_auto_fee });
      if (!intent.intent_id || !intent.intent_hash || intent.error) throw flowError("Transfer intent preapproval failed: " + JSON.stringify(intent).slice(0, 800));
      const scan = kept.scan || (await scanData(request, source));
      const buildBody = (req, src) => Object.assign({
        wallet_id: req.wallet_id, from_address: req.from_address, to_address: req.to_address, amount: req.amount, memo: req.memo,
        fee_mode: req.fee_mode || "auto", fee_safety: req.fee_safety || 1.5, max_auto_fee: req.max_auto_fee || 150000000,
        idempotency_key: req.idempotency_key, source_wallet: req.source_wallet,
      }, sessionMembers(src), { network: "mainnet", quote: L.slimQuote(quote), outputs: scan.outputs, total_outs: scan.total_outs,
        tip_height: scan.tip_height, transfer_intent_id: intent.intent_id, transfer_intent_hash: intent.intent_hash }, L.SEND_MARKER,
      { r1z8_wallet_lite_build_payload_slim_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1" });
      let built;
      try {
        built = await companion("POST", "/build-transfer", buildBody(request, source), 0);
      } catch (e) {
        const p = e.payload || {};
        const err = [p.error, p.status_detail, message(e)];
        if (state.loggedIn && L.matchesUnlock(...err)) {
          if (!(await unlockForSend())) throw e;
          const src = resolveSource(source.address);
          built = await companion("POST", "/build-transfer", Object.assign(buildBody(Object.assign({}, request, { wallet_id: src.wallet_id }), src), { r1z3_build_retry_after_unlock: true }), 0);
        } else if (state.loggedIn && L.matchesMnemonic(...err)) {
          try { await ctx.refreshVault(true); } catch (_) { /* resolved below */ }
          const src = resolveSource(source.address);
          built = await companion("POST", "/build-transfer", Object.assign(buildBody(Object.assign({}, request, { wallet_id: src.wallet_id }), src), { r1z_build_retry_after_mnemonic_branch: true }), 0);
        } else if (L.matchesJsonEof(...err)) {
          throw flowError("build_transfer_json_eof_or_truncated_request", { error: "build_transfer_json_eof_or_truncated_request", raw_error: message(e),
            status_title: "Build failed", status_detail: "companion 的回應不完整，未廣播。", no_broadcast: true });
        } else throw e;
      }
      if (!built.raw_tx_hex) throw flowError("Companion did not return raw_tx_hex; no broadcast.");
      const b64 = L.rawTxHexToBase64(built.raw_tx_hex);
      const submitBody = Object.assign({
        wallet_id: request.wallet_id, to_address: request.to_address, amount: request.amount, memo: request.memo,
        fee_mode: request.fee_mode, fee_safety: request.fee_safety, max_auto_fee: request.max_auto_fee,
        built_txid: built.txid || "", built_wtxid: built.wtxid || "", built_fee: built.fee || 0,
        built_vweight: built.vweight || built.weight || 0, idempotency_key: request.idempotency_key, client_signed: true,
        client_signer: "wallet-lite-browser", transfer_intent_id: intent.intent_id, transfer_intent_hash: intent.intent_hash,
        raw_tx_b64: b64, raw_tx_b64_chars: b64.length, raw_tx_bytes: L.rawTxBytes(built.raw_tx_hex),
        raw_tx_submit_path: "current_release_raw_tx_b64_only",
      }, L.SEND_MARKER);
      const answer = await withStepUp("/api/v1/client-transfer/submit", submitBody);
      if (answer.accepted === true) {
        answer.status = answer.status || "node_broadcast_acknowledged_pending_confirmation";
        const freeze = L.makePendingFreeze(Object.assign({}, request, { real_wallet_id: source.wallet_id }), built, answer, Date.now());
        if (freeze) {
          recordFreeze(freeze);
          answer.pending_fee_freeze = freeze;
          answer.pending_fee_freeze_marker = "KWO_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1";
        }
        say("send-status", "已送出，等待區塊確認（mempool）。", "ok");
        for (const id of ["send-amount", "send-memo", "send-key"]) $(id).value = "";
        requestRefresh("send");
        watch(String(answer.accepted_txid || answer.txid || built.txid || ""), freeze ? freeze.wallet_id : request.wallet_id);
      } else {
        say("send-status", "節點未確認收到：" + String(answer.error || "node ACK missing"), "error");
      }
      $("send-result").textContent = JSON.stringify(answer, null, 2);
      kept = null;
    } catch (e) {
      $("send-result").textContent = JSON.stringify(e.payload || Object.assign({ error: message(e), no_broadcast: true }, L.SEND_MARKER), null, 2);
      say("send-status", "轉帳未完成：" + message(e), "error");
    } finally {
      running = false;
      $("send-confirm").disabled = !kept;
    }
  }

  // ---- watching -----------------------------------------------------------------------------------
  function watch(txid, walletId) {
    if (!txid) return;
    let checks = 0;
    const check = async () => {
      checks++;
      let answer;
      try {
        answer = (await serviceGet("/api/v1/wallet-lite/tx-status?txid=" + encodeURIComponent(txid))).value;
      } catch (_) {
        if (checks < L.WATCH.retryWhileBelow) setTimeout(check, L.WATCH.retryMs);
        return;
      }
      if (L.txStatusClass(answer) === "confirmed") {
        promote(walletId, txid);
        say("send-status", "轉帳已確認：" + txid.slice(0, 16) + "\u2026", "ok");
        $("send-status").dataset.confirmed = txid;
        requestRefresh("confirmed");
        loadActivity();
        return;
      }
      if (checks < L.WATCH.maxChecks) setTimeout(check, L.nextWatchDelayMs(checks));
    };
    setTimeout(check, L.WATCH.firstMs);
  }

  function wire() {
    $("send-to").addEventListener("input", onRecipientInput);
    $("send-recipient").addEventListener("change", () => { $("send-to").value = $("send-recipient").value; onRecipientInput(); });
    for (const id of ["send-amount", "send-memo", "send-source"]) $(id).addEventListener("input", liveCheck);
    $("send-source").addEventListener("change", liveCheck);
    for (const b of document.querySelectorAll("#send-quick button")) b.addEventListener("click", () => { $("send-amount").value = b.dataset.amount; liveCheck(); });
    $("send-preview-button").addEventListener("click", preview);
    $("send-confirm").addEventListener("click", confirmSend);
    $("balance-refresh").addEventListener("click", () => refreshBalance("manual"));
    $("activity-search").addEventListener("input", renderActivity);
    $("activity-reload").addEventListener("click", loadActivity);
  }

  return { wire, refreshBalance, requestRefresh, loadActivity, renderSources, renderAddressBalances, liveCheck, excluded, pendingFreezes };
};
