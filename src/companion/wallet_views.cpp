/*
 * Builds the wallet views that the companion's HTTP handlers answer with: portfolio, home page,
 * address inspection and send preview. Vault views start from the active e-mail, load that vault
 * file, flatten its records into account rows, sort them, and then group the rows into one card
 * per chain. Inspection and preview need no vault: they work from the request body alone, and the
 * preview builds on the inspection's verdict. Only public record fields are read, so no password
 * or key is involved. The functions keep no state between calls; the server supplies just its
 * clock.
 */
#include "companion/wallet_views.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "companion/answer.h"
#include "companion/multichain_derive.h"
#include "companion/read_json.h"
#include "companion/server.h"

namespace kwo::companion {
namespace {

constexpr std::string_view kPortfolioMarker = "KWO_R1C2F_WALLET_SECURITY_PORTFOLIO=1";
constexpr std::string_view kHomeMarker = "KWO_R1C2G_UNIFIED_WALLET_HOME_ADDRESS_RISK_CENTER=1";
constexpr std::string_view kBech32Set = "acdefghjklmnpqrstuvwxyz023456789";
constexpr std::string_view kBase58Set = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kHexSet = "0123456789abcdefABCDEF";
// The order matters: a chain's position is its rank in chainOrderR1C2G, and cards are first built
// in this order. The list is also sent as supported_chains. A chain added here also needs a
// display name in displayChainR1C2F and an entry in capabilitiesForChainR1C2G, or it shows the
// fallback texts.
const std::vector<std::string> kKnownChains = {"kwo", "evm", "hyperliquid", "btc", "solana", "tron"};

// The address patterns, hand-written: linear in the length, so a huge body cannot exhaust a
// backtracking matcher's stack.
bool allIn(std::string_view s, std::string_view set) {
  // True for an empty string, so rejecting empty input rests on the minimum length that prefixed
  // checks first.
  return std::all_of(s.begin(), s.end(), [set](char c) { return set.find(c) != std::string_view::npos; });
}
// The bounds are inclusive and count only what follows the prefix. A Tron address therefore has 26
// to 41 characters in all: the T plus 25 to 40 more. Only shape is tested; no checksum is
// computed.
bool prefixed(std::string_view s, std::string_view prefix, std::string_view set, size_t min, size_t max) {
  if (!s.starts_with(prefix)) return false;
  const std::string_view rest = s.substr(prefix.size());
  return rest.size() >= min && rest.size() <= max && allIn(rest, set);
}
constexpr size_t kNoMax = std::string_view::npos;
bool isNative(std::string_view lower) { return prefixed(lower, "kwo1", kBech32Set, 20, kNoMax); }
// The prefix must be a lower-case 0x, while the 40 hex digits may be in either case; the caller
// passes the address as typed, not lower-cased.
bool isEVM(std::string_view s) { return prefixed(s, "0x", kHexSet, 40, 40); }
bool isTron(std::string_view s) { return prefixed(s, "T", kBase58Set, 25, 40); }
bool isBitcoin(std::string_view lower) {
  return prefixed(lower, "bc1p", kBech32Set, 20, kNoMax) || prefixed(lower, "bc1q", kBech32Set, 20, kNoMax);
}
// With an empty prefix this accepts base58 text of 32 to 44 characters whatever it starts with.
// That overlaps other formats: a 34-character Tron address passes too, so the test is meaningful
// only after the more specific ones have failed.
bool isBase58(std::string_view s) { return prefixed(s, "", kBase58Set, 32, 44); }

// An empty list becomes an empty JSON array, not null, so a client can iterate over it without a
// check.
json::Value textArray(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Counts bytes, not characters; input of n bytes or fewer comes back whole.
std::string lastBytes(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

std::string nowText(const Clock& clock) { return FormatRFC3339(clock.UnixSeconds()); }

json::Value accountsJSON(const std::vector<clientPortfolioAccountR1C2F>& accounts) {
  json::Value a = json::Value::array();
  for (const auto& acc : accounts) a.push_back(acc.ToJSON());
  return a;
}

json::Value cardsJSON(const std::vector<clientUnifiedChainCardR1C2G>& cards) {
  json::Value a = json::Value::array();
  for (const auto& c : cards) a.push_back(c.ToJSON());
  return a;
}

// The status is 200 even when the record reports a blocked address: the verdict travels in the
// body, and error statuses are left to requests that could not be read or vaults that could not be
// loaded.
http::Response recordAnswer(json::Value record) {
  return writeClientJSON(200, AnswerValue::Record(std::move(record)));
}

}  // namespace

// Label, derivation path and tags are left out when empty; the other members are present even if
// their text is empty, so a client can rely on them.
json::Value clientPortfolioAccountR1C2F::ToJSON() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["kind"] = kind;
  if (!label.empty()) o["label"] = label;
  o["chain"] = chain;
  o["network"] = network;
  o["address"] = address;
  o["address_short"] = address_short;
  if (!derivation_path.empty()) o["derivation_path"] = derivation_path;
  o["balance_text"] = balance_text;
  o["fiat_text"] = fiat_text;
  o["risk_tier"] = risk_tier;
  o["trust_label"] = trust_label;
  if (!tags.empty()) o["tags"] = textArray(tags);
  o["source"] = source;
  return o;
}

json::Value clientAddressInspectR1C2F::ToJSON() const {
  json::Value o = json::Value::object();
  o["address"] = address;
  o["primary_chain"] = primary_chain;
  o["candidate_chains"] = textArray(candidate_chains);
  o["format_ok"] = format_ok;
  o["risk_tier"] = risk_tier;
  o["trust_label"] = trust_label;
  o["requires_network_pick"] = requires_network_pick;
  o["requires_full_tail_check"] = requires_full_tail_check;
  o["address_tail"] = address_tail;
  o["findings"] = textArray(findings);
  o["marker"] = marker;
  return o;
}

// A chain without accounts has no primary_address or primary_short member, whereas account_count
// is still sent as 0.
json::Value clientUnifiedChainCardR1C2G::ToJSON() const {
  json::Value o = json::Value::object();
  o["chain"] = chain;
  o["name"] = name;
  o["enabled"] = enabled;
  o["account_count"] = account_count;
  if (!primary_address.empty()) o["primary_address"] = primary_address;
  if (!primary_short.empty()) o["primary_short"] = primary_short;
  o["balance_text"] = balance_text;
  o["fiat_text"] = fiat_text;
  o["risk_state"] = risk_state;
  o["profile"] = profile;
  o["capabilities"] = textArray(capabilities);
  o["next_action"] = next_action;
  o["scanner_status"] = scanner_status;
  return o;
}

// Keeps the first 10 and last 8 bytes around an ellipsis, so a 42-character 0x address shows 18 of
// its own characters. Text of up to 18 bytes is returned whole, as the two ends would already
// cover it. The result is for display and cannot be turned back into the address.
std::string shortAddressR1C2F(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() <= 18) return std::string(s);
  return std::string(s.substr(0, 10)) + "\u2026" + std::string(s.substr(s.size() - 8));
}

std::string displayChainR1C2F(std::string_view chain) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"btc", "Bitcoin"}, {"evm", "EVM"}, {"kwo", "KWO"}, {"tron", "Tron"}, {"solana", "Solana"},
      {"hyperliquid", "Hyperliquid"}};
  // The lookup uses the normalised name, but the fallback returns the caller's own trimmed text,
  // so an unlisted chain keeps the spelling it came with.
  if (auto it = kNames.find(normalizeMultiChainNameR1C2E(chain)); it != kNames.end()) return it->second;
  const std::string_view t = TrimSpace(chain);
  return t.empty() ? "Unknown" : std::string(t);
}

int chainOrderR1C2G(std::string_view chain) {
  const std::string n = normalizeMultiChainNameR1C2E(chain);
  for (size_t i = 0; i < kKnownChains.size(); ++i)
    if (kKnownChains[i] == n) return int(i);
  // Any value above the last known index would do: unlisted chains share this rank and sort after
  // the known ones.
  return 99;
}

// Descriptive text for the cards only; nothing here switches a feature on or off. An unlisted
// chain gets the single generic entry, so the list is never empty.
std::vector<std::string> capabilitiesForChainR1C2G(std::string_view chain) {
  const std::string n = normalizeMultiChainNameR1C2E(chain);
  if (n == "kwo") return {"local vault", "proof-spendable scan", "plain preview", "pending input guard", "receive QR"};
  if (n == "evm")
    return {"shared 0x address", "token scan planned", "approvals center planned", "DApp permission obrin"};
  if (n == "hyperliquid")
    return {"shared 0x address", "account view", "trading signature planned", "DApp-isolated recommended"};
  if (n == "btc") return {"Taproot address", "PSBT signing planned", "watch-only balance planned"};
  if (n == "solana") return {"Solana address", "spam asset isolation planned", "transaction preview planned"};
  if (n == "tron") return {"TRON address", "resource fee preview planned", "approval scan planned"};
  return {"local vault metadata"};
}

// Matches the address against each format, collects findings, and then derives the tier and trust
// label from them. The order is essential: each finding must be added before the tier is chosen,
// since a single one is enough to rule out low. With an unrecognised format the tier is blocked,
// whatever else was found.
clientAddressInspectR1C2F inspectAddressR1C2F(std::string_view address, std::string_view expectedChain,
                                              bool firstUse) {
  clientAddressInspectR1C2F out;
  const std::string_view addr = TrimSpace(address);
  const std::string lower = ToLowerASCII(addr);
  // The expected chain goes through the same normaliser as stored chain names, so it can be
  // compared directly with the lower-case candidate names below.
  const std::string expected = normalizeMultiChainNameR1C2E(expectedChain);
  out.address = std::string(addr);
  out.primary_chain = "unknown";
  bool matched = false;
  if (isNative(lower)) {
    out.candidate_chains = {"kwo"};
    out.primary_chain = "kwo";
    matched = true;
  }
  // One 0x address serves both chains, so this branch yields two candidates and a finding. An EVM
  // address is therefore rated review at best, even for a known recipient with the right chain
  // selected.
  if (isEVM(addr)) {
    out.candidate_chains.push_back("evm");
    out.candidate_chains.push_back("hyperliquid");
    out.primary_chain = "evm";
    out.findings.push_back(
        "EVM-format address can be used by multiple EVM-compatible networks; select the network explicitly.");
    matched = true;
  }
  // The native, EVM, Tron and Bitcoin patterns start differently (kwo1, 0x, T, bc1), so at most
  // one of these four branches runs and primary_chain is not overwritten by a later one.
  if (isTron(addr)) {
    out.candidate_chains.push_back("tron");
    out.primary_chain = "tron";
    matched = true;
  }
  if (isBitcoin(lower)) {
    out.candidate_chains.push_back("btc");
    out.primary_chain = "btc";
    matched = true;
  }
  // Tried last because the other formats can also be plain base58 text; without the matched guard
  // a Tron address would gain Solana as a second candidate. The finding added here means a Solana
  // address is rated review at best.
  if (!matched && isBase58(addr)) {
    out.candidate_chains.push_back("solana");
    out.primary_chain = "solana";
    out.findings.push_back("Base58 address detected; verify this is the intended Solana recipient before signing.");
    matched = true;
  }
  out.format_ok = matched;
  if (addr.empty())
    out.findings.push_back("Recipient address is empty.");
  else if (!matched)
    out.findings.push_back("Address format is not recognized by the local risk engine.");
  // An empty expectation or "all" means no chain was chosen, so there is nothing to compare. An
  // unrecognised address is skipped because it is blocked anyway. Example: a bc1q address with
  // "tron" expected gets a mismatch finding, which moves it from low to review.
  if (!expected.empty() && expected != "all" && matched) {
    bool fits = false;
    for (const auto& c : out.candidate_chains)
      if (c == expected || (expected == "hyperliquid" && c == "evm")) fits = true;
    if (!fits) out.findings.push_back("Address format does not match selected chain " + displayChainR1C2F(expected) + ".");
  }
  if (firstUse) out.findings.push_back("First-time recipient: confirm the full address tail before signing.");
  // Low remains only for a native, Tron or Bitcoin address that is not a first use and fits the
  // expected chain, if one was given.
  if (!matched)
    out.risk_tier = "blocked";
  else if (firstUse || out.candidate_chains.size() > 1 || !out.findings.empty())
    out.risk_tier = "review";
  else
    out.risk_tier = "low";
  // The label first_use covers more than new recipients: any finding leads to it, so a known EVM
  // address, which carries the network finding, is labelled this way too.
  if (!matched)
    out.trust_label = "invalid";
  else if (firstUse || !out.findings.empty())
    out.trust_label = "first_use";
  else
    out.trust_label = "known_or_format_only";
  out.requires_network_pick = out.candidate_chains.size() > 1;
  out.requires_full_tail_check = firstUse || out.risk_tier != "low";
  // Eight bytes, matching the "final 8 characters" promised in the first_use_tail_check text and
  // the tail length in shortAddressR1C2F; change them together.
  out.address_tail = lastBytes(addr, 8);
  out.marker = std::string(kPortfolioMarker);
  return out;
}

// Turns the vault's two record lists into one list of rows. Balances, prices and the low tier are
// fixed texts, as nothing is scanned or inspected here. The sealed mnemonic fields are not copied,
// so these rows can go to the dashboard.
std::vector<clientPortfolioAccountR1C2F> portfolioFromVaultR1C2F(const clientVaultFileR1C19& v) {
  std::vector<clientPortfolioAccountR1C2F> out;
  int n = 0;
  for (const auto& w : v.wallets) {
    // Counts each wallet, named or not, so a default label gives the position in the file: if the
    // first wallet is named and the second is not, the second becomes "KWO wallet 2". The sort
    // below does not renumber.
    ++n;
    clientPortfolioAccountR1C2F a;
    a.id = w.id;
    a.kind = "native";
    a.label = std::string(TrimSpace(w.label));
    if (a.label.empty()) a.label = "KWO wallet " + std::to_string(n);
    a.chain = "kwo";
    a.network = "KWO R1";
    a.address = w.address;
    a.address_short = shortAddressR1C2F(w.address);
    a.balance_text = "scan locally";
    a.fiat_text = "not priced";
    a.risk_tier = "low";
    a.trust_label = "my_address";
    a.tags = {"local vault", "privacy signing"};
    a.source = "local-companion-vault";
    out.push_back(std::move(a));
  }
  for (const auto& m : v.multichain_accounts) {
    clientPortfolioAccountR1C2F a;
    a.id = m.id;
    a.kind = "multichain";
    a.chain = normalizeMultiChainNameR1C2E(m.chain);
    a.label = std::string(TrimSpace(m.label));
    if (a.label.empty()) a.label = displayChainR1C2F(m.chain) + " account";
    a.network = displayChainR1C2F(m.chain);
    a.address = m.address;
    a.address_short = shortAddressR1C2F(m.address);
    a.derivation_path = m.derivation_path;
    a.balance_text = "scanner not connected";
    a.fiat_text = "not priced";
    a.risk_tier = "low";
    a.trust_label = "my_address";
    a.tags = {"watch-only balance pending", "secret encrypted locally"};
    if (m.chain == "evm" || m.chain == "hyperliquid") a.tags.push_back("shared EVM address");
    a.source = "local-companion-vault";
    out.push_back(std::move(a));
  }
  // Chain first, then address: two accounts of one chain never keep file order by accident.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.chain != y.chain) return x.chain < y.chain;
    return x.address < y.address;
  });
  return out;
}

// Produces a card for each known chain, with or without accounts, plus one for each other chain
// found in the rows. The groups hold pointers into the accounts argument, so that vector must stay
// unchanged while this runs; the finished cards copy what they need.
std::vector<clientUnifiedChainCardR1C2G> buildUnifiedChainCardsR1C2G(
    const std::vector<clientPortfolioAccountR1C2F>& accounts) {
  std::map<std::string, std::vector<const clientPortfolioAccountR1C2F*>> groups;
  std::vector<std::string> chains = kKnownChains;
  for (const auto& a : accounts) {
    std::string c = normalizeMultiChainNameR1C2E(a.chain);
    // An empty chain name is gathered under "unknown", so its accounts still get a card.
    if (c.empty()) c = "unknown";
    if (std::find(chains.begin(), chains.end(), c) == chains.end()) chains.push_back(c);
    groups[c].push_back(&a);
  }
  std::vector<clientUnifiedChainCardR1C2G> cards;
  for (const auto& chain : chains) {
    // Indexing creates an empty group for a chain without accounts, which then yields a disabled
    // card.
    const auto& group = groups[chain];
    const bool any = !group.empty();
    clientUnifiedChainCardR1C2G c;
    c.chain = chain;
    c.name = displayChainR1C2F(chain);
    c.enabled = any;
    c.account_count = int64_t(group.size());
    if (any) {
      // The first row of the group becomes the primary one. With rows from portfolioFromVaultR1C2F
      // that is the lowest address in byte order, not the oldest wallet, so adding an account can
      // change it.
      c.primary_address = group.front()->address;
      c.primary_short = shortAddressR1C2F(group.front()->address);
    }
    c.balance_text = "local scan required";
    c.fiat_text = "pricing disabled";
    c.risk_state = any ? "low" : "setup_needed";
    c.profile = any ? "local-first" : "not enabled";
    c.capabilities = capabilitiesForChainR1C2G(chain);
    if (chain == "evm" || chain == "hyperliquid")
      c.next_action = "Review DApp permissions and approvals before signing.";
    else
      c.next_action = any ? "Open preview before any signing request."
                          : "Import or create a local Companion account for this chain.";
    c.scanner_status = any ? "local vault account present" : "no local account";
    cards.push_back(std::move(c));
  }
  // Unlisted chains all have rank 99, and a stable sort keeps them in the order in which the rows
  // first named them.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const auto& x, const auto& y) { return chainOrderR1C2G(x.chain) < chainOrderR1C2G(y.chain); });
  return cards;
}

// Fixed descriptive tables for the client to show. inspectAddressR1C2F does not read them and uses
// its own tier and label strings, so editing a text here changes no verdict, and changing a
// verdict there calls for a look at these texts.
json::Value defaultAddressRiskCenterR1C2G() {
  struct Tier {
    const char *tier, *meaning, *rule;
  };
  static constexpr Tier kTiers[] = {
      {"my_address", "Address derived from the current local Vault.", "Allow without extra tail confirmation."},
      {"trusted", "User-approved address book entry.", "Allow after normal preview."},
      {"first_use", "Recipient has not been confirmed before.", "Require address tail confirmation."},
      {"blocked", "Invalid or explicitly blocked address.", "Do not sign."},
  };
  struct Rule {
    const char *id, *severity, *summary;
  };
  static constexpr Rule kRules[] = {
      {"wrong_chain_format", "block",
       "Recipient format must match the selected chain or require explicit network selection."},
      {"first_use_tail_check", "review", "First-time addresses show the final 8 characters for manual confirmation."},
      {"evm_shared_address", "review",
       "0x addresses can exist on several EVM-compatible networks; choose the target network."},
      {"clipboard_change_guard", "review",
       "The UI keeps the entered recipient visible and encourages tail verification before signing."},
      {"kwo_pending_input_guard", "block",
       "KWO transfers continue to use sequential signing and pending input exclusion."},
  };
  json::Value o = json::Value::object();
  o["mode"] = "local_companion_rules";
  o["default_policy"] = "first-use recipients require review; wrong-chain formats are blocked before signing";
  json::Value tiers = json::Value::array();
  for (const auto& t : kTiers) {
    json::Value e = json::Value::object();
    e["tier"] = t.tier;
    e["meaning"] = t.meaning;
    e["signing_rule"] = t.rule;
    tiers.push_back(std::move(e));
  }
  o["address_tiers"] = std::move(tiers);
  json::Value rules = json::Value::array();
  for (const auto& r : kRules) {
    json::Value e = json::Value::object();
    e["id"] = r.id;
    e["severity"] = r.severity;
    e["summary"] = r.summary;
    rules.push_back(std::move(e));
  }
  o["rule_set"] = std::move(rules);
  o["clipboard_guard"] = true;
  o["first_address_check"] = true;
  o["wrong_chain_check"] = true;
  o["marker"] = kHomeMarker;
  return o;
}

// Fixed descriptions, independent of the vault. The limit policies are text for display; no
// function here consults them.
json::Value walletProfilesR1C2G() {
  struct Profile {
    const char *profile, *purpose, *risk, *limit;
  };
  static constexpr Profile kProfiles[] = {
      {"main", "Long-term local Vault account.", "low", "No DApp requests by default."},
      {"daily", "Normal receive/send wallet.", "standard", "Preview required for every send."},
      {"dapp-isolated", "High-risk DApp interactions.", "review", "Use small balances and review approvals."},
      {"watch-only", "Observation without signing material.", "low", "No signing capability."},
      {"miner", "Mining payout address.", "guarded", "Keep backup offline and avoid DApp use."},
  };
  json::Value a = json::Value::array();
  for (const auto& p : kProfiles) {
    json::Value e = json::Value::object();
    e["profile"] = p.profile;
    e["purpose"] = p.purpose;
    e["default_risk"] = p.risk;
    e["limit_policy"] = p.limit;
    a.push_back(std::move(e));
  }
  return a;
}

// A null vault means there is no active one. The answer then keeps the same shape with ok still
// true: six disabled cards, no activity, an empty e-mail and texts that ask the user to unlock or
// register. The caller passes the time, so generated_at and the activity entries carry the same
// stamp.
json::Value unifiedHomeFromVaultR1C2G(const clientVaultFileR1C19* v, const std::string& t) {
  std::vector<clientPortfolioAccountR1C2F> accounts;
  if (v != nullptr) accounts = portfolioFromVaultR1C2F(*v);
  const auto cards = buildUnifiedChainCardsR1C2G(accounts);
  // Counts cards with at least one account, so three EVM accounts and one Bitcoin account give
  // total_accounts 4 and enabled_chains 2.
  const int64_t enabled = std::count_if(cards.begin(), cards.end(), [](const auto& c) { return c.enabled; });
  json::Value summary = json::Value::object();
  summary["total_accounts"] = int64_t(accounts.size());
  summary["enabled_chains"] = enabled;
  summary["supported_chains"] = textArray(kKnownChains);
  summary["total_assets_text"] = v ? "pricing disabled until scanners are connected" : "Vault locked";
  summary["native_kwo_status"] = v ? "local scan + proof-spendable accounting" : "";
  summary["companion_boundary"] =
      v ? "mnemonics and private keys stay inside 127.0.0.1:28999" : "unlock local Companion to load accounts";
  summary["advanced_hidden"] = true;
  json::Value activity = json::Value::array();
  if (v != nullptr) {
    auto entry = [&t](const char* kind, const char* title, const char* detail) {
      json::Value e = json::Value::object();
      e["at"] = t;
      e["chain"] = "all";
      e["kind"] = kind;
      e["title"] = title;
      e["detail"] = detail;
      e["risk"] = "low";
      return e;
    };
    activity.push_back(entry("home_refresh", "Unified wallet home rebuilt",
                             "Local Companion rebuilt the view from encrypted Vault metadata only."));
    activity.push_back(entry("safety_policy", "Address risk center active",
                             "First-use, wrong-chain and KWO pending-input guards are visible before signing."));
  }
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["email"] = v ? v->email : "";
  o["generated_at"] = t;
  o["dashboard_receives_secrets"] = false;
  o["summary"] = std::move(summary);
  o["chain_cards"] = cardsJSON(cards);
  o["activity"] = std::move(activity);
  o["risk_center"] = defaultAddressRiskCenterR1C2G();
  o["wallet_profiles"] = walletProfilesR1C2G();
  o["recommended_next_action"] = v ? "Import/create local accounts, then use Address Risk Center before signing."
                                   : "Register or login to the local Vault first.";
  o["marker"] = kHomeMarker;
  return o;
}

// Describes a transfer in plain sentences and rates it; nothing is signed, sent or stored. Amount,
// fee and available balance are handled as text, not parsed as numbers, so they appear in the
// summary as the request gave them, the first two trimmed.
json::Value previewR1C2F(const clientPreviewRequestR1C2F& r) {
  std::string asset(TrimSpace(r.asset));
  const std::string chainName = displayChainR1C2F(r.chain);
  // Without an asset, the chain's display name in ASCII capitals stands in: "btc" becomes
  // "Bitcoin" and then "BITCOIN".
  if (asset.empty()) {
    asset = chainName;
    for (auto& c : asset)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  // A recipient without a label counts as new even if the request says otherwise, so leaving out
  // the label can only make the rating stricter.
  const bool firstUse = r.first_interaction || TrimSpace(r.recipient_label).empty();
  const auto inspection = inspectAddressR1C2F(r.to_address, r.chain, firstUse);
  std::vector<std::string> findings = inspection.findings;
  if (TrimSpace(r.amount).empty()) findings.push_back("Amount is empty.");
  if (TrimSpace(r.fee).empty())
    findings.push_back("Network fee is not estimated yet; sign only after a fee quote is available.");
  std::string risk = inspection.risk_tier;
  // The inspection knows nothing of amount or fee, so their findings are applied here. Example: a
  // labelled bc1q address on btc with an amount but no fee is low in address_inspection and review
  // in risk_tier. Only low is raised; blocked stays blocked.
  if (risk == "low" && !findings.empty()) risk = "review";
  std::vector<std::string> summary = {
      "You will send " + std::string(TrimSpace(r.amount)) + " " + asset + " on " + chainName + ".",
      "Recipient: " + shortAddressR1C2F(r.to_address),
      "Estimated fee: " + std::string(TrimSpace(r.fee)),
      "Secrets stay in the local Companion; dashboard receives no mnemonic or private key.",
  };
  if (!r.available.empty()) summary.push_back("Available before sending: " + r.available + " " + asset + ".");
  // Follows the inspection's flag, not the raised risk above, so a missing fee alone does not ask
  // the user to confirm the tail.
  if (inspection.requires_full_tail_check) summary.push_back("Confirm address tail: " + inspection.address_tail);
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["plain_summary"] = textArray(summary);
  o["risk_tier"] = risk;
  // Only an unrecognised or empty address stops the flow; an empty amount or fee leaves this true
  // and shows up as a finding.
  o["can_proceed"] = risk != "blocked";
  o["findings"] = textArray(findings);
  o["address_inspection"] = inspection.ToJSON();
  o["queue_policy"] = "sequential signing; pending selected inputs stay frozen until node acknowledgement or release";
  o["dashboard_receives_secrets"] = false;
  o["marker"] = kPortfolioMarker;
  return o;
}

// Needs an active vault and answers 404 both when none is set and when its file cannot be loaded.
// The vault is read without a password, since the rows use only its unsealed fields.
http::Response clientScannerServer::handleVaultPortfolioR1C2F(http::Request&) {
  const std::string email = readActiveVaultEmail();
  if (email.empty()) return writeClientErr(404, "no active vault");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  const auto accounts = portfolioFromVaultR1C2F(*v);
  // A set, so several accounts on one chain count once in chain_count.
  std::set<std::string> chains;
  for (const auto& a : accounts) chains.insert(a.chain);
  const std::string t = nowText(clock_);
  json::Value timeline = json::Value::array();
  json::Value entry = json::Value::object();
  entry["at"] = t;
  entry["chain"] = "all";
  entry["type"] = "portfolio_refresh";
  entry["summary"] = "Local portfolio view rebuilt from encrypted Companion Vault metadata.";
  timeline.push_back(std::move(entry));
  json::Value security = json::Value::object();
  security["risk_engine"] = "local plain-language preview";
  security["plain_preview"] = true;
  security["address_book_enabled"] = true;
  security["approval_center_planned"] = true;
  security["dapp_permissions_planned"] = true;
  security["isolation_labels"] = textArray({"main", "daily", "dapp-isolated", "watch-only"});
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["email"] = v->email;
  o["generated_at"] = t;
  o["total_accounts"] = int64_t(accounts.size());
  o["chain_count"] = int64_t(chains.size());
  o["local_only"] = true;
  o["dashboard_receives_secrets"] = false;
  o["accounts"] = accountsJSON(accounts);
  o["timeline"] = std::move(timeline);
  o["security_summary"] = std::move(security);
  o["marker"] = kPortfolioMarker;
  return recordAnswer(std::move(o));
}

// Unlike the portfolio handler, having no active vault is a normal case here and gets the locked
// home view with status 200. An active vault that fails to load is still a 404, so the two
// situations stay distinguishable.
http::Response clientScannerServer::handleUnifiedWalletHomeR1C2G(http::Request&) {
  const std::string email = readActiveVaultEmail();
  const std::string t = nowText(clock_);
  if (email.empty()) return recordAnswer(unifiedHomeFromVaultR1C2G(nullptr, t));
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  return recordAnswer(unifiedHomeFromVaultR1C2G(&*v, t));
}

http::Response clientScannerServer::handleAddressRiskCenterR1C2G(http::Request&) {
  return writeClientJSON(200, AnswerValue::Of(AnswerValue::Map{
                                  {"ok", Bool(true)},
                                  {"risk_center", AnswerValue::Record(defaultAddressRiskCenterR1C2G())},
                                  {"wallet_profiles", AnswerValue::Record(walletProfilesR1C2G())},
                                  {"marker", Text(std::string(kHomeMarker))},
                              }));
}

// Takes first_interaction exactly as sent; the preview handler also treats a missing recipient
// label as a first use, so the same address can be rated more strictly there.
http::Response clientScannerServer::handleWalletAddressInspectR1C2F(http::Request& req) {
  clientInspectRequestR1C2F r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  return recordAnswer(inspectAddressR1C2F(r.address, r.expected_chain, r.first_interaction).ToJSON());
}

http::Response clientScannerServer::handleWalletPreviewR1C2F(http::Request& req) {
  clientPreviewRequestR1C2F r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  return recordAnswer(previewR1C2F(r));
}

// A constant answer that reads neither the request nor a vault. Both lists are sent as empty
// arrays, so a client can render them without a special case.
http::Response clientScannerServer::handleDAppPermissionsR1C2F(http::Request&) {
  return writeClientJSON(
      200, AnswerValue::Of(AnswerValue::Map{
               {"ok", Bool(true)},
               {"connected_dapps", AnswerValue::Record(json::Value::array())},
               {"approvals", AnswerValue::Record(json::Value::array())},
               {"mode", Text("local_permission_center_placeholder")},
               {"note", Text("DApp permissions and approvals center is present as a safe empty obrin; chain-specific "
                             "revoke/sign support is enabled in later guarded releases.")},
               {"marker", Text(std::string(kPortfolioMarker))},
           }));
}

}  // namespace kwo::companion
