// Store methods of a send's bookkeeping: its attempt rows and the output-level input
// reservations that keep two transactions of the service from spending one wallet output. The
// exclusion is the partial unique index over (wallet_id, gidx) for the active states, not the
// workflow lease, so every insert relies on that index and every update touches active rows only.
#include "base/hex.h"
#include "base/strings.h"
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {

std::string Store::CreateTransferAttempt(std::string_view transferID, std::string_view walletID,
                                         std::string_view state) {
  std::string id = newID("att");
  ConnRef c = conn();
  if (auto ins = c->Cached(
          "INSERT INTO transfer_attempts (attempt_id, transfer_id, wallet_id, state, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5)")) {
    ins->Bind(1, id);
    ins->Bind(2, transferID);
    ins->Bind(3, walletID);
    ins->Bind(4, canonicalTransferState(state));
    ins->Bind(5, clock_->UnixSeconds());
    (void)ins->Run();  // bookkeeping: the id is the caller's either way
  }
  return id;
}

void Store::UpdateTransferAttempt(std::string_view attemptID, std::string_view state, std::string_view txid,
                                  std::string_view errorText) {
  if (TrimSpace(attemptID).empty()) return;
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE transfer_attempts SET state = ?2, txid = CASE WHEN ?3 = '' THEN txid ELSE ?3 END, error = ?4, "
      "updated_at = ?5 WHERE attempt_id = ?1");
  if (!up) return;
  up->Bind(1, attemptID);
  up->Bind(2, canonicalTransferState(state));
  up->Bind(3, txid);
  up->Bind(4, errorText);
  up->Bind(5, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

// No transaction spans the inputs: each insert stands alone, and a refused one (above all by the
// unique index of active reservations) is skipped without undoing the others.
std::vector<std::string> Store::CreateOutputReservations(std::string_view walletID, std::string_view transferID,
                                                         std::string_view attemptID, std::string_view txidHex,
                                                         std::span<const wallet::store::OwnedOutput> inputs,
                                                         std::chrono::seconds ttl) {
  std::vector<std::string> ids;
  if (TrimSpace(walletID).empty() || TrimSpace(transferID).empty() || inputs.empty()) return ids;
  const int64_t now = clock_->UnixSeconds();
  const int64_t expires = now + ttl.count();
  ConnRef c = conn();
  for (const wallet::store::OwnedOutput& in : inputs) {
    std::string id = newID("res");
    auto ins = c->Cached(
        "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, attempt_id, txid, gidx, key_image, "
        "amount, state, expires_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'reserved', ?9, ?10, ?10)");
    if (!ins) continue;
    ins->Bind(1, id);
    ins->Bind(2, walletID);
    ins->Bind(3, transferID);
    ins->Bind(4, attemptID);
    ins->Bind(5, txidHex);
    ins->BindU64(6, in.GIDX);
    ins->Bind(7, HexEncode(in.KeyImage));
    ins->BindU64(8, in.Amount);
    ins->Bind(9, expires);
    ins->Bind(10, now);
    if (ins->Run()) ids.push_back(std::move(id));
  }
  return ids;
}

void Store::UpdateReservationsForTransfer(std::string_view transferID, std::string_view state) {
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE input_reservations SET state = ?2, updated_at = ?3 "
      "WHERE transfer_id = ?1 AND state IN ('reserved', 'broadcasted')");
  if (!up) return;
  up->Bind(1, transferID);
  up->Bind(2, state);
  up->Bind(3, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

void Store::UpdateReservationsForAttempt(std::string_view attemptID, std::string_view state) {
  UpdateReservationsForAttemptTx(attemptID, "", state);
}

void Store::UpdateReservationsForAttemptTx(std::string_view attemptID, std::string_view txid,
                                           std::string_view state) {
  if (TrimSpace(attemptID).empty()) return;
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE input_reservations SET state = ?3, updated_at = ?4 "
      "WHERE attempt_id = ?1 AND (?2 = '' OR txid = ?2) AND state IN ('reserved', 'broadcasted')");
  if (!up) return;
  up->Bind(1, attemptID);
  up->Bind(2, txid);
  up->Bind(3, state);
  up->Bind(4, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

void Store::UpdateReservationsForTx(std::string_view txidIn, std::string_view state) {
  const std::string_view txid = TrimSpace(txidIn);
  if (txid.empty()) return;
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE input_reservations SET state = ?2, updated_at = ?3 "
      "WHERE txid = ?1 AND state IN ('reserved', 'broadcasted')");
  if (!up) return;
  up->Bind(1, txid);
  up->Bind(2, state);
  up->Bind(3, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

int64_t Store::ReleaseExpiredReservations() {
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE input_reservations SET state = 'expired', updated_at = ?1 "
      "WHERE state = 'reserved' AND expires_at > 0 AND expires_at < ?1");
  if (!up) return 0;
  up->Bind(1, clock_->UnixSeconds());
  auto n = up->Run();
  return n ? *n : 0;
}

}  // namespace kwo::product::store
