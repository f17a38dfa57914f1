// The transfer state words, the transition table and the transfer's JSON form (no database).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "product/store/stored_json.h"
#include "product/store/transfer.h"

namespace kwo::product::store {
namespace {

// Words are trimmed and lower-cased before they are matched, so " MEMPOOL_V21 " is looked up as
// mempool_v21 and gives pending. An empty word gives queued. A word that matches nothing comes
// back in its trimmed, lower-case form ("weird word") instead of as an error, so a result need not
// be one of the seven states.
TEST(TransferState, CanonicalWords) {
  const std::pair<const char*, const char*> cases[] = {
      {" MEMPOOL_V21 ", "pending"}, {"CANCELLED", "canceled"}, {"built", "sending"}, {"", "queued"},
      {"Building", "queued"},       {"mempool", "pending"},    {"chain", "confirmed"},
      {"CHAIN_XOLUNNATIVE", "confirmed"}, {"rejected", "failed"}, {"\tPreparing\n", "preparing"},
      {"  Weird Word ", "weird word"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(canonicalTransferState(word), want) << '"' << word << '"';
}

// The whole table, both ways: every pair of the seven states plus a word that is no state.
TEST(TransferState, TransitionTableIsExactlyTheAllowedMoves) {
  const std::string states[] = {"queued", "preparing", "sending", "pending", "confirmed", "failed", "canceled"};
  // Only moves between different states are listed. Confirmed, failed and canceled never stand on
  // the left, which makes them final, and sending or pending can no longer be canceled.
  const std::set<std::pair<std::string, std::string>> direct = {
      {"queued", "preparing"},    {"queued", "sending"},    {"queued", "failed"},       {"queued", "canceled"},
      {"preparing", "sending"},   {"preparing", "pending"}, {"preparing", "confirmed"}, {"preparing", "failed"},
      {"preparing", "canceled"},  {"sending", "pending"},   {"sending", "confirmed"},   {"sending", "failed"},
      {"pending", "confirmed"},   {"pending", "failed"},
  };
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      const bool wantDirect = from == to || direct.count({from, to}) > 0;
      // Advancing adds just two pairs to the table, queued to pending and queued to confirmed,
      // which are reached through the states in between. Of the 49 pairs, 21 are direct (14 listed
      // and 7 equal) and 23 can be advanced.
      const bool wantAdvance = wantDirect || (from == "queued" && (to == "pending" || to == "confirmed"));
      EXPECT_EQ(validTransferTransition(from, to), wantDirect) << from << " -> " << to;
      EXPECT_EQ(canAdvanceTransfer(from, to), wantAdvance) << from << " -> " << to;
    }
  }
  // Both sides are normalized before they are compared, so even a word that is no state may move
  // to itself.
  EXPECT_TRUE(validTransferTransition("weird", " WEIRD "));
  EXPECT_FALSE(validTransferTransition("queued", "weird"));
  EXPECT_TRUE(validTransferTransition("BUILT", "mempool_v21"));  // sending -> pending, by the words' states
}

TEST(TransferJSON, OmitsEmptyKeysWritesEveryTimeAndNoRawFields) {
  Transfer t;
  t.ID = "tr_1";
  t.State = "queued";
  t.FeeSafety = 1.1;
  // The raw transaction and workflow fields are filled so that their absence below shows they are
  // left out on purpose, not because they are empty.
  t.RawTxHex = "abcd";
  t.RawTxB64 = "q80=";
  t.WorkflowJSON = "{\"step\":1}";
  const json::Value j = TransferJSON(t);
  for (const char* omitted : {"idempotency_key", "txid", "wtxid", "memo", "vweight", "last_status", "last_error",
                              "client_asserted_to_address", "client_asserted_amount", "transfer_intent_id",
                              "transfer_intent_hash", "privacy_tx_intent_binding", "rebroadcast_attempts",
                              "rebroadcast_result", "miner_inclusion_diagnostics", "raw_tx_hex", "raw_tx_b64",
                              "workflow_json"}) {
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  }
  // An unset time is written as year 1 instead of being omitted, so readers of the JSON must treat
  // that value as "not set".
  for (const char* time : {"last_rebroadcast_at", "created_at", "updated_at", "confirmed_at"}) {
    EXPECT_EQ(j.at(time), "0001-01-01T00:00:00Z") << time;
  }
  EXPECT_EQ(j.at("chain_verified_recipient_amount"), false);
  // The whole text is compared, so the order of the keys and the form of 1.1 are part of the
  // contract too.
  EXPECT_EQ(json::Marshal(j),
            "{\"id\":\"tr_1\",\"merchant_id\":\"\",\"wallet_id\":\"\",\"to_address\":\"\",\"amount\":0,\"fee\":0,"
            "\"fee_mode\":\"\",\"fee_safety\":1.1,\"max_auto_fee\":0,\"state\":\"queued\","
            "\"chain_verified_recipient_amount\":false,\"last_rebroadcast_at\":\"0001-01-01T00:00:00Z\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\","
            "\"confirmed_at\":\"0001-01-01T00:00:00Z\"}");

  t.TxID = "aa";
  t.VWeight = 7;
  t.RebroadcastAttempts = 2;
  // Nested keys come out sorted: z is given before a, and the text below has a first.
  t.MinerInclusionDiagnostics = json::Value{{"z", 1}, {"a", 2}};
  t.CreatedAt = fromUnix(1767323045);
  const json::Value k = TransferJSON(t);
  EXPECT_EQ(k.at("txid"), "aa");
  EXPECT_EQ(k.at("vweight"), 7);
  EXPECT_EQ(k.at("rebroadcast_attempts"), 2);
  EXPECT_EQ(json::Marshal(k.at("miner_inclusion_diagnostics")), "{\"a\":2,\"z\":1}");
  EXPECT_EQ(k.at("created_at"), "2026-01-02T03:04:05Z");
}

// Nesting is refused before any value exists, so nothing that walks decoded values can be driven
// into unbounded recursion by stored or outside text.
TEST(StoredJSON, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: exactly kMaxJSONDepth levels decode, one more is refused.
  EXPECT_TRUE(DecodeJSONBounded(nested(kMaxJSONDepth, '[', ']')).has_value());
  EXPECT_FALSE(DecodeJSONBounded(nested(kMaxJSONDepth + 1, '[', ']')).has_value());
  EXPECT_FALSE(DecodeJSONBounded(nested(100000, '[', ']')).has_value());
  std::string objects;
  // The loop runs to i == kMaxJSONDepth, which opens one object more than the limit. As many
  // braces close them, so depth is the only reason for the refusal.
  for (size_t i = 0; i <= kMaxJSONDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJSONDepth + 1, '}');
  EXPECT_FALSE(DecodeJSONBounded(objects).has_value());
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string inString = "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]";
  // A scan that took the escaped quote for the end of the string would count the 200 braces after
  // it as nesting.
  EXPECT_TRUE(DecodeJSONBounded(inString).has_value());
  EXPECT_FALSE(DecodeJSONBounded("{\"a\":").has_value());
  EXPECT_FALSE(DecodeJSONBounded("").has_value());
}

}  // namespace
}  // namespace kwo::product::store
