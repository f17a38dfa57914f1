// The wallet page's decisions, kept free of the document so that they can be checked on their own:
// the secret-paste blocker, chain detection, masking, status texts, companion error classes and the
// compatibility decision, wallet-id resolution, the import gate, the address book and the download
// link. In the browser it is the one object KwoWalletLogic; under Node it exports the same object.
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

  // The manual repair command (shown under a details element).
  function repairCommand(companionBase) {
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
      "$cargs = 'client-scannerd -net mainnet -listen 127.0.0.1:28999'",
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

  return {
    ADDRESS_BOOK_LIMIT, UNLOCK_WINDOW_MS, looksLikeSecret, importAllowed, detectChain, maskAddress, cleanStatus,
    shortStatus, companionSentence, chainLine, companionErrorClass, probeFailureClass, companionCompatibility,
    chainStatus, mnemonicWords, addressesOf, companionBody, isRealWalletId, resolveWalletId, addressBookUpsert,
    recipientOptions, downloadLink, receiveURI, keys, installOneLiner, repairCommand, ignoredDiagnosticError,
  };
})();
if (typeof module === "object" && module.exports) module.exports = KwoWalletLogic;
else globalThis.KwoWalletLogic = KwoWalletLogic;
