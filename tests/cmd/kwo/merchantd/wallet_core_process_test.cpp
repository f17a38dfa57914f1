// The wallet core's capability document from a running `kwo merchantd`: the document a client
// receives, its only live member, and the headers every method's answer carries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"

namespace kwo::product::testing {
namespace {

// Keeps the expected document as one JSON value and compares the served one with it whole, so a
// member added, removed or reworded fails. The time stamp is cut out first and checked separately;
// one test asks again until it changes, the other runs further methods against a fixed header
// table. Arrays are compared in order. When editing, mind the braces: nlohmann turns a list made
// up only of pairs that start with a string into an object, and other lists into arrays.
const nlohmann::json kDocumentWithoutTime = {
    {"ok", true},
    {"product_position",
     "A self-custody multi-chain wallet: keys and recovery words stay on the user's machine, the service sees only "
     "public addresses and signed transactions."},
    {"private_key_boundary",
     {{"dashboard_receives", {"public address", "raw transaction", "public chain metadata"}},
      {"local_only", {"24 words", "private keys", "spend key", "scanner key", "Vault password", "TOTP secret"}}}},
    {"wallet_roles", {"main wallet", "daily wallet", "DApp isolation wallet", "watch-only wallet"}},
    {"chain_adapters",
     {{{"name", "KWOAdapter"}, {"status", "active"}, {"networks", {"KWO R1 mainnet"}}},
      {{"name", "EVMAdapter"},
       {"status", "framework"},
       {"networks",
        {"Ethereum", "Linea", "Base", "BNB Chain", "Sei EVM", "Polygon", "OP", "Arbitrum", "Hyperliquid"}}},
      {{"name", "BitcoinAdapter"}, {"status", "framework"}, {"networks", {"Bitcoin"}}},
      {{"name", "SolanaAdapter"}, {"status", "framework"}, {"networks", {"Solana"}}},
      {{"name", "TronAdapter"}, {"status", "framework"}, {"networks", {"TRON"}}}}},
    {"adapter_interface",
     {"DeriveAddress", "DiscoverAssets", "FetchBalance", "FetchActivity", "EstimateFee", "BuildTransaction",
      "SimulateTransaction", "SignTransaction", "BroadcastTransaction", "TrackTransaction", "ListApprovals",
      "RevokeApproval"}},
    {"security_modules",
     {"human-readable preview", "address risk center", "secret paste blocker", "pending input safety queue",
      "connected DApps model", "EVM approvals model", "spam asset quarantine", "isolated wallet roles",
      "local address book", "receive/source dropdowns", "recipient labels"}},
    {"actionable_wallet_controls",
     {"create KWO wallet", "create selected multi-chain wallet", "import 12/24 words by chain",
      "receive-address dropdown", "send-source dropdown", "recipient dropdown", "label/trust/block addresses"}},
    {"not_enabled_now",
     {"MPC seedless wallet", "Yield", "NFT marketplace", "Swap/Bridge before simulation and risk guard",
      "arbitrary plugins touching Vault"}},
    {"current_release", kRelease},
    {"kwo_current_release", kRelease},
    {"single_current_release_marker", "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun"},
};

// Names with their exact values, compared for each method in the second test.
// Content-Security-Policy is not among them because only its presence is checked there.
const std::pair<const char*, const char*> kAlwaysHeaders[] = {
    {"Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
    {"X-KWO-R1C2T-Unified-Portfolio-Security-Center", "KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1"},
    {"X-KWO-R1C2U-Wallet-Actionable-Multichain-Addressbook", "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

constexpr const char* kPath = "/api/v1/wallet-core/capabilities";

// The document with its time stamp taken out; the stamp must be whole seconds in UTC.
nlohmann::json WithoutTime(const HttpReply& r, std::string* stamp) {
  nlohmann::json j = r.JSON();
  *stamp = j.value("generated_at", "");
  // A stamp such as 2024-01-02T03:04:05Z has 10 characters of date, a T, 8 of time and a Z, 20 in
  // all. Fractions of a second or a numeric offset would change the length or the last character.
  EXPECT_EQ(stamp->size(), 20u) << *stamp;
  EXPECT_EQ(stamp->back(), 'Z') << *stamp;
  // Removed so that what is left can be compared for equality with the fixed document; the caller
  // still has the stamp through the pointer.
  j.erase("generated_at");
  return j;
}

TEST(WalletCoreCapabilities, DocumentChangesOnlyItsTimeStamp) {
  MerchantdProcess p(Launch());
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const HttpReply first = HttpCall("GET", p.URL(kPath));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  std::string firstStamp;
  EXPECT_EQ(WithoutTime(first, &firstStamp), kDocumentWithoutTime);

  // Asked again until the clock has moved on to the next second.
  std::string stamp = firstStamp;
  // Null until the loop fills it. The two stamps start out equal, so the loop body runs at least
  // once.
  nlohmann::json again;
  // A hundred rounds of 50 ms allow about five seconds, while the stamp needs roughly one to
  // change. If it never does, the loop ends anyway and the comparison below reports it.
  for (int i = 0; i < 100 && stamp == firstStamp; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = WithoutTime(HttpCall("GET", p.URL(kPath)), &stamp);
  }
  EXPECT_NE(stamp, firstStamp);
  // The later document must still equal the fixed one, which shows that the stamp is the only
  // member that moved.
  EXPECT_EQ(again, kDocumentWithoutTime);
  EXPECT_EQ(p.Terminate(), 0);
}

// Every method's answer carries the security, cache and release headers; HEAD has neither body
// nor content type, other methods are refused.
TEST(WalletCoreCapabilities, HeadersOnEveryMethod) {
  MerchantdProcess p(Launch());
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  struct Case {
    const char* method;
    long status;
    std::string body;
    std::string contentType;
  };
  // Bodies are compared as raw text, not as parsed JSON, so the two-space indent and the closing
  // line break are part of what is expected.
  const Case cases[] = {
      {"HEAD", 200, "", ""},
      {"POST", 405, "{\n  \"error\": \"method not allowed\"\n}\n", "application/json"},
      {"DELETE", 405, "{\n  \"error\": \"method not allowed\"\n}\n", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const HttpReply r = HttpCall(c.method, p.URL(kPath));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    for (const auto& [name, value] : kAlwaysHeaders) EXPECT_EQ(r.Header(name), value) << name;
    // The policy's text is left open, so it can be changed without touching this test, but it may
    // not be missing, even on a refused method.
    EXPECT_FALSE(r.Header("Content-Security-Policy").empty());
  }
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
