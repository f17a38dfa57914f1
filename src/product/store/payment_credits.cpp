// Store methods of the money-in side of payment intents (credits, scanner outputs,
// reconciliations, intent events), the receive-address pool, and transfer intents.
#include <utility>

#include "base/hex.h"
#include "base/strings.h"
#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/store/stored_json.h"

namespace kwo::product::store {
namespace {

inline const ErrorId ErrPaymentIntentRequired{"payment intent required"};
inline const ErrorId ErrScannerFieldsRequired{"receive_address, txid and amount are required"};
// The first mismatch is for an intent with addresses assigned from the pool, the second for an
// intent that carries its own address.
inline const ErrorId ErrScannerAssignmentMismatch{"scanner output address does not match payment intent assignment"};
inline const ErrorId ErrScannerAddressMismatch{"scanner output address does not match payment intent address"};

// Judges the total credited so far, not a single payment. For an amount of 100, a sum of 100 is
// exact, 130 is overpaid and 40 is partial; a sum of 0 is partial as well.
std::string_view reconciliationState(uint64_t sum, uint64_t amount) {
  if (sum == amount) return "exact";
  return sum > amount ? "overpaid" : "partial";
}

// sum - amount as a signed value; both are counts of base units far below 2^63 in practice, and
// the subtraction is done in unsigned arithmetic so that no input makes it undefined.
int64_t signedDelta(uint64_t sum, uint64_t amount) { return static_cast<int64_t>(sum - amount); }

// The one column order for writing and reading transfer intents. The binds 1 to 14 in
// CreateTransferIntent and the positional reads in scanTransferIntent both follow it, so a new
// column must be added to all three at the same place. It is a macro so that it joins the
// neighbouring SQL literals at compile time.
#define KWO_TRANSFER_INTENT_COLUMNS                                                                          \
  "id, merchant_id, wallet_id, to_address, amount, memo_text, fee_cap, nonce, intent_hash, state, expires_at, " \
  "used_at, created_at, updated_at"

}  // namespace

json::Value TransferIntentJSON(const TransferIntent& t) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", t.ID);
  AppendMember(o, "merchant_id", t.MerchantID);
  AppendMember(o, "wallet_id", t.WalletID);
  AppendMember(o, "to_address", t.ToAddress);
  AppendMember(o, "amount", t.Amount);
  // The only member that may be absent: a reader has to take a missing memo as an empty one.
  if (!t.Memo.empty()) AppendMember(o, "memo", t.Memo);
  AppendMember(o, "fee_cap", t.FeeCap);
  AppendMember(o, "nonce", t.Nonce);
  AppendMember(o, "intent_hash", t.IntentHash);
  AppendMember(o, "state", t.State);
  AppendMember(o, "expires_at", TimeText(t.ExpiresAt));
  AppendMember(o, "used_at", TimeText(t.UsedAt));
  AppendMember(o, "created_at", TimeText(t.CreatedAt));
  AppendMember(o, "updated_at", TimeText(t.UpdatedAt));
  return o;
}

// ---- Credits ----

bool Store::PaymentIntentUsesAddressPool(std::string_view intentID) {
  ConnRef c = conn();
  auto st = c->Cached(
      "SELECT COUNT(*) FROM payment_address_assignments WHERE payment_intent_id = ?1 AND state = 'active'");
  // A failed query answers false, the same as an intent without an active assignment.
  if (!st) return false;
  st->Bind(1, intentID);
  auto row = st->Step();
  return row && *row && st->ColumnInt(0) > 0;
}

// COALESCE turns the NULL that SUM gives over no rows into 0. A database failure also returns 0,
// so 0 alone does not prove that nothing was paid.
uint64_t Store::SumPaymentCredits(std::string_view intentID) {
  ConnRef c = conn();
  auto st = c->Cached(
      "SELECT COALESCE(SUM(amount), 0) FROM payment_credits WHERE payment_intent_id = ?1 AND state = 'credited'");
  if (!st) return 0;
  st->Bind(1, intentID);
  auto row = st->Step();
  if (!row || !*row) return 0;
  return st->ColumnU64(0);
}

namespace {

// One reconciliation row and one intent event; bookkeeping, so failures are not reported.
void writeReconciliation(Store::ConnRef& c, const Clock& clock, const PaymentIntent& pi, uint64_t sum,
                         std::string_view eventKind, uint64_t eventAmount, std::string_view metadata) {
  const int64_t now = clock.UnixSeconds();
  // Each call adds a row under a fresh id instead of updating the last one, so the newest row of
  // an intent is its current state and the older ones are history, which
  // PrunePaymentReconciliations thins out.
  if (auto st = c->Cached(
          "INSERT INTO payment_reconciliations(id, merchant_id, payment_intent_id, state, expected_amount, "
          "credited_amount, delta_amount, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)")) {
    st->Bind(1, newID("rec"));
    st->Bind(2, pi.MerchantID);
    st->Bind(3, pi.ID);
    st->Bind(4, reconciliationState(sum, pi.Amount));
    st->BindU64(5, pi.Amount);
    st->BindU64(6, sum);
    // Positive when overpaid, negative when short: 130 against 100 stores 30, and 40 against 100
    // stores -60.
    st->Bind(7, signedDelta(sum, pi.Amount));
    st->Bind(8, now);
    (void)st->Run();  // bookkeeping
  }
  // Written even when the reconciliation row could not be; neither insert depends on the other.
  if (auto st = c->Cached(
          "INSERT INTO payment_intent_events(id, merchant_id, payment_intent_id, kind, amount, metadata_json, "
          "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")) {
    st->Bind(1, newID("pievt"));
    st->Bind(2, pi.MerchantID);
    st->Bind(3, pi.ID);
    st->Bind(4, eventKind);
    st->BindU64(5, eventAmount);
    st->Bind(6, metadata);
    st->Bind(7, now);
    (void)st->Run();  // bookkeeping
  }
}

}  // namespace

// Credits a wallet's outputs to the intent and returns the intent's whole credited total, not what
// this call added. Scanning the same outputs again is expected and leaves the total unchanged.
uint64_t Store::RecordPaymentOutputCredits(const PaymentIntent* pi,
                                           std::span<const wallet::store::OwnedOutput> outputs) {
  if (pi == nullptr) return 0;
  // This path never compares an output's address with the intent, so it cannot tell which pool
  // assignment an output paid. It credits nothing for such intents and returns the present total;
  // their outputs come in through RecordAddressLevelPaymentOutput.
  if (PaymentIntentUsesAddressPool(pi->ID)) {
    RecordMetric("kwo_payment_credit_address_pool_requires_index_total", 1);
    return SumPaymentCredits(pi->ID);
  }
  const int64_t now = clock().UnixSeconds();
  // A lambda because the same batch runs either inside the transaction below or, if that fails,
  // without one.
  auto insertAll = [&] {
    ConnRef c = conn();
    for (const wallet::store::OwnedOutput& o : outputs) {
      // Skipping a spent output only prevents a new credit. One credited before it was spent keeps
      // its row, so the total does not drop when the wallet spends the money.
      if (o.IsSpent || o.IsChange || o.Amount == 0) continue;
      // OR IGNORE makes an output that is already recorded a silent no-op, which is what lets both
      // a rescan and the fallback run repeat the batch.
      auto st = c->Cached(
          "INSERT OR IGNORE INTO payment_credits(id, merchant_id, payment_intent_id, wallet_id, txid, gidx, amount, "
          "state, credited_at, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'credited', ?8, ?8, ?8)");
      if (!st) continue;
      st->Bind(1, newID("cred"));
      st->Bind(2, pi->MerchantID);
      st->Bind(3, pi->ID);
      st->Bind(4, pi->WalletID);
      st->Bind(5, HexEncode(o.TxID));
      st->BindU64(6, o.GIDX);
      st->BindU64(7, o.Amount);
      st->Bind(8, now);
      (void)st->Run();  // a refusal means the output already counts for an intent of the merchant
    }
  };
  // One commit for the whole batch rather than one per output; each insert still stands alone (a
  // refusal skips that output only), so a transaction that cannot begin just means one per output.
  if (!WithTransaction([&]() -> Status {
        // insertAll reports no failures, so the body always succeeds and only the transaction
        // itself can fail.
        insertAll();
        return {};
      }))
    insertAll();
  const uint64_t sum = SumPaymentCredits(pi->ID);
  // An unpaid intent gets no reconciliation row. A paid one gets a row and an event at every scan,
  // even when nothing new arrived, and the event carries the total as its amount.
  if (sum != 0) {
    ConnRef c = conn();
    writeReconciliation(c, clock(), *pi, sum, "credited_outputs_scanned", sum, "");
  }
  return sum;
}

// Credits one output reported for a given address. A refusal is reported in Err; for an address
// mismatch Sum is filled in as well, so the caller still learns the present total.
CreditOutcome Store::RecordAddressLevelPaymentOutput(const PaymentIntent* pi, std::string_view receiveAddress,
                                                     int64_t subaddressIndex, std::string_view txid, uint64_t gidx,
                                                     uint64_t amount) {
  CreditOutcome out;
  if (pi == nullptr) {
    out.Err = Error(ErrPaymentIntentRequired);
    return out;
  }
  // These are views into the caller's text. The trimmed forms are used for the comparisons, the
  // stored rows and the event metadata alike, so stray white space cannot make one output look
  // like two.
  const std::string_view address = TrimSpace(receiveAddress);
  const std::string_view tx = TrimSpace(txid);
  if (address.empty() || tx.empty() || amount == 0) {
    out.Err = Error(ErrScannerFieldsRequired);
    return out;
  }
  // For a pool intent the active assignments decide which address is right, and pi->Address is not
  // consulted.
  if (PaymentIntentUsesAddressPool(pi->ID)) {
    bool assigned = false;
    {
      ConnRef c = conn();
      if (auto st = c->Cached(
              "SELECT COUNT(*) FROM payment_address_assignments WHERE payment_intent_id = ?1 AND address = ?2 "
              "AND state = 'active'")) {
        st->Bind(1, pi->ID);
        st->Bind(2, address);
        auto row = st->Step();
        assigned = row && *row && st->ColumnInt(0) > 0;
      }
    }
    // A failed query leaves assigned false, so the output is refused rather than credited
    // unchecked.
    if (!assigned) {
      out.Sum = SumPaymentCredits(pi->ID);
      out.Err = Error(ErrScannerAssignmentMismatch);
      return out;
    }
  } else if (!TrimSpace(pi->Address).empty() && address != pi->Address) {
    out.Sum = SumPaymentCredits(pi->ID);
    out.Err = Error(ErrScannerAddressMismatch);
    return out;
  }

  const int64_t now = clock().UnixSeconds();
  {
    ConnRef c = conn();
    auto insert = [&]() -> Status {
      sqlite::Statement st = KWO_TRY(c->Cached(
          "INSERT INTO payment_scanner_outputs(id, merchant_id, payment_intent_id, wallet_id, receive_address, "
          "subaddress_index, txid, gidx, amount, amount_source, chain_output_verified, chain_amount_verified, state, "
          "created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'trusted_local_scanner', 1, 0, "
          "'credited', ?10, ?10)"));
      st.Bind(1, newID("scanout"));
      st.Bind(2, pi->MerchantID);
      st.Bind(3, pi->ID);
      st.Bind(4, pi->WalletID);
      st.Bind(5, address);
      st.Bind(6, subaddressIndex);
      st.Bind(7, tx);
      st.BindU64(8, gidx);
      st.BindU64(9, amount);
      st.Bind(10, now);
      // A unique-constraint refusal means the output was recorded before, and the code goes on to
      // the credit. That matters after a partial failure: if the first insert was kept and the
      // second failed, a retry passes this point and adds the credit that is still lacking.
      if (auto r = st.Run(); !r && !Is(r.error(), sqlite::ErrUniqueConstraint)) return Fail(r.error());
      sqlite::Statement cr = KWO_TRY(c->Cached(
          "INSERT INTO payment_credits(id, merchant_id, payment_intent_id, wallet_id, txid, gidx, amount, "
          "amount_source, chain_output_verified, chain_amount_verified, state, credited_at, created_at, updated_at) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'trusted_local_scanner', 1, 0, 'credited', ?8, ?8, ?8)"));
      cr.Bind(1, newID("cred"));
      cr.Bind(2, pi->MerchantID);
      cr.Bind(3, pi->ID);
      cr.Bind(4, pi->WalletID);
      cr.Bind(5, tx);
      cr.BindU64(6, gidx);
      cr.BindU64(7, amount);
      cr.Bind(8, now);
      // Likewise, a credit that already exists is not an error.
      if (auto r = cr.Run(); !r && !Is(r.error(), sqlite::ErrUniqueConstraint)) return Fail(r.error());
      return {};
    };
    if (Status s = insert(); !s) {
      out.Err = s.error();
      return out;
    }
  }
  // Summed from the table rather than by adding amount, so an output reported twice counts once.
  // The event below is still written for the repeat, with this output's amount and not the total.
  out.Sum = SumPaymentCredits(pi->ID);
  json::Value meta = json::Value::object();
  AppendMember(meta, "receive_address", std::string(address));
  AppendMember(meta, "txid", std::string(tx));
  AppendMember(meta, "gidx", gidx);
  ConnRef c = conn();
  writeReconciliation(c, clock(), *pi, out.Sum, "address_level_output_credited", amount, json::Marshal(meta));
  return out;
}

// ---- Address pool ----

Result<std::string> Store::AllocateAddressAndCreatePaymentIntent(PaymentIntent pi) {
  // Stays empty when the caller supplied an address; otherwise it becomes the id of the pool row
  // taken. pi is passed by value because the wallet and address are filled in from that row, so
  // the caller does not see them in its own object.
  std::string poolID;
  // Reserving the address, recording the assignment and creating the intent commit together. If
  // the last insert fails, the address returns to the pool instead of staying assigned to an
  // intent that does not exist.
  KWO_TRY(WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const int64_t now = clock().UnixSeconds();
    if (TrimSpace(pi.Address).empty()) {
      {
        // Takes the lowest derived index, the oldest row on a tie. With no address available the
        // whole call fails with ErrNotFound and no intent is created. The block ends this read
        // before the same table is updated.
        sqlite::Statement st = KWO_TRY(c->Cached(
            "SELECT id, wallet_id, address FROM address_pool WHERE merchant_id = ?1 AND state = 'available' "
            "ORDER BY derived_receive_index ASC, created_at ASC LIMIT 1"));
        st.Bind(1, pi.MerchantID);
        if (!KWO_TRY(st.Step())) return Fail(ErrNotFound);
        poolID = st.ColumnText(0);
        pi.WalletID = st.ColumnText(1);
        pi.Address = st.ColumnText(2);
      }
      sqlite::Statement up = KWO_TRY(c->Cached(
          "UPDATE address_pool SET state = 'assigned', assigned_to = ?1, updated_at = ?2 "
          "WHERE id = ?3 AND state = 'available'"));
      up.Bind(1, pi.ID);
      up.Bind(2, now);
      up.Bind(3, poolID);
      KWO_TRY(up.Run());
      // This row makes PaymentIntentUsesAddressPool answer true for the intent, and so decides how
      // its outputs are credited later.
      sqlite::Statement as = KWO_TRY(c->Cached(
          "INSERT INTO payment_address_assignments(id, merchant_id, payment_intent_id, address_pool_id, address, "
          "state, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)"));
      as.Bind(1, newID("pa"));
      as.Bind(2, pi.MerchantID);
      as.Bind(3, pi.ID);
      as.Bind(4, poolID);
      as.Bind(5, pi.Address);
      as.Bind(6, now);
      KWO_TRY(as.Run());
    }
    sqlite::Statement st = KWO_TRY(c->Cached(
        "INSERT INTO payment_intents(id, merchant_id, wallet_id, address, amount, currency, order_ref, metadata_json, "
        "state, credited_amount, expires_at, confirmed_at, created_at, updated_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
    st.Bind(1, pi.ID);
    st.Bind(2, pi.MerchantID);
    st.Bind(3, pi.WalletID);
    st.Bind(4, pi.Address);
    st.BindU64(5, pi.Amount);
    st.Bind(6, pi.Currency);
    st.Bind(7, pi.OrderRef);
    st.Bind(8, pi.MetadataJSON);
    st.Bind(9, pi.State);
    st.BindU64(10, pi.CreditedAmount);
    st.Bind(11, toUnix(pi.ExpiresAt));
    st.Bind(12, toUnix(pi.ConfirmedAt));
    st.Bind(13, toUnix(pi.CreatedAt));
    st.Bind(14, toUnix(pi.UpdatedAt));
    KWO_TRY(st.Run());
    return {};
  }));
  return poolID;
}

// Returns how many addresses were really added: if two of five rows are ignored because they
// conflict with existing ones, the result is 3. Any other failure undoes the whole batch.
Result<int64_t> Store::AddAddressPoolRows(std::string_view merchantID, std::string_view walletID,
                                          std::span<const PoolAddress> rows) {
  int64_t added = 0;
  KWO_TRY(WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const int64_t now = clock().UnixSeconds();
    for (const PoolAddress& r : rows) {
      sqlite::Statement st = KWO_TRY(c->Cached(
          "INSERT OR IGNORE INTO address_pool(id, merchant_id, wallet_id, address, derived_receive_index, state, "
          "assigned_to, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, 'available', '', ?6, ?6)"));
      st.Bind(1, newID("pool"));
      st.Bind(2, merchantID);
      st.Bind(3, walletID);
      st.Bind(4, TrimSpace(r.Address));
      st.Bind(5, r.DerivedIndex);
      st.Bind(6, now);
      added += KWO_TRY(st.Run());
    }
    return {};
  }));
  return added;
}

// Deletes old history but keeps the newest row of each intent, whatever its age. Times are whole
// seconds, so rowid breaks ties: of rows at 100, 200 and 200 with before at 300, only the
// later-inserted row at 200 stays. The result adds up both tables.
Result<int64_t> Store::PrunePaymentReconciliations(Time before) {
  int64_t deleted = 0;
  KWO_TRY(WithTransaction([&]() -> Status {
    ConnRef c = conn();
    sqlite::Statement rec = KWO_TRY(c->Cached(
        "DELETE FROM payment_reconciliations WHERE created_at < ?1 AND EXISTS ("
        "SELECT 1 FROM payment_reconciliations n WHERE n.payment_intent_id = payment_reconciliations.payment_intent_id "
        "AND (n.created_at > payment_reconciliations.created_at OR "
        "(n.created_at = payment_reconciliations.created_at AND n.rowid > payment_reconciliations.rowid)))"));
    rec.Bind(1, toUnix(before));
    deleted += KWO_TRY(rec.Run());
    // Only scan events are thinned, since every scan of a paid intent writes one. The newest of
    // them is kept, and events of other kinds are neither deleted nor counted as newer.
    sqlite::Statement ev = KWO_TRY(c->Cached(
        "DELETE FROM payment_intent_events WHERE kind = 'credited_outputs_scanned' AND created_at < ?1 AND EXISTS ("
        "SELECT 1 FROM payment_intent_events n WHERE n.payment_intent_id = payment_intent_events.payment_intent_id "
        "AND n.kind = 'credited_outputs_scanned' AND (n.created_at > payment_intent_events.created_at OR "
        "(n.created_at = payment_intent_events.created_at AND n.rowid > payment_intent_events.rowid)))"));
    ev.Bind(1, toUnix(before));
    deleted += KWO_TRY(ev.Run());
    return {};
  }));
  return deleted;
}

// ---- Transfer intents ----

Status Store::CreateTransferIntent(const TransferIntent& t) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("INSERT INTO transfer_intents(" KWO_TRANSFER_INTENT_COLUMNS
                                           ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  st.Bind(1, t.ID);
  st.Bind(2, t.MerchantID);
  st.Bind(3, t.WalletID);
  st.Bind(4, t.ToAddress);
  st.BindU64(5, t.Amount);
  st.Bind(6, t.Memo);
  st.BindU64(7, t.FeeCap);
  st.Bind(8, t.Nonce);
  st.Bind(9, t.IntentHash);
  // Stored as the caller gives it; ClaimTransferIntent accepts an intent only in state 'approved'.
  st.Bind(10, t.State);
  st.Bind(11, toUnix(t.ExpiresAt));
  st.Bind(12, toUnix(t.UsedAt));
  st.Bind(13, toUnix(t.CreatedAt));
  st.Bind(14, toUnix(t.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// Steps the statement once and returns an empty result when there is no row. The running index
// ties each read to the column order of KWO_TRANSFER_INTENT_COLUMNS, so these lines must not be
// reordered on their own.
Result<std::optional<TransferIntent>> scanTransferIntent(sqlite::Statement& st) {
  if (!KWO_TRY(st.Step())) return std::optional<TransferIntent>();
  TransferIntent t;
  int i = 0;
  t.ID = st.ColumnText(i++);
  t.MerchantID = st.ColumnText(i++);
  t.WalletID = st.ColumnText(i++);
  t.ToAddress = st.ColumnText(i++);
  t.Amount = st.ColumnU64(i++);
  t.Memo = st.ColumnText(i++);
  t.FeeCap = st.ColumnU64(i++);
  t.Nonce = st.ColumnText(i++);
  t.IntentHash = st.ColumnText(i++);
  t.State = st.ColumnText(i++);
  t.ExpiresAt = fromUnix(st.ColumnInt(i++));
  t.UsedAt = fromUnix(st.ColumnInt(i++));
  t.CreatedAt = fromUnix(st.ColumnInt(i++));
  t.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return std::optional<TransferIntent>(std::move(t));
}

Result<std::optional<TransferIntent>> Store::GetTransferIntent(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("SELECT " KWO_TRANSFER_INTENT_COLUMNS " FROM transfer_intents WHERE id = ?1"));
  st.Bind(1, TrimSpace(id));
  return scanTransferIntent(st);
}

// Drops the claim's answer: an intent that is unknown or not approved stays unchanged and still
// yields success. A caller that must know whether it won the intent calls ClaimTransferIntent.
Status Store::MarkTransferIntentUsed(std::string_view id, Time usedAt) {
  KWO_TRY(ClaimTransferIntent(id, usedAt));
  return {};
}

// Tests and changes the state in one UPDATE, so of two callers racing for an intent just one sees
// a row count of 1 and gets true. False covers an unknown id as well as one already used. The
// expiry time is not looked at here.
Result<bool> Store::ClaimTransferIntent(std::string_view id, Time usedAt) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE transfer_intents SET state = 'used', used_at = ?1, updated_at = ?1 WHERE id = ?2 AND state = 'approved'"));
  st.Bind(1, toUnix(usedAt));
  st.Bind(2, TrimSpace(id));
  return KWO_TRY(st.Run()) == 1;
}

// Undoes a claim so that the intent can be claimed again, and clears the time of use. The row does
// not say who claimed it, so only the caller whose claim succeeded should release it. An intent
// that is not 'used' is left as it is, with success.
Status Store::ReleaseTransferIntentClaim(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE transfer_intents SET state = 'approved', used_at = 0, updated_at = ?1 WHERE id = ?2 AND state = 'used'"));
  st.Bind(1, clock().UnixSeconds());
  st.Bind(2, TrimSpace(id));
  KWO_TRY(st.Run());
  return {};
}

}  // namespace kwo::product::store
