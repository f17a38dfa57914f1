// The wallet page in the browser: probes of the service and of the local companion, the vault
// panels, receive, the address book, install help and the saved account state. Outside text reaches
// the document only as text nodes (textContent or created elements); the one piece of markup taken
// from outside is the companion's QR code, and only after it proved to be a plain SVG of rectangles.
(() => {
  const L = KwoWalletLogic;
  const COMPANION = "http://127.0.0.1:28999";
  const PAGE_MARKER = "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1";
  const SVG_NS = "http://www.w3.org/2000/svg";
  const GET_LIMIT_MS = 8000, POST_LIMIT_MS = 12000, COMPANION_POST_LIMIT_MS = 120000;
  const CHAIN_PROBE_MS = 90000, COMPANION_PROBE_MS = 30000, BALANCE_TIMER_MS = 180000, UNLOCK_CHECK_MS = 30000;
  const DOWNLOADS_DELAY_MS = 1800;

  const $ = (id) => document.getElementById(id);
  const el = (tag, props, ...children) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "on") for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k === "className") e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
    return e;
  };
  const clear = (node) => { while (node.firstChild) node.removeChild(node.firstChild); };

  // ---- state -------------------------------------------------------------------------------------
  const state = {
    loggedIn: false, email: "", addresses: [], wallets: [], accounts: [], lastBalance: null,
    balances: {}, pending: {}, companion: { state: "checking", archived: false, latest: false, transfer: false, lastError: "" },
    records: [], recipient: "", chainHeight: 0, chainSeen: false, lastProbeFailure: "",
  };
  const diag = { frontend_loaded: false, check_chain_done: false, downloads_done: false, companion_done: false, last_error: "" };
  const renderDiag = () => { $("diagnostics").textContent = JSON.stringify(diag); };
  const setLastError = (msg) => {
    const m = String(msg || "");
    if (L.ignoredDiagnosticError(m)) return;
    diag.last_error = m.slice(0, 220);
    renderDiag();
  };
  window.addEventListener("error", (e) => setLastError(e && e.message));
  window.addEventListener("unhandledrejection", (e) => setLastError(e && e.reason && (e.reason.message || e.reason)));

  const storage = (() => {
    try { return window.localStorage; } catch (_) { return null; }
  })();
  const store = {
    get(key) { try { return storage ? storage.getItem(key) : null; } catch (_) { return null; } },
    set(key, value) { try { if (storage) storage.setItem(key, value); } catch (_) { /* full or refused: the page still works */ } },
    remove(key) { try { if (storage) storage.removeItem(key); } catch (_) { /* nothing kept */ } },
    json(key, fallback) { try { const v = JSON.parse(this.get(key) || "null"); return v === null ? fallback : v; } catch (_) { return fallback; } },
  };

  // ---- status lines ------------------------------------------------------------------------------
  function say(id, text, kind) {
    const e = $(id);
    e.textContent = L.shortStatus(text);
    e.className = "status-text" + (kind ? " " + kind : "");
  }
  function dot(id, kind) { $(id).className = "dot" + (kind ? " " + kind : ""); }

  // ---- requests ----------------------------------------------------------------------------------
  async function withLimit(ms, run) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try { return await run(ctl.signal); } finally { clearTimeout(timer); }
  }
  // GET: no cache, 8 s, a non-2xx status fails with "HTTP <status> <url>".
  function getJSON(url, extra) {
    return withLimit(GET_LIMIT_MS, async (signal) => {
      const init = Object.assign({ method: "GET", cache: "no-store", signal }, extra || {});
      if (url.startsWith(COMPANION)) init.mode = "cors";
      const r = await fetch(url, init);
      if (!r.ok) throw new Error("HTTP " + r.status + " " + url);
      return r.json();
    });
  }
  // POST: JSON body, 12 s, a non-2xx status fails with "HTTP <status>".
  function postJSON(url, body) {
    return withLimit(POST_LIMIT_MS, async (signal) => {
      const init = { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal };
      if (url.startsWith(COMPANION)) init.mode = "cors";
      const r = await fetch(url, init);
      if (!r.ok) throw new Error("HTTP " + r.status);
      const t = await r.text();
      try { return JSON.parse(t); } catch (_) { return {}; }
    });
  }
  // Companion POST for vault and wallet creation: 120 s; a non-JSON answer is its "error".
  function companionPost(path, body) {
    return withLimit(COMPANION_POST_LIMIT_MS, async (signal) => {
      const r = await fetch(COMPANION + path, {
        method: "POST", mode: "cors", signal,
        headers: { "Content-Type": "application/json", "Accept": "application/json" }, body: JSON.stringify(body),
      });
      const answer = L.companionBody(await r.text());
      if (!r.ok || answer.error) throw new Error(String(answer.error || "HTTP " + r.status));
      return answer;
    });
  }

  // ---- saved account state -----------------------------------------------------------------------
  function saveState() {
    store.set(L.keys.accountState, JSON.stringify({
      logged_in: state.loggedIn, email: state.email, addresses: state.addresses, wallets: state.wallets,
      multichain_accounts: state.accounts, last_balance: state.lastBalance, balances: state.balances,
      pending: state.pending, updated_at: new Date().toISOString(), marker: PAGE_MARKER,
      release_balance_records: RELEASE_LIVE_BALANCE_RECORDS, release_balance_bridge: RELEASE_BALANCE_BRIDGE,
    }));
    if (state.lastBalance !== null) store.set(L.keys.balance(state.email, state.addresses[0]), JSON.stringify(state.lastBalance));
  }
  function restoreState() {
    const s = store.json(L.keys.accountState, null);
    if (!s || typeof s !== "object") return false;
    const addresses = Array.isArray(s.addresses) ? s.addresses.map(String) : [];
    if (!s.email && addresses.length === 0) return false;
    state.loggedIn = true;
    state.email = String(s.email || "");
    state.addresses = addresses;
    state.wallets = Array.isArray(s.wallets) ? s.wallets : [];
    state.accounts = Array.isArray(s.multichain_accounts) ? s.multichain_accounts : [];
    state.balances = s.balances && typeof s.balances === "object" ? s.balances : {};
    state.pending = s.pending && typeof s.pending === "object" ? s.pending : {};
    const saved = store.json(L.keys.balance(state.email, state.addresses[0]), null);
    state.lastBalance = saved !== null ? saved : (s.last_balance !== undefined ? s.last_balance : null);
    renderAll();
    $("balance-note").textContent = state.lastBalance !== null ? "(上次的餘額，等待更新)" : "";
    return true;
  }

  // ---- balance (the refresh itself lives in wallet_funds.js) ----------------------------------------
  let balanceReason = "";
  let funds = null;
  function requestBalanceRefresh(reason) {
    balanceReason = reason;
    renderBalance();
    if (funds) funds.requestRefresh(reason);
  }
  function renderBalance() {
    const b = state.lastBalance;
    $("balance-value").textContent = b === null ? "-" : b && typeof b === "object" ? String(b.available) : String(b);
    $("balance-pending").textContent = b && typeof b === "object" ? String(b.pending) : "0";
    $("balance-access").textContent = state.loggedIn
      ? "餘額由本機 companion 掃描；companion 未連線時顯示上次的餘額。"
      : "登入本機 vault 後即可看到餘額。";
    $("balance-access").dataset.reason = balanceReason;
  }

  // ---- rendering ---------------------------------------------------------------------------------
  function copyButton(textValue) {
    return el("button", { type: "button", on: { click: () => copyText(textValue, "page-status") } }, "複製");
  }
  async function copyText(value, statusId) {
    try {
      if (!window.isSecureContext || !navigator.clipboard) throw new Error("clipboard unavailable");
      await navigator.clipboard.writeText(value);
      $(statusId).textContent = L.companionSentence("copied");
    } catch (_) {
      $(statusId).textContent = "瀏覽器不允許自動複製，請手動選取複製。";
    }
  }
  function addressRow(address, label) {
    return el("li", {}, label ? el("span", {}, label) : null,
      el("code", { title: address }, L.maskAddress(address)), copyButton(address));
  }
  function renderAccount() {
    $("account-email").textContent = state.email || "-";
    const list = $("account-addresses");
    clear(list);
    state.addresses.forEach((a) => list.append(addressRow(a, "")));
    const wl = $("wallet-list");
    clear(wl);
    for (const w of state.wallets) {
      if (!w || typeof w !== "object") continue;
      const addr = String(w.address || w.receive_address || w.full_address || "");
      const row = addressRow(addr, String(w.label || w.name || ""));
      row.classList.add("wallet-row");
      wl.append(row);
    }
    const ml = $("multichain-list");
    clear(ml);
    for (const a of state.accounts) {
      if (a && a.address) ml.append(addressRow(String(a.address), String(a.chain || "") + " " + String(a.label || "")));
    }
  }
  function renderReceiveOptions() {
    const sel = $("receive-address");
    const keep = sel.value;
    clear(sel);
    for (const a of state.addresses) sel.append(el("option", { value: a }, L.maskAddress(a)));
    if (keep) sel.value = keep;
  }
  function bookKey() { return L.keys.addressBook(state.email); }
  function loadBook() {
    const b = store.json(bookKey(), []);
    return Array.isArray(b) ? b : [];
  }
  function renderBook() {
    const list = $("book-list");
    clear(list);
    for (const e of loadBook().slice().reverse()) {
      const row = addressRow(String(e.address || ""), String(e.label || ""));
      row.append(el("span", { className: "muted" }, String(e.chain || "") + " \u00b7 " + String(e.trust || "")));
      row.classList.add("book-row");
      list.append(row);
    }
    renderRecipients();
  }
  function renderRecipients() {
    const sel = $("send-recipient");
    const keep = sel.value;
    clear(sel);
    for (const o of L.recipientOptions(loadBook(), state.addresses, state.accounts)) {
      const name = o.address ? (o.label ? o.label + " \u00b7 " : "") + L.maskAddress(o.address) + (o.trust ? " (" + o.trust + ")" : "") : "選擇收款人…";
      sel.append(el("option", { value: o.address }, name));
    }
    sel.value = keep;
  }
  const CHAIN_TILES = [
    ["KWO", "本鏈：後量子隱私轉帳，簽章在本機 companion 完成。"],
    ["EVM", "以太坊相容帳戶 (0x…)，由同一組助記詞衍生。"],
    ["Bitcoin", "bc1 地址，由同一組助記詞衍生。"],
    ["Solana", "Solana 帳戶，由同一組助記詞衍生。"],
    ["TRON", "TRON 帳戶 (T…)，由同一組助記詞衍生。"],
    ["Hyperliquid", "Hyperliquid 帳戶 (EVM 格式)。"],
  ];
  function renderPortfolio() {
    const box = $("portfolio-tiles");
    clear(box);
    for (const [name, about] of CHAIN_TILES) box.append(el("div", { className: "tile" }, el("h3", {}, name), el("p", { className: "muted" }, about)));
    for (const a of state.accounts) {
      if (!a || !a.address) continue;
      box.append(el("div", { className: "tile account-tile" }, el("h3", {}, String(a.chain || "") + " \u00b7 " + String(a.label || "")),
        el("code", { title: String(a.address) }, L.maskAddress(String(a.address))), el("p", { className: "muted" }, String(a.path || a.derivation_path || ""))));
    }
  }
  function renderSecurity() {
    const box = $("security-tiles");
    clear(box);
    const tiles = [
      ["助記詞", "只在本機 companion 的加密 vault，網頁與伺服器都不保存。"],
      ["解鎖時間", "閒置 20 分鐘後網頁會要求 companion 重新鎖定 vault。"],
      ["companion", state.companion.state],
      ["地址簿", loadBook().length + " 筆"],
    ];
    for (const [name, about] of tiles) box.append(el("div", { className: "tile" }, el("h3", {}, name), el("p", { className: "muted" }, about)));
  }
  function renderMode() {
    const mode = store.get(L.keys.mode) === "advanced" ? "advanced" : "simple";
    document.body.classList.toggle("advanced", mode === "advanced");
    $("mode-toggle").textContent = mode === "advanced" ? "簡易模式" : "進階模式";
  }
  function renderAll() {
    renderAccount();
    renderReceiveOptions();
    renderBook();
    renderPortfolio();
    renderSecurity();
    renderBalance();
    renderUnlockBox();
    if (funds) { funds.renderSources(); funds.renderAddressBalances(); }
  }
  function showPanel(id) {
    for (const p of document.querySelectorAll("section.panel")) p.hidden = p.id !== id;
    for (const b of document.querySelectorAll("#panel-grid button")) b.classList.toggle("active", b.dataset.panel === id);
  }
  function showWords(listId, boxId, list) {
    const ol = $(listId);
    clear(ol);
    list.forEach((w) => ol.append(el("li", {}, w)));
    $(boxId).hidden = list.length === 0;
  }

  // ---- chain status probe ------------------------------------------------------------------------
  async function checkChain() {
    const paths = ["/api/v1/wallet-lite/status", "/wallet-lite/status", "/healthz"];
    let last = null;
    for (const path of paths) {
      try {
        const answer = await getJSON(path, { credentials: "same-origin" });
        const { ready, height } = L.chainStatus(answer);
        if (state.chainSeen && state.chainHeight > 0 && height !== state.chainHeight) setTimeout(() => requestBalanceRefresh("height-change"), 250);
        if (height > 0) state.chainSeen = true;
        state.chainHeight = height;
        $("chain-status").textContent = L.chainLine(ready, height);
        dot("chain-dot", ready ? "ok" : "warn");
        $("chain-technical").textContent = JSON.stringify(Object.assign({}, answer, {
          probe_path: path, marker_sop_rpc_gate: RELEASE_SOP_RPC_GATE, marker_companion_health: RELEASE_COMPANION_HEALTH,
          marker_latest_gate: RELEASE_COMPANION_LATEST_GATE,
        }));
        diag.last_error = "";
        diag.check_chain_done = true;
        renderDiag();
        return;
      } catch (e) {
        last = e;
      }
    }
    state.lastProbeFailure = L.probeFailureClass(last);
    $("chain-status").textContent = (state.lastProbeFailure === "timeout" ? "節點狀態回應較慢" : "暫時無法取得節點狀態") + "，不影響你的餘額。";
    dot("chain-dot", "warn");
    diag.check_chain_done = true;
    renderDiag();
  }

  // ---- companion probe ---------------------------------------------------------------------------
  async function probeCompanion() {
    let health = null, lastErr = null;
    for (const path of ["/health", "/v1/status"]) {
      try { health = await getJSON(COMPANION + path); break; } catch (e) { lastErr = e; }
    }
    diag.companion_done = true;
    renderDiag();
    if (health === null) {
      const cls = L.companionErrorClass(lastErr && (lastErr.message || lastErr.name));
      state.companion.state = cls;
      state.companion.lastError = String(lastErr && lastErr.message || "");
      restoreState();
      $("companion-status").textContent = L.companionSentence("not_connected");
      dot("companion-dot", state.loggedIn ? "warn" : "bad");
      $("companion-status").dataset.state = cls;
      requestBalanceRefresh("companion-error");
      renderSecurity();
      return;
    }
    const c = L.companionCompatibility(health, { marker: REQUIRED_COMPANION_MARKER, version: REQUIRED_COMPANION_VERSION });
    Object.assign(state.companion, { state: c.state, archived: !c.latest, latest: c.latest, transfer: c.transfer, lastError: "" });
    $("companion-status").dataset.state = c.state;
    if (c.connected) {
      $("companion-status").textContent = L.companionSentence("connected");
      dot("companion-dot", "ok");
    } else {
      $("companion-status").textContent = "本機 companion 需要更新：請下載最新版。";
      dot("companion-dot", "warn");
    }
    renderSecurity();
    await refreshVault(true);
  }

  // ---- vault ---------------------------------------------------------------------------------------
  function takeVaultAnswer(answer, typedEmail) {
    state.email = String(answer.email || typedEmail || state.email || "");
    const addrs = L.addressesOf(answer);
    if (addrs.length) state.addresses = addrs;
    if (Array.isArray(answer.wallets)) state.wallets = answer.wallets;
    state.loggedIn = true;
  }
  async function refreshVault(quiet) {
    try {
      const answer = await getJSON(COMPANION + "/v1/wallet/address");
      const addrs = L.addressesOf(answer);
      if (answer.ok === true || addrs.length || answer.email) {
        state.loggedIn = true;
        if (answer.email) state.email = String(answer.email);
        state.addresses = addrs;
        if (Array.isArray(answer.wallets)) state.wallets = answer.wallets;
      }
      state.companion.state = "connected";
      loadAccounts();
      requestBalanceRefresh(quiet ? "vault-check" : "first-load");
      saveState();
      renderAll();
      if (!quiet && state.loggedIn) showPanel("panel-account");
    } catch (e) {
      const cls = L.companionErrorClass(e && e.message);
      state.companion.lastError = String(e && e.message || "");
      if (!quiet) say("auth-status", "本機 companion：" + cls + " " + state.companion.lastError, "error");
      if (state.loggedIn) requestBalanceRefresh("companion-error");
      else restoreState();
    }
  }
  async function loadAccounts() {
    try {
      const answer = await getJSON(COMPANION + "/v1/vault/multichain/accounts");
      state.accounts = Array.isArray(answer.multichain_accounts) ? answer.multichain_accounts : [];
      saveState();
      renderAccount();
      renderRecipients();
      renderPortfolio();
    } catch (_) { /* the accounts are optional */ }
  }
  async function refreshAllAccounts() {
    await refreshVault(true);
    await loadAccounts();
    renderRecipients();
    renderBook();
    renderPortfolio();
  }
  async function loginOrRegister(register) {
    const email = $(register ? "register-email" : "login-email").value.trim();
    const password = $(register ? "register-password" : "login-password").value;
    const body = register ? { email, password, password_confirm: $("register-password2").value } : { email, password };
    say("auth-status", "…", "");
    try {
      const answer = await postJSON(COMPANION + (register ? "/v1/vault/register" : "/v1/vault/login"), body);
      for (const id of ["login-password", "register-password", "register-password2"]) $(id).value = "";
      if (answer.address !== undefined || answer.addresses !== undefined) {
        takeVaultAnswer(answer, email);
        openUnlockWindow();
        saveState();
        if (funds) funds.refreshBalance("first-load");
        renderAll();
        showPanel("panel-account");
        say("auth-status", (register ? "已註冊" : "已登入") + "：" + state.email + "，" + state.addresses.length + " 個地址", "ok");
      } else {
        openUnlockWindow();
        await refreshVault(false);
        say("auth-status", register ? "註冊完成" : "登入完成", "ok");
      }
    } catch (e) {
      say("auth-status", "本機 companion 未啟動或不支援此功能：" + (e && e.message), "error");
    }
  }

  // ---- unlock window -----------------------------------------------------------------------------
  const unlockKey = () => L.keys.unlockedUntil(state.email);
  const unlockedUntil = () => Number(store.get(unlockKey()) || 0);
  const windowOpen = () => unlockedUntil() > Date.now();
  function openUnlockWindow() {
    store.set(unlockKey(), String(Date.now() + L.UNLOCK_WINDOW_MS));
    renderUnlockBox();
  }
  function closeUnlockWindow() {
    store.remove(unlockKey());
    renderUnlockBox();
  }
  function renderUnlockBox() {
    const open = windowOpen();
    $("unlock-box").hidden = open;
    $("lock-button").hidden = open ? false : true;
  }
  function lockBody() {
    return { email: state.email, marker: PAGE_MARKER, idle_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_IDLE20_UNLOCK_AND_VAULT_TX_HISTORY_R1Z7=1" };
  }
  async function lockNow() {
    try { await postJSON(COMPANION + "/v1/vault/lock", lockBody()); } catch (_) { /* the window closes anyway */ }
    closeUnlockWindow();
  }
  async function checkUnlockWindow() {
    const until = unlockedUntil();
    if (until && until <= Date.now()) await lockNow();
  }
  for (const ev of ["click", "keydown", "input", "mousemove", "touchstart", "pointerdown"]) {
    window.addEventListener(ev, () => {
      if (windowOpen()) store.set(unlockKey(), String(Date.now() + L.UNLOCK_WINDOW_MS));
    }, { capture: true, passive: true });
  }
  async function unlock() {
    const password = $("unlock-password").value;
    if (!state.loggedIn || !state.email || !password) {
      say("send-status", "請先登入 vault 並輸入密碼。", "error");
      return;
    }
    try {
      const answer = await postJSON(COMPANION + "/v1/vault/login", { email: state.email, password, marker: PAGE_MARKER });
      if (answer.error) throw new Error(String(answer.error));
      $("unlock-password").value = "";
      openUnlockWindow();
      say("send-status", "companion 已解鎖 20 分鐘。", "ok");
      await refreshVault(true);
    } catch (e) {
      say("send-status", "解鎖失敗：" + (e && e.message), "error");
    }
  }

  // ---- new wallet, import, show words --------------------------------------------------------------
  async function createWallet() {
    const chain = $("new-chain").value || "kwo";
    const label = ($("new-label").value.trim() + " " + $("new-role").value).trim();
    const password = $("new-password").value;
    say("create-status", "建立中…", "");
    try {
      if (chain === "kwo") {
        const answer = await companionPost("/v1/vault/create-wallet", { email: state.email, password, label, marker: PAGE_MARKER });
        $("new-password").value = "";
        showWords("words-list", "words-box", L.mnemonicWords(answer));
        takeVaultAnswer(answer, state.email);
        openUnlockWindow();
        saveState();
        await refreshAllAccounts();
        renderAll();
        showPanel("panel-account");
        say("create-status", "錢包已建立：請先抄寫助記詞。", "ok");
      } else {
        const answer = await companionPost("/v1/vault/multichain/create", { email: state.email, password, label, chain, marker: PAGE_MARKER });
        $("new-password").value = "";
        showWords("words-list", "words-box", L.mnemonicWords(answer));
        state.accounts = Array.isArray(answer.multichain_accounts) ? answer.multichain_accounts : state.accounts;
        saveState();
        say("create-status", "已建立 " + (Array.isArray(answer.created) ? answer.created.length : 0) + " 個帳戶：請先抄寫助記詞。", "ok");
        await refreshAllAccounts();
        renderPortfolio();
        showPanel("panel-portfolio");
      }
    } catch (e) {
      say("create-status", "建立失敗：" + (e && e.message), "error");
    }
  }
  async function importWords() {
    const mnemonic = $("import-words").value.trim().replace(/\s+/g, " ");
    if (!L.importAllowed(mnemonic)) {
      say("import-status", "請輸入 12 或 24 個英文單字的助記詞。", "error");
      return;
    }
    const chain = $("import-chain").value || "kwo";
    const body = { email: state.email, password: $("import-password").value, label: $("import-label").value.trim(), marker: PAGE_MARKER };
    say("import-status", "匯入中…", "");
    try {
      if (chain === "kwo") {
        await companionPost("/v1/vault/import-mnemonic", Object.assign(body, { mnemonic }));
        $("import-words").value = "";
        $("import-password").value = "";
        await refreshVault(true);
        say("import-status", "已匯入。", "ok");
      } else {
        const answer = await companionPost("/v1/vault/multichain/import",
          Object.assign(body, { chain, mnemonic, passphrase: $("import-passphrase").value }));
        $("import-words").value = "";
        $("import-password").value = "";
        $("import-passphrase").value = "";
        state.accounts = Array.isArray(answer.multichain_accounts) ? answer.multichain_accounts : state.accounts;
        saveState();
        renderAll();
        say("import-status", "已匯入 " + (Array.isArray(answer.imported) ? answer.imported.length : 0) + " 個帳戶。", "ok");
      }
    } catch (e) {
      say("import-status", "匯入失敗：" + (e && e.message), "error");
    }
  }
  async function showMnemonic() {
    const password = $("show-password").value;
    try {
      const answer = await companionPost("/v1/vault/show-mnemonic", { email: state.email, password, marker: PAGE_MARKER });
      $("show-password").value = "";
      showWords("show-words-list", "show-words-box", L.mnemonicWords(answer));
      say("show-status", "", "");
    } catch (e) {
      say("show-status", "無法顯示：" + (e && e.message), "error");
    }
  }

  // ---- receive -----------------------------------------------------------------------------------
  // The companion's QR code as an element, or null unless it is exactly one <svg> whose children are
  // <rect> and <desc> elements with plain attributes.
  function safeQRCode(svgText) {
    if (typeof svgText !== "string" || !svgText) return null;
    const doc = new DOMParser().parseFromString(svgText, "image/svg+xml");
    const root = doc.documentElement;
    if (!root || root.namespaceURI !== SVG_NS || root.localName !== "svg" || doc.getElementsByTagName("parsererror").length) return null;
    const plainAttrs = (e) => [...e.attributes].every((a) => !/^on/i.test(a.name) && !/href$/i.test(a.name) && !/^\s*(javascript|data):/i.test(a.value) && !/url\s*\(/i.test(a.value));
    if (!plainAttrs(root)) return null;
    for (const child of root.children) {
      if (child.namespaceURI !== SVG_NS || !["rect", "desc"].includes(child.localName)) return null;
      if (child.children.length || !plainAttrs(child)) return null;
    }
    return document.importNode(root, true);
  }
  function drawLocalQR(box, uri) {
    box.append(QR.svgElement(uri, "receive-qr-local", 260));
  }
  let receiveURI = "";
  async function receive() {
    const address = $("receive-address").value || state.addresses[0] || "";
    if (!address) { say("receive-status", "尚無收款地址：請先登入 vault。", "error"); return; }
    const amount = $("receive-amount").value.trim();
    receiveURI = L.receiveURI(address, amount);
    const box = $("receive-qr");
    clear(box);
    let shown = false;
    try {
      const answer = await postJSON(COMPANION + "/v1/wallet/receive-qr", { address, amount });
      const svg = safeQRCode(answer.qr_svg);
      if (svg) {
        svg.setAttribute("id", "receive-qr-companion");
        box.append(svg);
        if (answer.uri) receiveURI = String(answer.uri);
        shown = true;
      }
    } catch (_) { /* drawn here instead */ }
    if (!shown) drawLocalQR(box, receiveURI);
    $("receive-uri").textContent = receiveURI;
    say("receive-status", shown ? "QR 由本機 companion 產生。" : "QR 由本頁產生。", "ok");
  }

  // ---- address book ------------------------------------------------------------------------------
  function addToBook(entry) {
    const r = L.addressBookUpsert(loadBook(), entry, new Date().toISOString());
    if (!r.ok) {
      say("book-status", r.error === "secret" ? "這看起來是助記詞或私鑰，已拒絕儲存。請勿貼上任何秘密。" : "請輸入地址。", "error");
      return false;
    }
    store.set(bookKey(), JSON.stringify(r.book));
    say("book-status", "已儲存。", "ok");
    renderBook();
    renderSecurity();
    return true;
  }

  // ---- install help and downloads ------------------------------------------------------------------
  // The public base URL of this service; the page is always served from it.
  function publicBaseURL() { return window.location.origin; }
  function renderInstall() {
    $("install-command").value = L.installOneLiner(publicBaseURL(), Math.floor(Date.now() / 1000));
    $("repair-command").value = L.repairCommand(COMPANION, publicBaseURL());
  }
  async function copyCommand(id) {
    const box = $(id);
    box.focus();
    box.select();
    await copyText(box.value, "install-status");
  }
  async function loadDownloads() {
    let doc = null;
    for (const path of ["/api/v1/wallet-lite/downloads", "/wallet-lite/downloads"]) {
      try { doc = await getJSON(path); break; } catch (_) { /* next path */ }
    }
    diag.downloads_done = true;
    renderDiag();
    if (!doc) return;
    const win = doc.windows || {}, lin = doc.linux || {};
    const zip = String(win.zip_download_url || win.download_url || "");
    if (zip) $("download-windows").setAttribute("href", L.downloadLink(zip, Date.now()));
    if (lin.download_url) $("download-linux").setAttribute("href", String(lin.download_url));
    $("download-windows-name").textContent = String(win.zip_filename || "kwo_wallet_companion_windows_amd64.zip");
    const sha = $("download-sha");
    clear(sha);
    for (const [name, part] of [["Windows", win], ["Linux", lin]]) if (part.sha256) sha.append(el("li", {}, name + " SHA-256: " + String(part.sha256)));
  }

  // ---- wiring ------------------------------------------------------------------------------------
  function wire() {
    for (const b of document.querySelectorAll("#panel-grid button")) b.addEventListener("click", () => showPanel(b.dataset.panel));
    $("mode-toggle").addEventListener("click", () => {
      store.set(L.keys.mode, document.body.classList.contains("advanced") ? "simple" : "advanced");
      renderMode();
    });
    $("login-form").addEventListener("submit", (e) => { e.preventDefault(); loginOrRegister(false); });
    $("register-form").addEventListener("submit", (e) => { e.preventDefault(); loginOrRegister(true); });
    $("new-form").addEventListener("submit", (e) => { e.preventDefault(); createWallet(); });
    $("words-done").addEventListener("click", () => showWords("words-list", "words-box", []));
    $("import-form").addEventListener("submit", (e) => { e.preventDefault(); importWords(); });
    $("show-button").addEventListener("click", showMnemonic);
    $("show-words-hide").addEventListener("click", () => showWords("show-words-list", "show-words-box", []));
    $("receive-button").addEventListener("click", receive);
    $("receive-copy").addEventListener("click", () => copyText(receiveURI, "receive-status"));
    $("book-form").addEventListener("submit", (e) => {
      e.preventDefault();
      if (addToBook({ label: $("book-label").value, address: $("book-address").value, trust: $("book-trust").value, source: "manual" })) {
        $("book-label").value = "";
        $("book-address").value = "";
      } else if (L.looksLikeSecret($("book-address").value)) {
        $("book-address").value = "";
      }
    });
    $("unlock-button").addEventListener("click", unlock);
    $("lock-button").addEventListener("click", lockNow);
    $("install-copy").addEventListener("click", () => copyCommand("install-command"));
    $("repair-copy").addEventListener("click", () => copyCommand("repair-command"));
  }

  function start() {
    diag.frontend_loaded = true;
    renderDiag();
    wire();
    funds = KwoWalletFunds({
      $, el, clear, say, store, state, companion: COMPANION, pageMarker: PAGE_MARKER, saveState, renderBalance, setLastError,
      refreshVault, openUnlockWindow, windowOpen, checkUnlockWindow,
    });
    funds.wire();
    restoreState();
    renderInstall();
    renderMode();
    renderPortfolio();
    renderSecurity();
    renderBook();
    loadAccounts();
    renderBalance();
    funds.liveCheck();
    checkChain();
    probeCompanion();
    if (state.loggedIn) funds.loadActivity();
    setTimeout(loadDownloads, DOWNLOADS_DELAY_MS);
    setInterval(checkUnlockWindow, UNLOCK_CHECK_MS);
    setInterval(checkChain, CHAIN_PROBE_MS);
    setInterval(probeCompanion, COMPANION_PROBE_MS);
    setInterval(() => requestBalanceRefresh("timer"), BALANCE_TIMER_MS);
    showPanel(state.loggedIn ? "panel-account" : "panel-vault");
  }
  const boot = () => {
    try { start(); } catch (e) {
      setLastError(e && e.message);
      $("page-status").textContent = "網頁載入失敗，請重新整理。";
    }
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
  else boot();
})();
