/*
 * Routes each request to a handler of the companion and guards the way there. wrapRequests makes
 * the handler that requests enter by: it builds the cross-origin headers, has serveWrapped apply
 * the Host, OPTIONS, foreign-page and content-type rules, and only then calls next. The router,
 * route, looks the path up in kRoutes, checks the row's method rule and calls the member function
 * the row names. serveWrapped reads the same table through changesState, so a row's last flag
 * decides how strictly a foreign page is refused before routing. An exception on this path is
 * turned into a JSON 500 answer that still carries the cross-origin headers.
 */
#include "companion/server.h"

#include <exception>
#include <utility>

#include "base/strings.h"
#include "companion/answer.h"
#include "companion/origins.h"
#include "companion/read_json.h"
#include "log/log.h"

namespace kwo::companion {
namespace {

// Texts for the wrongMethod column. They set only the wording; the status comes from the row's
// MethodRule. "POST required" therefore goes out with 405 on the receive-qr row, which is Post,
// and with 400 on the ByReader rows.
constexpr std::string_view kNotAllowed = "method not allowed";
constexpr std::string_view kDenied = "permission denied";
constexpr std::string_view kPOSTRequired = "POST required";

using S = clientScannerServer;
using enum MethodRule;

// A row that ends without true keeps changesState false and misses the stricter foreign-page check
// in serveWrapped, so a new route that writes the vault or the key cache must set it. Any rows
// leave the text empty because methodFits cannot refuse them. The lookup stops at the first equal
// path, so a second row for the same path would never be reached.
const Route kRoutes[] = {
    {"/health", &S::handleHealth, Any, ""},
    {"/v1/status", &S::handleHealth, Any, ""},
    {"/v1/vault/register", &S::handleVaultRegisterR1C19, Post, kNotAllowed, true},
    {"/v1/vault/login", &S::handleVaultLoginR1C19, Post, kNotAllowed, true},
    {"/v1/vault/lock", &S::handleVaultLockR1Z3, Post, kNotAllowed, true},
    {"/v1/vault/import-mnemonic", &S::handleVaultImportMnemonicR1C19, Post, kNotAllowed, true},
    {"/v1/vault/multichain/import", &S::handleVaultMultiChainImportR1C2E, Post, kNotAllowed, true},
    {"/v1/vault/multichain/create", &S::handleVaultMultiChainCreateR1C2U, Post, kNotAllowed, true},
    {"/v1/vault/multichain/accounts", &S::handleVaultMultiChainAccountsR1C2E, Get, kNotAllowed},
    {"/v1/vault/export", &S::handleVaultEncryptedExportR1C2E, Post, kNotAllowed},
    {"/v1/vault/import-encrypted", &S::handleVaultEncryptedImportR1C2E, Post, kNotAllowed, true},
    {"/v1/wallet/portfolio", &S::handleVaultPortfolioR1C2F, Get, kNotAllowed},
    {"/v1/wallet/unified-home", &S::handleUnifiedWalletHomeR1C2G, Get, kDenied},
    {"/v1/wallet/address-risk-center", &S::handleAddressRiskCenterR1C2G, Get, kDenied},
    {"/v1/wallet/address-inspect", &S::handleWalletAddressInspectR1C2F, Post, kNotAllowed},
    {"/v1/wallet/preview", &S::handleWalletPreviewR1C2F, Post, kNotAllowed},
    {"/v1/wallet/dapp-permissions", &S::handleDAppPermissionsR1C2F, Get, kNotAllowed},
    {"/v1/vault/create-wallet", &S::handleVaultCreateWalletR1C19I, Post, kNotAllowed, true},
    {"/v1/vault/show-mnemonic", &S::handleVaultShowMnemonicR1C19K, Post, kNotAllowed},
    {"/v1/vault/2fa/enroll", &S::handleVault2FAEnrollR1C19, GetOrPost, kNotAllowed, true},
    {"/v1/vault/2fa/verify", &S::handleVault2FAVerifyR1C19, Post, kNotAllowed, true},
    {"/v1/wallet/address", &S::handleVaultWalletAddressR1C19, Get, kNotAllowed},
    {"/v1/wallet/balance", &S::handleVaultWalletBalanceR1C19, Get, kNotAllowed},
    {"/v1/wallet/scan-balance", &S::handleVaultWalletScanBalanceR1C19I, Post, kNotAllowed},
    {"/v1/wallet/history", &S::handleVaultWalletHistoryR1C19I, Get, kNotAllowed},
    {"/v1/wallet/receive-qr", &S::handleVaultReceiveQRR1C19D, Post, kPOSTRequired},
    {"/v1/ui/vault/import", &S::handleVaultImportUIR1C19, Any, ""},
    {"/kwo-client-scanner.js", &S::handleJS, Any, ""},
    {"/derive-address", &S::handleDeriveAddress, ByReader, kPOSTRequired},
    {"/create-wallet", &S::handleCreateWallet, ByReader, kPOSTRequired},
    {"/scan-outputs", &S::handleScanOutputs, ByReader, kPOSTRequired},
    {"/quote-transfer", &clientScannerServer::handleQuoteTransfer, ByReader, kPOSTRequired},
    {"/build-transfer", &S::handleBuildTransfer, ByReader, kPOSTRequired},
    {"/v19-import-archive-balance", &S::handleRemovedV19ImportArchiveBalance, Any, ""},
};

// The comparison is exact and case-sensitive. HEAD does not count as GET, so a HEAD request to a
// Get row is answered with 405.
bool methodFits(MethodRule rule, const std::string& method) {
  switch (rule) {
    case Any:
      return true;
    case Get:
      return method == "GET";
    case Post:
    // ByReader accepts the same method as Post; the two differ only in the status that route picks
    // for a refusal, 400 against 405.
    case ByReader:
      return method == "POST";
    case GetOrPost:
      return method == "GET" || method == "POST";
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

// Plain text, unlike the JSON errors of route; nosniff keeps a browser from guessing another type
// for it.
http::Response notFound() {
  http::Response r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = "404 page not found\n";
  return r;
}

// The wrapper's headers first; a header the handler set replaces the wrapper's of that name.
http::Response withHeaders(std::vector<std::pair<std::string, std::string>> base, http::Response r) {
  // Names compare without regard to ASCII case, so a handler's "vary" overwrites the value of the
  // wrapper's "Vary" and the wrapper's spelling stays.
  for (auto& h : r.headers) {
    bool replaced = false;
    for (auto& b : base) {
      if (EqualFoldASCII(b.first, h.first)) {
        b.second = h.second;
        replaced = true;
      }
    }
    // Appended headers are searched for the later ones too, so when a handler sets one name twice
    // the last value wins and a single header goes out.
    if (!replaced) base.push_back(std::move(h));
  }
  r.headers = std::move(base);
  return r;
}

// Builds the 500 answer for an escaped exception. The text in what goes both to the log and, as
// "panic", to the caller, so exception messages thrown by handlers must be fit for both.
http::Response recovered(const std::string& path, const std::string& what) {
  log::Printf("client-scannerd recovered panic path=%s err=%s", path, what);
  return writeClientJSON(
      500, AnswerValue::Of(AnswerValue::Map{
               {"error", Text("local_companion_handler_panic")},
               {"status_title", Text("Client-side preview failed")},
               {"status_detail",
                Text("Local Companion recovered from an internal error and returned JSON instead of closing the "
                     "connection. Restart/redownload the current-release Companion if this repeats.")},
               {"local_path", Text(path)},
               {"panic", Text(what)},
               {"no_broadcast", Bool(true)},
               {"can_send", Bool(false)},
               {"r1cv_preview_json_hardening_marker", Text("KWO_CURRENT_RELEASE_PREVIEW_JSON_HARDENING_R1CV=1")},
           }));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cross-origin headers: the methods and headers always; the origin echoed, and the browsers'
// private-network permission (asked by pre-flights of public pages that call a loopback
// address) granted, only for an allowed origin.
Headers corsHeaders(const WrapperConfig& cfg, const http::Request& req) {
  // Both uses of allowed below rest on one decision. A foreign origin still gets the method and
  // header lists, but without Access-Control-Allow-Origin the browser keeps the answer from the
  // page.
  Headers headers;
  const bool allowed = req.HasHeader("Origin") && originAllowed(req.Header("Origin"), cfg.webOrigins);
  if (allowed) {
    headers.emplace_back("Access-Control-Allow-Origin", req.Header("Origin"));
    // The answer differs by origin, so a cache must not hand one origin's copy to another.
    headers.emplace_back("Vary", "Origin");
  }
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  if (allowed) headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return headers;
}

// A path outside the table counts as changing nothing; such a request ends in the router's 404
// unless an earlier rule refuses it.
bool changesState(std::string_view path) {
  for (const Route& r : kRoutes)
    if (r.path == path) return r.changesState;
  return false;
}

// A request without Origin still names its initiator in the fetch metadata browsers send: a
// subresource or navigation from another site must not change state.
bool fromOtherSite(const http::Request& req) {
  // "same-site" is refused as well, because it covers other origins of the same site, such as a
  // sibling subdomain or another port. Other values, "same-origin" and "none" among them, pass.
  const std::string site = req.Header("Sec-Fetch-Site");
  return EqualFoldASCII(site, "cross-site") || EqualFoldASCII(site, "same-site");
}

// Applies the rules in a fixed order, the first refusal ending the request: Host, OPTIONS,
// state-changing routes, then POST with an Origin. Each refusal carries the cross-origin headers,
// so an allowed page can read why it was refused.
http::Response serveWrapped(const WrapperConfig& cfg, const http::Handler& next, http::Request& req, Headers headers) {
  // A missing Origin and an Origin that is not allowed are kept apart: the first falls back to the
  // fetch metadata, the second is refused on state-changing routes and on every POST.
  const bool hasOrigin = req.HasHeader("Origin");
  const bool allowed = hasOrigin && originAllowed(req.Header("Origin"), cfg.webOrigins);

  // Refusals come before the router, so no body byte is read for them.
  if (!hostAllowed(req.Header("Host"), cfg.listenFlag, cfg.port))
    return withHeaders(std::move(headers), writeClientErr(403, "host not allowed"));
  // Answered before the path is looked up, so a pre-flight gets 204 even for an unknown path, but
  // only after the Host rule has passed.
  if (req.Method() == "OPTIONS") return withHeaders(std::move(headers), http::Response{.status = 204, .headers = {}, .body = {}});
  // This holds for every method. For example, an image on another site that points at
  // /v1/vault/2fa/enroll sends a GET without Origin but with Sec-Fetch-Site "cross-site", and gets
  // 403 although the row accepts GET.
  if (changesState(req.Path()) && (hasOrigin ? !allowed : fromOtherSite(req)))
    return withHeaders(std::move(headers), writeClientErr(403, "origin not allowed"));
  // Covers the POST routes not marked as changing state, such as /scan-outputs. A POST without
  // Origin, as a command-line client sends it, skips both checks.
  if (req.Method() == "POST" && hasOrigin) {
    if (!allowed) return withHeaders(std::move(headers), writeClientErr(403, "origin not allowed"));
    // A page on another origin cannot send application/json without a pre-flight, whereas a plain
    // HTML form can post only simpler types.
    if (!isJSONContentType(req.Header("Content-Type")))
      return withHeaders(std::move(headers), writeClientErr(415, "content type application/json required"));
  }
  return withHeaders(std::move(headers), next(req));
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

// The method is checked before the null handler, so a row without a handler still gives 400 or 405
// for a wrong method and 501 only for a right one.
http::Response clientScannerServer::route(http::Request& req) {
  const std::string path = req.Path();
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    if (!methodFits(r.rule, req.Method())) return writeClientErr(r.rule == ByReader ? 400 : 405, r.wrongMethod);
    if (r.handler == nullptr) return writeClientErr(501, "not implemented");
    return (this->*r.handler)(req);
  }
  return notFound();
}

// Answers 410 to any method without reading the request, so a caller of the removed path learns it
// is gone for good instead of getting the router's 404.
http::Response clientScannerServer::handleRemovedV19ImportArchiveBalance(http::Request&) {
  return writeClientJSON(
      410, AnswerValue::Of(AnswerValue::Map{
               {"ok", Bool(false)},
               {"error", Text("R1 clean canonical-only companion removed /v19-import-archive-balance; full-clean "
                              "deployment uses only fresh latest-canonical V19 outputs")},
               {"marker", Text("KWO_R1_CLEAN_CANONICAL_ONLY_COMPANION=1")},
               {"clean_latest_canonical_only_marker", Text("KWO_R1_CLEAN_LATEST_CANONICAL_ONLY=1")},
               {"archived_noncanonical_path_removed_marker", Text("KWO_R1_ARCHIVED_NONCANONICAL_PATH_REMOVED=1")},
               {"v19_single_transfer_path_marker", Text("KWO_V19_SINGLE_TRANSFER_PATH=1")},
           }));
}

// The returned handler owns cfg and next, so it may outlive the caller's copies. The Connection
// header is added last, after withHeaders, so it also reaches refusals and 500 answers.
http::Handler wrapRequests(WrapperConfig cfg, http::Handler next) {
  return [cfg = std::move(cfg), next = std::move(next)](http::Request& req) -> http::Response {
    // One failing request never ends the process: whatever escapes becomes the 500 answer.
    http::Response answer;
    try {
      answer = serveWrapped(cfg, next, req, corsHeaders(cfg, req));
    } catch (const std::exception& e) {
      // The headers are computed afresh because the first set was handed to serveWrapped and may
      // already have been moved from when the exception came.
      answer = withHeaders(corsHeaders(cfg, req), recovered(req.Path(), e.what()));
    } catch (...) {
      answer = withHeaders(corsHeaders(cfg, req), recovered(req.Path(), "unknown exception"));
    }
    // A body handed over in pieces is not kept for a second request on its connection.
    if (readsBodyInPieces(req)) answer.headers.emplace_back("Connection", "close");
    return answer;
  };
}

}  // namespace kwo::companion
