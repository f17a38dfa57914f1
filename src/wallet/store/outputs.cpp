// The outputs table: upserting discovered outputs, reading them back, freezing and spending.
#include <algorithm>
#include <string>

#include "base/hex.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {
namespace {

// The 24 columns in table order; queries name them because a migrated table has them in
// another physical order.
#define KWO_OUTPUT_COLUMNS                                                                                     \
  "gidx, txid, height, vout, amount, commitment, tx_pub_key, one_time_pub_key, shared_secret, memo_text, "   \
  "one_time_priv, key_image, xolun_v3, xolun_asset_id, xolun_raw_commitment, xolun_spend_secret, "           \
  "xolun_same_witness_seed, xolun_masking_seed, xolun_encrypted_note, is_change, is_spent, spent_at_height, " \
  "spent_by_txid, is_frozen"

// A blob the new row may only set, never clear.
#define KWO_KEEP_UNLESS_EMPTY(col) \
  col " = CASE WHEN excluded." col " IS NOT NULL AND length(excluded." col ") > 0 THEN excluded." col " ELSE outputs." col " END"

// Only a clash on gidx turns the insert into an update; a key image already stored under another
// gidx still breaks the UNIQUE rule and fails the statement. In the SET list, "excluded" is the
// incoming row and "outputs" the stored row as it was before the update, so the order of the
// assignments does not matter. Example: a row spent at height 100 that is rediscovered as unspent
// with height 0 keeps is_spent 1 and height 100 and ends with is_frozen 0. A row spent with height
// 0 takes the incoming height.
constexpr sqlite::Sql kUpsert =
    "INSERT INTO outputs (" KWO_OUTPUT_COLUMNS ") VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) "
    "ON CONFLICT(gidx) DO UPDATE SET "
    "txid = excluded.txid, height = excluded.height, vout = excluded.vout, amount = excluded.amount, "
    "commitment = excluded.commitment, tx_pub_key = excluded.tx_pub_key, "
    "one_time_pub_key = excluded.one_time_pub_key, shared_secret = excluded.shared_secret, "
    "memo_text = CASE WHEN excluded.memo_text <> '' THEN excluded.memo_text ELSE outputs.memo_text END, "
    KWO_KEEP_UNLESS_EMPTY("one_time_priv") ", "
    KWO_KEEP_UNLESS_EMPTY("key_image") ", "
    "xolun_v3 = CASE WHEN outputs.xolun_v3 = 1 OR excluded.xolun_v3 = 1 THEN 1 ELSE 0 END, "
    KWO_KEEP_UNLESS_EMPTY("xolun_asset_id") ", "
    KWO_KEEP_UNLESS_EMPTY("xolun_raw_commitment") ", "
    KWO_KEEP_UNLESS_EMPTY("xolun_spend_secret") ", "
    KWO_KEEP_UNLESS_EMPTY("xolun_same_witness_seed") ", "
    KWO_KEEP_UNLESS_EMPTY("xolun_masking_seed") ", "
    KWO_KEEP_UNLESS_EMPTY("xolun_encrypted_note") ", "
    "is_change = excluded.is_change, "
    "is_spent = CASE WHEN outputs.is_spent = 1 OR excluded.is_spent = 1 THEN 1 ELSE 0 END, "
    // Heights compare with 0 by <> so that the bit pattern of an unsigned height counts as set.
    "spent_at_height = CASE WHEN outputs.is_spent = 1 AND outputs.spent_at_height <> 0 "
    "THEN outputs.spent_at_height ELSE excluded.spent_at_height END, "
    "spent_by_txid = CASE WHEN outputs.is_spent = 1 AND outputs.spent_by_txid IS NOT NULL "
    "AND outputs.spent_by_txid <> '' THEN outputs.spent_by_txid ELSE excluded.spent_by_txid END, "
    "is_frozen = CASE WHEN outputs.is_spent = 1 OR excluded.is_spent = 1 THEN 0 "
    "WHEN outputs.is_frozen = 1 OR excluded.is_frozen = 1 THEN 1 ELSE 0 END";

#undef KWO_KEEP_UNLESS_EMPTY

// Stands for "no spending transaction": bindOutput writes an id equal to it as empty text, and
// readOutput does not decode empty text.
const Hash32 kZero32{};

// The public-key columns are NOT NULL. (Empty secrets and note material are bound as empty
// blobs, and an empty key image as NULL so that outputs without one never collide on the
// unique key image: see bindOutput.)
OwnedOutput normalised(OwnedOutput o) {
  // The argument is a copy, so the caller's batch is not changed. A key filled in here reads back
  // as 32 zero bytes, not as empty, so emptiness cannot be used on a stored output to tell that
  // the key was absent.
  if (o.TxPubKey.empty()) o.TxPubKey.assign(32, 0);
  if (o.OneTimePubKey.empty()) o.OneTimePubKey.assign(32, 0);
  return o;
}

// Parameter numbers follow KWO_OUTPUT_COLUMNS counted from 1, while readOutput counts the same
// list from 0: gidx is parameter 1 and column 0, is_frozen is parameter 24 and column 23. A new
// column has to be added to the list, the placeholders, the SET clause and both functions
// together. Every parameter is bound on each call, so a statement reused for the next output
// carries nothing over from the previous one.
void bindOutput(sqlite::Statement& st, const OwnedOutput& o) {
  st.BindU64(1, o.GIDX);
  st.Bind(2, HexEncode(o.TxID));
  st.BindU64(3, o.Height);
  // Brace initialisation compiles only when the widening cannot lose a value, so the cast back to
  // 32 bits in readOutput restores the same number.
  st.Bind(4, int64_t{o.Vout});
  st.BindU64(5, o.Amount);
  st.Bind(6, ByteSpan(o.Commitment));
  st.Bind(7, ByteSpan(o.TxPubKey));
  st.Bind(8, ByteSpan(o.OneTimePubKey));
  st.Bind(9, ByteSpan(o.SharedSecret));
  st.Bind(10, std::string_view(o.Memo));
  st.Bind(11, ByteSpan(o.OneTimePriv));  // empty stays an empty blob
  // The NULL also drives two other places: the upsert reads it as "nothing new" and keeps a stored
  // key image, and ListWithoutKeyImage finds its rows by it.
  if (o.KeyImage.empty()) {
    st.BindNull(12);
  } else {
    st.Bind(12, ByteSpan(o.KeyImage));
  }
  st.Bind(13, o.XolunV3);
  st.Bind(14, ByteSpan(o.XolunAssetID));
  st.Bind(15, ByteSpan(o.XolunRawCommitment));
  st.Bind(16, ByteSpan(o.XolunSpendSecret));
  st.Bind(17, ByteSpan(o.XolunSameWitnessSeed));
  st.Bind(18, ByteSpan(o.XolunMaskingSeed));
  st.Bind(19, ByteSpan(o.XolunEncryptedNote));
  st.Bind(20, o.IsChange);
  st.Bind(21, o.IsSpent);
  st.BindU64(22, o.SpentAtHeight);
  // This column can hold empty text from here or NULL from ForgetSpendsFromHeight, which is why
  // the upsert tests for both before it keeps a stored id.
  st.Bind(23, o.SpentByTxID == kZero32 ? std::string() : HexEncode(o.SpentByTxID));
  st.Bind(24, o.IsFrozen);
}

// Copies as many bytes as are present, at most 32.
Hash32 prefix32(const Bytes& b) {
  // The array starts zeroed because a short blob fills only its front: 20 stored bytes give those
  // 20 followed by 12 zeros, and of 40 stored bytes the last 8 are dropped.
  Hash32 h{};
  std::copy_n(b.begin(), std::min(b.size(), h.size()), h.begin());
  return h;
}

// One row selected with KWO_OUTPUT_COLUMNS.
Result<OwnedOutput> readOutput(const sqlite::Statement& st) {
  // Columns are read by position, so the query must select exactly KWO_OUTPUT_COLUMNS in that
  // order. A txid that does not decode fails the row, and with it a whole listing, since
  // listOutputs passes the error on.
  OwnedOutput o;
  o.GIDX = st.ColumnU64(0);
  auto txid = HexDecode32(st.ColumnText(1));
  if (!txid) return Fail(Error(ErrBadTxIDEncoding, "bad txid encoding for gidx=" + std::to_string(o.GIDX)));
  o.TxID = *txid;
  o.Height = st.ColumnU64(2);
  o.Vout = static_cast<uint32_t>(st.ColumnInt(3));
  o.Amount = st.ColumnU64(4);
  o.Commitment = prefix32(st.ColumnBlob(5));
  o.TxPubKey = st.ColumnBlob(6);
  o.OneTimePubKey = st.ColumnBlob(7);
  o.SharedSecret = prefix32(st.ColumnBlob(8));
  o.Memo = st.ColumnText(9);
  o.OneTimePriv = st.ColumnBlob(10);
  o.KeyImage = st.ColumnBlob(11);
  o.XolunV3 = st.ColumnInt(12) != 0;
  // Unlike the commitment and the shared secret, which accept any length through prefix32, an
  // asset id counts only at exactly 32 bytes; with a NULL or another length the field keeps its
  // default.
  if (const Bytes asset = st.ColumnBlob(13); asset.size() == 32) o.XolunAssetID = prefix32(asset);
  o.XolunRawCommitment = st.ColumnBlob(14);
  o.XolunSpendSecret = st.ColumnBlob(15);
  o.XolunSameWitnessSeed = st.ColumnBlob(16);
  o.XolunMaskingSeed = st.ColumnBlob(17);
  o.XolunEncryptedNote = st.ColumnBlob(18);
  o.IsChange = st.ColumnInt(19) != 0;
  o.IsSpent = st.ColumnInt(20) != 0;
  o.SpentAtHeight = st.ColumnU64(21);
  if (const std::string by = st.ColumnText(22); !by.empty()) {
    // A spending id that does not decode is skipped rather than reported, so the output itself can
    // still be read.
    if (auto h = HexDecode32(by)) o.SpentByTxID = *h;
  }
  o.IsFrozen = st.ColumnInt(23) != 0;
  return o;
}

// "LIMIT -1" is SQLite's "no limit".
int64_t sqlLimit(int64_t limit) { return limit <= 0 ? -1 : limit; }

}  // namespace

// One prepared statement is bound anew for each output. If the batch holds the same gidx twice,
// the second entry is merged onto the first by the upsert's rules. The declaration order matters:
// locals are destroyed in reverse, so the statement goes first, then the transaction, and the
// connection lock is released last.
Status SQLiteStore::PutDiscovered(const std::vector<OwnedOutput>& outputs) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(conn));
  sqlite::Statement st = KWO_TRY(conn.Prepare(kUpsert));
  for (const OwnedOutput& o : outputs) {
    bindOutput(st, normalised(o));
    (void)KWO_TRY(st.Run());  // one row each
  }
  return tx.Commit();
}

// Takes the database lock itself, and the listing methods that call it hold none. With bindParam
// false, param is ignored and the SQL must have no placeholder. The first row that cannot be read
// ends the call with its error instead of a partial list.
Result<std::vector<OwnedOutput>> SQLiteStore::listOutputs(sqlite::Sql sql, int64_t param, bool bindParam) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(sql));
  if (bindParam) st.Bind(1, param);
  std::vector<OwnedOutput> out;
  while (KWO_TRY(st.Step())) out.push_back(KWO_TRY(readOutput(st)));
  return out;
}

// gidx is the primary key, so one step decides the result: either the single row or
// ErrOutputNotFound.
Result<OwnedOutput> SQLiteStore::GetByGIDX(uint64_t gidx) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT " KWO_OUTPUT_COLUMNS " FROM outputs WHERE gidx = ?1"));
  st.BindU64(1, gidx);
  if (!KWO_TRY(st.Step())) {
    return Fail(Error(ErrOutputNotFound, "wallet output not found: gidx=" + std::to_string(gidx)));
  }
  return readOutput(st);
}

// The is_spent test is needed because MarkFrozen also sets the flag on spent rows.
Result<std::vector<OwnedOutput>> SQLiteStore::ListFrozen() {
  return listOutputs("SELECT " KWO_OUTPUT_COLUMNS " FROM outputs WHERE is_frozen = 1 AND is_spent = 0 ORDER BY gidx",
                     0, false);
}

// GetBalance sums under this same condition, so a change to one filter has to be made in the other
// as well, or the balance no longer matches this list.
Result<std::vector<OwnedOutput>> SQLiteStore::ListSpendable() {
  return listOutputs("SELECT " KWO_OUTPUT_COLUMNS " FROM outputs WHERE is_spent = 0 AND is_frozen = 0 ORDER BY gidx",
                     0, false);
}

// Spent and frozen outputs are included. A limit of 20 is passed through, while 0 and -5 both
// become -1.
Result<std::vector<OwnedOutput>> SQLiteStore::ListRecentOutputs(int64_t limit) {
  return listOutputs("SELECT " KWO_OUTPUT_COLUMNS " FROM outputs ORDER BY height DESC, gidx DESC LIMIT ?1",
                     sqlLimit(limit), true);
}

Status SQLiteStore::MarkFrozen(uint64_t gidx) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("UPDATE outputs SET is_frozen = 1 WHERE gidx = ?1"));
  st.BindU64(1, gidx);
  (void)KWO_TRY(st.Run());  // an absent index changes nothing and is no error
  return Ok();
}

// Leaves sent_inputs alone, so an output released here can still be listed as a tracked input of a
// transaction.
Status SQLiteStore::ClearFrozenByGIDX(uint64_t gidx) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("UPDATE outputs SET is_frozen = 0 WHERE gidx = ?1 AND is_spent = 0"));
  st.BindU64(1, gidx);
  (void)KWO_TRY(st.Run());  // a spent or absent output has nothing to release
  return Ok();
}

// Uses the condition of ListFrozen, so the count equals the length of that list.
Result<int64_t> SQLiteStore::CountFrozen() {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT COUNT(*) FROM outputs WHERE is_frozen = 1 AND is_spent = 0"));
  (void)KWO_TRY(st.Step());  // an aggregate always has its one row
  return st.ColumnInt(0);
}

// SUM over no rows is NULL, which COALESCE turns into 0 for an empty wallet. If the sum leaves the
// signed 64-bit range, SQLite reports an integer overflow and the step returns it as an error.
Result<uint64_t> SQLiteStore::GetBalance() {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st =
      KWO_TRY(conn.Prepare("SELECT COALESCE(SUM(amount), 0) FROM outputs WHERE is_spent = 0 AND is_frozen = 0"));
  (void)KWO_TRY(st.Step());  // an aggregate always has its one row
  return st.ColumnU64(0);
}

// The key image is unique, so at most one row changes; rows whose key image is NULL never match
// the comparison. Height and id are overwritten even when the output was already spent, and a
// repeated call with the same values returns 1 again, unlike MarkKeyImagesSpent.
Result<int64_t> SQLiteStore::MarkKeyImageSpent(ByteSpan keyImage, const Hash32& spendTxID, uint64_t height) {
  sqlite::Conn conn = db_->Lock();
  // A spent output is never frozen: the spending update releases it like every other one does.
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_spent = 1, spent_at_height = ?1, spent_by_txid = ?2, is_frozen = 0 WHERE key_image = ?3"));
  st.BindU64(1, height);
  st.Bind(2, HexEncode(spendTxID));
  st.Bind(3, keyImage);
  return st.Run();
}

// Yields the outputs that still need SetKeyImage; one leaves this list as soon as its image is
// stored. Testing for NULL is enough because bindOutput writes NULL for an empty image and the
// migration turns zero-length ones into NULL.
Result<std::vector<OwnedOutput>> SQLiteStore::ListWithoutKeyImage() {
  return listOutputs(
      "SELECT " KWO_OUTPUT_COLUMNS " FROM outputs WHERE key_image IS NULL AND xolun_v3 = 1 ORDER BY gidx", 0, false);
}

// Replaces whatever image the row had. An image that another output already holds breaks the
// UNIQUE rule and comes back as an error.
Status SQLiteStore::SetKeyImage(uint64_t gidx, ByteSpan keyImage) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("UPDATE outputs SET key_image = ?1 WHERE gidx = ?2"));
  st.Bind(1, keyImage);
  st.BindU64(2, gidx);
  (void)KWO_TRY(st.Run());  // an absent output has nothing to set
  return Ok();
}

// The stored id is compared with IS because it may be NULL: with equal heights, "=" would make the
// whole condition NULL and the row would be skipped, whereas IS gives false and the row is
// updated.
Result<std::vector<size_t>> SQLiteStore::MarkKeyImagesSpent(const std::vector<SpentKeyImage>& spends) {
  std::vector<size_t> changed;
  if (spends.empty()) return changed;
  sqlite::Conn conn = db_->Lock();
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(conn));
  // Written like MarkKeyImageSpent; a row already marked by this very spend is not counted again.
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_spent = 1, spent_at_height = ?1, spent_by_txid = ?2, is_frozen = 0 "
      "WHERE key_image = ?3 AND NOT (is_spent = 1 AND spent_at_height = ?1 AND spent_by_txid IS ?2)"));
  for (size_t i = 0; i < spends.size(); ++i) {
    st.BindU64(1, spends[i].Height);
    st.Bind(2, HexEncode(spends[i].TxID));
    st.Bind(3, ByteSpan(spends[i].KeyImage));
    // The position refers to the spends argument, not to a gidx. Key images that belong to no
    // stored output change nothing and are left out.
    if (KWO_TRY(st.Run()) > 0) changed.push_back(i);
  }
  // Committing before the return means positions are reported only for markings that were really
  // stored.
  KWO_TRY(tx.Commit());
  return changed;
}

// With fromHeight 100, a spend at 99 stays while those at 100 and 150 are undone. The separate
// test against 0 protects markings without a height even when fromHeight is 0. is_frozen is not
// touched, so an output whose freeze was lifted by the spend comes back unfrozen.
Status SQLiteStore::ForgetSpendsFromHeight(uint64_t fromHeight) {
  sqlite::Conn conn = db_->Lock();
  // Heights here are block heights, far below 2^63, so the signed comparison is the unsigned one.
  sqlite::Statement st = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_spent = 0, spent_at_height = 0, spent_by_txid = NULL "
      "WHERE is_spent = 1 AND spent_at_height <> 0 AND spent_at_height >= ?1"));
  st.BindU64(1, fromHeight);
  (void)KWO_TRY(st.Run());
  return Ok();
}

// The deletion must come first, because the release looks only at sent_inputs. Example: output 7
// is frozen and recorded under a txid that has no sent_transactions row; once that input row is
// deleted, 7 is untracked and is released. An output frozen through MarkFrozen alone is released
// too.
Result<int64_t> SQLiteStore::ReleaseUntrackedFrozen() {
  sqlite::Conn conn = db_->Lock();
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(conn));
  sqlite::Statement forget = KWO_TRY(
      conn.Prepare("DELETE FROM sent_inputs WHERE txid NOT IN (SELECT txid FROM sent_transactions)"));
  (void)KWO_TRY(forget.Run());
  // NOT IN would match nothing if the subquery returned a NULL; sent_inputs.gidx is declared NOT
  // NULL, so that cannot happen.
  sqlite::Statement release = KWO_TRY(conn.Prepare(
      "UPDATE outputs SET is_frozen = 0 WHERE is_frozen = 1 AND is_spent = 0 "
      "AND gidx NOT IN (SELECT gidx FROM sent_inputs)"));
  // Counts the released outputs only, not the input records deleted before.
  const int64_t rows = KWO_TRY(release.Run());
  KWO_TRY(tx.Commit());
  return rows;
}

}  // namespace kwo::wallet::store

#undef KWO_OUTPUT_COLUMNS
