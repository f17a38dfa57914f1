(function (root) {
  "use strict";
  var PORT = 28999;
  var BASES = ["http://127.0.0.1:" + PORT, "http://localhost:" + PORT];
  var VERSION = "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1";
  var HARDENING = "KWO_CURRENT_RELEASE_PREVIEW_JSON_HARDENING_R1CV=1";
  var START = "kwo client-scannerd -listen 127.0.0.1:" + PORT;

  function fail(message, obj) { var e = new Error(message); e.data = obj; return e; }
  function merge(a, b) { var k; for (k in b) if (Object.prototype.hasOwnProperty.call(b, k)) a[k] = b[k]; return a; }
  function kindOf(t) {
    if (t === "") return "empty_response";
    if (t.charAt(0) === "<") return "html_response";
    if (/step_up_required/i.test(t)) return "step_up_required";
    return "non_json_response";
  }
  function nonJSON(path, res, text, err) {
    var t = String(text || "").trim();
    return {
      error: "local_companion_non_json_response",
      status_title: "Client-side preview failed",
      status_detail: "The local Companion answered something other than JSON. Restart it with: " + START,
      local_path: path,
      http_status: (res && res.status) || 0,
      content_type: (res && res.headers && res.headers.get("content-type")) || "",
      parse_error: String(err && err.message || err || ""),
      response_kind: kindOf(t),
      response_preview: t.slice(0, 1200),
      no_broadcast: true,
      can_send: false,
      r1cv_preview_json_hardening_marker: HARDENING
    };
  }

  async function post(path, body) {
    var last = null;
    for (var i = 0; i < BASES.length; i++) {
      var res;
      try {
        res = await fetch(BASES[i] + path, {
          method: "POST",
          headers: { "Content-Type": "application/json", "Accept": "application/json" },
          body: JSON.stringify(body || {})
        });
      } catch (e) { last = e; continue; }
      var text = await res.text();
      var data;
      if (String(text).trim() === "") data = {};
      else {
        try { data = JSON.parse(text); } catch (e) { var o = nonJSON(path, res, text, e); throw fail(o.status_detail, o); }
      }
      if (data && data.error) throw fail(String(data.error), data);
      if (res.status < 200 || res.status > 299) {
        throw fail("Local companion " + path + " HTTP " + res.status, merge({
          error: "Local companion " + path + " HTTP " + res.status,
          no_broadcast: true, can_send: false, r1cv_preview_json_hardening_marker: HARDENING
        }, data || {}));
      }
      return data;
    }
    throw new Error("local scanner companion is not reachable on 127.0.0.1:" + PORT + " or localhost:" + PORT +
      "; start it with: " + START + (last ? " (" + String(last.message || last) + ")" : ""));
  }

  async function get(path) {
    var last = null;
    for (var i = 0; i < BASES.length; i++) {
      try {
        var res = await fetch(BASES[i] + path, { method: "GET", headers: { "Accept": "application/json" } });
        var text = await res.text();
        var data;
        try { data = JSON.parse(text); } catch (e) { data = { text: text }; }
        if (res.status < 200 || res.status > 299) throw fail("Local companion " + path + " HTTP " + res.status, data);
        if (data && data.error) throw fail(String(data.error), data);
        return data;
      } catch (e) { last = e; }
    }
    throw last || new Error("local scanner unavailable");
  }

  root.kwoClientScanner = {
    companion: true,
    version: VERSION,
    adaptive_prover_timeout_marker: "KWO_TRANSFER_ADAPTIVE_PROVER_TIMEOUT_BW=1",
    local_only_marker: "KWO_CREATE_WALLET_LOCAL_ONLY=1",
    health: function () { return get("/health"); },
    deriveAddress: function (b) { return post("/derive-address", b); },
    scanOutputs: function (b) { return post("/scan-outputs", b); },
    quoteTransfer: function (b) { return post("/quote-transfer", b); },
    buildTransfer: function (b) { return post("/build-transfer", b); },
    createWallet: function (b) { return post("/create-wallet", b); },
    multiChainImport: function (b) { return post("/v1/vault/multichain/import", b); },
    multiChainAccounts: function () { return get("/v1/vault/multichain/accounts"); },
    exportEncryptedVault: function (b) { return post("/v1/vault/export", b); },
    importEncryptedVault: function (b) { return post("/v1/vault/import-encrypted", b); }
  };
  root.dispatchEvent(new CustomEvent("kwo-client-scanner-loaded", { detail: { version: VERSION } }));
})(window);
