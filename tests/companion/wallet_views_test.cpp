// The wallet views: the address inspection and the preview as one table of the edge cases, the
// portfolio and home built from a real vault file, the short form's boundary, and which answers
// the answer filter stamps (free objects) or leaves alone (declared records).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "companion/answer.h"
#include "companion/route_rig.h"
#include "companion/vault_store.h"
#include "companion/wallet_views.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;

// Changes ASCII letters only, on its own copy of the text. It turns a valid address into its
// upper-case spelling.
std::string ToUpperForTest(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// 46 characters, ending in "qqqqqqx7", the eight that the tail checks below expect.
const std::string kRing = "kwo1" + std::string(40, 'q') + "x7";
const std::string kEVM = "0x52908400098527886E0F7030069857D2E4169EE7";
const std::string kBase58 = "7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV7";  // 44, no leading T

// Three results move together in these rows: "low" goes with "known_or_format_only" and no tail
// check, "review" with "first_use" and "blocked" with "invalid", both with a tail check. The rows
// also mark the length limit of the "bc1p" form: 24 characters are recognised, 23 are not.
TEST(WalletViews, InspectionEdgeCases) {
  struct Case {
    // "expected" is the chain the user selected, an input, and not an expected result. Both "" and
    // "all" stand for no particular chain, so they add no mismatch finding.
    std::string address, expected;
    // The last input; the members from "primary" on are what the inspection must return.
    bool firstUse;
    std::string primary;
    std::vector<std::string> candidates, findings;
    std::string risk, trust;
    // "pick" is true in the EVM rows, even when "hyperliquid" was already selected, because the
    // same address is valid on several networks.
    bool pick, tail;
  } cases[] = {
      {"", "", false, "unknown", {}, {"Recipient address is empty."}, "blocked", "invalid", false, true},
      {kEVM, "btc", false, "evm", {"evm", "hyperliquid"},
       {"EVM-format address can be used by multiple EVM-compatible networks; select the network explicitly.",
        "Address format does not match selected chain Bitcoin."},
       "review", "first_use", true, true},
      {kEVM, "hyperliquid", false, "evm", {"evm", "hyperliquid"},
       {"EVM-format address can be used by multiple EVM-compatible networks; select the network explicitly."},
       "review", "first_use", true, true},
      {" " + ToUpperForTest(kRing) + " ", "kwo", false, "kwo", {"kwo"}, {}, "low", "known_or_format_only", false, false},
      {kRing, "all", true, "kwo", {"kwo"}, {"First-time recipient: confirm the full address tail before signing."},
       "review", "first_use", false, true},
      {kBase58, "", false, "solana", {"solana"},
       {"Base58 address detected; verify this is the intended Solana recipient before signing."}, "review",
       "first_use", false, true},
      {"not an address", "kwo", false, "unknown", {}, {"Address format is not recognized by the local risk engine."},
       "blocked", "invalid", false, true},
      {"bc1p" + std::string(20, 'q'), "btc", false, "btc", {"btc"}, {}, "low", "known_or_format_only", false, false},
      {"bc1p" + std::string(19, 'q'), "", false, "unknown", {}, {"Address format is not recognized by the local risk engine."},
       "blocked", "invalid", false, true},
      {"T" + std::string(33, 'R'), "tron", false, "tron", {"tron"}, {}, "low", "known_or_format_only", false, false},
  };
  for (const auto& c : cases) {
    const auto got = inspectAddressR1C2F(c.address, c.expected, c.firstUse);
    // Names the row in the output of each failed check below, as the loop shares these lines
    // between rows.
    SCOPED_TRACE(c.address + " / " + c.expected);
    const std::string trimmed(TrimSpace(c.address));
    // The address comes back trimmed but otherwise as typed. The upper-case row is recognised as
    // "kwo" and still keeps its capitals.
    EXPECT_EQ(got.address, trimmed);
    EXPECT_EQ(got.primary_chain, c.primary);
    EXPECT_EQ(got.candidate_chains, c.candidates);
    // Derived from the primary chain and not stored per row: a format is good exactly when a chain
    // was recognised.
    EXPECT_EQ(got.format_ok, c.primary != "unknown");
    EXPECT_EQ(got.findings, c.findings);
    EXPECT_EQ(got.risk_tier, c.risk);
    EXPECT_EQ(got.trust_label, c.trust);
    EXPECT_EQ(got.requires_network_pick, c.pick);
    EXPECT_EQ(got.requires_full_tail_check, c.tail);
    // The tail is the last eight bytes, or the whole address when it has no more than eight. "not
    // an address" has 14, so its tail is " address" with the blank in front.
    EXPECT_EQ(got.address_tail, trimmed.size() > 8 ? trimmed.substr(trimmed.size() - 8) : trimmed);
  }
}

// Checks the lookup tables mainly at their fallbacks, where a chain is unknown or blank, and the
// short form on both sides of its limit.
TEST(WalletViews, ShortFormsAndTables) {
  EXPECT_EQ(shortAddressR1C2F("  abcdefghijklmnopqr "), "abcdefghijklmnopqr");  // 18 bytes
  // One byte over the limit: the first ten and the last eight remain and just the "k" is replaced.
  // The ellipsis takes three bytes in UTF-8, so this result is longer in bytes than the input.
  EXPECT_EQ(shortAddressR1C2F("abcdefghijklmnopqrs"), "abcdefghij\u2026lmnopqrs");  // 19 bytes
  EXPECT_EQ(displayChainR1C2F(" Ethereum "), "EVM");
  // An unknown chain is shown under its own name, trimmed; a blank one becomes "Unknown".
  EXPECT_EQ(displayChainR1C2F(" Dogecoin "), "Dogecoin");
  EXPECT_EQ(displayChainR1C2F(" "), "Unknown");
  EXPECT_EQ(chainOrderR1C2G("tron"), 5);
  // A chain outside the table gets 99, a place behind "tron" with its 5.
  EXPECT_EQ(chainOrderR1C2G("dogecoin"), 99);
  EXPECT_EQ(capabilitiesForChainR1C2G("other"), std::vector<std::string>{"local vault metadata"});
}

// The preview runs the address inspection, then adds its own findings on amount and fee after
// those of the inspection. A "review" tier still lets the user proceed; "blocked" does not.
TEST(WalletViews, Preview) {
  struct Case {
    Json request;
    std::string risk;
    bool proceed;
    // Both lists are compared in order. When no asset is sent, the unit is the chain's display
    // name in capitals, so "btc" gives "BITCOIN"; a given asset such as "kwo" is used as written.
    // An empty amount leaves two blanks in the first sentence.
    std::vector<std::string> findings, summary;
    // Kept apart from "risk" because a missing fee raises the answer to "review" while the nested
    // inspection stays "low". The tail line follows the inspection, so the second row has none.
    std::string inspectionRisk;
  } cases[] = {
      // An empty label counts as a first use and adds the tail line.
      {{{"chain", "kwo"}, {"to_address", kRing}, {"amount", " 2 "}, {"fee", "0.01"}, {"recipient_label", ""}},
       "review", true,
       {"First-time recipient: confirm the full address tail before signing."},
       {"You will send 2 KWO on KWO.", "Recipient: " + shortAddressR1C2F(kRing), "Estimated fee: 0.01",
        "Secrets stay in the local Companion; dashboard receives no mnemonic or private key.",
        "Confirm address tail: " + kRing.substr(kRing.size() - 8)},
       "review"},
      // A low-risk address with no fee: the answer is raised, the inspection stays low.
      {{{"chain", "kwo"}, {"to_address", kRing}, {"amount", "2"}, {"fee", " "}, {"recipient_label", "shop"},
        {"available", "10"}, {"asset", "kwo"}},
       "review", true,
       {"Network fee is not estimated yet; sign only after a fee quote is available."},
       {"You will send 2 kwo on KWO.", "Recipient: " + shortAddressR1C2F(kRing), "Estimated fee: ",
        "Secrets stay in the local Companion; dashboard receives no mnemonic or private key.",
        "Available before sending: 10 kwo."},
       "low"},
      {{{"chain", "btc"}, {"to_address", "nope"}, {"amount", ""}, {"fee", "1"}, {"recipient_label", "x"}},
       "blocked", false,
       {"Address format is not recognized by the local risk engine.", "Amount is empty."},
       {"You will send  BITCOIN on Bitcoin.", "Recipient: nope", "Estimated fee: 1",
        "Secrets stay in the local Companion; dashboard receives no mnemonic or private key.",
        "Confirm address tail: nope"},
       "blocked"},
  };
  for (const auto& c : cases) {
    clientPreviewRequestR1C2F req;
    JSONFields f;
    // The fields must be bound before decoding, since decodeClientJSON writes through them into
    // req. The request therefore takes the same path from JSON text as a real body would.
    req.bindJSON(f);
    ASSERT_TRUE(decodeClientJSON(c.request.dump(), f));
    // Written out and parsed again, so the comparison is made on JSON values and does not depend
    // on member order.
    const Json got = Json::parse(previewR1C2F(req).dump());
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(got["risk_tier"], c.risk);
    EXPECT_EQ(got["can_proceed"], c.proceed);
    EXPECT_EQ(got["findings"], Json(c.findings));
    EXPECT_EQ(got["plain_summary"], Json(c.summary));
    EXPECT_EQ(got["address_inspection"]["risk_tier"], c.inspectionRisk);
  }
}

// Adds nothing to the rig; the separate name gives these route tests a suite of their own.
class WalletViewRoutes : public testing::RouteRig {};

TEST_F(WalletViewRoutes, LockedHomeAndFixedAnswers) {
  // With no active vault the portfolio is an error, while the home below still answers 200 with a
  // locked view that a page can show.
  EXPECT_EQ(call("GET", "/v1/wallet/portfolio").JSON(), (Json{{"error", "no active vault"}}));
  auto home = call("GET", "/v1/wallet/unified-home");
  ASSERT_EQ(home.status, 200);
  const Json h = home.JSON();
  EXPECT_EQ(h["email"], "");
  // An exact time can be expected because the rig's clock does not follow the real one.
  EXPECT_EQ(h["generated_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(h["summary"]["total_assets_text"], "Vault locked");
  // The cards are there even when locked, one per chain and disabled, so the page keeps its
  // layout.
  EXPECT_EQ(h["chain_cards"].size(), 6u);
  for (const auto& card : h["chain_cards"]) EXPECT_EQ(card["enabled"], false);
  // An empty list and not null or a missing member, so a reader can loop over it without a check.
  EXPECT_EQ(h["activity"], Json::array());
  EXPECT_EQ(h["recommended_next_action"], "Register or login to the local Vault first.");
  EXPECT_EQ(h["marker"], "KWO_R1C2G_UNIFIED_WALLET_HOME_ADDRESS_RISK_CENTER=1");  // a record: kept

  // The status is 405 in each row, but the first two routes word the error differently. Clients
  // may compare the text, so the table pins both wordings.
  struct Case {
    std::string method, path;
    long status;
    std::string error;
  } methods[] = {
      {"POST", "/v1/wallet/unified-home", 405, "permission denied"},
      {"POST", "/v1/wallet/address-risk-center", 405, "permission denied"},
      {"POST", "/v1/wallet/portfolio", 405, "method not allowed"},
      {"POST", "/v1/wallet/dapp-permissions", 405, "method not allowed"},
      {"GET", "/v1/wallet/address-inspect", 405, "method not allowed"},
      {"GET", "/v1/wallet/preview", 405, "method not allowed"},
  };
  for (const auto& c : methods) {
    // The POST rows send a valid empty object, so the refusal can come from the method alone and
    // not from the body.
    auto r = c.method == "POST" ? post(c.path, Json::object()) : call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.JSON(), (Json{{"error", c.error}})) << c.path;
  }

  // Free objects: the top-level marker goes, the release members come; the nested record keeps its own.
  auto centre = call("GET", "/v1/wallet/address-risk-center").JSON();
  EXPECT_FALSE(centre.contains("marker"));
  // The nested record is compared whole with what the function returns, so the filter must reach
  // no deeper than the top level.
  EXPECT_EQ(centre["risk_center"], Json::parse(defaultAddressRiskCenterR1C2G().dump()));
  EXPECT_EQ(centre["wallet_profiles"].size(), 5u);
  auto dapp = call("GET", "/v1/wallet/dapp-permissions").JSON();
  EXPECT_FALSE(dapp.contains("marker"));
  EXPECT_EQ(dapp["connected_dapps"], Json::array());
  EXPECT_EQ(dapp["mode"], "local_permission_center_placeholder");
  for (const auto& j : {centre, dapp}) {
    bool release = false;
    // Looks for the release id inside any top-level string instead of under a fixed name, so the
    // test does not depend on which members carry it.
    for (const auto& [k, v] : j.items())
      if (v.is_string() && v.get<std::string>().find(std::string(kReleaseID)) != std::string::npos) release = true;
    EXPECT_TRUE(release) << j.dump();
  }

  // Bodies that are not the record: the reader's 400, nothing else.
  EXPECT_EQ(post("/v1/wallet/address-inspect", "not json").status, 400);
  // A string where a boolean belongs is refused and not converted.
  EXPECT_EQ(post("/v1/wallet/preview", Json{{"first_interaction", "yes"}}).status, 400);
  auto inspect = post("/v1/wallet/address-inspect", Json{{"address", kEVM}, {"expected_chain", "btc"}});
  // The route must add nothing to the function's result. The body leaves out the first-use flag,
  // which therefore reads as false.
  EXPECT_EQ(inspect.JSON(), Json::parse(inspectAddressR1C2F(kEVM, "btc", false).ToJSON().dump()));
}

TEST_F(WalletViewRoutes, PortfolioAndHomeOfAVault) {
  clientVaultFileR1C19 v;
  v.email = "ann@x.org";
  // The blank label forces the default name that is checked further down.
  v.wallets = {{.id = "wallet-1", .label = " ", .address = kRing, .nonce_b64 = "", .mnemonic_enc_b64 = "",
                .created_at = "", .version = ""}};
  clientVaultMultiChainR1C2E evm;
  evm.id = "mc-1";
  evm.chain = "evm";
  evm.address = kEVM;
  evm.derivation_path = "m/44'/60'/0'/0/0";
  // A copy, so the two accounts differ just in id and address. The second has the lower address
  // but is stored last, which means the expected order can only come from sorting.
  clientVaultMultiChainR1C2E evm2 = evm;
  evm2.id = "mc-2";
  evm2.address = "0x0000000000000000000000000000000000000001";
  v.multichain_accounts = {evm, evm2};
  ASSERT_TRUE(saveVaultR1C19(v));
  // The requests below carry no e-mail; the active vault tells the routes whose file to read.
  // Without this line the portfolio would answer "no active vault".
  writeActiveVaultR1C19(v.email);

  auto p = call("GET", "/v1/wallet/portfolio");
  ASSERT_EQ(p.status, 200) << p.body;
  const Json j = p.JSON();
  // One wallet from the "wallets" list and two multi-chain accounts are merged into one list.
  ASSERT_EQ(j["accounts"].size(), 3u);
  // By chain, then by address: "evm" before "kwo", and the lower address first within evm.
  EXPECT_EQ(j["accounts"][0]["id"], "mc-2");
  EXPECT_EQ(j["accounts"][1]["id"], "mc-1");
  EXPECT_EQ(j["accounts"][1]["label"], "EVM account");
  EXPECT_EQ(j["accounts"][1]["tags"], (Json{"watch-only balance pending", "secret encrypted locally", "shared EVM address"}));
  EXPECT_EQ(j["accounts"][2]["label"], "KWO wallet 1");
  // Single-chain wallets have no derivation path here, and an empty one is left out instead of
  // sent as "".
  EXPECT_FALSE(j["accounts"][2].contains("derivation_path"));
  // Counts distinct chains: three accounts on "evm" and "kwo" give 2.
  EXPECT_EQ(j["chain_count"], 2);
  EXPECT_EQ(j["total_accounts"], 3);
  // The marker survives because the portfolio is a declared record, which the answer filter leaves
  // alone.
  EXPECT_EQ(j["marker"], "KWO_R1C2F_WALLET_SECURITY_PORTFOLIO=1");
  // Members in declared order, not sorted.
  EXPECT_EQ(p.body.substr(0, 38), "{\"ok\":true,\"email\":\"ann@x.org\",\"genera");

  auto h = call("GET", "/v1/wallet/unified-home").JSON();
  ASSERT_EQ(h["chain_cards"].size(), 6u);
  // The cards follow the home's own chain order, with "kwo" first, and not the alphabetical order
  // of the portfolio above.
  EXPECT_EQ(h["chain_cards"][0]["chain"], "kwo");
  EXPECT_EQ(h["chain_cards"][1]["chain"], "evm");
  EXPECT_EQ(h["chain_cards"][1]["account_count"], 2);
  // The accounts' order within the group: the portfolio's, lowest address first.
  EXPECT_EQ(h["chain_cards"][1]["primary_address"], "0x0000000000000000000000000000000000000001");
  EXPECT_EQ(h["summary"]["enabled_chains"], 2);
  EXPECT_EQ(h["activity"].size(), 2u);
  // A chain without accounts still has a card, but no address member at all.
  EXPECT_FALSE(h["chain_cards"][2].contains("primary_address"));
  EXPECT_EQ(h["chain_cards"][2]["next_action"], "Review DApp permissions and approvals before signing.");
}

}  // namespace
}  // namespace kwo::companion
