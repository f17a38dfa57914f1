// Sent transactions and the inputs each one consumed.
#include "base/hex.h"
#include "base/strings.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {
namespace {

// The order is shared by readSent, which counts from 0, and PutSentTransaction, which binds from
// 1, so all three change together. Naming the columns is necessary because an upgraded table has
// the added ones at its end.
#define KWO_SENT_COLUMNS                                                                                  \
  "txid, recipient_address, sent_amount, fee, raw_tx_hex, memo_text, idempotency_key, state, last_error, " \
  "last_status, created_at, updated_at"

// Expects a row selected with KWO_SENT_COLUMNS. An undecodable txid is an error, which also fails
// the whole list when a listing method reads such a row.
Result<SentTransaction> readSent(const sqlite::Statement& st) {
  SentTransaction t;
  auto txid = HexDecode32(st.ColumnText(0));
  if (!txid) return Fail(Error(ErrBadTxIDEncoding, "bad txid encoding in sent_transactions"));
  t.TxID = *txid;
  t.RecipientAddress = st.ColumnText(1);
  t.SentAmount = st.ColumnU64(2);
  t.Fee = st.ColumnU64(3);
  t.RawTxHex = st.ColumnText(4);
  t.Memo = st.ColumnText(5);
  t.IdempotencyKey = st.ColumnText(6);
  t.State = st.ColumnText(7);
  t.LastError = st.ColumnText(8);
  t.LastStatus = st.ColumnText(9);
  t.CreatedAt = st.ColumnInt(10);
  t.UpdatedAt = st.ColumnInt(11);
  return t;
}

}  // namespace

// REPLACE deletes the old row and inserts a new one, so nothing of the old row survives: a caller
// rewriting a record must pass its CreatedAt again to keep it. Rows in sent_inputs are not
// affected.
Status SQLiteStore::PutSentTransaction(const SentTransaction& tx) {
  const int64_t updated = tx.UpdatedAt != 0 ? tx.UpdatedAt : UnixNow();
  // The creation time falls back to the update time chosen above, not to a second clock reading,
  // so a new record has two equal times. With UpdatedAt 500 and CreatedAt 0, both are stored as
  // 500.
  const int64_t created = tx.CreatedAt != 0 ? tx.CreatedAt : updated;
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("INSERT OR REPLACE INTO sent_transactions (" KWO_SENT_COLUMNS
                                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  st.Bind(1, HexEncode(tx.TxID));
  st.Bind(2, std::string_view(tx.RecipientAddress));
  st.BindU64(3, tx.SentAmount);
  st.BindU64(4, tx.Fee);
  st.Bind(5, std::string_view(tx.RawTxHex));
  st.Bind(6, std::string_view(tx.Memo));
  st.Bind(7, std::string_view(tx.IdempotencyKey));
  // ListBuiltHoldingInputs selects on this exact text, so an empty state must not reach the table
  // from here.
  st.Bind(8, tx.State.empty() ? std::string_view("built") : std::string_view(tx.State));
  st.Bind(9, std::string_view(tx.LastError));
  st.Bind(10, std::string_view(tx.LastStatus));
  st.Bind(11, created);
  st.Bind(12, updated);
  (void)KWO_TRY(st.Run());  // one row
  return Ok();
}

bool SQLiteStore::IsKnownSentTx(const Hash32& txid) {
  sqlite::Conn conn = db_->Lock();
  auto st = conn.Prepare("SELECT 1 FROM sent_transactions WHERE txid = ?1");
  if (!st) return false;
  st->Bind(1, HexEncode(txid));
  auto row = st->Step();
  // The first test covers a failed step, the second whether a row was found; the result is read
  // only when the step succeeded.
  return row && *row;
}

Result<std::optional<SentTransaction>> SQLiteStore::FindSentTransactionByIdempotencyKey(std::string_view key) {
  key = TrimSpace(key);
  // Records without a key store empty text, so looking up an empty key would match one of them at
  // random; returning early prevents that.
  if (key.empty()) return std::optional<SentTransaction>();
  sqlite::Conn conn = db_->Lock();
  // Among rows updated in the same second, the one written last wins (a replaced row gets a new
  // rowid).
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT " KWO_SENT_COLUMNS
                                              " FROM sent_transactions WHERE idempotency_key = ?1 "
                                              "ORDER BY updated_at DESC, rowid DESC LIMIT 1"));
  st.Bind(1, key);
  // An unknown key is a successful, empty result, which callers can tell apart from a database
  // error.
  if (!KWO_TRY(st.Step())) return std::optional<SentTransaction>();
  return std::optional<SentTransaction>(KWO_TRY(readSent(st)));
}

// All three texts are overwritten, so an empty lastError clears an earlier one. An empty state is
// stored as given, unlike in PutSentTransaction. The new update time moves the record to the front
// of ListSentTransactions, while created_at stays.
Status SQLiteStore::UpdateSentTransactionState(const Hash32& txid, std::string_view state, std::string_view lastStatus,
                                               std::string_view lastError) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE sent_transactions SET state = ?1, last_status = ?2, last_error = ?3, updated_at = ?4 WHERE txid = ?5"));
  st.Bind(1, state);
  st.Bind(2, lastStatus);
  st.Bind(3, lastError);
  st.Bind(4, UnixNow());
  st.Bind(5, HexEncode(txid));
  (void)KWO_TRY(st.Run());  // an unknown txid changes nothing and is no error
  return Ok();
}

// Records updated in the same second come in no fixed order, since nothing breaks the tie here.
Result<std::vector<SentTransaction>> SQLiteStore::ListSentTransactions(int64_t limit) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st =
      KWO_TRY(conn.Prepare("SELECT " KWO_SENT_COLUMNS " FROM sent_transactions ORDER BY updated_at DESC LIMIT ?1"));
  st.Bind(1, limit <= 0 ? int64_t{-1} : limit);  // LIMIT -1: every row
  std::vector<SentTransaction> out;
  while (KWO_TRY(st.Step())) out.push_back(KWO_TRY(readSent(st)));
  return out;
}

// The key is the pair of txid and gidx, so recording the same input again replaces its row, while
// inputs recorded earlier for this txid and missing from the new list stay. Either all inputs are
// recorded or none. The outputs themselves are not frozen here.
Status SQLiteStore::RecordSentInputs(const Hash32& txid, const std::vector<OwnedOutput>& inputs) {
  if (inputs.empty()) return Ok();
  const std::string hex = HexEncode(txid);
  sqlite::Conn conn = db_->Lock();
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(conn));
  sqlite::Statement st =
      KWO_TRY(conn.Prepare("INSERT OR REPLACE INTO sent_inputs (txid, gidx, key_image) VALUES (?1, ?2, ?3)"));
  for (const OwnedOutput& in : inputs) {
    st.Bind(1, std::string_view(hex));
    st.BindU64(2, in.GIDX);
    // The key image is copied into the record so that ListTrackedInputs can still return it when
    // the output row no longer exists.
    if (in.KeyImage.empty()) {
      st.BindNull(3);
    } else {
      st.Bind(3, ByteSpan(in.KeyImage));
    }
    (void)KWO_TRY(st.Run());  // one row each
  }
  return tx.Commit();
}

// The LEFT JOIN takes only the amount from outputs; the index and the key image come from the
// record. The returned outputs are therefore partly filled and cannot replace those from
// GetByGIDX.
Result<std::vector<OwnedOutput>> SQLiteStore::ListTrackedInputs(const Hash32& txid) {
  sqlite::Conn conn = db_->Lock();
  // A recorded input whose output row is gone (a reset) is still listed, with amount 0.
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "SELECT si.gidx, COALESCE(o.amount, 0), si.key_image FROM sent_inputs si "
      "LEFT JOIN outputs o ON o.gidx = si.gidx WHERE si.txid = ?1 ORDER BY si.gidx"));
  st.Bind(1, HexEncode(txid));
  std::vector<OwnedOutput> out;
  while (KWO_TRY(st.Step())) {
    OwnedOutput o;
    o.GIDX = st.ColumnU64(0);
    o.Amount = st.ColumnU64(1);
    o.KeyImage = st.ColumnBlob(2);
    // Set for each entry without reading the column, so it does not tell whether the output is
    // frozen now.
    o.IsFrozen = true;
    out.push_back(std::move(o));
  }
  return out;
}

// Height 120 is stored whatever was there before; height 0 leaves a stored 90 at 90. The spending
// id is always replaced, and outputs already spent are updated and counted too. The records in
// sent_inputs remain until DeleteTrackedInputs.
Result<int64_t> SQLiteStore::MarkTrackedInputsSpent(const Hash32& txid, uint64_t height) {
  sqlite::Conn conn = db_->Lock();
  // Height 0 means "not known": a height already stored is kept.
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_spent = 1, "
      "spent_at_height = CASE WHEN ?2 <> 0 THEN ?2 WHEN spent_at_height <> 0 THEN spent_at_height ELSE 0 END, "
      "spent_by_txid = ?1, is_frozen = 0 "
      "WHERE gidx IN (SELECT gidx FROM sent_inputs WHERE txid = ?1)"));
  st.Bind(1, HexEncode(txid));
  st.BindU64(2, height);
  return st.Run();
}

// Finds the outputs through sent_inputs, so it has to run before DeleteTrackedInputs; afterwards
// the subquery is empty, the result is 0 and the outputs stay frozen.
Result<int64_t> SQLiteStore::ClearTrackedInputsFrozen(const Hash32& txid) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_frozen = 0 WHERE is_spent = 0 AND gidx IN (SELECT gidx FROM sent_inputs WHERE txid = ?1)"));
  st.Bind(1, HexEncode(txid));
  return st.Run();
}

// Removes only the records; the spent and frozen flags in outputs keep their values.
Status SQLiteStore::DeleteTrackedInputs(const Hash32& txid) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("DELETE FROM sent_inputs WHERE txid = ?1"));
  st.Bind(1, HexEncode(txid));
  (void)KWO_TRY(st.Run());
  return Ok();
}

// Only unspent rows match, so a second call returns 0 and an output already marked with its
// spending transaction is not altered. Height and id are left as stored; while the height is 0,
// ForgetSpendsFromHeight does not undo this marking, and MarkKeyImagesSpent can still fill in both
// later.
Result<int64_t> SQLiteStore::MarkTrackedInputsSpentElsewhere(const Hash32& txid) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_spent = 1, is_frozen = 0 "
      "WHERE is_spent = 0 AND gidx IN (SELECT gidx FROM sent_inputs WHERE txid = ?1)"));
  st.Bind(1, HexEncode(txid));
  return st.Run();
}

// An absent key gives an empty optional, whereas a key stored with a zero-length value gives an
// optional holding empty bytes.
Result<std::optional<Bytes>> SQLiteStore::GetMetadata(std::string_view key) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT v FROM metadata WHERE k = ?1"));
  st.Bind(1, key);
  if (!KWO_TRY(st.Step())) return std::optional<Bytes>();
  return std::optional<Bytes>(st.ColumnBlob(0));
}

// Writing an existing key replaces its whole value, because k is the primary key.
Status SQLiteStore::PutMetadata(std::string_view key, ByteSpan value) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("INSERT OR REPLACE INTO metadata (k, v) VALUES (?1, ?2)"));
  st.Bind(1, key);
  st.Bind(2, value);
  (void)KWO_TRY(st.Run());
  return Ok();
}

Status SQLiteStore::DeleteMetadata(std::string_view key) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("DELETE FROM metadata WHERE k = ?1"));
  st.Bind(1, key);
  (void)KWO_TRY(st.Run());
  return Ok();
}

// The IN subquery lists a transaction once even when three of its inputs are still frozen; a plain
// join would repeat it three times. Inputs whose output row is gone do not count, because the
// inner join drops them.
Result<std::vector<SentTransaction>> SQLiteStore::ListBuiltHoldingInputs() {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "SELECT " KWO_SENT_COLUMNS " FROM sent_transactions WHERE state = 'built' AND txid IN "
      "(SELECT si.txid FROM sent_inputs si JOIN outputs o ON o.gidx = si.gidx "
      "WHERE o.is_frozen = 1 AND o.is_spent = 0) ORDER BY updated_at DESC"));
  std::vector<SentTransaction> out;
  while (KWO_TRY(st.Step())) out.push_back(KWO_TRY(readSent(st)));
  return out;
}

#undef KWO_SENT_COLUMNS

}  // namespace kwo::wallet::store
