// The money-in side of payment intents on a real merchant database: crediting wallet outputs and
// scanner reports (the unique indexes decide which intent an output counts for), reconciliation
// rows, the receive-address pool, and transfer intents used at most once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/schema_list.h"
#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

using product::testing::QueryInt;
using product::testing::QueryText;
using std::chrono::seconds;
using wallet::store::OwnedOutput;

// The transaction id is one byte repeated over its whole length, so a test can spell out the
// stored hex by repeating two digits.
OwnedOutput output(uint64_t gidx, uint64_t amount, uint8_t txByte, bool spent = false, bool change = false) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.Amount = amount;
  o.TxID.fill(txByte);
  o.IsSpent = spent;
  o.IsChange = change;
  return o;
}

// Helpers build intents stamped with the fixture's clock, which moves only when a test advances
// it. Rows are then checked by SQL on the database file, so a test sees what was written and not
// just what the store answers.
class PaymentCredits : public product::testing::StoreFixture {
 protected:
  Time now() const { return clock_.Now(); }

  // Builds the intent in memory only. Leaving the address empty is what makes the allocating call
  // take one from the merchant's pool.
  PaymentIntent intent(const std::string& merchant, uint64_t amount, const std::string& address = "") {
    PaymentIntent pi;
    pi.ID = newID("pi");
    pi.MerchantID = merchant;
    pi.WalletID = "wal_own";
    pi.Address = address;
    pi.Amount = amount;
    pi.Currency = "KWO";
    pi.MetadataJSON = "{}";
    pi.State = "awaiting_payment";
    pi.CreatedAt = pi.UpdatedAt = now();
    return pi;
  }
  // Stored with its own address (no pool row involved).
  PaymentIntent stored(const std::string& merchant, uint64_t amount, const std::string& address = "addr-own") {
    PaymentIntent pi = intent(merchant, amount, address);
    // An empty answer means that no pool address was handed out, because the intent brought its
    // own.
    EXPECT_EQ(store().AllocateAddressAndCreatePaymentIntent(pi).value(), "");
    return pi;
  }
  // Stored at the merchant's next pooled address; the intent as read back.
  PaymentIntent pooled(const std::string& merchant, uint64_t amount) {
    PaymentIntent pi = intent(merchant, amount);
    EXPECT_FALSE(store().AllocateAddressAndCreatePaymentIntent(pi).value().empty());
    // The read back is needed for the address and wallet that the pool supplied; the local copy
    // was built with an empty address and wal_own.
    return *store().GetPaymentIntent(pi.ID).value();
  }
  void pool(const std::string& merchant, std::vector<PoolAddress> rows) {
    // The answer counts rows really added, and rows already pooled are skipped, so equality with
    // the input size proves that none was a duplicate.
    ASSERT_EQ(store().AddAddressPoolRows(merchant, "wal_pool", rows).value(), int64_t(rows.size()));
  }
  int64_t count(sqlite::Sql sql) { return QueryInt(path(), sql).value(); }
};

TEST_F(PaymentCredits, AnOutputCountsForOneIntentOfTheMerchant) {
  const PaymentIntent a = stored("mrc_1", 100);
  const PaymentIntent b = stored("mrc_1", 100);
  const PaymentIntent other = stored("mrc_2", 100);
  // Only outputs 1 and 5 qualify, giving 60 + 30 = 90. Output 2 has a zero amount, 3 is spent and
  // 4 is change.
  const std::vector<OwnedOutput> outs = {output(1, 60, 0xa1), output(2, 0, 0xa2), output(3, 500, 0xa3, true),
                                         output(4, 700, 0xa4, false, true), output(5, 30, 0xa5)};

  EXPECT_EQ(store().RecordPaymentOutputCredits(&a, outs), 90u);  // spent, change and zero never count
  EXPECT_EQ(store().RecordPaymentOutputCredits(&a, outs), 90u);  // a repeat credits nothing new
  EXPECT_EQ(store().RecordPaymentOutputCredits(&b, outs), 0u);   // already A's
  EXPECT_EQ(store().RecordPaymentOutputCredits(&other, outs), 90u);  // another merchant's own claim
  EXPECT_EQ(store().RecordPaymentOutputCredits(nullptr, outs), 0u);
  // Two rows belong to a and two to the other merchant's intent. The claim on an output is held
  // per merchant, so b got none while mrc_2 could credit the same outputs again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 4);

  // B gains its own output; each call with a non-zero sum writes one reconciliation and one event.
  const std::vector<OwnedOutput> more = {output(1, 60, 0xa1), output(9, 40, 0xb9)};
  // Output 1 stays with a, so only output 9 adds to b: 40 of the 100 expected, hence the partial
  // state below.
  EXPECT_EQ(store().RecordPaymentOutputCredits(&b, more), 40u);
  EXPECT_EQ(store().RecordPaymentOutputCredits(&b, more), 40u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_reconciliations WHERE credited_amount = 40 AND state = 'partial'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_intent_events WHERE kind = 'credited_outputs_scanned' AND amount = 40"),
            2);
  // Two rows come from a's calls, one from the other merchant's and two from b's later calls. The
  // repeat calls write rows too, although they add no credit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_reconciliations"), 5);  // the zero-sum call wrote none
  std::string hex;
  // The id was filled with 0xb9, so its 32 bytes must be stored as 64 lower-case hex digits.
  for (int i = 0; i < 32; ++i) hex += "b9";
  EXPECT_EQ(QueryText(path(), "SELECT txid FROM payment_credits WHERE gidx = 9").value(), hex);
}

TEST_F(PaymentCredits, PoolIntentsAreCreditedOnlyByScannerReports) {
  pool("mrc_1", {{"addr-p1", 1}});
  const PaymentIntent pi = pooled("mrc_1", 100);
  EXPECT_TRUE(store().PaymentIntentUsesAddressPool(pi.ID));
  // The output would fit the intent, but a wallet scan may not credit a pooled address. The call
  // answers 0 and raises the counter checked next, rather than failing.
  EXPECT_EQ(store().RecordPaymentOutputCredits(&pi, std::vector<OwnedOutput>{output(1, 60, 0xa1)}), 0u);
  EXPECT_EQ(store().MetricsSnapshot().at("kwo_payment_credit_address_pool_requires_index_total"), 1.0);

  // The spaces around the address must be trimmed for it to match the assignment. The quote inside
  // the txid is there to test escaping in the event's JSON.
  CreditOutcome first = store().RecordAddressLevelPaymentOutput(&pi, " addr-p1 ", -1, "ab\"c", 7, 70);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.Sum, 70u);
  CreditOutcome again = store().RecordAddressLevelPaymentOutput(&pi, "addr-p1", -1, "ab\"c", 7, 70);
  ASSERT_TRUE(again.ok());
  // The same output reported twice stays one credit, so the sum is 70 and not 140. The second
  // report still writes its own reconciliation row, which is why two are counted below.
  EXPECT_EQ(again.Sum, 70u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_scanner_outputs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_reconciliations"), 2);
  EXPECT_EQ(QueryText(path(), "SELECT metadata_json FROM payment_intent_events WHERE kind = "
                              "'address_level_output_credited' LIMIT 1")
                .value(),
            R"({"receive_address":"addr-p1","txid":"ab\"c","gidx":7})");
  // The pool intent's refresh now answers the scanner's sum.
  EXPECT_EQ(store().RecordPaymentOutputCredits(&pi, std::vector<OwnedOutput>{}), 70u);

  // A report for another address: the sum with the mismatch error, nothing written.
  CreditOutcome wrong = store().RecordAddressLevelPaymentOutput(&pi, "addr-elsewhere", -1, "dd", 8, 5);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.Err->message(), "scanner output address does not match payment intent assignment");
  // A refused report still carries the sum credited so far, so a caller must look at the error and
  // not take a non-zero sum for success.
  EXPECT_EQ(wrong.Sum, 70u);
  const PaymentIntent own = stored("mrc_1", 100, "addr-own");
  CreditOutcome wrongOwn = store().RecordAddressLevelPaymentOutput(&own, "addr-other", -1, "dd", 8, 5);
  // An intent with its own address is checked against that address instead of a pool assignment,
  // and has its own message.
  EXPECT_EQ(wrongOwn.Err->message(), "scanner output address does not match payment intent address");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_reconciliations"), 2);
}

TEST_F(PaymentCredits, ScannerReportRefusals) {
  // This intent is never stored. The last check shows that a report against it is credited all the
  // same.
  const PaymentIntent pi = intent("mrc_1", 100, "");  // neither pool nor address
  struct Case {
    const PaymentIntent* intent;
    std::string address, txid;
    uint64_t amount;
    std::string error;
  } cases[] = {
      {nullptr, "a", "t", 1, "payment intent required"},
      {&pi, " ", "t", 1, "receive_address, txid and amount are required"},
      {&pi, "a", " ", 1, "receive_address, txid and amount are required"},
      {&pi, "a", "t", 0, "receive_address, txid and amount are required"},
  };
  for (const Case& c : cases) {
    CreditOutcome r = store().RecordAddressLevelPaymentOutput(c.intent, c.address, 0, c.txid, 1, c.amount);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->message(), c.error);
  }
  // An intent with neither pool nor address takes any address.
  EXPECT_EQ(store().RecordAddressLevelPaymentOutput(&pi, "anything", 0, "t", 1, 5).Sum, 5u);
}

TEST_F(PaymentCredits, ReconciliationStateFollowsTheSum) {
  struct Case {
    uint64_t credited;
    const char* state;
    int64_t delta;
  } cases[] = {{100, "exact", 0}, {120, "overpaid", 20}, {70, "partial", -30}};
  for (const Case& c : cases) {
    // Each case needs its own merchant, because all three use output 1 and an output counts for
    // only one intent per merchant.
    const PaymentIntent pi = stored("mrc_" + std::to_string(c.credited), 100);
    ASSERT_EQ(store().RecordPaymentOutputCredits(&pi, std::vector<OwnedOutput>{output(1, c.credited, 0x11)}), c.credited);
  }
  // The delta is credited minus expected, so 70 against 100 gives -30. The inner query sorts by
  // credited amount, which puts 70 first although it was recorded last.
  EXPECT_EQ(QueryText(path(), "SELECT group_concat(state || ':' || delta_amount || ':' || expected_amount, ',') FROM "
                              "(SELECT * FROM payment_reconciliations ORDER BY credited_amount)")
                .value(),
            "partial:-30:100,exact:0:100,overpaid:20:100");
}

TEST_F(PaymentCredits, PoolAssignsTheLowestIndexAndStoresNothingWithoutARow) {
  // The higher index is added first, so handing out addr-3 before addr-5 shows that the index
  // decides and not the order of insertion.
  pool("mrc_1", {{"addr-5", 5}, {"addr-3", 3}});
  // Pooled already (also for another merchant): skipped.
  EXPECT_EQ(store().AddAddressPoolRows("mrc_2", "wal_x", std::vector<PoolAddress>{{"addr-5", 1}}).value(), 0);

  const PaymentIntent own = stored("mrc_1", 10, "addr-own");
  EXPECT_EQ(count("SELECT COUNT(*) FROM address_pool WHERE state = 'available'"), 2);
  EXPECT_FALSE(store().PaymentIntentUsesAddressPool(own.ID));

  const PaymentIntent first = pooled("mrc_1", 10);
  EXPECT_EQ(first.Address, "addr-3");
  // The wallet of the pool row replaces the wal_own that the intent was built with.
  EXPECT_EQ(first.WalletID, "wal_pool");
  EXPECT_EQ(pooled("mrc_1", 10).Address, "addr-5");
  EXPECT_EQ(QueryText(path(), "SELECT assigned_to FROM address_pool WHERE address = 'addr-3'").value(), first.ID);

  // Both pooled addresses are taken by now, so allocation must fail with not-found and leave
  // neither an intent nor a third assignment.
  PaymentIntent none = intent("mrc_1", 10);
  auto r = store().AllocateAddressAndCreatePaymentIntent(none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_FALSE(store().GetPaymentIntent(none.ID).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_address_assignments"), 2);

  // A failing intent insert takes the assignment back with it.
  PaymentIntent dup = intent("mrc_1", 10);
  // Reusing a stored id makes the insert fail after an address could already have been picked.
  // addr-9 must be available again afterwards, or failed requests would use up the pool.
  dup.ID = first.ID;
  pool("mrc_1", {{"addr-9", 9}});
  ASSERT_FALSE(store().AllocateAddressAndCreatePaymentIntent(dup));
  EXPECT_EQ(count("SELECT COUNT(*) FROM address_pool WHERE state = 'available'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_address_assignments"), 2);
}

TEST_F(PaymentCredits, PruneKeepsEachIntentsNewestRow) {
  const PaymentIntent a = stored("mrc_1", 100);
  const PaymentIntent b = stored("mrc_1", 100);
  ASSERT_EQ(store().RecordPaymentOutputCredits(&b, std::vector<OwnedOutput>{output(2, 10, 0x22)}), 10u);
  for (int i = 0; i < 3; ++i) {
    // The same output is scanned three times: it is credited once, but each scan leaves a
    // reconciliation row and an event, ten seconds apart.
    ASSERT_EQ(store().RecordPaymentOutputCredits(&a, std::vector<OwnedOutput>{output(1, 10, 0x11)}), 10u);
    clock_.Advance(seconds(10));
  }
  ASSERT_TRUE(store().RecordAddressLevelPaymentOutput(&a, "addr-own", 0, "cc", 5, 1).ok());
  clock_.Advance(seconds(10));
  const Time cut = now();
  // With no outputs passed in, the sum comes from stored credits: 10 from the scans and 1 from the
  // report. This row's time equals the cut, and only earlier rows are pruned.
  ASSERT_EQ(store().RecordPaymentOutputCredits(&a, std::vector<OwnedOutput>{}), 11u);  // at the cut: stays

  // Before the cut: a's 3 scans and its report (reconciliation rows), a's 3 scan events; b's only
  // rows are its newest. The report's own event is not per-refresh bookkeeping and stays.
  EXPECT_EQ(store().PrunePaymentReconciliations(cut).value(), 4 + 3);
  // Six rows existed: b's one, a's three scans, its report and the one at the cut. Four go and two
  // stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_reconciliations"), 2);  // a's newest and b's
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_intent_events WHERE kind = 'credited_outputs_scanned'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_intent_events WHERE kind = 'address_level_output_credited'"), 1);
  // Both remaining rows are now older than the cut, yet nothing goes, because an intent's newest
  // row is kept whatever its age.
  EXPECT_EQ(store().PrunePaymentReconciliations(cut + seconds(3600)).value(), 0);
}

class TransferIntents : public PaymentCredits {
 protected:
  // Two calls with the same arguments give equal records as long as the clock has not moved, which
  // the read-back comparison relies on.
  TransferIntent make(const std::string& id, const std::string& hash) {
    TransferIntent t;
    t.ID = id;
    t.MerchantID = "mrc_1";
    t.WalletID = "wal_1";
    t.ToAddress = "kwo1dest";
    t.Amount = 5;
    t.Memo = "memo";
    t.FeeCap = 9;
    t.Nonce = "n";
    t.IntentHash = hash;
    t.State = "approved";
    t.ExpiresAt = now() + seconds(600);
    t.CreatedAt = t.UpdatedAt = now();
    return t;
  }
};

TEST_F(TransferIntents, StoredReadAndUsedOnce) {
  ASSERT_TRUE(store().CreateTransferIntent(make("txint_1", "h1")));
  EXPECT_FALSE(store().CreateTransferIntent(make("txint_2", "h1")));  // one hash per merchant
  EXPECT_FALSE(store().GetTransferIntent("txint_none").value());

  const TransferIntent read = *store().GetTransferIntent(" txint_1 ").value();
  // Comparing the serialized forms checks all the fields that the JSON carries at once. The padded
  // id in the lookup above shows that ids are trimmed.
  EXPECT_EQ(TransferIntentJSON(read).dump(), TransferIntentJSON(make("txint_1", "h1")).dump());

  const Time first = now() + seconds(5);
  ASSERT_TRUE(store().MarkTransferIntentUsed("txint_1", first));
  // Marking again succeeds but keeps the first time of use, and an unknown id is no error either.
  // Success here does not prove that this call used the intent; a claim's boolean does.
  ASSERT_TRUE(store().MarkTransferIntentUsed("txint_1", first + seconds(60)));
  ASSERT_TRUE(store().MarkTransferIntentUsed("txint_none", first));
  TransferIntent used = *store().GetTransferIntent("txint_1").value();
  EXPECT_EQ(used.State, "used");
  EXPECT_EQ(used.UsedAt, first);

  // A released claim can be claimed again.
  ASSERT_TRUE(store().ReleaseTransferIntentClaim("txint_1"));
  used = *store().GetTransferIntent("txint_1").value();
  EXPECT_EQ(used.State, "approved");
  EXPECT_EQ(used.UsedAt, Time{});
  EXPECT_TRUE(store().ClaimTransferIntent("txint_1", first).value());
  EXPECT_FALSE(store().ClaimTransferIntent("txint_1", first).value());
}

TEST_F(TransferIntents, OneOfConcurrentClaimsWins) {
  // A single round might run the two threads one after the other, so the race is repeated. A fresh
  // id, also used as the hash, keeps each round's intent unique for the merchant.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "txint_r" + std::to_string(round);
    ASSERT_TRUE(store().CreateTransferIntent(make(id, id)));
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        // A claim that ends in an error counts as lost, so the check still demands exactly one
        // success per round.
        if (store().ClaimTransferIntent(id, now()).value_or(false)) ++wins;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << id;
  }
}

}  // namespace
}  // namespace kwo::product::store
