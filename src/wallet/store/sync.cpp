// The sync position and resetting to an earlier height.
#include <algorithm>
#include <string>

#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {
namespace {

constexpr size_t kCheckpointBytes = 48;

}  // namespace

Result<SyncCheckpoint> SQLiteStore::GetCheckpoint() {
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT v FROM metadata WHERE k = 'sync_checkpoint'"));
  if (!KWO_TRY(st.Step())) return SyncCheckpoint{};
  const Bytes v = st.ColumnBlob(0);
  if (v.size() != kCheckpointBytes) {
    return Fail(Error(ErrBadCheckpointLength, "bad checkpoint length: " + std::to_string(v.size())));
  }
  SyncCheckpoint cp;
  cp.Height = GetU64LE(v.data());
  cp.CumulativeOutputCount = GetU64LE(v.data() + 8);
  std::copy_n(v.begin() + 16, 32, cp.BlockHash.begin());
  return cp;
}

Status SQLiteStore::SetCheckpoint(const SyncCheckpoint& cp) {
  Bytes v;
  v.reserve(kCheckpointBytes);
  PutU64LE(v, cp.Height);
  PutU64LE(v, cp.CumulativeOutputCount);
  Append(v, cp.BlockHash);
  sqlite::Conn conn = db_->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare("INSERT OR REPLACE INTO metadata (k, v) VALUES ('sync_checkpoint', ?1)"));
  st.Bind(1, ByteSpan(v));
  (void)KWO_TRY(st.Run());
  return Ok();
}

namespace {
constexpr std::string_view kSpendScanKey = "spend_scan_height";
}  // namespace

Result<uint64_t> SQLiteStore::GetSpendScanHeight() {
  auto v = KWO_TRY(GetMetadata(kSpendScanKey));
  if (!v || v->size() != 8) return uint64_t{0};  // a value of another size is read as never scanned
  return GetU64LE(v->data());
}

Status SQLiteStore::SetSpendScanHeight(uint64_t height) {
  Bytes v;
  PutU64LE(v, height);
  return PutMetadata(kSpendScanKey, v);
}

Status SQLiteStore::ResetFromHeight(uint64_t fromHeight) {
  sqlite::Conn conn = db_->Lock();
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(conn));
  // Heights are stored with their unsigned bits, so "height >= fromHeight" is the unsigned
  // comparison: a height at or above 2^63 reads negative and lies above every smaller one.
  sqlite::Statement outputs = KWO_TRY(conn.Prepare(
      "DELETE FROM outputs WHERE CASE WHEN ?1 >= 0 THEN (height >= ?1 OR height < 0) "
      "ELSE (height < 0 AND height >= ?1) END"));
  outputs.BindU64(1, fromHeight);
  (void)KWO_TRY(outputs.Run());
  sqlite::Statement meta =
      KWO_TRY(conn.Prepare("DELETE FROM metadata WHERE k IN ('sync_checkpoint', 'last_scanned_height')"));
  (void)KWO_TRY(meta.Run());
  return tx.Commit();
}

}  // namespace kwo::wallet::store
