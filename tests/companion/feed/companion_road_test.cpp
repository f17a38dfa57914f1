// The client-signed transfer's main road through the companion, with real parts only: a `kwo node`
// over a copy of the shared chain, `kwo merchantd` in front of it and a `kwo client-scannerd` whose
// vault holds wallet A. The merchant pre-approves the transfer, the companion builds it from the
// vault session in its children (no mnemonic in the request), the page's base64 of the hex is
// submitted, and the node reports the transaction.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/hex.h"
#include "companion/support/companion_process.h"
#include "product/support/chain_capture.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using product::testing::CaptureSharedChain;
using product::testing::Headers;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::Launch;
using product::testing::MerchantdProcess;
using product::testing::NodeProcess;
using product::testing::SharedChain;
using testing::CompanionProcess;

// Copies the caller's headers before adding the content type, so one API key list can serve
// several calls unchanged.
HttpReply postJSON(const std::string& url, const Json& body, const Headers& h = {}) {
  Headers all = h;
  all.emplace_back("Content-Type", "application/json");
  return HttpCall("POST", url, all, body.dump());
}

TEST(CompanionRoad, VaultSessionBuildSubmittedAndPooled) {
  const SharedChain& chain = CaptureSharedChain();
  ASSERT_EQ(chain.records.size(), 64u);
  // Order matters here: the merchant needs the node's URL at launch and the directory for its
  // database and wallets. Destruction runs in reverse, so the companion and the merchant go before
  // the directory and the node they were started with.
  NodeProcess node;
  ASSERT_TRUE(node.WaitReady());
  kwo::testing::TempDir dir;
  MerchantdProcess merchant(Launch({"-rpc", node.RPCURL(), "-rpc-token", product::testing::kNodeToken, "-admin-token",
                                    "road-admin", "-db", dir / "merchantd.sqlite", "-wallets-root", dir / "wallets"}));
  ASSERT_TRUE(merchant.WaitListening());
  CompanionProcess companion;
  ASSERT_TRUE(companion.WaitReady());

  // The wallet page's user: a vault holding wallet A, logged in.
  ASSERT_EQ(postJSON(companion.URL("/v1/vault/register"), {{"email", "a@x.org"}, {"password", "vault-pass-1"}}).status,
            200);
  // The address in the answer is compared with wallet A's, since the request gave only the
  // mnemonic. If the two differed, the later build from that address could not be expected to
  // match the vault's wallet.
  auto imported = postJSON(companion.URL("/v1/vault/import-mnemonic"), {{"email", "a@x.org"},
                                                                       {"password", "vault-pass-1"},
                                                                       {"mnemonic", chain.walletA.Mnemonic},
                                                                       {"label", "A"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_EQ(imported.JSON()["address"], chain.walletA.Address);
  // This login must come before the build. The build request carries neither a mnemonic nor a
  // header that identifies a session, so the companion has to find the open vault session by
  // itself.
  ASSERT_EQ(postJSON(companion.URL("/v1/vault/login"), {{"email", "a@x.org"}, {"password", "vault-pass-1"}}).status,
            200);

  // The merchant's side: a client-held wallet and the pre-approval.
  auto reg = HttpCall("POST", merchant.URL("/api/v1/admin/register"), {{"Authorization", "Bearer road-admin"}},
                      R"({"name":"Road shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  // The plaintext key is taken from the registration answer and sent with every later call to the
  // merchant; the admin token is used for the registration alone.
  const Headers key = {{"X-API-Key", reg.JSON()["api_key"]["plaintext"].get<std::string>()}};
  // The merchant is given an address and no mnemonic, which leaves the signing to the companion.
  auto w = postJSON(merchant.URL("/api/v1/wallets"), {{"label", "A"}, {"address", chain.walletA.Address},
                                                      {"mode", "client_address"}},
                    key);
  ASSERT_EQ(w.status, 201) << w.body;
  const std::string walletID = w.JSON()["wallet"]["id"];
  // Amount, recipient and memo go unchanged into the intent, the build and the submission. Change
  // them in all three places together, because the submission is made under the approval given for
  // these values.
  const uint64_t amount = 1'000'000;
  const std::string to = chain.walletB.Address;
  auto intent = postJSON(merchant.URL("/api/v1/client-transfer/intent"),
                         {{"wallet_id", walletID}, {"to_address", to}, {"amount", amount}, {"memo", "road"},
                          {"max_auto_fee", 150000000}},
                         key);
  ASSERT_EQ(intent.status, 200) << intent.body;
  // The id and hash link the three steps: the merchant issues them here, the build request carries
  // them, and the submission hands them back.
  const std::string intentID = intent.JSON()["intent_id"], intentHash = intent.JSON()["intent_hash"];

  // The build: no mnemonic, the vault session fills it.
  auto built = postJSON(companion.URL("/build-transfer"), {{"network", "mainnet"},
                                                           {"from_address", chain.walletA.Address},
                                                           {"to_address", to},
                                                           {"amount", amount},
                                                           {"memo", "road"},
                                                           {"max_auto_fee", 150000000},
                                                           {"outputs", chain.records},
                                                           {"total_outs", chain.records.size()},
                                                           {"tip_height", chain.tipHeight()},
                                                           {"transfer_intent_id", intentID},
                                                           {"transfer_intent_hash", intentHash}});
  // The answer holds a whole transaction in hex, so a failure prints at most its first 2000
  // characters.
  ASSERT_EQ(built.status, 200) << built.body.substr(0, 2000);
  const Json b = built.JSON();
  // The first four of these feed the submission below, so a missing one is reported by name before
  // it is used.
  for (const char* m : {"raw_tx_hex", "txid", "wtxid", "fee", "selected_gidx", "current_release"})
    EXPECT_TRUE(b.contains(m)) << m;
  EXPECT_FALSE(b.contains("tx_version"));
  // Searches for the leading words of the mnemonic, cut at the first space at or after offset 20.
  // The search therefore ends on a whole word and would also catch an answer that held just the
  // start of the phrase.
  EXPECT_EQ(built.body.find(chain.walletA.Mnemonic.substr(0, chain.walletA.Mnemonic.find(' ', 20))),
            std::string::npos);
  const std::string txid = b["txid"];
  // The companion answers in hex but the merchant takes base64 of the raw bytes, so the text is
  // decoded first. For example, "0aff" becomes the two bytes 0a ff and then "Cv8="; encoding the
  // hex characters themselves would give a different payload.
  auto raw = HexDecode(b["raw_tx_hex"].get<std::string>());
  ASSERT_TRUE(raw.has_value());

  // Besides the raw transaction, the submission states the txid, wtxid and fee reported by the
  // companion, and repeats the terms of the intent.
  const Json submit = {{"raw_tx_b64", Base64Encode(*raw)},
                       {"wallet_id", walletID},
                       {"to_address", to},
                       {"amount", amount},
                       {"memo", "road"},
                       {"client_signed", true},
                       {"client_signer", "wallet-lite-browser"},
                       {"transfer_intent_id", intentID},
                       {"transfer_intent_hash", intentHash},
                       {"built_txid", txid},
                       {"built_wtxid", b["wtxid"]},
                       {"built_fee", b["fee"]}};
  auto sent = postJSON(merchant.URL("/api/v1/client-transfer/submit"), submit, key);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The merchant must report the same txid that the companion computed, so both sides agree on the
  // identity of the transaction. A missing member reads as an empty string and fails the
  // comparison.
  EXPECT_EQ(sent.JSON().value("txid", ""), txid);
  EXPECT_EQ(sent.JSON()["transfer"].value("state", ""), "pending");

  // One submission under this intent must leave exactly one acknowledgement, holding the HTTP
  // status and the txid that the submit call returned.
  auto acks = HttpCall("GET", merchant.URL("/api/v1/client-transfer/submit-acks?transfer_intent_id=" + intentID), key);
  ASSERT_EQ(acks.status, 200) << acks.body;
  ASSERT_EQ(acks.JSON()["acks"].size(), 1u);
  EXPECT_EQ(acks.JSON()["acks"][0].value("submit_http_status", 0), 200);
  EXPECT_EQ(acks.JSON()["acks"][0].value("accepted_txid", ""), txid);

  rpcclient::TxStatus st;
  auto id = HexDecode(txid);
  // The length must be checked before the copy, because std::copy does not check the room at its
  // destination: 64 hex digits give 32 bytes.
  ASSERT_TRUE(id.has_value() && id->size() == 32);
  Hash32 h{};
  std::copy(id->begin(), id->end(), h.begin());
  // Asks the node directly rather than through the merchant, so acceptance does not rest on the
  // merchant's word alone.
  ASSERT_TRUE(node.Client()->GetTxStatus(Context::Background(), h, st));
  EXPECT_EQ(st.TxID, txid);
  // The transaction is expected in the pool and not in a block; nothing in this test mines one
  // after the submission.
  EXPECT_EQ(st.Location, "mempool_v21");
}

}  // namespace
}  // namespace kwo::companion
