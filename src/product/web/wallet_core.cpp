/*
 * Answers a request for the wallet's capabilities with a JSON document assembled in memory. The
 * handler sets its headers, refuses methods other than GET and HEAD, and only for GET asks
 * capabilityDocument for a map of literal texts, stamps it with the service clock and writes it
 * out. The map belongs to the one request and is moved into the answer, so there is no shared copy
 * to keep in step. Changing what the wallet claims to offer means editing the literals here.
 */
#include "product/web/public_values.h"
#include "product/web/wallet_core.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/timefmt.h"
#include "product/web/answer.h"
#include "product/web/console_page.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;
using Map = PublicValue::Map;
using List = PublicValue::List;



// One entry of chain_adapters. The status is free text that nothing here checks, so a misspelt or
// new word reaches readers as it stands.
PublicValue adapter(std::string_view name, std::string_view status, std::initializer_list<std::string_view> networks) {
  Map m;
  m["name"] = scalar(std::string(name));
  m["status"] = scalar(std::string(status));
  m["networks"] = texts(networks);
  return PublicValue::Of(std::move(m));
}

// Everything but the time stamp; built on each request, it is small.
Map capabilityDocument() {
  Map m;
  m["ok"] = scalar(true);
  m["product_position"] =
      scalar("A self-custody multi-chain wallet: keys and recovery words stay on the user's machine, the service "
             "sees only public addresses and signed transactions.");
  Map boundary;
  boundary["dashboard_receives"] = texts({"public address", "raw transaction", "public chain metadata"});
  boundary["local_only"] =
      texts({"24 words", "private keys", "spend key", "scanner key", "Vault password", "TOTP secret"});
  m["private_key_boundary"] = PublicValue::Of(std::move(boundary));
  m["wallet_roles"] = texts({"main wallet", "daily wallet", "DApp isolation wallet", "watch-only wallet"});
  // Only the first entry is marked active; the other four say framework. One entry may cover
  // several networks, as the EVM one does with nine.
  m["chain_adapters"] = PublicValue::Of(List{
      adapter("KWOAdapter", "active", {"KWO R1 mainnet"}),
      adapter("EVMAdapter", "framework",
              {"Ethereum", "Linea", "Base", "BNB Chain", "Sei EVM", "Polygon", "OP", "Arbitrum", "Hyperliquid"}),
      adapter("BitcoinAdapter", "framework", {"Bitcoin"}),
      adapter("SolanaAdapter", "framework", {"Solana"}),
      adapter("TronAdapter", "framework", {"TRON"}),
  });
  m["adapter_interface"] =
      texts({"DeriveAddress", "DiscoverAssets", "FetchBalance", "FetchActivity", "EstimateFee", "BuildTransaction",
             "SimulateTransaction", "SignTransaction", "BroadcastTransaction", "TrackTransaction", "ListApprovals",
             "RevokeApproval"});
  m["security_modules"] =
      texts({"human-readable preview", "address risk center", "secret paste blocker", "pending input safety queue",
             "connected DApps model", "EVM approvals model", "spam asset quarantine", "isolated wallet roles",
             "local address book", "receive/source dropdowns", "recipient labels"});
  m["actionable_wallet_controls"] =
      texts({"create KWO wallet", "create selected multi-chain wallet", "import 12/24 words by chain",
             "receive-address dropdown", "send-source dropdown", "recipient dropdown", "label/trust/block addresses"});
  m["not_enabled_now"] = texts({"MPC seedless wallet", "Yield", "NFT marketplace",
                                "Swap/Bridge before simulation and risk guard", "arbitrary plugins touching Vault"});
  // Release markers: the sanitiser removes both and adds the three current-release members.
  m["r1c2t_unified_portfolio_security_center_marker"] = scalar("KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1");
  m["r1c2u_wallet_actionable_multichain_addressbook_marker"] =
      scalar("KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1");
  return m;
}

}  // namespace

http::Response handleWalletCoreCapabilitiesR1C2T(Front& f, http::Request& r) {
  http::Response w;
  setDashboardSecurityHeaders(w, r);
  setNoStoreHeaders(w);
  setHeader(w, "X-KWO-R1C2T-Unified-Portfolio-Security-Center", "KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1");
  setHeader(w, "X-KWO-R1C2U-Wallet-Actionable-Multichain-Addressbook",
            "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1");
  const std::string& method = r.Method();
  if (method != "GET" && method != "HEAD") {
    // The error is written into the same response, so the headers set so far stay on the refusal.
    writeErr(w, 405, "method not allowed");
    return w;
  }
  w.status = 200;
  // HEAD leaves with the status and the headers set so far, before the document is built or the
  // clock is read.
  if (method == "HEAD") return w;
  Map m = capabilityDocument();
  // floor drops the fraction of a second, so 12:00:05.9 is stamped 12:00:05. It rounds down for
  // times before 1970 too, where duration_cast would round towards zero.
  m["generated_at"] = scalar(
      FormatRFC3339(std::chrono::floor<std::chrono::seconds>(f.svc().clock().Now().time_since_epoch()).count()));
  // The map is moved into the answer, so any further member must be set before this line.
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  return w;
}

}  // namespace kwo::product::web
