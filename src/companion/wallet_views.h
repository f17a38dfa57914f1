// The wallet views the page shows before anything is signed: the portfolio and the unified home
// built from vault metadata only (no mnemonic opened, no balance fetched, no price known), the
// address risk centre, the address inspection and the plain-language send preview. No state, no
// lock: each request reads what it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "companion/read_json.h"
#include "companion/vault_store.h"

namespace kwo::companion {

struct clientPortfolioAccountR1C2F {
  std::string id, kind, label, chain, network, address, address_short, derivation_path, balance_text, fiat_text,
      risk_tier, trust_label;
  std::vector<std::string> tags;
  std::string source;
  json::Value ToJSON() const;
};

struct clientAddressInspectR1C2F {
  std::string address, primary_chain;
  std::vector<std::string> candidate_chains;
  bool format_ok = false;
  std::string risk_tier, trust_label;
  bool requires_network_pick = false, requires_full_tail_check = false;
  std::string address_tail;
  std::vector<std::string> findings;
  std::string marker;
  json::Value ToJSON() const;
};

struct clientUnifiedChainCardR1C2G {
  std::string chain, name;
  bool enabled = false;
  int64_t account_count = 0;
  std::string primary_address, primary_short, balance_text, fiat_text, risk_state, profile;
  std::vector<std::string> capabilities;
  std::string next_action, scanner_status;
  json::Value ToJSON() const;
};

struct clientInspectRequestR1C2F {
  std::string address, expected_chain;
  bool first_interaction = false;
  void bindJSON(JSONFields& f) {
    f.Text("address", address);
    f.Text("expected_chain", expected_chain);
    f.Bool("first_interaction", first_interaction);
  }
};

// "from_address" and "advanced_mode" are read and not used.
struct clientPreviewRequestR1C2F {
  std::string chain, from_address, to_address, amount, fee, available, asset, recipient_label;
  bool first_interaction = false, advanced_mode = false;
  void bindJSON(JSONFields& f) {
    f.Text("chain", chain);
    f.Text("from_address", from_address);
    f.Text("to_address", to_address);
    f.Text("amount", amount);
    f.Text("fee", fee);
    f.Text("available", available);
    f.Text("asset", asset);
    f.Text("recipient_label", recipient_label);
    f.Bool("first_interaction", first_interaction);
    f.Bool("advanced_mode", advanced_mode);
  }
};

// Trimmed; longer than 18 bytes: the first 10 bytes, "…" and the last 8.
std::string shortAddressR1C2F(std::string_view s);
std::string displayChainR1C2F(std::string_view chain);
int chainOrderR1C2G(std::string_view chain);
std::vector<std::string> capabilitiesForChainR1C2G(std::string_view chain);
clientAddressInspectR1C2F inspectAddressR1C2F(std::string_view address, std::string_view expectedChain,
                                              bool firstUse);
std::vector<clientPortfolioAccountR1C2F> portfolioFromVaultR1C2F(const clientVaultFileR1C19& v);
std::vector<clientUnifiedChainCardR1C2G> buildUnifiedChainCardsR1C2G(
    const std::vector<clientPortfolioAccountR1C2F>& accounts);
json::Value defaultAddressRiskCenterR1C2G();
json::Value walletProfilesR1C2G();
// The preview answer of a request.
json::Value previewR1C2F(const clientPreviewRequestR1C2F& r);
// The home answer of a vault at an RFC 3339 time; a null vault gives the locked home.
json::Value unifiedHomeFromVaultR1C2G(const clientVaultFileR1C19* v, const std::string& generatedAt);

}  // namespace kwo::companion
