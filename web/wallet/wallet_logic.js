// The wallet page's decisions, kept free of the document so that they can be checked on their own:
// the secret-paste blocker, chain detection, masking, status texts, companion error classes and the
// compatibility decision, wallet-id resolution, the import gate, the address book and the download
// link, and the send and balance rules (amounts as text, freezes of spent outputs, feed paging, sticky
// rows, refresh triggers, activity). In the browser it is the one object KwoWalletLogic; under Node it
// exports the same object.
const KwoWalletLogic = (() => {
  const BASE58 = "[1-9A-HJ-NP-Za-km-z]";
  const ADDRESS_BOOK_LIMIT = 300;
  const UNLOCK_WINDOW_MS = 20 * 60 * 1000;

  const words = (text) => String(text == null ? "" : text).trim().split(/\s+/).filter(Boolean);

  // Whether pasted text is (or holds) a secret that must never be stored or sent as an address.
  function looksLikeSecret(text) {
    const t = String(text == null ? "" : text).trim();
    if (!t) return false;
    const w = words(t);
    if (w.length >= 12 && w.length <= 36 && w.every((x) => /^[a-z]+$/.test(x))) return true;
    if (/-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----/.test(t)) return true;
    if (/^(?:xprv|xpub)/.test(t)) return true;
    if (new RegExp("^[LK5]" + BASE58 + "{50,}").test(t)) return true;
    if (/[0-9a-fA-F]{64}/.test(t) && !t.startsWith("kwo1")) return true;
    return false;
  }

  // The import box goes to the companion only as a secret: 12 words or more (or another secret form).
  function importAllowed(text) {
    return looksLikeSecret(text) || words(text).length >= 12;
  }

  function detectChain(address) {
    const a = String(address == null ? "" : address).trim();
    if (a.toLowerCase().startsWith("kwo1")) return "KWO";
    if (/^0x[0-9a-fA-F]{40}$/.test(a)) return "EVM";
    if (a.toLowerCase().startsWith("bc1") || new RegExp("^[13]" + BASE58 + "{25,34}$").test(a)) return "BTC";
    if (new RegExp("^T" + BASE58 + "{33}$").test(a)) return "TRON";
    if (new RegExp("^" + BASE58 + "{32,44}$").test(a)) return "SOL";
    return "Unknown";
  }

  // On screen only; copy actions always take the whole address.
  function maskAddress(address) {
    const a = String(address == null ? "" : address);
    return a.length > 24 ? a.slice(0, 16) + "\u2026" + a.slice(-12) : a;
  }

  // Status details without release marker texts and release ids, cut to 96 characters.
  function cleanStatus(text) {
    return String(text == null ? "" : text)
      .replace(/KWO_[A-Z0-9_]+=1/g, "")
      .replace(/kwoR1-[^\s\u00b7]*/g, "")
      .replace(/\s+/g, " ")
      .trim();
  }
  function shortStatus(text) {
    const t = cleanStatus(text);
    return t.length > 96 ? t.slice(0, 95) + "\u2026" : t;
  }
  const COMPANION_SENTENCES = {
    not_connected: "本機 companion 未連線：請安裝或啟動 companion。",
    copied: "已複製。",
    connected: "本機 companion 已連線。",
  };
  function companionSentence(kind) {
    return COMPANION_SENTENCES[kind] || COMPANION_SENTENCES.not_connected;
  }
  function chainLine(ready, height) {
    return (ready ? "節點就緒" : "節點同步中") + " \u00b7 高度 " + (Number(height) > 0 ? Number(height) : 0);
  }

  // Classes of a companion failure, from the error text.
  function companionErrorClass(text) {
    const t = String(text == null ? "" : text).toLowerCase();
    if (/failed to fetch|networkerror|load failed|typeerror|127\.0\.0\.1:28999|localhost:28999/.test(t)) return "not_running_or_cors";
    if (t.includes("404") || t.includes("not found")) return "archived";
    if (/401|403|locked|unlock/.test(t)) return "vault_locked";
    return "unknown";
  }

  // Classes of a failed same-origin probe.
  function probeFailureClass(err) {
    const name = err && err.name ? String(err.name) : "";
    const msg = String(err && err.message !== undefined ? err.message : err).toLowerCase();
    if (name === "AbortError" || name === "TimeoutError" || msg.includes("abort") || msg.includes("timeout")) return "timeout";
    if (/^http 400\b/.test(msg)) return "bad_request";
    if (name === "TypeError" || msg.includes("failed to fetch") || msg.includes("networkerror")) return "network";
    return "other";
  }

  const truthy = (v) => v === true || (typeof v === "string" && v.toLowerCase() === "true");
  const text = (v) => (v === undefined || v === null ? "" : String(v));
  const first = (h, keys) => {
    for (const k of keys) if (h[k] !== undefined && h[k] !== null && h[k] !== "") return text(h[k]);
    return "";
  };

  // The compatibility decision on a companion "/health" (or "/v1/status") answer.
  function companionCompatibility(health, required) {
    const h = health && typeof health === "object" ? health : {};
    const requiredMarker = required.marker, requiredVersion = required.version;
    const marker = first(h, ["wallet_lite_marker", "version_marker", "marker"]);
    const network = first(h, ["network", "net"]) || "mainnet";
    const proof = text(h.proof_profile);
    const submit = text(h.raw_tx_submit_path);
    const versions = [text(h.version), text(h.canonical_companion_version),
      first(h, ["current_release", "kwo_current_release", "public_release"])].filter((v) => v !== "");
    const signing = first(h, ["transfer_sign_marker", "signing_marker"]);
    const build = text(h.build_transfer_subprocess_marker);
    const networkGood = network === "" || network === "mainnet";
    const proofGood = ["", "current_release_privacy_transfer", "r1c22b_hidden_vector_ipa_minwire_folded_v11"].includes(proof);
    const submitGood = ["", "current_release_raw_tx_b64_only", "r1c22b_hidden_vector_ipa_minwire_raw_tx_b64_only"].includes(submit);
    const latest = versions.length > 0 && versions.every((v) => v === requiredVersion) && networkGood && proofGood &&
      submitGood && truthy(h.latest_wallet_lite_companion) && truthy(h.transfer_sign_compatible);
    const base = marker === requiredMarker || text(h.update_marker) === "KWO_COMPANION_UPDATE_SINGLE_UNLOCK=1" ||
      text(h.r1c22b_hidden_vector_ipa_minwire_marker) === "KWO_R1C22B_HIDDEN_VECTOR_IPA_MINWIRE=1";
    const transfer = latest || truthy(h.transfer_sign_compatible) || base ||
      (proofGood && submitGood && signing.includes("TRANSFER")) || build.includes("BUILD_TRANSFER");
    const okish = truthy(h.ok) || text(h.status).toLowerCase() === "ok";
    const connected = networkGood && (latest || transfer || okish);
    return {
      marker, network, latest, base, transfer, networkGood, connected,
      state: latest ? "connected_latest" : "connected_archived",
    };
  }

  // The chain status document: ready and height.
  function chainStatus(answer) {
    const a = answer && typeof answer === "object" ? answer : {};
    const ready = a.ok === true || a.rpc === true || a.chain_status === "ready";
    const n = Number(a.block_count !== undefined && a.block_count !== null ? a.block_count : a.height);
    return { ready, height: Number.isFinite(n) && n > 0 ? n : 0 };
  }

  // Words of a companion answer: "mnemonic_words" as a list, else "mnemonic" split on white space.
  function mnemonicWords(answer) {
    if (!answer) return [];
    if (Array.isArray(answer.mnemonic_words)) return answer.mnemonic_words.map(String);
    if (typeof answer.mnemonic_words === "string") return words(answer.mnemonic_words);
    return words(answer.mnemonic);
  }

  function addressesOf(answer) {
    if (!answer) return [];
    if (Array.isArray(answer.addresses) && answer.addresses.length) return answer.addresses.map(String).filter(Boolean);
    return answer.address ? [String(answer.address)] : [];
  }

  // A companion answer body: JSON, or the text as the "error" member.
  function companionBody(raw) {
    try {
      const v = JSON.parse(raw);
      if (v && typeof v === "object") return v;
    } catch (_) { /* not JSON: the text is the error */ }
    return { error: String(raw || "").trim() || "empty answer" };
  }

  function isRealWalletId(id) {
    return typeof id === "string" && /^wal_[a-z0-9]+$/i.test(id);
  }
  const ID_KEYS = ["wallet_id", "admin_wallet_id", "id", "walletID", "walletId", "vault_wallet_id"];
  const realIdOf = (rec) => {
    if (!rec || typeof rec !== "object") return "";
    for (const k of ID_KEYS) if (isRealWalletId(rec[k])) return rec[k];
    return "";
  };
  const lc = (v) => text(v).trim().toLowerCase();
  const readJSON = (storage, key) => {
    try { return JSON.parse(storage.getItem(key) || "null"); } catch (_) { return null; }
  };
  const storageKeys = (storage) => {
    const out = [];
    for (let i = 0; i < storage.length; i++) out.push(storage.key(i));
    return out;
  };

  // The wallet id of an address, first found among: the vault's wallet records with a real id, the
  // two balance caches, console vault records, companion scan states, then a vault record without a
  // real id. Storage is anything with getItem, key and length (localStorage).
  function resolveWalletId(address, wallets, storage) {
    const want = lc(address);
    if (!want) return "";
    const list = Array.isArray(wallets) ? wallets : [];
    const sameAddress = (w) => w && [w.address, w.receive_address, w.full_address].some((a) => lc(a) === want);
    for (const w of list) if (sameAddress(w) && realIdOf(w)) return realIdOf(w);
    if (storage) {
      for (const key of ["kwo_dashboard_live_balance_by_address_v1", "kwo_wallet_lite_sticky_balance_by_address_v1"]) {
        const map = readJSON(storage, key);
        if (!map || typeof map !== "object") continue;
        for (const [addr, row] of Object.entries(map)) if (lc(addr) === want && realIdOf(row)) return realIdOf(row);
      }
      const keys = storageKeys(storage);
      for (const key of keys) {
        if (!key || !key.startsWith("kwo_wallet_vault_v1_")) continue;
        const rec = readJSON(storage, key);
        if (!rec || lc(rec.address) !== want) continue;
        const id = realIdOf(rec) || key.slice("kwo_wallet_vault_v1_".length);
        if (isRealWalletId(id)) return id;
      }
      for (const key of keys) {
        if (!key || !key.startsWith("kwo_client_scan_state_")) continue;
        const rec = readJSON(storage, key);
        if (!rec || ![rec.address, rec.from_address, rec.wallet_address, rec.receive_address].some((a) => lc(a) === want)) continue;
        const id = key.slice("kwo_client_scan_state_".length);
        if (isRealWalletId(id)) return id;
      }
    }
    for (const w of list) if (sameAddress(w)) return text(ID_KEYS.map((k) => w[k]).find((v) => v)) || "";
    return "";
  }

  // Adds or updates (same address, trimmed, any case) an address-book entry; secrets and empty
  // addresses are refused. Gives {ok, book, error}; the book keeps its newest entries.
  function addressBookUpsert(book, entry, nowIso) {
    const list = Array.isArray(book) ? book.slice() : [];
    const address = text(entry && entry.address).trim();
    if (!address) return { ok: false, book: list, error: "empty" };
    if (looksLikeSecret(address) || looksLikeSecret(entry.label)) return { ok: false, book: list, error: "secret" };
    const trust = ["trusted", "merchant", "first_use", "blocked"].includes(entry.trust) ? entry.trust : "first_use";
    const at = list.findIndex((e) => lc(e.address) === address.toLowerCase());
    const base = at >= 0 ? list[at] : { created_at: nowIso };
    const next = Object.assign({}, base, {
      label: text(entry.label).trim(), address, trust, chain: detectChain(address),
      source: entry.source === "send-form" ? "send-form" : "manual", updated_at: nowIso,
    });
    if (at >= 0) list.splice(at, 1);
    list.push(next);
    return { ok: true, book: list.slice(-ADDRESS_BOOK_LIMIT), error: "" };
  }

  // The recipient list of the send panel: a prompt, the book, the vault's own accounts; one per address.
  function recipientOptions(book, kwoAddresses, accounts) {
    const out = [{ label: "", address: "", trust: "", chain: "" }];
    const seen = new Set([""]);
    const add = (e) => {
      const k = lc(e.address);
      if (seen.has(k)) return;
      seen.add(k);
      out.push(e);
    };
    for (const e of book || []) add({ label: text(e.label), address: text(e.address), trust: text(e.trust), chain: text(e.chain) });
    for (const a of kwoAddresses || []) add({ label: "my KWO", address: text(a), trust: "my_address", chain: "KWO" });
    for (const a of accounts || []) {
      if (a && a.address) add({ label: text(a.label || a.chain), address: text(a.address), trust: "my_address", chain: text(a.chain) });
    }
    return out;
  }

  // The Windows ZIP link with the query that makes every download a fresh one.
  function downloadLink(url, nowMs) {
    const u = text(url);
    return u + (u.includes("?") ? "&" : "?") + "r1z2=1&current_release_verify=" + nowMs;
  }

  function receiveURI(address, amount) {
    const a = text(amount).trim();
    return "kwo:" + text(address) + (a ? "?amount=" + encodeURIComponent(a) : "");
  }

  // Storage keys of the page.
  const scope = (email) => text(email) || "local";
  const keys = {
    accountState: "kwo_wallet_lite_account_state",
    balance: (email, firstAddress) => "kwo_wallet_lite_balance_" + scope(email) + "_" + (text(firstAddress) || "noaddr"),
    addressBook: (email) => "kwo_wallet_r1c2u_address_book_" + scope(email),
    mode: "kwo_wallet_lite_mode_r1c2r",
    unlockedUntil: (email) => "kwo_wallet_lite_r1z7_vault_unlocked_until_" + scope(email),
  };

  // The one-line install and update command for Windows PowerShell.
  function installOneLiner(baseUrl, unixSeconds) {
    const base = text(baseUrl).replace(/\/+$/, "");
    const file = "$env:TEMP\\kwo_companion_bootstrap_" + unixSeconds + ".ps1";
    return "$ErrorActionPreference='Stop'; $f=\"" + file + "\"; Invoke-WebRequest -UseBasicParsing -Uri \"" + base +
      "/api/v1/companion/bootstrap.ps1?r1c2u=" + unixSeconds + "\" -OutFile $f; powershell -NoProfile -ExecutionPolicy Bypass -File $f -BaseUrl \"" +
      base + "\"; Write-Host 'KWO companion ready'";
  }

  // The manual repair command (shown under a details element). The companion it starts lets the
  // page's own origin call it.
  function repairCommand(companionBase, pageOrigin) {
    const origin = text(pageOrigin).replace(/\/+$/, "").replace(/'/g, "''");
    return [
      "$ErrorActionPreference='Stop'",
      "$dl = Join-Path $env:USERPROFILE 'Downloads'",
      "$zip = Get-ChildItem -Path $dl -Filter 'kwo_wallet_companion_windows_amd64*.zip' | Sort-Object LastWriteTime -Descending | Select-Object -First 1",
      "if (-not $zip) { throw 'kwo_wallet_companion_windows_amd64.zip not found in Downloads' }",
      "$canonical = Join-Path $dl 'kwo_wallet_companion_windows_amd64.zip'",
      "$dir = Join-Path $env:LOCALAPPDATA 'KWO\\Companion'",
      "Get-Process -Name 'kwo_windows_amd64_companion' -ErrorAction SilentlyContinue | Stop-Process -Force",
      "Unregister-ScheduledTask -TaskName 'KWOWalletCompanion' -Confirm:$false -ErrorAction SilentlyContinue",
      "if (Test-Path $dir) { Remove-Item -Recurse -Force $dir }",
      "if ($zip.Name -ne 'kwo_wallet_companion_windows_amd64.zip') { if (Test-Path $canonical) { Remove-Item -Force $canonical }; Rename-Item -Path $zip.FullName -NewName 'kwo_wallet_companion_windows_amd64.zip' }",
      "Expand-Archive -Path $canonical -DestinationPath $dir -Force",
      "$exe = Join-Path $dir 'kwo_windows_amd64_companion.exe'; $dll = Join-Path $dir 'xolun_lattice_phase2_ci.dll'",
      "if (-not (Test-Path $exe) -or -not (Test-Path $dll)) { throw 'companion files missing' }",
      "Unblock-File $exe; Unblock-File $dll",
      "$cargs = 'client-scannerd -net mainnet -listen 127.0.0.1:28999" + (origin ? " -web-origins " + origin : "") + "'",
      "try { $a = New-ScheduledTaskAction -Execute $exe -Argument $cargs -WorkingDirectory $dir; $t = New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME; $p = New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive -RunLevel Limited; Register-ScheduledTask -TaskName 'KWOWalletCompanion' -Action $a -Trigger $t -Principal $p -Force | Out-Null } catch { $s = (New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path ([Environment]::GetFolderPath('Startup')) 'KWOWalletCompanion.lnk')); $s.TargetPath = $exe; $s.Arguments = $cargs; $s.WorkingDirectory = $dir; $s.WindowStyle = 7; $s.Save() }",
      "Start-Process -FilePath $exe -ArgumentList $cargs -WorkingDirectory $dir -WindowStyle Minimized",
      "Start-Sleep -Seconds 2",
      "Invoke-WebRequest -UseBasicParsing -Uri '" + text(companionBase) + "/health' | Out-Null",
      "Write-Host 'KWO companion ready'",
    ].join("; ");
  }

  // Whether a diagnostics error is the expected HTTP 400 of the companion's balance call.
  function ignoredDiagnosticError(message) {
    const m = text(message);
    return /HTTP 400/.test(m) && m.includes("/v1/wallet/balance");
  }

  // ---- send panel rules ---------------------------------------------------------------------------

  const COIN = 100000000n;
  const MAX_UNITS = 9007199254740991n;
  const MEMO_LIMIT = 240;
  const SEND_MARKER = { r1c2r_human_readable_tx_preview_risk_shield_marker: "KWO_R1C2R_HUMAN_READABLE_TX_PREVIEW_RISK_SHIELD=1" };
  const FREEZE_MARKER = "KWO_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1";
  const FEE_FLOOR_ATOMIC = 9476510;

  // Typed amounts are converted as text, never through floating point: "12.5" is 12 coins and
  // 50,000,000 base units. Gives {ok, units} or {ok: false, error}.
  function parseAmountToBaseUnits(typed) {
    const t = text(typed).trim();
    const m = /^([0-9]+)(?:\.([0-9]{1,8}))?$/.exec(t);
    if (!m) return { ok: false, error: "amount must be digits with at most eight decimals" };
    const units = BigInt(m[1]) * COIN + BigInt((m[2] || "").padEnd(8, "0") || "0");
    if (units <= 0n) return { ok: false, error: "amount must be above 0" };
    if (units > MAX_UNITS) return { ok: false, error: "amount too large" };
    return { ok: true, units: Number(units) };
  }

  // A decimal text from an answer ("1.25") in base units: digits before the point times 10^8 plus the
  // first eight digits after it, padded; anything unreadable is 0.
  function decimalTextToUnits(value) {
    const m = /^\s*([0-9]*)(?:\.([0-9]*))?/.exec(text(value));
    if (!m || (m[1] === "" && !m[2])) return 0;
    const units = BigInt(m[1] || "0") * COIN + BigInt(((m[2] || "").slice(0, 8)).padEnd(8, "0"));
    return units > MAX_UNITS ? Number(MAX_UNITS) : Number(units);
  }

  // Base units as coins: up to eight decimals, no trailing zeros; zero, negative or unreadable is "0".
  function formatUnits(units) {
    let n;
    try { n = BigInt(typeof units === "number" ? Math.trunc(units) : text(units).trim()); } catch (_) { return "0"; }
    if (n <= 0n) return "0";
    const frac = (n % COIN).toString().padStart(8, "0").replace(/0+$/, "");
    return (n / COIN).toString() + (frac ? "." + frac : "");
  }

  function memoUtf8Bytes(memo) {
    return new TextEncoder().encode(text(memo)).length;
  }
  const memoAllowed = (memo) => memoUtf8Bytes(memo) <= MEMO_LIMIT;

  // The recipient box as typed: a "kwo:" prefix and a query are taken off; the query's amount fills
  // the amount box only while that box is empty. Gives {recipient, amount (to fill, or ""), cleared,
  // refused (a secret)}.
  function parseRecipient(typed, amountBox) {
    let t = text(typed).trim();
    if (/^kwo:/i.test(t)) t = t.slice(4);
    let amount = "";
    const q = t.indexOf("?");
    if (q >= 0) {
      const a = new URLSearchParams(t.slice(q + 1)).get("amount");
      if (a !== null && text(amountBox).trim() === "") amount = a.trim();
      t = t.slice(0, q).trim();
    }
    if (looksLikeSecret(t)) return { recipient: "", amount: "", cleared: true, refused: true };
    if (!t || t.includes("\u2026") || t.includes("...")) return { recipient: "", amount, cleared: true, refused: false };
    return { recipient: t, amount, cleared: false, refused: false };
  }

  // The risk check, in its order; "warning" still lets the transfer through.
  function recipientRisk(recipient, source) {
    const r = text(recipient).trim();
    if (!r) return { code: "waiting", pass: false };
    if (looksLikeSecret(r)) return { code: "secret", pass: false };
    if (r.includes("\u2026") || r.includes("...")) return { code: "incomplete", pass: false };
    if (!r.toLowerCase().startsWith("kwo1")) return { code: "wrong_chain", pass: false };
    if (r.length < 120 || r.length > 2500) return { code: "abnormal_length", pass: false };
    if (lc(source) !== "" && r.toLowerCase() === lc(source)) return { code: "same_as_source", pass: true, warning: true };
    return { code: "passed", pass: true };
  }

  const UNLOCK_PATTERNS = ["vault password not unlocked", "local companion memory", "before preview/build", "before preview",
    "before confirm", "wallet_lite_vault_reunlock_r1z3"];
  const MNEMONIC_PATTERNS = ["mnemonic requires 24 words", "wallet mnemonic requires 24 words", "requires 24 words"];
  const JSON_EOF_PATTERNS = ["unexpected end of json input", "unexpected eof", "server_non_json_response", "empty_response",
    "non_json_response", "request json parse failed"];
  const matchesAny = (patterns) => (...texts) => texts.some((t) => patterns.some((p) => text(t).toLowerCase().includes(p)));
  const matchesUnlock = matchesAny(UNLOCK_PATTERNS);
  const matchesMnemonic = matchesAny(MNEMONIC_PATTERNS);
  const matchesJsonEof = matchesAny(JSON_EOF_PATTERNS);

  // Whether a failed intent or submit answer asks for the console password again.
  function stepUpNeeded(answer) {
    const a = answer && typeof answer === "object" ? answer : {};
    if (a.reauth_required === true) return true;
    return ["error", "raw_error", "detail", "concise_error", "status"].some((k) => text(a[k]).toLowerCase().includes("step_up_required"));
  }

  // A companion answer (status, content type, body text) read as this flow reads it. Gives {ok, value}
  // or {ok: false, error, payload}.
  function readCompanionAnswer(path, status, contentType, body) {
    const raw = text(body);
    let value;
    if (raw.trim() === "") value = {};
    else {
      try { value = JSON.parse(raw); } catch (e) {
        const kind = raw.trim() === "" ? "empty_response" : raw.trimStart().startsWith("<") ? "html_response" : "non_json_response";
        return { ok: false, error: "local_companion_non_json_response", payload: Object.assign({
          error: "local_companion_non_json_response", status_title: "Client-side preview failed",
          status_detail: "Companion returned " + kind + " on " + path, local_path: path, http_status: status,
          content_type: text(contentType), parse_error: text(e && e.message), response_kind: kind,
          response_preview: raw.slice(0, 1200), no_broadcast: true, can_send: false,
          r1cv_preview_json_hardening_marker: "KWO_CURRENT_RELEASE_PREVIEW_JSON_HARDENING_R1CV=1",
        }, SEND_MARKER) };
      }
    }
    const obj = value && typeof value === "object" && !Array.isArray(value) ? value : { value };
    if (obj.error !== undefined && obj.error !== null && obj.error !== "") return { ok: false, error: text(obj.error), payload: obj };
    if (status < 200 || status > 299) {
      const error = "Local companion " + path + " HTTP " + status;
      return { ok: false, error, payload: Object.assign({ error, no_broadcast: true, can_send: false }, SEND_MARKER, obj) };
    }
    return { ok: true, value: obj };
  }

  // A same-origin POST answer of this flow. Gives {ok, value} or {ok: false, error, payload}.
  function readServerAnswer(status, body) {
    const raw = text(body);
    let value;
    try { value = raw.trim() === "" ? {} : JSON.parse(raw); } catch (_) {
      const payload = { error: "server_non_json_response", http_status: status, response_preview: raw.slice(0, 1200), no_broadcast: true };
      return { ok: false, error: payload.error, payload };
    }
    const obj = value && typeof value === "object" && !Array.isArray(value) ? value : { value };
    if (status < 200 || status > 299) return { ok: false, error: text(obj.error) || "HTTP " + status, payload: obj };
    return { ok: true, value: obj };
  }

  const SLIM_QUOTE_KEYS = ["amount", "estimated_fee", "estimated_total", "fee_policy", "fee_base_atomic", "fee_per_input_atomic",
    "fee_per_output_atomic", "fee_per_memo_byte_atomic", "input_count", "output_count", "memo_bytes", "can_send", "need", "have",
    "vweight", "relay_floor_fee", "dynamic_shape_fee", "node_min_relay_feerate", "single_current_release_marker",
    "kwo_current_release", "version"];
  function slimQuote(quote) {
    const q = quote && typeof quote === "object" ? quote : {};
    const out = {};
    for (const k of SLIM_QUOTE_KEYS) if (q[k] !== undefined) out[k] = q[k];
    out.r1z8_wallet_lite_build_payload_slim_marker = "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1";
    return out;
  }

  const firstNumber = (obj, keys) => {
    for (const k of keys) {
      const n = Number(obj && obj[k]);
      if (obj && obj[k] !== undefined && obj[k] !== null && obj[k] !== "" && Number.isFinite(n)) return n;
    }
    return undefined;
  };
  const quoteFee = (q) => firstNumber(q, ["estimated_fee", "fee", "fee_atomic", "estimated_fee_atomic"]);
  function quoteTotal(q, amount) {
    const t = firstNumber(q, ["estimated_total", "total", "need"]);
    return t !== undefined ? t : Number(amount) + (quoteFee(q) || 0);
  }

  // The preview made without the companion when its vault has to be unlocked first.
  function localEstimate(amount, available, detail) {
    const a = Number(amount) || 0, have = Number(available) || 0;
    return {
      client_side: true, status_title: "Client-side preview", status_detail: text(detail),
      can_send: have > 0 && have >= a + FEE_FLOOR_ATOMIC, preview_estimate_only: true, password_required_before_send: true,
      no_broadcast: true, amount: a, balance_available: have, estimated_fee_floor_atomic: FEE_FLOOR_ATOMIC,
      estimated_total_floor_atomic: a + FEE_FLOOR_ATOMIC, error_cleared_from_user_flow: true,
      r1z3_wallet_lite_vault_reunlock_marker: "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1",
    };
  }

  // The built transaction's hex as standard base64 with padding: the only form the service receives.
  const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function rawTxHexToBase64(hex) {
    const h = text(hex).trim().replace(/^0x/i, "");
    if (h === "" || h.length % 2 !== 0 || !/^[0-9a-fA-F]+$/.test(h)) throw new Error("raw_tx_hex empty or odd length");
    const bytes = [];
    for (let i = 0; i < h.length; i += 2) bytes.push(parseInt(h.slice(i, i + 2), 16));
    let out = "";
    for (let i = 0; i < bytes.length; i += 3) {
      const [a, b, c] = [bytes[i], bytes[i + 1], bytes[i + 2]];
      const n = (a << 16) | ((b || 0) << 8) | (c || 0);
      out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63] + (b === undefined ? "=" : B64[(n >> 6) & 63]) + (c === undefined ? "=" : B64[n & 63]);
    }
    return out;
  }
  const rawTxBytes = (hex) => Math.floor(text(hex).trim().replace(/^0x/i, "").length / 2);

  // Watching a submitted transfer: the delay before check n+1 after n checks ran.
  const WATCH = { firstMs: 2500, maxChecks: 240, retryMs: 5000, retryWhileBelow: 120 };
  function nextWatchDelayMs(checksSoFar) {
    return Math.min(30000, 2000 + 1000 * Math.max(0, Number(checksSoFar) || 0));
  }

  // What a transaction-status answer says: "confirmed", "pending" or "not_found".
  function txStatusClass(answer) {
    const a = answer && typeof answer === "object" ? answer : {};
    const loc = text(a.location), st = text(a.state);
    if (loc === "chain" || loc === "chain_xolunnative" || st === "confirmed") return "confirmed";
    if (loc === "mempool_v21" || st === "accepted" || st === "pending") return "pending";
    return "not_found";
  }

  // The pending freeze of an accepted submit, or null when no finite selected index is known (then
  // nothing is excluded from later scans).
  function makePendingFreeze(request, build, submit, nowMs) {
    const r = request || {}, b = build || {}, s = submit || {};
    const pick = (v) => (v !== undefined && v !== null && v !== "" ? v : undefined);
    const gidx = pick(b.selected_gidx) !== undefined ? b.selected_gidx : s.selected_gidx;
    if (gidx === undefined || gidx === null || gidx === "" || !Number.isFinite(Number(gidx))) return null;
    const amount = Number(r.amount) || 0;
    const fee = firstNumber(b, ["fee"]) !== undefined ? Number(b.fee) : firstNumber(s, ["fee"]) !== undefined ? Number(s.fee) : 0;
    return {
      txid: text(pick(s.accepted_txid) || pick(s.txid) || pick(b.txid)), accepted_txid: text(pick(s.accepted_txid)),
      amount_atomic: amount, fee_atomic: fee, frozen_atomic: amount + fee, selected_gidx: Number(gidx),
      wallet_id: isRealWalletId(r.real_wallet_id) ? r.real_wallet_id : text(r.wallet_id), from_address: text(r.from_address),
      state: "pending", created_at_ms: nowMs, expires_at_ms: nowMs + 24 * 3600 * 1000, marker: FREEZE_MARKER,
      pending_fee_freeze_marker: FREEZE_MARKER,
    };
  }

  // ---- balances and activity ----------------------------------------------------------------------

  const LIST_LIMIT = 80;
  const FEED_PAGE_DEFAULT = 2048;
  const newest = (list) => (Array.isArray(list) ? list.slice(-LIST_LIMIT) : []);
  const usableEntry = (e) => e && typeof e === "object" && typeof e.selected_gidx === "number" && Number.isFinite(e.selected_gidx) && e.selected_gidx >= 0;
  const entryTxid = (e) => text(e.txid) || text(e.transfer_id);

  // Pending freezes of a wallet: session and local lists merged, usable and unexpired only, one per
  // (txid, selected_gidx). The result is what goes back to the session list.
  function mergePendingFreezes(sessionList, localList, nowMs) {
    const out = [], seen = new Set();
    for (const e of [].concat(Array.isArray(sessionList) ? sessionList : [], Array.isArray(localList) ? localList : [])) {
      if (!usableEntry(e)) continue;
      const exp = Number(e.expires_at_ms) || 0;
      if (exp !== 0 && exp <= nowMs) continue;
      const k = entryTxid(e) + "\u0000" + e.selected_gidx;
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(e);
    }
    return newest(out);
  }
  function confirmedSpends(localList) {
    const out = [], seen = new Set();
    for (const e of Array.isArray(localList) ? localList : []) {
      if (!usableEntry(e) || seen.has(e.selected_gidx)) continue;
      seen.add(e.selected_gidx);
      out.push(e);
    }
    return out;
  }
  function excludedGidxs(pending, confirmed) {
    const set = new Set();
    for (const e of [].concat(pending || [], confirmed || [])) if (usableEntry(e)) set.add(e.selected_gidx);
    return [...set].sort((a, b) => a - b);
  }

  // Moves the freezes of a confirmed txid to the confirmed spends. Gives the new lists and whether
  // anything matched (only then are they saved).
  const FREEZE_TXID_KEYS = ["txid", "accepted_txid", "built_txid", "transfer_id", "transfer_intent_id"];
  function promoteTxid(lists, txid, nowMs) {
    const want = text(txid);
    const matches = (e) => want !== "" && e && FREEZE_TXID_KEYS.some((k) => text(e[k]) === want);
    const session = Array.isArray(lists.session) ? lists.session : [];
    const local = Array.isArray(lists.local) ? lists.local : [];
    const confirmed = Array.isArray(lists.confirmed) ? lists.confirmed.slice() : [];
    const have = new Set(confirmed.filter(usableEntry).map((e) => e.selected_gidx));
    let matched = false;
    for (const e of session.concat(local)) {
      if (!matches(e)) continue;
      matched = true;
      if (!usableEntry(e) || have.has(e.selected_gidx)) continue;
      have.add(e.selected_gidx);
      confirmed.push(Object.assign({}, e, { state: "confirmed_spent", confirmed_at_ms: nowMs }));
    }
    if (!matched) return { matched, session, local, confirmed: lists.confirmed || [] };
    return { matched, session: session.filter((e) => !matches(e)), local: local.filter((e) => !matches(e)), confirmed: newest(confirmed) };
  }

  // One step of the output feed: given the page just read at `start`, whether to stop and where the
  // next page starts. The feed is read to its end, however long the chain.
  function feedStep(start, page) {
    const p = page && typeof page === "object" ? page : {};
    const outputs = Array.isArray(p.outputs) ? p.outputs : [];
    const totalRaw = p.total_outs !== undefined && p.total_outs !== null ? p.total_outs : p.total_outputs;
    const total = Number(totalRaw) || 0;
    const size = Number(p.fixed_window_size) > 0 ? Number(p.fixed_window_size) : Number(p.limit) > 0 ? Number(p.limit) : FEED_PAGE_DEFAULT;
    const aligned = Number.isSafeInteger(p.aligned_start) && p.aligned_start >= 0 ? p.aligned_start : start;
    const next = aligned + size;
    if (outputs.length === 0 || total === 0 || next >= total) return { stop: true, next, total, size };
    return { stop: false, next, total, size };
  }

  // The feed window by window from `start` through `getPage(start)` (a promise of one page answer),
  // each page handed to `onPage` (awaited; false stops the reading) before the next is asked for, so
  // only one window is held at a time. Answers what was read: pages, total_outs, tip_height.
  async function readFeedWindows(getPage, start, onPage) {
    let pages = 0, tip = 0, total = 0;
    for (;;) {
      const page = await getPage(start);
      pages++;
      if (page && page.tip_height !== undefined) tip = Number(page.tip_height) || 0;
      const step = feedStep(start, page);
      total = step.total;
      const more = await onPage(page && typeof page === "object" ? page : {}, { start, total_outs: total, tip_height: tip, size: step.size });
      if (step.stop || more === false) break;
      start = step.next;
    }
    return { pages, total_outs: total, tip_height: tip };
  }

  // The text of the top-level member `name` of the JSON object in `text` exactly as written there
  // (the last one when the name repeats, as JSON.parse keeps), or null when there is none or the
  // text is not an object. A feed window is about 13 KB of JSON per record: posting its records as
  // the service wrote them spares the page a second serialisation of the whole window.
  // JSON.parse(memberText(t, n)) equals JSON.parse(t)[n] for any JSON object text t.
  function memberText(text, name) {
    if (typeof text !== "string") return null;
    const space = (c) => c === 32 || c === 9 || c === 10 || c === 13;
    const end = (from, to) => { while (to > from && space(text.charCodeAt(to - 1))) to--; return text.slice(from, to); };
    let depth = 0, keyNext = false, found = null, valueAt = -1;
    for (let i = 0; i < text.length;) {
      const c = text.charCodeAt(i);
      if (c === 34) {
        // A string ends at the first quote not escaped by an odd run of backslashes.
        let close = i;
        for (;;) {
          close = text.indexOf('"', close + 1);
          if (close < 0) return null;
          let back = 0;
          while (text.charCodeAt(close - 1 - back) === 92) back++;
          if (back % 2 === 0) break;
        }
        const key = depth === 1 && keyNext ? text.slice(i, close + 1) : null;
        keyNext = false;
        i = close + 1;
        if (key !== null) {
          let k;
          try { k = JSON.parse(key); } catch (_) { return null; }
          if (k === name) {
            while (i < text.length && space(text.charCodeAt(i))) i++;
            if (text.charCodeAt(i) !== 58) return null;
            i++;
            while (i < text.length && space(text.charCodeAt(i))) i++;
            valueAt = i;
          }
        }
        continue;
      }
      if (c === 123 || c === 91) {
        if (depth === 0 && c !== 123) return null;
        depth++;
        if (depth === 1) keyNext = true;
      } else if (c === 125 || c === 93) {
        if (depth === 1 && valueAt >= 0) { found = end(valueAt, i); valueAt = -1; }
        if (--depth === 0) return found;
      } else if (c === 44 && depth === 1) {
        if (valueAt >= 0) { found = end(valueAt, i); valueAt = -1; }
        keyNext = true;
      }
      i++;
    }
    return null;
  }

  // The whole feed through `getPage(start)`, all records in one list.
  async function readOutputFeed(getPage) {
    const outputs = [];
    const got = await readFeedWindows(getPage, 0, (page) => { if (Array.isArray(page.outputs)) outputs.push(...page.outputs); });
    return { outputs, total_outs: got.total_outs, tip_height: got.tip_height, pages: got.pages };
  }

  // ---- what a balance refresh learnt, per vault address -------------------------------------------
  // {last_gidx: highest global index scanned (-1: none), owned: {gidx: {amount_raw, spendable}}}.
  // A refresh scans only records past last_gidx, the windows from the one holding last_gidx + 1; the
  // balance is the sum of the owned outputs not spent, so a later spend changes it without a rescan.
  const gidxOf = (r) => (r && Number.isSafeInteger(Number(r.gidx)) && Number(r.gidx) >= 0 ? Number(r.gidx) : -1);
  function scanProgress(saved, totalOuts) {
    const s = saved && typeof saved === "object" ? saved : {};
    const last = Number.isSafeInteger(s.last_gidx) && s.last_gidx >= -1 ? s.last_gidx : -1;
    const owned = s.owned && typeof s.owned === "object" && !Array.isArray(s.owned) ? s.owned : {};
    // A feed shorter than what was scanned is another chain (or a rolled-back one): start again.
    if (totalOuts !== undefined && Number(totalOuts) <= last) return { last_gidx: -1, owned: {} };
    return { last_gidx: last, owned: Object.assign({}, owned) };
  }
  const windowStart = (gidx, size) => Math.floor(Math.max(0, gidx) / size) * size;
  // The first window a refresh asks for, over every address's progress.
  function firstScanWindow(progresses, size) {
    const lasts = progresses.map((p) => p.last_gidx);
    return windowStart((lasts.length ? Math.min(...lasts) : -1) + 1, size || FEED_PAGE_DEFAULT);
  }
  // The records of a window an address has not scanned yet.
  const unscannedRecords = (records, progress) => (Array.isArray(records) ? records : []).filter((r) => gidxOf(r) > progress.last_gidx);
  // The owned outputs a companion answer names: the vault scan's "recent_received" and
  // "excluded_outputs" (each with "proof_spendable"; absent counts as spendable), or the stateless
  // scan's "recent_received_memos" with "proof_spendable_output_ids".
  function ownedFromAnswer(a) {
    const out = {};
    const v = a && typeof a === "object" ? a : {};
    const ids = new Set((Array.isArray(v.proof_spendable_output_ids) ? v.proof_spendable_output_ids : []).map(Number));
    const add = (e, spendable) => {
      const g = gidxOf(e);
      if (g < 0) return;
      const n = Number(e.amount_raw !== undefined ? e.amount_raw : e.amount);
      out[g] = { amount_raw: Number.isFinite(n) && n > 0 ? n : 0, spendable };
    };
    for (const key of ["recent_received", "excluded_outputs"])
      for (const e of Array.isArray(v[key]) ? v[key] : []) if (e && typeof e === "object") add(e, e.proof_spendable !== false);
    for (const e of Array.isArray(v.recent_received_memos) ? v.recent_received_memos : []) if (e && typeof e === "object") add(e, ids.has(gidxOf(e)));
    return out;
  }
  // The progress after one scanned batch of records and the companion's answer for it.
  function learnScan(progress, records, answer) {
    let last = progress.last_gidx;
    for (const r of Array.isArray(records) ? records : []) last = Math.max(last, gidxOf(r));
    return { last_gidx: last, owned: Object.assign({}, progress.owned, ownedFromAnswer(answer)) };
  }
  // Balance of the learnt outputs, leaving out the given spent global indexes.
  function progressBalance(progress, excludedGidxs) {
    const spent = new Set((Array.isArray(excludedGidxs) ? excludedGidxs : []).map(Number));
    let available = 0, owned = 0;
    for (const [g, o] of Object.entries(progress.owned)) {
      if (spent.has(Number(g))) continue;
      owned++;
      if (o && o.spendable) available += Number(o.amount_raw) || 0;
    }
    return { available_raw: available, owned_outputs: owned, encrypted_outputs_seen: progress.last_gidx + 1 };
  }
  // The windows a transfer takes its inputs and ring members from: those holding the address's
  // unspent spendable outputs, largest sum first, until the amount is covered or `limit` windows;
  // the newest window when none is known.
  function sendWindows(progress, excludedGidxs, size, totalOuts, amount, limit) {
    const spent = new Set((Array.isArray(excludedGidxs) ? excludedGidxs : []).map(Number));
    const sums = new Map();
    for (const [g, o] of Object.entries(progress.owned)) {
      if (spent.has(Number(g)) || !o || !o.spendable) continue;
      const w = windowStart(Number(g), size);
      sums.set(w, (sums.get(w) || 0) + (Number(o.amount_raw) || 0));
    }
    const ranked = [...sums.entries()].sort((a, b) => b[1] - a[1] || b[0] - a[0]);
    const out = [];
    let covered = 0;
    for (const [w, sum] of ranked) {
      if (out.length >= limit || (out.length > 0 && covered >= amount)) break;
      out.push(w);
      covered += sum;
    }
    if (!out.length) out.push(windowStart(Math.max(0, Number(totalOuts) - 1), size));
    return out.sort((a, b) => a - b);
  }

  const NOT_PENDING = ["failed", "expired_dropped", "not_found", "canceled", "cancelled", "rejected", "no_broadcast",
    "transfer_failed", "step_up_required"];
  function isPendingIncoming(t) {
    if (!t || typeof t !== "object" || t.no_broadcast === true) return false;
    const state = lc(t.state), last = lc(first(t, ["last_status", "status", "location"])), loc = lc(t.location);
    if ([state, last, loc].some((v) => NOT_PENDING.includes(v))) return false;
    return state === "pending" || state === "accepted" || last === "mempool_v21" || loc === "mempool_v21" ||
      last === "accepted" || last === "pending";
  }
  // Pending incoming amounts per vault address (lower-cased): {address: {amount, count, txid}}.
  function pendingIncomingMap(transfers, vaultAddresses) {
    const mine = new Set((vaultAddresses || []).map(lc));
    const map = {};
    for (const t of Array.isArray(transfers) ? transfers : []) {
      if (!isPendingIncoming(t)) continue;
      const to = lc(first(t, ["to_address", "client_asserted_to_address", "to"]));
      if (!mine.has(to)) continue;
      const n = Number(t.amount_atomic !== undefined && t.amount_atomic !== null && t.amount_atomic !== "" ? t.amount_atomic : t.amount);
      const amount = Number.isFinite(n) && n > 0 ? n : decimalTextToUnits(t.amount_text);
      const row = map[to] || (map[to] = { amount: 0, count: 0, txid: "" });
      row.amount += amount;
      row.count++;
      if (t.txid) row.txid = text(t.txid);
    }
    return map;
  }

  const rowBalance = (r) => Number(r && r.available_raw) || 0;
  const rowOutputs = (r) => Number(r && r.owned_outputs) || 0;
  const positiveRow = (r) => rowBalance(r) > 0 || rowOutputs(r) > 0;

  // Sticky rows: a positive row replaces the stored one; a zero row only notes that it was ignored.
  function stickyMerge(stored, rows, nowMs, source) {
    const out = Object.assign({}, stored && typeof stored === "object" ? stored : {});
    for (const r of rows || []) {
      const k = lc(r && r.address);
      if (!k) continue;
      if (positiveRow(r)) out[k] = Object.assign({}, r, { updated_at: nowMs, source: text(r.source) || text(source) });
      else if (positiveRow(out[k])) out[k] = Object.assign({}, out[k], { last_zero_ignored_at: nowMs, last_zero_ignored_source: text(source) });
      else if (!out[k]) out[k] = Object.assign({}, r);
    }
    return out;
  }

  const CACHE_BALANCE_KEYS = ["available_raw", "balance", "transferable_balance", "balance_available", "spendable_balance"];
  function cachedBalance(row) {
    if (!row || typeof row !== "object") return undefined;
    for (const k of CACHE_BALANCE_KEYS) {
      const n = Number(row[k]);
      if (row[k] !== undefined && row[k] !== null && row[k] !== "" && Number.isFinite(n) && n >= 0) return n;
    }
    return undefined;
  }

  // Rows per vault address after a scan: a zero is replaced by the console's positive figure (shared
  // cache, then its per-wallet records), then a zero with no outputs by a positive sticky row.
  // `consoleRecords` maps lower-cased address to a console figure.
  function mergeBalanceRows(addresses, scanned, sharedCache, consoleRecords, sticky) {
    const byAddr = {};
    for (const r of scanned || []) if (r && r.address) byAddr[lc(r.address)] = r;
    const lower = (m) => {
      const out = {};
      for (const [k, v] of Object.entries(m && typeof m === "object" ? m : {})) out[lc(k)] = v;
      return out;
    };
    const shared = lower(sharedCache), records = lower(consoleRecords), stick = lower(sticky);
    return (addresses || []).map((a) => {
      const k = lc(a);
      let row = byAddr[k] || { address: a, available_raw: 0, available: "0", owned_outputs: 0, source: "none" };
      if (rowBalance(row) <= 0) {
        for (const [cand, source] of [[shared[k], "dashboard-cache"], [records[k], "console-record"]]) {
          const n = cachedBalance(cand);
          if (n !== undefined && n > 0) {
            row = Object.assign({}, row, { available_raw: n, available: formatUnits(n), source, cached: true });
            break;
          }
        }
      }
      if (!positiveRow(row) && positiveRow(stick[k])) row = Object.assign({}, stick[k], { address: a, source: "sticky", cached: true });
      return row;
    });
  }

  // Whether a new balance replaces the shown one: a zero never replaces a positive figure unless it
  // says it is meant to be empty.
  function balanceReplaces(previous, next) {
    const prev = Number(previous && previous.available_raw) || 0;
    const now = Number(next && next.available_raw) || 0;
    if (now > 0 || prev <= 0) return true;
    if (next && next.explicit_empty) return true;
    return /manual-clear|vault-locked|address-removed/i.test(text(next && next.source));
  }

  const ALWAYS_REFRESH = ["manual", "send", "pending", "confirmed", "first-load"];
  function refreshTriggerPasses(reason, lastRecord, nowMs, height, loggedIn) {
    if (!loggedIn) return false;
    if (ALWAYS_REFRESH.includes(text(reason))) return true;
    let rec = lastRecord;
    if (typeof rec === "string") { try { rec = JSON.parse(rec); } catch (_) { return true; } }
    if (!rec || typeof rec !== "object" || !Number.isFinite(Number(rec.at)) || rec.at === null || rec.at === "") return true;
    const age = nowMs - Number(rec.at);
    if (age > 10 * 60 * 1000) return true;
    const h = Number(height) || 0;
    return age > 60 * 1000 && h > 0 && h !== (Number(rec.height) || 0);
  }

  // Activity rows without repeats of (type, txid, source, wallet id); rows without a txid all stay.
  function dedupActivity(rows) {
    const seen = new Set();
    return (rows || []).filter((r) => {
      if (!r || !r.txid) return true;
      const k = [r.type, r.txid, r.source, r.wallet_id].map(text).join("\u0000");
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
  }
  const SEARCH_LIMIT = 80;
  function searchActivity(rows, query) {
    const q = lc(query);
    const hit = (r) => !q || ["height", "block_hash", "txid", "wallet_label", "source"].some((k) => lc(r[k]).includes(q));
    return (rows || []).filter(hit).slice(0, SEARCH_LIMIT);
  }
  const isTxidQuery = (query) => /^[0-9a-f]{64}$/.test(lc(query));

  return {
    parseAmountToBaseUnits, decimalTextToUnits, formatUnits, memoUtf8Bytes, memoAllowed, MEMO_LIMIT, parseRecipient,
    recipientRisk, matchesUnlock, matchesMnemonic, matchesJsonEof, stepUpNeeded, readCompanionAnswer, readServerAnswer,
    slimQuote, quoteFee, quoteTotal, localEstimate, FEE_FLOOR_ATOMIC, rawTxHexToBase64, rawTxBytes, WATCH, nextWatchDelayMs,
    txStatusClass, makePendingFreeze, LIST_LIMIT, newest, mergePendingFreezes, confirmedSpends, excludedGidxs, promoteTxid,
    feedStep, readOutputFeed, readFeedWindows, memberText, scanProgress, firstScanWindow, unscannedRecords, ownedFromAnswer, learnScan,
    progressBalance, sendWindows, isPendingIncoming, pendingIncomingMap, stickyMerge, mergeBalanceRows,
    balanceReplaces, refreshTriggerPasses, dedupActivity, searchActivity, isTxidQuery, SEND_MARKER,
    ADDRESS_BOOK_LIMIT, UNLOCK_WINDOW_MS, looksLikeSecret, importAllowed, detectChain, maskAddress, cleanStatus,
    shortStatus, companionSentence, chainLine, companionErrorClass, probeFailureClass, companionCompatibility,
    chainStatus, mnemonicWords, addressesOf, companionBody, isRealWalletId, resolveWalletId, addressBookUpsert,
    recipientOptions, downloadLink, receiveURI, keys, installOneLiner, repairCommand, ignoredDiagnosticError,
  };
})();
if (typeof module === "object" && module.exports) module.exports = KwoWalletLogic;
else globalThis.KwoWalletLogic = KwoWalletLogic;
