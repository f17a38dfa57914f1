/*
 * Turns the handler names of the route table into callables, one binder per feature. Binders wrap
 * free functions or Front members in lambdas that take only the request, and put them under their
 * names in the caller's map with emplace, so an earlier entry wins over a later one. The static
 * table kFamilies pairs each family's name list with its binder; bindRouteFamilies walks it in
 * order, while RouteFamilies hands it out for reading. The lambdas keep a reference to the Front,
 * so the Front must outlive the map.
 */
#include "product/web/route_families.h"

#include <string>
#include <utility>

#include "product/web/client_scan.h"
#include "product/web/client_transfer.h"
#include "product/web/gyl_page.h"
#include "product/web/merchant_transfers.h"
#include "product/web/miner_downloads.h"
#include "product/web/node_map.h"
#include "product/web/seed_routes.h"
#include "product/web/wallet_auth.h"
#include "product/web/wallet_core.h"
#include "product/web/wallet_lite.h"
#include "product/web/wallet_page.h"

namespace kwo::product::web {
namespace {

// ---- Client-signed transfers: intents, submission, the acknowledgement ledger ----
constexpr std::string_view kClientTransfer[] = {
    "handleClientTransferIntent",       "handleClientTransferSubmit",
    "handleClientTransferSubmitACKs",   "handleClientTransferRecord",
    "handleRemovedV19MigrationImportCredit",
};
// The rows share one signature, so a table of names and function pointers can feed a single loop.
// Names are matched as text only: a misspelt one still compiles, but lands under a key its route
// row does not ask for.
void bindClientTransfer(Front& f, RouteHandlers& out) {
  const std::pair<std::string_view, http::Response (*)(Front&, http::Request&)> rows[] = {
      {"handleClientTransferIntent", handleClientTransferIntent},
      {"handleClientTransferSubmit", handleClientTransferSubmit},
      {"handleClientTransferSubmitACKs", handleClientTransferSubmitACKs},
      {"handleClientTransferRecord", handleClientTransferRecord},
      {"handleRemovedV19MigrationImportCredit", handleRemovedV19MigrationImportCredit},
  };
  // The Front is captured by reference, while h is copied because rows is a local array that is
  // gone once the binder returns; a reference to h would dangle by the first request.
  for (const auto& [name, h] : rows) out.emplace(std::string(name), [&f, h](http::Request& r) { return h(f, r); });
}

// ---- The public encrypted output feed ----
constexpr std::string_view kOutputFeed[] = {"handleClientScanOutputs"};
// A lone handler needs no table; the lambda supplies the Front, since a caller of the map passes
// just the request.
void bindOutputFeed(Front& f, RouteHandlers& out) {
  out.emplace("handleClientScanOutputs", [&f](http::Request& r) { return handleClientScanOutputs(f, r); });
}

// ---- Wallet address authorisation and the public transaction status ----
constexpr std::string_view kWalletAuth[] = {
    "handleWalletAuthChallenge", "handleWalletAuthAuthorize", "handleWalletAuthStatus",
    "handleWalletLiteTxStatusR1C22H5",
};
// A new handler here takes two edits, its name in kWalletAuth and its pair in rows; nothing in
// this binder compares the two lists.
void bindWalletAuth(Front& f, RouteHandlers& out) {
  const std::pair<std::string_view, http::Response (*)(Front&, http::Request&)> rows[] = {
      {"handleWalletAuthChallenge", handleWalletAuthChallenge},
      {"handleWalletAuthAuthorize", handleWalletAuthAuthorize},
      {"handleWalletAuthStatus", handleWalletAuthStatus},
      {"handleWalletLiteTxStatusR1C22H5", handleWalletLiteTxStatusR1C22H5},
  };
  for (const auto& [name, h] : rows) out.emplace(std::string(name), [&f, h](http::Request& r) { return h(f, r); });
}

// ---- Merchant transfers, webhooks, events and the event stream ----
constexpr std::string_view kMerchantTransfers[] = {
    "handleTransferQuote", "handleTransfers", "handleTransferDetail", "handleWebhooks",
    "handleWebhookDeliveryOps", "handleEvents", "handleEventStream",
};
// The event stream is bound like the plain handlers, so it too has to hand back an http::Response
// instead of writing to the connection from here.
void bindMerchantTransfers(Front& f, RouteHandlers& out) {
  const std::pair<std::string_view, http::Response (*)(Front&, http::Request&)> rows[] = {
      {"handleTransferQuote", handleTransferQuote},   {"handleTransfers", handleTransfers},
      {"handleTransferDetail", handleTransferDetail}, {"handleWebhooks", handleWebhooks},
      {"handleWebhookDeliveryOps", handleWebhookDeliveryOps}, {"handleEvents", handleEvents},
      {"handleEventStream", handleEventStream},
  };
  for (const auto& [name, h] : rows) out.emplace(std::string(name), [&f, h](http::Request& r) { return h(f, r); });
}

// ---- Console sub-paths and the session-bound workspace ----
constexpr std::string_view kConsoleWorkspace[] = {
    "handleKWOAdminSubpathR1C19A", "handleDashboardWorkspace", "handleDashboardWorkspaceExport",
    "handleDashboardWorkspaceImport",
};
// These handlers are Front members that fill a response passed to them and return nothing, so they
// need an adapter to fit the map's shape of request in, response out.
void bindConsoleWorkspace(Front& f, RouteHandlers& out) {
  using Handler = void (Front::*)(http::Response&, http::Request&);
  // Three of the family's four names get a handler here; handleKWOAdminSubpathR1C19A stays as the
  // map already has it.
  const std::pair<std::string_view, Handler> rows[] = {
      {"handleDashboardWorkspace", &Front::handleDashboardWorkspace},
      {"handleDashboardWorkspaceExport", &Front::handleDashboardWorkspaceExport},
      {"handleDashboardWorkspaceImport", &Front::handleDashboardWorkspaceImport},
  };
  for (const auto& [name, h] : rows) {
    out.emplace(std::string(name), [&f, h](http::Request& r) {
      // A fresh response for each call, so no status or header carries over from one request to
      // the next.
      http::Response w;
      (f.*h)(w, r);
      return w;
    });
  }
}

// ---- Chain visualiser data ----
constexpr std::string_view kChainData[] = {"handleGylChainSummary", "handleGylChainBlock"};
void bindChainData(Front& f, RouteHandlers& out) {
  out.emplace("handleGylChainSummary", [&f](http::Request& r) { return handleGylChainSummary(f, r); });
  out.emplace("handleGylChainBlock", [&f](http::Request& r) { return handleGylChainBlock(f, r); });
}

// ---- Node map and miner heartbeats ----
constexpr std::string_view kNodeMap[] = {"handleGylChainNodes", "handleGylObrinMinerHeartbeat"};
void bindNodeMap(Front& f, RouteHandlers& out) {
  out.emplace("handleGylChainNodes", [&f](http::Request& r) { return handleGylChainNodes(f, r); });
  out.emplace("handleGylObrinMinerHeartbeat", [&f](http::Request& r) { return handleGylObrinMinerHeartbeat(f, r); });
}

// ---- Miner package downloads ----
constexpr std::string_view kMinerDownloads[] = {
    "handleGylObrinMinerDownloadManifest", "handleGylObrinMinerDownloadsManifest", "handleGylObrinMinerDownload",
};
// The singular and plural manifest names lead to separate functions and are not aliases. Both have
// the same signature, so swapping them would compile without a word.
void bindMinerDownloads(Front& f, RouteHandlers& out) {
  out.emplace("handleGylObrinMinerDownloadManifest",
              [&f](http::Request& r) { return handleGylObrinMinerDownloadManifest(f, r); });
  out.emplace("handleGylObrinMinerDownloadsManifest",
              [&f](http::Request& r) { return handleGylObrinMinerDownloadsManifest(f, r); });
  out.emplace("handleGylObrinMinerDownload", [&f](http::Request& r) { return handleGylObrinMinerDownload(f, r); });
}

// ---- Chain visualiser page ----
constexpr std::string_view kChainPage[] = {"handleGylChainPage"};
void bindChainPage(Front& f, RouteHandlers& out) {
  out.emplace("handleGylChainPage", [&f](http::Request& r) { return handleGylChainPage(f, r); });
}

// ---- Windows companion updater and bootstrap script ----
constexpr std::string_view kCompanionUpdater[] = {
    "handleCompanionAutoUpdaterManifestR1C2I", "handleCompanionAutoUpdaterZipR1C2I",
    "handleCompanionBootstrapPSR1C2J",
};
// Unlike the workspace members, these return their response, so the lambda can pass it straight
// on.
void bindCompanionUpdater(Front& f, RouteHandlers& out) {
  using Handler = http::Response (Front::*)(http::Request&);
  const std::pair<std::string_view, Handler> rows[] = {
      {"handleCompanionAutoUpdaterManifestR1C2I", &Front::handleCompanionAutoUpdaterManifestR1C2I},
      {"handleCompanionAutoUpdaterZipR1C2I", &Front::handleCompanionAutoUpdaterZipR1C2I},
      {"handleCompanionBootstrapPSR1C2J", &Front::handleCompanionBootstrapPSR1C2J},
  };
  // The parentheses around f.*h are required: a call binds tighter than .*, so without them the
  // expression would not compile.
  for (const auto& [name, h] : rows) out.emplace(std::string(name), [&f, h](http::Request& r) { return (f.*h)(r); });
}

// ---- Wallet page, the root redirect and the archived console redirect ----
constexpr std::string_view kWalletPage[] = {
    "handleConsumerWalletLitePage", "handlePublicRootRedirectR1C19A", "handleArchivedDashboardRedirectR1C19A",
};
// Two of the three listed names are bound here; handlePublicRootRedirectR1C19A is left as the map
// has it.
void bindWalletPage(Front& f, RouteHandlers& out) {
  out.emplace("handleConsumerWalletLitePage", [&f](http::Request& r) { return handleConsumerWalletLitePage(f, r); });
  // Stored without a lambda because it takes no Front: its own signature already fits the map.
  out.emplace("handleArchivedDashboardRedirectR1C19A", handleArchivedDashboardRedirectR1C19A);
}

// ---- Wallet-lite status and policy documents (and their compatibility paths) ----
constexpr std::string_view kWalletLiteDocuments[] = {
    "handleWalletLiteStatus",          "handleWalletLiteStatusCompatR1C19D2",
    "handleWalletLiteDownloadsCompatR1C19D2", "handleWalletLiteVaultPolicyCompatR1C19D2",
    "handleWalletLiteCompanionPolicy", "handleWalletLiteDownloadsR1C19",
    "handleWalletLiteVaultPolicyR1C19",
};
void bindWalletLiteDocuments(Front& f, RouteHandlers& out) {
  // The outer lambda may capture everything by reference because it is used only before this
  // function returns. The inner one lives on in the map, so it copies h and refers to the caller's
  // Front, not to anything local.
  const auto bind = [&](std::string_view name, http::Response (*h)(Front&, http::Request&)) {
    out.emplace(std::string(name), [&f, h](http::Request& r) { return h(f, r); });
  };
  // The short paths are older names of the same documents.
  bind("handleWalletLiteStatus", handleWalletLiteStatus);
  // Seven names lead to four functions in this binder. A change to handleWalletLiteStatus, for
  // example, shows under both its own name and this one, so the two paths cannot drift apart.
  bind("handleWalletLiteStatusCompatR1C19D2", handleWalletLiteStatus);
  bind("handleWalletLiteCompanionPolicy", handleWalletLiteCompanionPolicy);
  bind("handleWalletLiteDownloadsR1C19", handleWalletLiteDownloadsR1C19);
  bind("handleWalletLiteDownloadsCompatR1C19D2", handleWalletLiteDownloadsR1C19);
  bind("handleWalletLiteVaultPolicyR1C19", handleWalletLiteVaultPolicyR1C19);
  bind("handleWalletLiteVaultPolicyCompatR1C19D2", handleWalletLiteVaultPolicyR1C19);
}

// ---- Public companion downloads ----
constexpr std::string_view kCompanionDownloads[] = {
    "handleWalletLitePublicCompanionDownloadR1C19", "handleWalletLitePublicCompanionZipR1C19G",
};
// The two downloads differ in kind: the first is a free function that takes the Front, the second
// a member called on it.
void bindCompanionDownloads(Front& f, RouteHandlers& out) {
  out.emplace("handleWalletLitePublicCompanionDownloadR1C19",
              [&f](http::Request& r) { return handleWalletLitePublicCompanionDownloadR1C19(f, r); });
  out.emplace("handleWalletLitePublicCompanionZipR1C19G",
              [&f](http::Request& r) { return f.handleWalletLitePublicCompanionZipR1C19G(r); });
}

// ---- Seed registry and probes ----
constexpr std::string_view kSeedsAndProbes[] = {"handleSeedRegistryR1C18", "handleLivezR1C18", "handleReadyzR1C18"};
void bindSeedsAndProbes(Front& f, RouteHandlers& out) {
  out.emplace("handleSeedRegistryR1C18", [&f](http::Request& r) { return handleSeedRegistryR1C18(f, r); });
  out.emplace("handleLivezR1C18", [&f](http::Request& r) { return handleLivezR1C18(f, r); });
  out.emplace("handleReadyzR1C18", [&f](http::Request& r) { return handleReadyzR1C18(f, r); });
}

// ---- Wallet core capability manifest ----
constexpr std::string_view kWalletCore[] = {"handleWalletCoreCapabilitiesR1C2T"};
void bindWalletCore(Front& f, RouteHandlers& out) {
  out.emplace("handleWalletCoreCapabilitiesR1C2T",
              [&f](http::Request& r) { return handleWalletCoreCapabilitiesR1C2T(f, r); });
}

// ---- Health, runtime and metrics of the service ----
constexpr std::string_view kServiceHealth[] = {"handleHealth", "handleRuntime", "handleMetrics"};
// Binds nothing, so the family's names keep whatever handlers the map already holds. The function
// must still exist, because bindRouteFamilies calls the pointer of each entry without testing it
// for null.
void bindServiceHealth(Front&, RouteHandlers&) {}

// Entries are positional: label, owned names, binder. All binders have the same type, so a list
// set beside another family's binder would still compile; check the pair when adding a row. The
// table's order is the binding order, which matters only if two binders use the same name: the
// first would win silently. The name arrays are constexpr at namespace scope, so the spans stored
// here stay valid.
constexpr RouteFamily kFamilies[] = {
    {"client-signed transfers", kClientTransfer, bindClientTransfer},
    {"output feed", kOutputFeed, bindOutputFeed},
    {"wallet authorisation and transaction status", kWalletAuth, bindWalletAuth},
    {"merchant transfers, webhooks and events", kMerchantTransfers, bindMerchantTransfers},
    {"console workspace", kConsoleWorkspace, bindConsoleWorkspace},
    {"chain visualiser data", kChainData, bindChainData},
    {"node map", kNodeMap, bindNodeMap},
    {"miner downloads", kMinerDownloads, bindMinerDownloads},
    {"chain visualiser page", kChainPage, bindChainPage},
    {"companion updater", kCompanionUpdater, bindCompanionUpdater},
    {"wallet page", kWalletPage, bindWalletPage},
    {"wallet-lite documents", kWalletLiteDocuments, bindWalletLiteDocuments},
    {"companion downloads", kCompanionDownloads, bindCompanionDownloads},
    {"seed registry and probes", kSeedsAndProbes, bindSeedsAndProbes},
    {"wallet core capabilities", kWalletCore, bindWalletCore},
    {"service health", kServiceHealth, bindServiceHealth},
};

}  // namespace

// The span refers to a table with static storage, so a caller may keep it for the life of the
// program.
std::span<const RouteFamily> RouteFamilies() { return kFamilies; }

// Handlers meant to take precedence must be in the map before this call; one emplaced afterwards
// under a bound name is ignored.
void bindRouteFamilies(Front& f, RouteHandlers& out) {
  for (const RouteFamily& fam : kFamilies) fam.bind(f, out);
}

}  // namespace kwo::product::web
