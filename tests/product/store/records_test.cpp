// Merchant account records on a real merchant database: keys and their lookup, wallet records,
// payment intents, submit acknowledgements, webhook endpoints with sealed secrets, the event log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "product/store/api_key_rules.h"
#include "product/store/ids.h"
#include "product/store/records.h"
#include "product/store/store.h"
#include "product/support/store_fixture.h"
#include "sqlite/sqlite.h"

namespace kwo::product::store {
namespace {

using std::chrono::seconds;

// Helpers insert merchants, keys and wallets through the store and stamp them with the fixture's
// clock. Where the stored form matters, such as a digest or a sealed secret, tests read the column
// by direct SQL.
class MerchantRecords : public product::testing::StoreFixture {
 protected:
  Time now() const { return clock_.Now(); }

  void addMerchant(const std::string& id) {
    ASSERT_TRUE(store().CreateMerchant({id, "Shop " + id, "active", now(), now()}));
  }

  // Returns the key itself because the store keeps only its digest; the caller could not get it
  // back later to authenticate with.
  std::string addKey(const std::string& id, const std::string& merchantID) {
    std::string key = newAPIKey();
    APIKey k;
    k.ID = id;
    k.MerchantID = merchantID;
    k.Label = "label";
    k.Prefix = key.substr(0, 12);
    k.CreatedAt = k.UpdatedAt = now();
    k.Plaintext = key;
    EXPECT_TRUE(store().CreateAPIKey(k));
    return key;
  }

  void addWallet(const std::string& id, const std::string& merchantID, const std::string& address) {
    WalletRecord w{id, merchantID, "w", "/wallets/" + id, address, "non_custodial", "waiting_for_unlock", now(),
                   now()};
    ASSERT_TRUE(store().CreateWallet(w));
  }

  // Reads the column as stored, without the unsealing that the endpoint getters do. It takes the
  // oldest endpoint, so it suits a test that has created just one.
  std::string storedSecret() {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT secret FROM webhook_endpoints ORDER BY created_at LIMIT 1");
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->ColumnText(0);
  }
};

TEST_F(MerchantRecords, APIKeyLookupByDigest) {
  addMerchant("mrc_1");
  const std::string key = addKey("key_1", "mrc_1");
  {
    // The inner block ends the statement and the connection reference before the store is called
    // again.
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT hash FROM api_keys WHERE id = 'key_1'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->ColumnText(0), hashAPIKey(key));  // the key itself is not stored
  }
  clock_.Advance(seconds(30));
  // The newline shows that a key pasted with trailing white space is still found, since the digest
  // ignores it.
  auto found = store().AuthenticateAPIKey(key + "\n");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->merchant.ID, "mrc_1");
  EXPECT_EQ((*found)->key.ID, "key_1");
  EXPECT_TRUE((*found)->key.Plaintext.empty());
  EXPECT_EQ(toUnix((*found)->key.LastUsedAt), 0);  // read before the stamp
  auto listed = store().ListAPIKeys("mrc_1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The stamp is written by the lookup but is not in its answer; only a later read such as this
  // list shows it.
  EXPECT_EQ(toUnix((*listed)[0].LastUsedAt), toUnix(now()));

  // An unknown key is an empty result and not an error, so callers must check both levels. A
  // revoked key below gives the same answer and also leaves the list.
  EXPECT_FALSE(store().AuthenticateAPIKey(key + "x")->has_value());
  ASSERT_TRUE(store().RevokeAPIKey("key_1"));
  auto revoked = store().AuthenticateAPIKey(key);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->has_value());
  EXPECT_TRUE(store().ListAPIKeys("mrc_1")->empty());

  // A blank key is answered before any statement: even a closed store gives none, no error.
  ASSERT_TRUE(store().Close());
  auto blank = store().AuthenticateAPIKey(" \n");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  // A real key needs the database, so on the closed store it gives an error, unlike the blank one.
  EXPECT_FALSE(store().AuthenticateAPIKey(key));
}

// A key's use is stamped at most once a minute: a read answered many times a second must not
// write the key's row each time. The stamp is the time of the use that wrote it.
TEST_F(MerchantRecords, APIKeyUseStampedAtMostOncePerMinute) {
  addMerchant("mrc_1");
  const std::string key = addKey("key_1", "mrc_1");
  const int64_t t0 = toUnix(now());
  // The uses fall at 30, 31, 89, 90, 149 and 150 seconds. At 89 the stamp is 59 seconds old and
  // stays; at 90 it is exactly 60 and is renewed. The same edge is tested again at 149 and 150.
  struct Step {
    int advance;        // seconds before the use
    int64_t stampedAt;  // seconds after t0 of the stored stamp afterwards
  } steps[] = {
      {30, 30},  // never used: stamped
      {1, 30}, {58, 30},  // within the minute of the stamp: left alone
      {1, 90},   // a minute after the stamp: stamped again
      {59, 90}, {1, 150},
  };
  for (const Step& s : steps) {
    clock_.Advance(seconds(s.advance));
    auto found = store().AuthenticateAPIKey(key);
    ASSERT_TRUE(found && found->has_value());
    auto listed = store().ListAPIKeys("mrc_1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const int64_t at = toUnix(now()) - t0;
    EXPECT_EQ(toUnix((*listed)[0].LastUsedAt) - t0, s.stampedAt) << "use at +" << at;
    // The update time must move together with the stamp, and must stay put when the stamp is left
    // alone.
    EXPECT_EQ(toUnix((*listed)[0].UpdatedAt) - t0, s.stampedAt) << "use at +" << at;
  }
}

TEST_F(MerchantRecords, WalletsDeleteAndAddressLookup) {
  addMerchant("mrc_1");
  addMerchant("mrc_2");
  addWallet("wal_1", "mrc_1", "kwoaddr1");
  clock_.Advance(seconds(1));
  // Two merchants may hold wallets with the same address. The clock steps between inserts give the
  // newest-first order below something to sort by.
  addWallet("wal_2", "mrc_2", "kwoaddr1");
  clock_.Advance(seconds(1));
  addWallet("wal_3", "mrc_1", "kwoaddr2");

  ASSERT_TRUE(store().DeleteWallet("mrc_1", "wal_3"));
  auto listed = store().ListWallets("mrc_1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "wal_1");
  auto deleted = store().GetWallet("wal_3");
  // Deleting only changes the state: the row can still be fetched by id, but it leaves the
  // merchant's list and the address lookup.
  ASSERT_TRUE(deleted && deleted->has_value());
  EXPECT_EQ((*deleted)->State, "deleted");

  // The pairs are a wallet already deleted, one of another merchant, and one that does not exist.
  // All give the same error, so a caller cannot learn that another merchant's wallet exists. The
  // first pair names its type so that the plain braces after it can convert.
  for (auto [merchant, wallet] : {std::pair{"mrc_1", "wal_3"}, {"mrc_2", "wal_1"}, {"mrc_1", "wal_9"}}) {
    auto again = store().DeleteWallet(merchant, wallet);
    ASSERT_FALSE(again) << merchant << "/" << wallet;
    EXPECT_TRUE(Is(again.error(), ErrNotFound));
  }

  auto byAddress = store().ListWalletsByAddress("  kwoaddr1 \n");
  ASSERT_TRUE(byAddress);
  ASSERT_EQ(byAddress->size(), 2u);
  EXPECT_EQ((*byAddress)[0].ID, "wal_2");  // newest first, across merchants
  EXPECT_EQ((*byAddress)[1].ID, "wal_1");
  // The only wallet at this address is the deleted one.
  EXPECT_TRUE(store().ListWalletsByAddress("kwoaddr2")->empty());
}

TEST_F(MerchantRecords, PaymentIntentStateAndJSON) {
  {
    Store::ConnRef c = store().conn();
    // Inserted by SQL with no expiry, confirmation time or credited amount, so the later reads
    // also cover columns left at their defaults. 1767323045 is the 2026-01-02T03:04:05Z expected
    // in the JSON.
    ASSERT_TRUE(c->Exec("INSERT INTO payment_intents(id, merchant_id, wallet_id, address, amount, currency, "
                        "order_ref, state, created_at, updated_at) VALUES('pi_1', 'mrc_1', 'wal_1', 'a', 500, "
                        "'KWO', 'o-1', 'awaiting_payment', 1767323045, 1767323045)"));
  }
  ASSERT_TRUE(store().UpdatePaymentIntentState("pi_1", "confirmed", 500, now()));
  // Updating an unknown intent is not an error, so success does not prove that a row changed.
  ASSERT_TRUE(store().UpdatePaymentIntentState("pi_unknown", "confirmed", 1, now()));
  auto p = store().GetPaymentIntent("pi_1");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->CreditedAmount, 500u);
  EXPECT_EQ(toUnix((*p)->ConfirmedAt), toUnix(now()));
  // A zero time clears the earlier confirmation. The JSON then writes it as year 1 instead of
  // leaving the field out.
  ASSERT_TRUE(store().UpdatePaymentIntentState("pi_1", "awaiting_payment", 0, Time{}));
  p = store().GetPaymentIntent("pi_1");
  EXPECT_EQ(toUnix((*p)->ConfirmedAt), 0);
  EXPECT_EQ(json::Marshal(PaymentIntentJSON(**p)),
            R"({"id":"pi_1","merchant_id":"mrc_1","wallet_id":"wal_1","address":"a","amount":500,)"
            R"("currency":"KWO","order_ref":"o-1","state":"awaiting_payment","credited_amount":0,)"
            R"("expires_at":"0001-01-01T00:00:00Z","created_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:05Z","confirmed_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(MerchantRecords, SubmitAcknowledgementLimits) {
  ClientTransferSubmitACK a;
  a.merchantID = " mrc_1 ";
  a.intentID = "ti_1";
  a.submitHTTPStatus = 200;
  a.nodeRPCAccepted = true;
  a.errorText = " none ";
  // Identical input makes a new row on each call. 120 rows are more than the largest limit tested,
  // so the row counts below come from the limit and not from a lack of data.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store().RecordClientTransferSubmitACK(a));
  a.intentID = "ti_2";
  a.nodeRPCResultJSON = " {\"ok\":true} ";
  ASSERT_TRUE(store().RecordClientTransferSubmitACK(a));

  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 20}, {500, 20}, {-1, 20}, {100, 100}, {7, 7}};
  // Limits of 0, -1 and 500 fall back to 20, while 100 is taken as given. Too large a limit is
  // therefore not cut down to 100, and asking for 500 gives fewer rows than asking for 100. The
  // empty intent id means no filter.
  for (const auto& c : cases) {
    auto rows = store().ListClientTransferSubmitACKs("mrc_1", "", c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.rows) << c.limit;
  }
  auto one = store().ListClientTransferSubmitACKs("mrc_1", " ti_1 ", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  const auto& row = (*one)[0];
  // The node result was empty for this intent, so the key is absent and not present with an empty
  // value.
  EXPECT_EQ(row.count("node_rpc_result_json"), 0u);
  EXPECT_EQ(row.at("merchant_id"), "mrc_1");
  EXPECT_EQ(row.at("error"), "none");
  EXPECT_EQ(row.at("node_rpc_accepted"), true);
  EXPECT_EQ(row.at("submit_http_status"), 200);
  EXPECT_TRUE(row.at("id").get<std::string>().starts_with("txack_"));
  auto withNode = store().ListClientTransferSubmitACKs("mrc_1", "ti_2", 0);
  ASSERT_TRUE(withNode);
  ASSERT_EQ(withNode->size(), 1u);
  // The result comes back as a trimmed string, not as a parsed JSON object.
  EXPECT_EQ((*withNode)[0].at("node_rpc_result_json"), "{\"ok\":true}");
}

TEST_F(MerchantRecords, WebhookSecretSealedUnderADataKey) {
  const std::string secret = newSecret();
  WebhookEndpoint w{"wh_plain", "mrc_1", "https://example.test/hook", secret, "*", "active", now(), now()};
  ASSERT_TRUE(store().CreateWebhookEndpoint(w));
  // Without a data key the secret is stored as it was given.
  EXPECT_EQ(storedSecret(), secret);

  // Setting a key affects later writes only; the row already stored stays plain and must remain
  // readable next to sealed ones.
  ASSERT_TRUE(store().SetDataEncryptionKey(std::string(64, 'a')));
  w.ID = "wh_sealed";
  clock_.Advance(seconds(1));
  w.CreatedAt = w.UpdatedAt = now();
  ASSERT_TRUE(store().CreateWebhookEndpoint(w));
  {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT secret FROM webhook_endpoints WHERE id = 'wh_sealed'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    // The prefix marks a sealed value, and the stored text must differ from the secret.
    EXPECT_TRUE(st->ColumnText(0).starts_with("kwo2fa:v1:"));
  }
  auto list = store().ListWebhookEndpoints("mrc_1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "wh_sealed");
  EXPECT_EQ((*list)[0].Secret, secret);
  EXPECT_EQ((*list)[1].Secret, secret);  // the plain row reads unchanged

  // A blank key removes the configured one and is not rejected as malformed.
  ASSERT_TRUE(store().SetDataEncryptionKey("  "));
  EXPECT_FALSE(store().hasDataEncryptionKey());
  auto noKey = store().GetWebhookEndpoint("wh_sealed");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "encrypted 2FA secret present but no data encryption key configured");
  // One sealed row that cannot be opened fails the whole list, though the plain endpoint can still
  // be fetched by itself.
  EXPECT_FALSE(store().ListWebhookEndpoints("mrc_1"));
  auto plain = store().GetWebhookEndpoint("wh_plain");
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->Secret, secret);

  ASSERT_TRUE(store().SetDataEncryptionKey(std::string(64, 'b')));
  // Opening with a different key must give an error, never a wrong secret.
  auto wrongKey = store().GetWebhookEndpoint("wh_sealed");
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(wrongKey.error().message().starts_with("open encrypted 2FA secret: "));
}

TEST_F(MerchantRecords, EventCursors) {
  // Three events in one second whose random ids sort against their order of creation.
  const char* ids[] = {"evt_c", "evt_b", "evt_a"};
  for (const char* id : ids) {
    ASSERT_TRUE(store().CreateEvent({id, "mrc_1", "transfer.updated", "transfer", "tr_1", "{}", "pending", now(),
                                     now()}));
  }
  clock_.Advance(seconds(1));
  ASSERT_TRUE(store().CreateEvent({"evt_0", "mrc_1", "t", "o", "x", "{}", "pending", now(), now()}));
  ASSERT_TRUE(store().CreateEvent({"evt_other", "mrc_2", "t", "o", "x", "{}", "pending", now(), now()}));

  // This cursor orders by creation time and then id, so evt_a comes first although it was created
  // last of the three.
  auto first = store().ListEventsSince("mrc_1", Time{}, "", 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ID, "evt_a");
  EXPECT_EQ((*first)[1].ID, "evt_b");
  // The cursor is exclusive and compares the id within a second, so reading after evt_b gives
  // evt_c and then evt_0. A limit of 0 stands for a default and not for no rows.
  auto next = store().ListEventsSince("mrc_1", first->back().CreatedAt, first->back().ID, 0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[0].ID, "evt_c");
  EXPECT_EQ((*next)[1].ID, "evt_0");

  auto bySeq = store().ListEventsAfterSeq("mrc_1", 0, 3);
  ASSERT_TRUE(bySeq);
  ASSERT_EQ(bySeq->size(), 3u);
  // Sequence numbers follow the order of creation, so the ids come back as inserted: evt_c, evt_b,
  // evt_a.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*bySeq)[i].Ev.ID, ids[i]);
  EXPECT_LT((*bySeq)[0].Seq, (*bySeq)[1].Seq);
  // An event written later in the same second as the last one read still comes.
  clock_.Advance(seconds(-1));
  ASSERT_TRUE(store().CreateEvent({"evt_00", "mrc_1", "t", "o", "x", "{}", "pending", now(), now()}));
  auto rest = store().ListEventsAfterSeq("mrc_1", bySeq->back().Seq, 0);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].Ev.ID, "evt_0");
  // Its creation time is a second earlier than evt_0's, but its sequence number is higher, so a
  // reader that continues by sequence does not miss it.
  EXPECT_EQ((*rest)[1].Ev.ID, "evt_00");
  // The time-and-id cursor passes it by: it sorts before "evt_a" in an already-read second.
  auto since = store().ListEventsSince("mrc_1", (*next)[1].CreatedAt, (*next)[1].ID, 0);
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->empty());

  auto all = store().ListEvents("mrc_1", 0);
  ASSERT_TRUE(all);
  // Three events of the first second, evt_0 and evt_00 make five; the one of mrc_2 is left out.
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(store().ListEvents("mrc_1", 2)->size(), 2u);
}

// Zero times are written out and some empty strings are kept, but an empty plaintext is omitted.
// The exact text is compared, so changing the field order breaks these checks.
TEST(MerchantRecordJSON, OmitRulesAndOrder) {
  APIKey k;
  k.ID = "key_1";
  EXPECT_EQ(json::Marshal(APIKeyJSON(k)),
            R"({"id":"key_1","merchant_id":"","label":"","prefix":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z","last_used_at":"0001-01-01T00:00:00Z",)"
            R"("revoked_at":"0001-01-01T00:00:00Z"})");
  k.Plaintext = "kwolive_x";
  EXPECT_TRUE(json::Marshal(APIKeyJSON(k)).ends_with(R"(,"plaintext":"kwolive_x"})"));
  WebhookEndpoint w;
  w.ID = "wh_1";
  EXPECT_EQ(json::Marshal(WebhookEndpointJSON(w)),
            R"({"id":"wh_1","merchant_id":"","url":"","state":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // Both empty strings of the policy disappear from the JSON, while the zero rotation time stays.
  APIKeyPolicy p{"key_1", "", "", Time{}};
  EXPECT_EQ(json::Marshal(APIKeyPolicyJSON(p)), R"({"api_key_id":"key_1","last_rotated_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace kwo::product::store
