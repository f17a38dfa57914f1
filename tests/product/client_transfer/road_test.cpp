// The client-signed transfer's main road with real parts: `kwo merchantd` in front of a real
// `kwo node` over the shared chain. Pre-approval, the submit of the real transfer in base64 as a
// page may wrap it, the node's acceptance, the ledger row, the recorded transfer and its events,
// the intent used up; then the record route for the pooled transaction, and the public feed.
#include <gtest/gtest.h>

#include "product/store/store.h"
#include "product/support/merchantd_process.h"
#include "rig.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;

// The text cut into lines of 76 with CR LF, blanks around the whole.
std::string Wrapped(const std::string& b64) {
  // The blanks and line ends are not base64, so the service has to skip them before decoding. A
  // text of 100 characters becomes lines of 76 and 24, as substr stops at the end.
  std::string out = "  ";
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out + " ";
}

TEST(ClientTransferRoad, SubmitAndRecordAgainstARealNode) {
  const SharedChain& chain = CaptureSharedChain();
  auto built = BuildTransferAToB(chain);
  ASSERT_TRUE(built) << built.error().message();
  NodeProcess node;
  ASSERT_TRUE(node.WaitReady());
  // Declared before the merchantd process, as the node is, so both are still there when that
  // process is destroyed; the database and wallets live in this directory.
  kwo::testing::TempDir dir;
  const std::string db = dir / "merchantd.sqlite";
  MerchantdProcess p(Launch({"-rpc", node.RPCURL(), "-rpc-token", kNodeToken, "-admin-token", "road-admin", "-db", db,
                             "-wallets-root", dir / "wallets"}));
  ASSERT_TRUE(p.WaitListening());

  // The admin token is used only for this registration; each later merchant request carries the
  // API key from its reply.
  auto reg = HttpCall("POST", p.URL("/api/v1/admin/register"), {{"Authorization", "Bearer road-admin"}},
                      R"({"name":"Road shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string merchantID = reg.JSON()["merchant"]["id"];
  const Headers key = {{"X-API-Key", reg.JSON()["api_key"]["plaintext"].get<std::string>()}};
  // The wallet is registered by address alone, with no secret in the request; the signed
  // transaction is built in this test.
  auto w = HttpCall("POST", p.URL("/api/v1/wallets"), key,
                    R"({"label":"A","address":")" + TestRingAddress(7) + R"(","mode":"client_address"})");
  ASSERT_EQ(w.status, 201) << w.body;
  const std::string walletID = w.JSON()["wallet"]["id"];
  const std::string to = TestRingAddress(9);

  // Kept as a value because the same body is sent again below for the second pre-approval.
  const Json intentBody = {{"wallet_id", walletID}, {"to_address", to}, {"amount", built->amount}, {"memo", "road"}};
  auto intent = HttpCall("POST", p.URL("/api/v1/client-transfer/intent"), key, intentBody.dump());
  ASSERT_EQ(intent.status, 200) << intent.body;
  const Json ij = intent.JSON();
  // The intent is approved as soon as it is created, with no separate approval call before the
  // submit.
  EXPECT_EQ(ij["transfer_intent"]["state"], "approved");
  EXPECT_EQ(ij.value("current_release", ""), "kwoR1-solvane-halvern-xolun");
  const std::string intentID = ij["intent_id"], intentHash = ij["intent_hash"];

  // Computed here from the built transaction, so the comparisons below check the service's txid
  // against an independent one.
  const std::string txid = HexEncode(built->tx.TxID());
  // The wallet, recipient, amount and memo repeat the intent's values, and the intent's id and
  // hash tie the submit to it.
  const Json submit = {{"raw_tx_b64", Wrapped(Base64Encode(HexDecode(built->rawHex).value()))},
                       {"wallet_id", walletID},
                       {"to_address", to},
                       {"amount", built->amount},
                       {"memo", "road"},
                       {"client_signed", true},
                       {"client_signer", "wallet-lite-browser"},
                       {"transfer_intent_id", intentID},
                       {"transfer_intent_hash", intentHash},
                       {"built_txid", txid},
                       {"built_wtxid", HexEncode(built->tx.WTxID())},
                       {"built_fee", built->fee}};
  auto sent = HttpCall("POST", p.URL("/api/v1/client-transfer/submit"), key, submit.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json sj = sent.JSON();
  // The fallbacks are the failing values, so a member missing from the answer fails the check as
  // well.
  EXPECT_EQ(sj.value("ledger_recorded", false), true) << sent.body;
  EXPECT_EQ(sj.value("submit_ack_ledger_recorded", false), true);
  EXPECT_EQ(sj.value("txid", ""), txid);
  // Counts the decoded transaction, two hex digits to a byte, not the longer wrapped base64 text
  // that was sent.
  EXPECT_EQ(sj.value("raw_tx_bytes", 0), int64_t(built->rawHex.size() / 2));
  EXPECT_EQ(sj["transfer"].value("state", ""), "pending");
  EXPECT_EQ(sj["artifact_size_breakdown"].value("raw_tx_bytes", 0), int64_t(built->rawHex.size() / 2));
  EXPECT_FALSE(sj["artifact_size_breakdown"].contains("tx_version"));
  EXPECT_FALSE(sj.contains("tx_version"));
  EXPECT_EQ(sj.value("raw_tx_submit_path", ""), "current_release_raw_tx_b64_only");

  // The same body again: the intent is used.
  auto again = HttpCall("POST", p.URL("/api/v1/client-transfer/submit"), key, submit.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.JSON().value("error", ""), "transfer intent is not approved or already used");

  auto acks = HttpCall("GET", p.URL("/api/v1/client-transfer/submit-acks?transfer_intent_id=" + intentID), key);
  ASSERT_EQ(acks.status, 200) << acks.body;
  // Two submits named this intent but there is one row: the refused repeat added none.
  ASSERT_EQ(acks.JSON()["acks"].size(), 1u);
  const Json row = acks.JSON()["acks"][0];
  // The row keeps the outcome of the first submit, with its status 200, although a 400 followed.
  EXPECT_EQ(row.value("submit_http_status", 0), 200);
  EXPECT_EQ(row.value("submit_state", ""), "node_rpc_accepted");
  EXPECT_EQ(row.value("node_rpc_accepted", false), true);
  EXPECT_EQ(row.value("accepted_txid", ""), txid);

  // The client reports the pooled transaction itself under a second pre-approval.
  auto second = HttpCall("POST", p.URL("/api/v1/client-transfer/intent"), key, intentBody.dump());
  // The first intent is used up, so the record route needs one of its own; an identical body can
  // be pre-approved again.
  ASSERT_EQ(second.status, 200) << second.body;
  // Carries the txid but no transaction bytes. The transaction itself reached the node with the
  // submit above.
  const Json record = {{"wallet_id", walletID},
                       {"txid", txid},
                       {"to_address", to},
                       {"amount", built->amount},
                       {"memo", "road"},
                       {"fee", built->fee},
                       {"transfer_intent_id", second.JSON()["intent_id"]},
                       {"transfer_intent_hash", second.JSON()["intent_hash"]}};
  auto recorded = HttpCall("POST", p.URL("/api/v1/client-transfer/record"), key, record.dump());
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  // The transaction is still waiting in the node's pool, and that is enough for the record to be
  // accepted.
  EXPECT_EQ(recorded.JSON()["tx_status"].value("location", ""), "mempool_v21");
  EXPECT_EQ(recorded.JSON()["tx_status"].value("accepted", false), true);
  EXPECT_EQ(recorded.JSON()["transfer"].value("txid", ""), txid);

  // Start 3 is rounded down to the window at 0, so all the chain's records come back, not those
  // from the fourth on.
  auto feed = HttpCall("GET", p.URL("/api/v1/client-scan/outputs?start=3"));
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(feed.JSON()["outputs"].size(), chain.records.size());
  // Still the shared chain's tip: the pooled transfer has changed neither the best block nor the
  // number of outputs.
  EXPECT_EQ(feed.JSON().value("best_blockhash", ""), chain.bestHash());
  // The service must end cleanly before its database is opened here, so that the checks below read
  // what it left on disk.
  EXPECT_EQ(p.Terminate(), 0);

  // What the service stored.
  auto st = store::Store::Open(db);
  ASSERT_TRUE(st) << st.error().message();
  auto t = (*st)->FindTransferByTxID(merchantID, txid);
  // Two checks in one: the lookup worked, and it found a transfer.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->State, "pending");
  // The record call named the same txid under the second intent, yet the stored transfer still
  // belongs to the intent it was submitted with.
  EXPECT_EQ((*t)->TransferIntentID, intentID);
  auto in = (*st)->GetTransferIntent(intentID);
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->State, "used");
  auto events = (*st)->ListEvents(merchantID, 100);
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  // The list covers the whole merchant, so only this transfer's events are kept; an event of
  // another object can't satisfy the checks.
  for (const auto& e : *events)
    if (e.ObjectID == (*t)->ID) kinds.push_back(e.Type);
  // Both events must be present, but their order and any further events are left open.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "transfer.created"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "transfer.pending"), kinds.end());
}

}  // namespace
}  // namespace kwo::product::testing
