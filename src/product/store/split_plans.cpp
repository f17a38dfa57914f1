// Store methods of split payments: the group row of a split and one child row per part. Every
// state written after the plan is a canonical transfer state.
#include <utility>

#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {

// No transaction: a plan is bookkeeping, and a child that failed to insert is seen (and
// re-planned) by the engine, not reported here.
std::string Store::RecordTransferSplitPlan(std::string_view merchantID, std::string_view parentTransferID,
                                           uint64_t total, std::span<const uint64_t> parts) {
  // Without parts nothing is written, and the empty id tells the caller that there is no group.
  if (parts.empty()) return "";
  std::string groupID = newID("tgrp");
  const int64_t now = clock_->UnixSeconds();
  ConnRef c = conn();
  // A failure here does not stop the plan: the children are still inserted and the id is still
  // returned, so holding an id does not prove that the group row exists.
  if (auto ins = c->Cached(
          "INSERT INTO transfer_groups (id, merchant_id, parent_transfer_id, state, total_amount, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, 'planned', ?4, ?5, ?5)")) {
    ins->Bind(1, groupID);
    ins->Bind(2, merchantID);
    ins->Bind(3, parentTransferID);
    ins->BindU64(4, total);  // as passed, never the sum of the parts
    ins->Bind(5, now);
    (void)ins->Run();
  }
  int64_t seq = 0;
  for (uint64_t amount : parts) {
    // Counted before the insertion is attempted, so a failed part leaves a gap instead of shifting
    // the later ones. With parts 5, 7 and 9 and the second failing, the rows carry numbers 1 and
    // 3. UpdateSplitChildBySequence relies on that number to find its part.
    ++seq;
    auto ins = c->Cached(
        "INSERT INTO transfer_split_children (id, transfer_group_id, parent_transfer_id, sequence_no, amount, state, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?6)");
    if (!ins) continue;
    ins->Bind(1, newID("tsch"));
    ins->Bind(2, groupID);
    ins->Bind(3, parentTransferID);
    ins->Bind(4, seq);
    ins->BindU64(5, amount);
    ins->Bind(6, now);
    (void)ins->Run();
  }
  return groupID;
}

// An empty childTxID or a fee of 0 keeps the stored value, while state and last_error are
// overwritten on each call. After a call with fee 12, one with fee 0 and an empty errorText leaves
// the fee at 12 and clears the error. An id that matches no row still returns Ok.
Status Store::UpdateSplitChild(std::string_view childID, std::string_view childTxID, std::string_view state,
                               std::string_view errorText, uint64_t fee) {
  ConnRef c = conn();
  sqlite::Statement up = KWO_TRY(c->Cached(
      "UPDATE transfer_split_children SET child_txid = CASE WHEN ?2 = '' THEN child_txid ELSE ?2 END, state = ?3, "
      "fee = CASE WHEN ?5 = 0 THEN fee ELSE ?5 END, last_error = ?4, updated_at = ?6 WHERE id = ?1"));
  up.Bind(1, childID);
  up.Bind(2, childTxID);
  up.Bind(3, canonicalTransferState(state));
  up.Bind(4, errorText);
  up.BindU64(5, fee);
  up.Bind(6, clock_->UnixSeconds());
  (void)KWO_TRY(up.Run());
  return Ok();
}

// Finds the child by group and position, for callers that do not hold the child's own id. childRef
// goes into both child_transfer_id and child_txid, and when empty leaves both as they were. The
// fee, state and error follow the same rules as in UpdateSplitChild, and a missing row is again no
// error.
Status Store::UpdateSplitChildBySequence(std::string_view groupID, int64_t sequenceNo, std::string_view childRef,
                                         std::string_view state, std::string_view errorText, uint64_t fee) {
  ConnRef c = conn();
  sqlite::Statement up = KWO_TRY(c->Cached(
      "UPDATE transfer_split_children SET "
      "child_transfer_id = CASE WHEN ?3 = '' THEN child_transfer_id ELSE ?3 END, "
      "child_txid = CASE WHEN ?3 = '' THEN child_txid ELSE ?3 END, state = ?4, "
      "fee = CASE WHEN ?6 = 0 THEN fee ELSE ?6 END, last_error = ?5, updated_at = ?7 "
      "WHERE transfer_group_id = ?1 AND sequence_no = ?2"));
  up.Bind(1, groupID);
  up.Bind(2, sequenceNo);
  up.Bind(3, childRef);
  up.Bind(4, canonicalTransferState(state));
  up.Bind(5, errorText);
  up.BindU64(6, fee);
  up.Bind(7, clock_->UnixSeconds());
  (void)KWO_TRY(up.Run());
  return Ok();
}

// A group without children, or an unknown one, gives an empty list rather than ErrNotFound. An
// error while stepping drops the rows read so far, so the caller never sees a partial list.
Result<std::vector<SplitPaymentChild>> Store::ListSplitChildren(std::string_view groupID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT id, transfer_group_id, parent_transfer_id, child_transfer_id, child_txid, last_error, sequence_no, "
      "amount, fee, state, created_at, updated_at FROM transfer_split_children WHERE transfer_group_id = ?1 "
      "ORDER BY sequence_no ASC"));
  st.Bind(1, groupID);
  std::vector<SplitPaymentChild> out;
  while (KWO_TRY(st.Step())) {
    SplitPaymentChild ch;
    // Columns are read by position, so these reads must stay in the order of the SELECT list.
    // Adding a column in the middle of one means adding it at the same place in the other.
    int i = 0;
    ch.ID = st.ColumnText(i++);
    ch.TransferGroupID = st.ColumnText(i++);
    ch.ParentTransferID = st.ColumnText(i++);
    ch.ChildTransferID = st.ColumnText(i++);
    ch.ChildTxID = st.ColumnText(i++);
    ch.LastError = st.ColumnText(i++);
    ch.SequenceNo = st.ColumnInt(i++);
    ch.Amount = st.ColumnU64(i++);
    ch.Fee = st.ColumnU64(i++);
    ch.State = st.ColumnText(i++);
    ch.CreatedAt = fromUnix(st.ColumnInt(i++));
    ch.UpdatedAt = fromUnix(st.ColumnInt(i++));
    out.push_back(std::move(ch));
  }
  return out;
}

// A parent may have been planned more than once, and the latest group wins. created_at counts
// whole seconds, so rowid settles plans made within the same second.
Result<std::string> Store::SplitGroupByParent(std::string_view parentTransferID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT id FROM transfer_groups WHERE parent_transfer_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  st.Bind(1, parentTransferID);
  if (!KWO_TRY(st.Step())) return Fail(ErrNotFound);
  return st.ColumnText(0);
}

// Failures are dropped and nothing is returned, so a caller cannot tell from this call whether the
// state was stored.
void Store::UpdateTransferGroupState(std::string_view groupID, std::string_view state) {
  ConnRef c = conn();
  auto up = c->Cached("UPDATE transfer_groups SET state = ?2, updated_at = ?3 WHERE id = ?1");
  if (!up) return;
  up->Bind(1, groupID);
  up->Bind(2, canonicalTransferState(state));
  up->Bind(3, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

}  // namespace kwo::product::store
