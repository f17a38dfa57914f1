// Store methods of the rows of automatic preparation (input consolidation) jobs and of wallet
// maintenance jobs. States are free text to the store and written as given.
#include "base/strings.h"
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {

// Adds a new row on each call, so one transfer can have several jobs. Failures are dropped here
// and the caller is not told, which keeps a missing job record from stopping the transfer itself.
void Store::RecordPreparationJob(std::string_view merchantID, std::string_view walletID, std::string_view transferID,
                                 std::string_view state, uint64_t targetAmount, int64_t inputCount, uint64_t vweight,
                                 std::string_view txid, std::string_view metadataJSON) {
  ConnRef c = conn();
  auto ins = c->Cached(
      "INSERT INTO wallet_preparation_jobs (id, merchant_id, wallet_id, transfer_id, state, target_amount, "
      "input_count, vweight, last_txid, retry_count, metadata_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?11)");
  if (!ins) return;
  ins->Bind(1, newID("prep"));
  ins->Bind(2, merchantID);
  ins->Bind(3, walletID);
  ins->Bind(4, transferID);
  ins->Bind(5, state);
  ins->BindU64(6, targetAmount);
  ins->Bind(7, inputCount);
  ins->BindU64(8, vweight);
  ins->Bind(9, txid);
  ins->Bind(10, metadataJSON);
  ins->Bind(11, clock_->UnixSeconds());
  (void)ins->Run();  // bookkeeping
}

// The rowid decides between equal update times. That is a common case, since
// UpdateTransferWorkflow gives all jobs of a transfer the same updated_at; the job inserted last
// then wins. A job with empty metadata returns empty text, while a transfer without jobs is
// ErrNotFound.
Result<std::string> Store::LatestPreparationWorkflow(std::string_view transferID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT metadata_json FROM wallet_preparation_jobs WHERE transfer_id = ?1 ORDER BY updated_at DESC, rowid DESC LIMIT 1"));
  st.Bind(1, transferID);
  if (!KWO_TRY(st.Step())) return Fail(ErrNotFound);
  return st.ColumnText(0);
}

std::string Store::CreateMaintenanceJob(std::string_view merchantID, std::string_view walletID, std::string_view kind,
                                        std::string_view state, std::string_view metadataJSON) {
  // Made before the insert and returned even if nothing was stored. A later UpdateMaintenanceJob
  // with such an id matches no row and does nothing.
  std::string id = newID("mjob");
  ConnRef c = conn();
  if (auto ins = c->Cached(
          "INSERT INTO wallet_maintenance_jobs (id, merchant_id, wallet_id, state, kind, metadata_json, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)")) {
    ins->Bind(1, id);
    ins->Bind(2, merchantID);
    ins->Bind(3, walletID);
    ins->Bind(4, state);
    // Only a blank kind is replaced; any other is written as given, untrimmed.
    ins->Bind(5, TrimSpace(kind).empty() ? std::string_view("optimization") : kind);
    ins->Bind(6, metadataJSON);
    ins->Bind(7, clock_->UnixSeconds());
    (void)ins->Run();  // bookkeeping: the id is the caller's either way
  }
  return id;
}

// The state is replaced on every call, but empty metadata keeps the stored document, so a caller
// can report progress without repeating it. A blank id is ignored.
void Store::UpdateMaintenanceJob(std::string_view jobID, std::string_view state, std::string_view metadataJSON) {
  if (TrimSpace(jobID).empty()) return;
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE wallet_maintenance_jobs SET state = ?2, "
      "metadata_json = CASE WHEN ?3 = '' THEN metadata_json ELSE ?3 END, updated_at = ?4 WHERE id = ?1");
  if (!up) return;
  up->Bind(1, jobID);
  up->Bind(2, state);
  up->Bind(3, metadataJSON);
  up->Bind(4, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

}  // namespace kwo::product::store
