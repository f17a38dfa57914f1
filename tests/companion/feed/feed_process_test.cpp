// The wallet routes through a real `kwo client-scannerd` process: the shared chain's records as a
// real node served them, posted with wallet A's and wallet B's mnemonics.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "companion/support/companion_process.h"
#include "product/support/chain_capture.h"
#include "product/support/http_call.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using product::testing::CaptureSharedChain;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::SharedChain;
using testing::CompanionProcess;

// Takes any JSON value, so the refusal tests can post members of the wrong type through the same
// path as good requests.
HttpReply post(const CompanionProcess& c, const std::string& path, const Json& body) {
  return HttpCall("POST", c.URL(path), {{"Content-Type", "application/json"}}, body.dump());
}

// The spaces around the network name are deliberate input: requests built from this body are
// expected to succeed, so the companion must tolerate them. The records go in exactly as they were
// captured.
Json feedBody(const SharedChain& c, const wallet::RingWalletConfig& w) {
  return Json{{"network", " mainnet "},     {"address", w.Address},
              {"mnemonic", w.Mnemonic},      {"outputs", c.records},
              {"total_outs", c.records.size()}, {"tip_height", c.tipHeight()}};
}

// One companion process serves all tests of the suite, which saves a start for each. Tests must
// therefore not depend on what an earlier one left in the process.
class FeedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    companion_ = new CompanionProcess();
    // A fatal assertion returns from this function but leaves the pointer set, so the teardown
    // still deletes the process.
    ASSERT_TRUE(companion_->WaitReady());
  }
  static void TearDownTestSuite() {
    delete companion_;
    companion_ = nullptr;
  }
  static CompanionProcess* companion_;
};
CompanionProcess* FeedRoutes::companion_ = nullptr;

TEST_F(FeedRoutes, ScanOfWalletAAndWalletB) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  const HttpReply a = post(*companion_, "/scan-outputs", feedBody(c, c.walletA));
  ASSERT_EQ(a.status, 200) << a.body;
  const Json ja = a.JSON();
  // The expected list follows the order of the feed, so the comparison below checks the order of
  // the ids as well as their presence.
  Json ids = Json::array();
  for (const auto& r : c.records) ids.push_back(r["gidx"]);
  EXPECT_EQ(ja["proof_spendable_output_ids"], ids);
  EXPECT_EQ(ja["owned_outputs"], 64);
  EXPECT_EQ(ja["spendable_outputs"], 64);
  EXPECT_EQ(ja["encrypted_outputs_seen"], 64);
  EXPECT_EQ(ja["checkpoint_gidx"], 64);
  EXPECT_EQ(ja["checkpoint_height"], c.tipHeight());
  EXPECT_EQ(ja["address"], c.walletA.Address);
  // The balance is added up from the per-output details instead of being written down, so the test
  // does not depend on particular reward amounts.
  uint64_t total = 0;
  ASSERT_EQ(ja["proof_spendable_outputs_detail"].size(), 64u);
  for (const auto& d : ja["proof_spendable_outputs_detail"]) total += d["amount"].get<uint64_t>();
  EXPECT_GT(total, 0u);
  // These balances can differ in general. They agree here because all 64 outputs are owned and
  // proof-spendable, so nothing is held back from the transferable part.
  for (const char* m : {"balance", "have", "transferable_balance", "local_balance_total", "total_decrypted_balance"})
    EXPECT_EQ(ja[m], total) << m;
  // The first entry belongs to the first record of the feed, which fixes the order of the memo
  // list.
  const Json& first = ja["recent_received_memos"][0];
  EXPECT_EQ(first["txid"], c.records[0]["txid"]);
  EXPECT_EQ(first["spend_secret_bytes"], 2064);
  EXPECT_EQ(first["same_witness_seed_bytes"], 32);
  EXPECT_EQ(first["xolun_v3"], true);
  // Markers and the archive accounting stay inside; the release members come out.
  for (const char* gone : {"archived_or_noncanonical_balance", "archived_hygiene_analysis", "balance_split_marker",
                           "r1c2_version", "v19_single_transfer_path_marker"})
    EXPECT_FALSE(ja.contains(gone)) << gone;
  EXPECT_NE(ja["proof_spendable_filter"], "kwoR1Ccp3-native-openable-v19");

  // The same window posted twice counts each output once.
  Json twice = feedBody(c, c.walletA);
  // The feed now has 64 + 64 = 128 records. The count of outputs seen rises to 128, since it
  // counts records, while the ids and the balance stay those of 64 distinct outputs.
  for (const auto& r : c.records) twice["outputs"].push_back(r);
  const HttpReply t = post(*companion_, "/scan-outputs", twice);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.JSON()["transferable_balance"], total);
  EXPECT_EQ(t.JSON()["encrypted_outputs_seen"], 128);
  EXPECT_EQ(t.JSON()["proof_spendable_output_ids"], ids);

  // Wallet B owns none of these records. That is a valid result and not an error: status 200, zero
  // balances, and lists that are present but empty.
  const HttpReply b = post(*companion_, "/scan-outputs", feedBody(c, c.walletB));
  ASSERT_EQ(b.status, 200) << b.body;
  const Json jb = b.JSON();
  for (const char* m : {"balance", "transferable_balance", "total_decrypted_balance", "owned_outputs"})
    EXPECT_EQ(jb[m], 0) << m;
  EXPECT_EQ(jb["proof_spendable_output_ids"], Json::array());
  EXPECT_EQ(jb["recent_received_memos"], Json::array());
}

TEST_F(FeedRoutes, ScanRefusalsAndEmptyFeed) {
  const SharedChain& c = CaptureSharedChain();
  // An empty feed is accepted, so this body also serves as the good starting point for the refusal
  // cases further down.
  Json empty = feedBody(c, c.walletA);
  empty["outputs"] = Json::array();
  const HttpReply e = post(*companion_, "/scan-outputs", empty);
  ASSERT_EQ(e.status, 200) << e.body;
  for (const char* m : {"balance", "owned_outputs", "spendable_outputs", "encrypted_outputs_seen"})
    EXPECT_EQ(e.JSON()[m], 0) << m;
  // The lists must be empty arrays, not null or absent, so that a client can loop over them
  // without a special case.
  for (const char* m : {"proof_spendable_output_ids", "proof_spendable_outputs_detail", "recent_received_memos"})
    EXPECT_EQ(e.JSON()[m], Json::array()) << m;

  struct Case {
    std::string member;
    Json value;
    std::string error;
  };
  // Differs from the real address in letter case alone, so the refusal shows that addresses are
  // compared exactly. The cast matters because std::toupper is undefined for negative char values.
  std::string upper = c.walletA.Address;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Cutting at the last space drops one word and leaves 23 of the 24.
  const std::string words23 = c.walletA.Mnemonic.substr(0, c.walletA.Mnemonic.rfind(' '));
  const Case cases[] = {
      {"address", upper, "mnemonic/address mismatch: derived address does not match wallet address"},
      {"mnemonic", words23, "wallet mnemonic requires 24 words"},
      {"outputs", "x", ""},  // a body error: the reader's own text
  };
  // Every case changes one member of a body that was accepted above, so the 400 can be put down to
  // that member.
  for (const Case& k : cases) {
    Json body = empty;
    body[k.member] = k.value;
    const HttpReply r = post(*companion_, "/scan-outputs", body);
    EXPECT_EQ(r.status, 400) << k.member;
    if (!k.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], k.error) << k.member;
    }
  }
}

TEST_F(FeedRoutes, CreateThenDeriveAndTheRemovedRoute) {
  const HttpReply created = post(*companion_, "/create-wallet", Json{{"network", "mainnet"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const Json jc = created.JSON();
  EXPECT_EQ(jc["ok"], true);
  EXPECT_EQ(jc["address_class"], "xolun-v3-mlkem");
  EXPECT_NE(jc["version"], "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1");
  const std::string mnemonic = jc["mnemonic"];
  // The phrase is sent back with a tab before it and spaces after it, and must still lead to the
  // address given at creation. This ties the two routes to the same derivation.
  const HttpReply derived = post(*companion_, "/derive-address", Json{{"mnemonic", "\t" + mnemonic + "  "}});
  ASSERT_EQ(derived.status, 200) << derived.body;
  EXPECT_EQ(derived.JSON()["address"], jc["address"]);
  EXPECT_EQ(derived.JSON()["server_secret_storage"], "none");

  const HttpReply get = HttpCall("GET", companion_->URL("/create-wallet"));
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.JSON()["error"], "POST required");
  // The answer is 410 whatever the method, unlike the wallet route above, which turns a GET away
  // with 400.
  for (const std::string method : {"GET", "POST"}) {
    const HttpReply gone = HttpCall(method, companion_->URL("/v19-import-archive-balance"));
    EXPECT_EQ(gone.status, 410) << method;
    EXPECT_EQ(gone.JSON()["ok"], false) << method;
    EXPECT_FALSE(gone.JSON().contains("marker")) << method;
  }
}

}  // namespace
}  // namespace kwo::companion
