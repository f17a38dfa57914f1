// What the merchant routes rely on of the store, the engine and the web service's own helpers,
// one table per layer, each row one operation called through the real SQLite store and service.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "product/service/public.h"
#include "product/service/transfer_send.h"
#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/front_harness.h"
#include "product/web/auth.h"
#include "product/web/client.h"
#include "request.h"

namespace kwo::product::web {
namespace {

using product::testing::FrontHarness;

// One table entry. The operation text is only the trace label a failure prints; the check gets a
// running harness by reference and returns void, which is what lets it use ASSERT macros.
struct Row {
  const char* operation;
  std::function<void(FrontHarness&)> check;
};

// Runs the rows in order. An ASSERT that fails inside a check returns from that check alone, so
// later rows still run, whereas a harness that fails to start ends the whole table here.
void RunTable(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    FrontHarness h;  // a fresh store for every row
    ASSERT_TRUE(h.ok());
    row.check(h);
  }
}

// Builds an intent in the given state without saving it. The nonce and hash are derived from the
// id, so intents with different ids never share either: "txint_used" gets "n-txint_used" and
// "h-txint_used".
store::TransferIntent Intent(FrontHarness& h, std::string id, std::string state) {
  const store::Time now = h.svc().clock().Now();
  store::TransferIntent t;
  // The id is moved from here, so the nonce and hash below must be built from t.ID.
  t.ID = std::move(id);
  t.MerchantID = "mrc_1";
  t.WalletID = "wal_1";
  t.ToAddress = "kwo1recipient";
  t.Amount = 5;
  t.Nonce = "n-" + t.ID;
  t.IntentHash = "h-" + t.ID;
  t.State = std::move(state);
  // Every intent gets a future expiry, even one whose state says "expired", so the tests turn on
  // the state column and not on the clock.
  t.ExpiresAt = now + std::chrono::seconds(900);
  t.CreatedAt = t.UpdatedAt = now;
  return t;
}

// Saves an active endpoint, which the outbox tests do before recording an event for it. A failed
// ASSERT leaves only this helper, and the calling check carries on.
void Endpoint(FrontHarness& h, const std::string& id, const std::string& merchant) {
  const store::Time now = h.svc().clock().Now();
  ASSERT_TRUE(h.store().CreateWebhookEndpoint(
      store::WebhookEndpoint{id, merchant, "https://example.test/hook", "s3cret", "*", "active", now, now}));
}

// Returns the id of the single pending outbox row. It uses EXPECT because ASSERT cannot be used in
// a function that returns a value, and it gives an empty string when the list fails or is empty.
std::string OnlyOutboxID(FrontHarness& h) {
  auto due = h.store().ListPendingWebhookOutbox(0);
  EXPECT_TRUE(due && due->size() == 1);
  return due && !due->empty() ? due->front().ID : std::string();
}

// Reads the table directly with SQL and no state filter, so dead rows count too, unlike the
// pending list used above.
std::vector<int64_t> OutboxSequences(FrontHarness& h) {
  std::vector<int64_t> seqs;
  auto c = h.store().conn();
  auto st = c->Prepare("SELECT sequence_no FROM webhook_outbox ORDER BY sequence_no");
  EXPECT_TRUE(st);
  if (!st) return seqs;
  // The result has two layers: a false outer value is a failed step, a false inner one is the end
  // of the rows. Both stop the loop with the rows read so far.
  while (auto r = st->Step()) {
    if (!*r) break;
    seqs.push_back(st->ColumnInt(0));
  }
  return seqs;
}

// Takes one row with no ordering, so the id is only certain while the store holds a single dead
// letter, as it does in the replay check.
std::string DeadLetterID(FrontHarness& h) {
  auto c = h.store().conn();
  auto st = c->Prepare("SELECT id FROM webhook_dead_letters LIMIT 1");
  EXPECT_TRUE(st);
  if (!st) return {};
  auto r = st->Step();
  EXPECT_TRUE(r && *r);
  return st->ColumnText(0);
}

TEST(Conformance, MerchantStore) {
  RunTable({
      {"ListClientTransferSubmitACKs: limits outside 1..100 mean 20",
       [](FrontHarness& h) {
         store::ClientTransferSubmitACK a;
         a.merchantID = "mrc_1";
         a.intentID = "txint_1";
         // The same values are recorded 101 times and each must become its own row. One row more
         // than the largest limit tells the fallback apart from clamping: a limit of 101 would
         // give 100 if clamped and 101 if taken literally, but must give 20.
         for (int i = 0; i < 101; ++i) ASSERT_TRUE(h.store().RecordClientTransferSubmitACK(a));
         for (auto [limit, rows] : {std::pair<int64_t, size_t>{0, 20}, {101, 20}, {100, 100}, {1, 1}}) {
           auto got = h.store().ListClientTransferSubmitACKs("mrc_1", "", limit);
           ASSERT_TRUE(got) << got.error().message();
           EXPECT_EQ(got->size(), rows) << "limit " << limit;
         }
       }},
      {"MarkTransferIntentUsed: moves only an approved intent",
       [](FrontHarness& h) {
         for (const char* state : {"approved", "used", "expired"})
           ASSERT_TRUE(h.store().CreateTransferIntent(Intent(h, std::string("txint_") + state, state)));
         // Stored in whole seconds.
         const store::Time at = std::chrono::floor<std::chrono::seconds>(h.svc().clock().Now()) + std::chrono::seconds(3);
         // Marking succeeds for all three states; an intent that cannot move is left as it is and
         // is not an error.
         for (const char* state : {"approved", "used", "expired"})
           ASSERT_TRUE(h.store().MarkTransferIntentUsed(std::string("txint_") + state, at));
         for (auto [id, want] : {std::pair<const char*, const char*>{"txint_approved", "used"},
                                 {"txint_used", "used"},
                                 {"txint_expired", "expired"}}) {
           auto t = h.store().GetTransferIntent(id);
           ASSERT_TRUE(t && *t);
           EXPECT_EQ((*t)->State, want) << id;
           // The already used intent was created without a used time, so this also shows that
           // marking it again does not stamp it.
           EXPECT_EQ((*t)->UsedAt == at, std::string(id) == "txint_approved") << id;
         }
       }},
      {"ResetWebhookOutboxForMerchant: another merchant's row is the no-rows error",
       [](FrontHarness& h) {
         Endpoint(h, "wh_a", "mrc_1");
         h.store().RecordWebhookOutbox("evt_1", "wh_a", "mrc_1", "{}");
         const std::string id = OnlyOutboxID(h);
         // The id is real and only the merchant is wrong; the last call, with the right merchant
         // and the same id, succeeds and so proves that.
         auto other = h.store().ResetWebhookOutboxForMerchant("mrc_2", id);
         ASSERT_FALSE(other);
         EXPECT_TRUE(other.error().Is(store::ErrNotFound));
         EXPECT_TRUE(h.store().ResetWebhookOutboxForMerchant("mrc_1", id));
       }},
      {"ReplayWebhookDeadLetterForMerchant: two replays, two rows, two sequence numbers",
       [](FrontHarness& h) {
         Endpoint(h, "wh_a", "mrc_1");
         h.store().RecordWebhookOutbox("evt_1", "wh_a", "mrc_1", "{}");
         // After this one retry call the event has a dead letter, which the next line looks up.
         ASSERT_TRUE(h.store().MarkWebhookOutboxRetry(OnlyOutboxID(h), "gone", 1));
         const std::string dead = DeadLetterID(h);
         // A replay does not consume the dead letter, so the same id can be replayed again and
         // yields a new result each time.
         auto first = h.store().ReplayWebhookDeadLetterForMerchant("mrc_1", dead);
         auto second = h.store().ReplayWebhookDeadLetterForMerchant("mrc_1", dead);
         ASSERT_TRUE(first && second);
         EXPECT_NE(*first, *second);
         const auto seqs = OutboxSequences(h);
         ASSERT_EQ(seqs.size(), 3u);  // the dead row and the two replays
         // A set drops duplicates, so three entries left from three rows means no sequence number
         // was reused.
         EXPECT_EQ(std::set<int64_t>(seqs.begin(), seqs.end()).size(), 3u);
       }},
      {"ListRecentPublicTransfers: a limit of 0 means 8",
       [](FrontHarness& h) {
         // Ten transfers are more than the default, so a result of 8 comes from the limit and not
         // from running out of rows.
         for (int i = 0; i < 10; ++i) {
           store::Transfer t;
           t.ID = "tr_" + std::to_string(i);
           t.MerchantID = "mrc_1";
           t.WalletID = "wal_1";
           t.ToAddress = "kwo1recipient";
           t.Amount = 5000;
           t.FeeMode = "auto";
           t.State = "confirmed";
           t.CreatedAt = t.UpdatedAt = h.svc().clock().Now();
           ASSERT_TRUE(h.store().CreateTransfer(t));
         }
         auto got = h.store().ListRecentPublicTransfers(0);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->size(), 8u);
       }},
      {"newAPIKey: 56 characters, a fixed 8-character prefix and 48 lower-case hex digits",
       [](FrontHarness&) {
         // Two keys are needed to tell the parts apart: the first 8 characters must match and the
         // rest must differ.
         const std::string a = store::newAPIKey(), b = store::newAPIKey();
         ASSERT_EQ(a.size(), 56u);
         EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
         EXPECT_NE(a.substr(8), b.substr(8));
         // The search starts after the prefix, so it covers the 56 - 8 = 48 remaining characters.
         EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos) << a;
       }},
  });
}

TEST(Conformance, MerchantEngine) {
  RunTable({
      {"txStatusToMap: accepted by location or by state, never false",
       [](FrontHarness&) {
         struct Case {
           const char* location;
           const char* state;
           bool accepted;
         } cases[] = {
             {"mempool_v21", "", true}, {"chain", "", true},         {"chain_xolunnative", "", true},
             {"", "accepted", true},    {"", "confirmed", true},     {"mempool", "pending", false},
             {"rejected", "rejected", false}, {"Chain", "", false},
         };
         // The key must be missing, not false, when a transaction is not accepted, so presence is
         // tested first and the value only where it should exist. "Chain" against "chain" shows
         // that the location match is case-sensitive.
         for (const Case& c : cases) {
           rpcclient::TxStatus st;
           st.Location = c.location;
           st.State = c.state;
           const json::Value m = service::txStatusToMap(st);
           EXPECT_EQ(m.contains("accepted"), c.accepted) << c.location << "/" << c.state;
           if (c.accepted) {
             EXPECT_EQ(m["accepted"], true);
           }
         }
       }},
      {"publicTransferState: the public words of the stored states",
       [](FrontHarness&) {
         // Input is trimmed and lower-cased before the lookup, as " Building " shows, and a word
         // with no mapping, such as "mempool_v21", passes through unchanged.
         for (auto [in, out] : {std::pair<const char*, const char*>{"", "queued"}, {" Building ", "queued"},
                                {"built", "sending"}, {"pending", "pending"}, {"rejected", "failed"},
                                {"cancelled", "canceled"}, {"preparing", "preparing"}, {"confirmed", "confirmed"},
                                {"mempool_v21", "mempool_v21"}})
           EXPECT_EQ(service::publicTransferState(in), out) << in;
       }},
  });
}

TEST(Conformance, MerchantWebService) {
  RunTable({
      {"hasPermission: the built-in roles",
       [](FrontHarness&) {
         struct Case {
           const char* role;
           const char* perm;
           bool has;
         } cases[] = {
             {"owner", "anything.at.all", true}, {"admin", "transfer.write", true},
             {"finance", "transfer.write", true}, {"finance", "webhook.write", false},
             {"operator", "webhook.write", true}, {"security", "transfer.write", false},
             {"viewer", "webhook.write", false},
         };
         // The permission list is empty for each user, so the answer comes from the role alone.
         // The owner row uses a made-up permission name to show that this role is not checked
         // against a list.
         for (const Case& c : cases) {
           store::User u;
           u.Role = c.role;
           u.PermissionsJSON = "[]";
           EXPECT_EQ(hasPermission(&u, c.perm), c.has) << c.role << " " << c.perm;
         }
         // A missing user is refused, so callers may pass a null pointer.
         EXPECT_FALSE(hasPermission(nullptr, "transfer.write"));
       }},
      {"normalizeEmail and requestIP",
       [](FrontHarness&) {
         EXPECT_EQ(normalizeEmail("  Owner@Shop.TEST "), "owner@shop.test");
         testing::WithRequest(testing::Req{.peer = "127.0.0.1:4242"},
                              [](http::Request& r) { EXPECT_EQ(requestIP(r), "127.0.0.1"); });
       }},
  });
}

}  // namespace
}  // namespace kwo::product::web
