// Store methods of the transfer records: creating, finding, listing and moving transfers through
// their states.
#include <algorithm>
#include <utility>

#include "base/gofmt.h"
#include "base/strings.h"
#include "product/store/store.h"
#include "product/store/stored_json.h"
#include "product/store/transfer.h"

namespace kwo::product::store {
namespace {

// The columns of a Transfer in field order; '' stands for the workflow document, which transfers
// do not keep.
#define KWO_TRANSFER_COLUMNS                                                                               \
  "id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, fee_safety, max_auto_fee, "              \
  "idempotency_key, txid, wtxid, raw_tx_hex, raw_tx_b64, memo_text, vweight, state, last_status, "         \
  "last_error, client_asserted_to_address, client_asserted_amount, chain_verified_recipient_amount, "      \
  "transfer_intent_id, transfer_intent_hash, privacy_tx_intent_binding, rebroadcast_attempts, "            \
  "last_rebroadcast_at, rebroadcast_result, miner_inclusion_json, '', created_at, updated_at, confirmed_at"

// A text that is not one JSON object (or nests too deep) reads as an empty map, without an error.
json::Value minerDiagnostics(const std::string& text) {
  if (TrimSpace(text).empty()) return json::Value::object();
  std::optional<json::Value> v = DecodeJSONBounded(text);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// A value that is no object or has no entries is stored as empty text, which minerDiagnostics
// reads back as an empty object, so such a value survives the round trip without a stray "{}" in
// the column.
std::string encodeMinerDiagnostics(const json::Value& m) {
  if (!m.is_object() || m.empty()) return "";
  return json::Marshal(sortedMap(m));
}

// Reads by position: each line takes the next column, so the lines must stay in the order of
// KWO_TRANSFER_COLUMNS. A column added to, removed from or moved in only one of the two places
// shifts every field after it. The statement must stand on a row, that is, Step must have returned
// true just before.
Transfer readTransfer(const sqlite::Statement& st) {
  Transfer t;
  int i = 0;
  t.ID = st.ColumnText(i++);
  t.MerchantID = st.ColumnText(i++);
  t.WalletID = st.ColumnText(i++);
  t.ToAddress = st.ColumnText(i++);
  t.Amount = st.ColumnU64(i++);
  t.Fee = st.ColumnU64(i++);
  t.FeeMode = st.ColumnText(i++);
  t.FeeSafety = st.ColumnDouble(i++);
  t.MaxAutoFee = st.ColumnU64(i++);
  t.IdempotencyKey = st.ColumnText(i++);
  t.TxID = st.ColumnText(i++);
  t.WTxID = st.ColumnText(i++);
  t.RawTxHex = st.ColumnText(i++);
  t.RawTxB64 = st.ColumnText(i++);
  t.Memo = st.ColumnText(i++);
  t.VWeight = st.ColumnU64(i++);
  t.State = st.ColumnText(i++);
  t.LastStatus = st.ColumnText(i++);
  t.LastError = st.ColumnText(i++);
  t.ClientAssertedToAddress = st.ColumnText(i++);
  t.ClientAssertedAmount = st.ColumnU64(i++);
  t.ChainVerifiedRecipientAmount = st.ColumnInt(i++) != 0;  // any value but 0 is true
  t.TransferIntentID = st.ColumnText(i++);
  t.TransferIntentHash = st.ColumnText(i++);
  t.PrivacyTxIntentBinding = st.ColumnText(i++);
  t.RebroadcastAttempts = st.ColumnInt(i++);
  t.LastRebroadcastAt = fromUnix(st.ColumnInt(i++));
  t.RebroadcastResult = st.ColumnText(i++);
  t.MinerInclusionDiagnostics = minerDiagnostics(st.ColumnText(i++));
  // Takes the '' literal of the column list, so the field is empty after every read. The line
  // still has to consume its slot: without it CreatedAt would be read from the literal and the two
  // times after it would be one column off.
  t.WorkflowJSON = st.ColumnText(i++);
  t.CreatedAt = fromUnix(st.ColumnInt(i++));
  t.UpdatedAt = fromUnix(st.ColumnInt(i++));
  t.ConfirmedAt = fromUnix(st.ColumnInt(i++));
  return t;
}

// Having no row is a success that holds an empty optional, not ErrNotFound, so callers can tell an
// absent transfer from a failed query. Only the first row is read.
Result<std::optional<Transfer>> readOne(sqlite::Statement& st) {
  if (!KWO_TRY(st.Step())) return std::optional<Transfer>();
  return std::optional<Transfer>(readTransfer(st));
}

// An error on a later row drops the rows gathered so far: the caller gets either the whole list or
// the error, never part of it.
Result<std::vector<Transfer>> readAll(sqlite::Statement& st) {
  std::vector<Transfer> out;
  while (KWO_TRY(st.Step())) out.push_back(readTransfer(st));
  return out;
}

Error illegalTransition(std::string_view from, std::string_view to) {
  return Error(ErrIllegalTransferTransition, Sprintf("illegal transfer transition %s -> %s", from, to));
}

bool containsText(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Recognised by text marks alone, and any one of the three is enough. The key needs the word
// between colons: "m1:Prepare:7" matches after lower-casing, "prepare-7" does not. The status and
// error texts match wherever "preparation" occurs in them.
bool isPreparationTransfer(const Transfer& t) {
  return containsText(ToLowerASCII(t.IdempotencyKey), ":prepare:") ||
         containsText(ToLowerASCII(t.LastStatus), "preparation") ||
         containsText(ToLowerASCII(t.LastError), "preparation");
}

// A state change with what came of it: the txid, fee and weight are kept unless this change knows
// them; how the confirmation time is written is the statement's own.
struct TransferOutcome {
  // The texts are views and must outlive the call that writes them. Callers fill the struct by
  // position, and as the five texts have one type, a swapped pair would compile and land in the
  // wrong columns.
  std::string_view id, state, lastStatus, lastError, txid;
  uint64_t fee, vweight;
  int64_t confirmedAt, now;
};

// Every statement passed here must give ?1 to ?12 the meanings bound below; only its treatment of
// ?11, the confirmation time, may differ. The count of changed rows is ignored, because both
// callers have already found the row inside the same transaction.
Status writeTransferOutcome(sqlite::Conn& c, sqlite::Sql sql, const TransferOutcome& o) {
  sqlite::Statement st = KWO_TRY(c.Cached(sql));
  st.Bind(1, o.id);
  st.Bind(2, o.state);
  st.Bind(3, o.lastStatus);
  st.Bind(4, o.lastError);
  // Parameters 5 to 10 are pairs of a flag and a value: the flag tells the CASE in the statement
  // whether to take the value or keep the column. An empty txid, a fee of 0 or a weight of 0
  // therefore means "not known" and cannot clear what is stored. With fee 0 over a stored 1200,
  // the row keeps 1200.
  st.Bind(5, !o.txid.empty());
  st.Bind(6, o.txid);
  st.Bind(7, o.fee > 0);
  st.BindU64(8, o.fee);
  st.Bind(9, o.vweight > 0);
  st.BindU64(10, o.vweight);
  st.Bind(11, o.confirmedAt);
  st.Bind(12, o.now);
  (void)KWO_TRY(st.Run());
  return Ok();
}

// A text that is not blank comes back as given, with its outer white space. The result is a view
// of one of the two arguments and lives no longer than that argument.
std::string_view orDefault(std::string_view s, std::string_view fallback) {
  return TrimSpace(s).empty() ? fallback : s;
}

}  // namespace

// Takes the caller's connection so that the read belongs to the caller's transaction and the state
// cannot change between the check and the write. The text is returned as stored, not in canonical
// form. A missing row is ErrNotFound, which ends the caller's transaction with nothing written.
Result<std::string> Store::transferState(sqlite::Conn& c, std::string_view id) {
  sqlite::Statement st = KWO_TRY(c.Cached("SELECT state FROM transfers WHERE id = ?1"));
  st.Bind(1, id);
  if (!KWO_TRY(st.Step())) return Fail(ErrNotFound);
  return st.ColumnText(0);
}

// The row is inserted as queued, with empty status texts and no confirmation time, whatever t
// says. The wanted state is then reached through the same transition checks that every later
// change passes, so a new row cannot skip them.
Status Store::CreateTransfer(const Transfer& t) {
  const std::string desired = canonicalTransferState(t.State);
  {
    // The block ends the statement and the connection reference before the steps below take their
    // own.
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached(
        "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, fee_safety, "
        "max_auto_fee, idempotency_key, txid, wtxid, raw_tx_hex, raw_tx_b64, memo_text, vweight, state, "
        "last_status, last_error, client_asserted_to_address, client_asserted_amount, "
        "chain_verified_recipient_amount, transfer_intent_id, transfer_intent_hash, privacy_tx_intent_binding, "
        "rebroadcast_attempts, last_rebroadcast_at, rebroadcast_result, miner_inclusion_json, confirmed_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
        "'queued', '', '', ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, 0, ?27, ?28)"));
    st.Bind(1, t.ID);
    st.Bind(2, t.MerchantID);
    st.Bind(3, t.WalletID);
    st.Bind(4, t.ToAddress);
    st.BindU64(5, t.Amount);
    st.BindU64(6, t.Fee);
    st.Bind(7, t.FeeMode);
    st.Bind(8, t.FeeSafety);
    st.BindU64(9, t.MaxAutoFee);
    st.Bind(10, t.IdempotencyKey);
    st.Bind(11, t.TxID);
    st.Bind(12, t.WTxID);
    st.Bind(13, t.RawTxHex);
    st.Bind(14, t.RawTxB64);
    st.Bind(15, t.Memo);
    st.BindU64(16, t.VWeight);
    st.Bind(17, t.ClientAssertedToAddress);
    st.BindU64(18, t.ClientAssertedAmount);
    st.Bind(19, t.ChainVerifiedRecipientAmount);
    st.Bind(20, t.TransferIntentID);
    st.Bind(21, t.TransferIntentHash);
    st.Bind(22, t.PrivacyTxIntentBinding);
    st.Bind(23, t.RebroadcastAttempts);
    st.Bind(24, toUnix(t.LastRebroadcastAt));
    st.Bind(25, t.RebroadcastResult);
    st.Bind(26, encodeMinerDiagnostics(t.MinerInclusionDiagnostics));
    st.Bind(27, toUnix(t.CreatedAt));
    st.Bind(28, toUnix(t.UpdatedAt));
    (void)KWO_TRY(st.Run());  // one row
  }
  // Has to come before the walk: for a transfer that stays queued advanceTransferToState returns
  // at once, so this is the only step that stores its status texts and confirmation time.
  KWO_TRY(writeTransferFieldsAfterInsert(t));
  return advanceTransferToState(t.ID, desired, t.LastStatus, t.LastError, t.TxID, t.Fee, t.VWeight, t.ConfirmedAt);
}

// For a transfer whose row exists already. The fields go first because UpdateTransferStatus does
// not carry the raw transaction, so this is where it gets stored. They are written before the
// transition is judged, so they stay written even if the state change is then refused.
Status Store::CompleteTransfer(const Transfer& t) {
  KWO_TRY(writeTransferFieldsAfterInsert(t));
  return UpdateTransferStatus(t.ID, t.State, t.LastStatus, t.LastError, t.TxID, t.Fee, t.VWeight, t.ConfirmedAt);
}

// The status and error texts are overwritten even when empty, while the other columns change only
// when t brings a value. A transfer with just a TxID set thus stores that TxID, empties
// last_status and last_error, and keeps the stored fee, weight and confirmation time. An id
// without a row is no error here.
Status Store::writeTransferFieldsAfterInsert(const Transfer& t) {
  const int64_t confirmed = toUnix(t.ConfirmedAt);
  // With nothing to add the row is left alone, so its updated_at keeps the value from the insert.
  // An unset confirmation time arrives here as 0.
  if (t.LastStatus.empty() && t.LastError.empty() && t.TxID.empty() && t.RawTxHex.empty() && t.Fee == 0 &&
      t.VWeight == 0 && confirmed <= 0) {
    return Ok();
  }
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE transfers SET last_status = ?2, last_error = ?3, "
      "txid = CASE WHEN ?4 THEN ?5 ELSE txid END, raw_tx_hex = CASE WHEN ?6 THEN ?7 ELSE raw_tx_hex END, "
      "fee = CASE WHEN ?8 THEN ?9 ELSE fee END, vweight = CASE WHEN ?10 THEN ?11 ELSE vweight END, "
      "confirmed_at = CASE WHEN ?12 > 0 THEN ?12 ELSE confirmed_at END, updated_at = ?13 WHERE id = ?1"));
  st.Bind(1, t.ID);
  st.Bind(2, t.LastStatus);
  st.Bind(3, t.LastError);
  st.Bind(4, !t.TxID.empty());
  st.Bind(5, t.TxID);
  st.Bind(6, !t.RawTxHex.empty());
  st.Bind(7, t.RawTxHex);
  st.Bind(8, t.Fee > 0);
  st.BindU64(9, t.Fee);
  st.Bind(10, t.VWeight > 0);
  st.BindU64(11, t.VWeight);
  st.Bind(12, confirmed);
  st.Bind(13, clock_->UnixSeconds());
  (void)KWO_TRY(st.Run());
  return Ok();
}

// Reaches a state through the ones before it: to become confirmed, a transfer is set to sending,
// then pending, then confirmed, each by its own UpdateTransferStatus call. An error stops the
// walk, and the steps already done remain unless an enclosing transaction undoes them.
Status Store::advanceTransferToState(std::string_view id, std::string_view desiredState, std::string_view lastStatus,
                                     std::string_view lastError, std::string_view txid, uint64_t fee,
                                     uint64_t vweight, Time confirmedAt) {
  const std::string desired = canonicalTransferState(desiredState);
  if (desired == kTransferQueued) return Ok();
  // These states are set in one step by the function that may have called this one.
  // canAdvanceTransfer must therefore not accept them as targets when the direct transition is
  // refused, or the two functions would call each other with the same arguments without end.
  if (desired == kTransferPreparing || desired == kTransferSending || desired == kTransferFailed ||
      desired == kTransferCanceled) {
    return UpdateTransferStatus(id, desired, lastStatus, lastError, txid, fee, vweight, confirmedAt);
  }
  // Checked before the first step, so an unknown state changes nothing in the row.
  if (desired != kTransferPending && desired != kTransferConfirmed) {
    return Fail(Error(ErrUnknownTransferState, Sprintf("unknown transfer state %q", desired)));
  }
  // The steps on the way carry the txid, fee and weight, but an empty error text and no
  // confirmation time; the caller's own error and time go in with the final state. A blank status
  // gets a word that fits the step, so a walk without a status shows "broadcasting" here and
  // "pending" in the next step.
  KWO_TRY(UpdateTransferStatus(id, kTransferSending, orDefault(lastStatus, "broadcasting"), "", txid, fee, vweight,
                               Time{}));
  if (desired == kTransferPending) {
    return UpdateTransferStatus(id, kTransferPending, lastStatus, lastError, txid, fee, vweight, confirmedAt);
  }
  KWO_TRY(UpdateTransferStatus(id, kTransferPending, orDefault(lastStatus, "pending"), "", txid, fee, vweight, Time{}));
  return UpdateTransferStatus(id, kTransferConfirmed, lastStatus, lastError, txid, fee, vweight, confirmedAt);
}

// Reading the state, judging the transition and writing happen in one transaction, so the rule is
// applied to the state that is actually replaced. There are three outcomes: an allowed transition
// is written at once, one that can be reached through intermediate states is handed to
// advanceTransferToState, and anything else is an error with nothing written.
Status Store::UpdateTransferStatus(std::string_view id, std::string_view state, std::string_view lastStatus,
                                   std::string_view lastError, std::string_view txid, uint64_t fee, uint64_t vweight,
                                   Time confirmedAt) {
  const std::string target = canonicalTransferState(state);
  bool advance = false;
  KWO_TRY(WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const std::string from = KWO_TRY(transferState(*c, id));
    if (!validTransferTransition(from, target)) {
      if (!canAdvanceTransfer(from, target)) return Fail(illegalTransition(from, target));
      // Only notes that a walk is needed; the transaction ends normally without having changed the
      // row.
      advance = true;
      return Ok();
    }
    // A confirmation time is written only when this change brings one.
    return writeTransferOutcome(
        *c,
        "UPDATE transfers SET state = ?2, last_status = ?3, last_error = ?4, "
        "txid = CASE WHEN ?5 THEN ?6 ELSE txid END, fee = CASE WHEN ?7 THEN ?8 ELSE fee END, "
        "vweight = CASE WHEN ?9 THEN ?10 ELSE vweight END, "
        "confirmed_at = CASE WHEN ?11 > 0 THEN ?11 ELSE confirmed_at END, updated_at = ?12 WHERE id = ?1",
        {id, target, lastStatus, lastError, txid, fee, vweight, toUnix(confirmedAt), clock_->UnixSeconds()});
  }));
  // Outside the transaction: every step of the walk is its own atomic step.
  if (advance) return advanceTransferToState(id, target, lastStatus, lastError, txid, fee, vweight, confirmedAt);
  return Ok();
}

// Accepts direct transitions only: a target that would need intermediate states is refused here,
// unlike in UpdateTransferStatus. The workflow document is not kept in the transfer's row but in
// the metadata of its preparation jobs, where LatestPreparationWorkflow finds it.
Status Store::UpdateTransferWorkflow(std::string_view id, std::string_view state, std::string_view lastStatus,
                                     std::string_view lastError, std::string_view workflowJSON) {
  const std::string target = canonicalTransferState(state);
  return WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const std::string from = KWO_TRY(transferState(*c, id));
    if (!validTransferTransition(from, target)) return Fail(illegalTransition(from, target));
    // One time for both tables, so that the job rows and the transfer show the same moment for the
    // same change.
    const int64_t now = clock_->UnixSeconds();
    // The jobs follow when there is a document to store or when the target is one of these three
    // states. A move to sending with a blank document leaves them as they are; a move to failed
    // with an empty document changes their state and keeps their metadata, through the CASE on ?3.
    if (!TrimSpace(workflowJSON).empty() || target == kTransferPreparing || target == kTransferFailed ||
        target == kTransferCanceled) {
      auto jobs = c->Cached(
          "UPDATE wallet_preparation_jobs SET state = ?2, "
          "metadata_json = CASE WHEN ?3 <> '' THEN ?3 ELSE metadata_json END, updated_at = ?4 "
          "WHERE transfer_id = ?1");
      if (jobs) {
        jobs->Bind(1, id);
        jobs->Bind(2, target);
        jobs->Bind(3, workflowJSON);
        jobs->Bind(4, now);
        (void)jobs->Run();  // the jobs mirror the transfer; the transfer's own write decides
      }
    }
    sqlite::Statement st = KWO_TRY(c->Cached(
        "UPDATE transfers SET state = ?2, last_status = ?3, last_error = ?4, updated_at = ?5 WHERE id = ?1"));
    st.Bind(1, id);
    st.Bind(2, target);
    st.Bind(3, lastStatus);
    st.Bind(4, lastError);
    st.Bind(5, now);
    (void)KWO_TRY(st.Run());
    return Ok();
  });
}

// Stores the result of executing a transfer along with its state. The two paths treat missing
// values differently: a direct transition writes every value as given, while the path that needs a
// walk keeps the stored value wherever the caller brings none.
Status Store::UpdateTransferExecution(std::string_view id, std::string_view txid, std::string_view rawTxHex,
                                      uint64_t fee, uint64_t vweight, std::string_view state,
                                      std::string_view lastStatus, std::string_view lastError,
                                      std::string_view workflowJSON, Time confirmedAt) {
  (void)workflowJSON;  // stored by UpdateTransferWorkflow only
  const std::string target = canonicalTransferState(state);
  bool advance = false;
  KWO_TRY(WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const std::string from = KWO_TRY(transferState(*c, id));
    const int64_t now = clock_->UnixSeconds();
    if (validTransferTransition(from, target)) {
      // Everything is replaced here: an empty txid or raw transaction, a fee or weight of 0 and an
      // unset confirmation time overwrite what the row held. Callers on this path must pass the
      // full set of values, not only those that changed.
      sqlite::Statement st = KWO_TRY(c->Cached(
          "UPDATE transfers SET txid = ?2, raw_tx_hex = ?3, fee = ?4, vweight = ?5, state = ?6, last_status = ?7, "
          "last_error = ?8, confirmed_at = ?9, updated_at = ?10 WHERE id = ?1"));
      st.Bind(1, id);
      st.Bind(2, txid);
      st.Bind(3, rawTxHex);
      st.BindU64(4, fee);
      st.BindU64(5, vweight);
      st.Bind(6, target);
      st.Bind(7, lastStatus);
      st.Bind(8, lastError);
      st.Bind(9, toUnix(confirmedAt));
      st.Bind(10, now);
      (void)KWO_TRY(st.Run());
      return Ok();
    }
    if (!canAdvanceTransfer(from, target)) return Fail(illegalTransition(from, target));
    // The raw transaction must be saved here because the steps of the walk have no parameter for
    // it. The state and confirmation time are left out on purpose, as the walk writes them step by
    // step after this transaction.
    sqlite::Statement st = KWO_TRY(c->Cached(
        "UPDATE transfers SET raw_tx_hex = CASE WHEN ?2 THEN ?3 ELSE raw_tx_hex END, "
        "txid = CASE WHEN ?4 THEN ?5 ELSE txid END, fee = CASE WHEN ?6 THEN ?7 ELSE fee END, "
        "vweight = CASE WHEN ?8 THEN ?9 ELSE vweight END, last_status = ?10, last_error = ?11, updated_at = ?12 "
        "WHERE id = ?1"));
    st.Bind(1, id);
    st.Bind(2, !rawTxHex.empty());
    st.Bind(3, rawTxHex);
    st.Bind(4, !txid.empty());
    st.Bind(5, txid);
    st.Bind(6, fee > 0);
    st.BindU64(7, fee);
    st.Bind(8, vweight > 0);
    st.BindU64(9, vweight);
    st.Bind(10, lastStatus);
    st.Bind(11, lastError);
    st.Bind(12, now);
    (void)KWO_TRY(st.Run());
    // Set only after the update has run, so a failed write returns its error and starts no walk.
    advance = true;
    return Ok();
  }));
  if (advance) return advanceTransferToState(id, target, lastStatus, lastError, txid, fee, vweight, confirmedAt);
  return Ok();
}

// Lets a failed transfer become confirmed, and only if it failed by being dropped. It does not ask
// validTransferTransition but makes its own check, so the general transition rules need no
// failed-to-confirmed entry for it.
Status Store::ConfirmDroppedTransfer(std::string_view id, std::string_view lastStatus, std::string_view lastError,
                                    std::string_view txid, uint64_t fee, uint64_t vweight, Time confirmedAt) {
  return WithTransaction([&]() -> Status {
    ConnRef c = conn();
    // Copies, because the statement they are read from ends with the block below, before the
    // update runs.
    std::string from, fromStatus;
    {
      sqlite::Statement get = KWO_TRY(c->Cached("SELECT state, last_status FROM transfers WHERE id = ?1"));
      get.Bind(1, id);
      if (!KWO_TRY(get.Step())) return Fail(ErrNotFound);
      from = get.ColumnText(0);
      fromStatus = get.ColumnText(1);
    }
    // The state is compared in canonical form, but the status must equal kDroppedTransferStatus
    // exactly. A later change to last_status therefore takes this way back from the transfer. Any
    // other case gives the usual transition error.
    if (canonicalTransferState(from) != kTransferFailed || fromStatus != kDroppedTransferStatus) {
      return Fail(illegalTransition(from, kTransferConfirmed));
    }
    // The confirmation replaces whatever the drop left behind.
    return writeTransferOutcome(
        *c,
        "UPDATE transfers SET state = ?2, last_status = ?3, last_error = ?4, "
        "txid = CASE WHEN ?5 THEN ?6 ELSE txid END, fee = CASE WHEN ?7 THEN ?8 ELSE fee END, "
        "vweight = CASE WHEN ?9 THEN ?10 ELSE vweight END, confirmed_at = ?11, updated_at = ?12 WHERE id = ?1",
        {id, kTransferConfirmed, lastStatus, lastError, txid, fee, vweight, toUnix(confirmedAt),
         clock_->UnixSeconds()});
  });
}

// Overwrites all four rebroadcast columns and leaves the state alone, so no transition check is
// needed and the single update needs no transaction of its own. An id without a row is not
// reported. The miner text is stored as given; if it is not a JSON object, readTransfer later
// shows an empty map.
Status Store::UpdateTransferRebroadcastR1C22G(std::string_view id, int64_t attempts, Time lastAt,
                                              std::string_view resultJSON, std::string_view minerJSON) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE transfers SET rebroadcast_attempts = ?2, last_rebroadcast_at = ?3, rebroadcast_result = ?4, "
      "miner_inclusion_json = ?5, updated_at = ?6 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, attempts);
  st.Bind(3, toUnix(lastAt));
  st.Bind(4, resultJSON);
  st.Bind(5, minerJSON);
  st.Bind(6, clock_->UnixSeconds());
  (void)KWO_TRY(st.Run());
  return Ok();
}

Result<std::optional<Transfer>> Store::GetTransfer(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_TRANSFER_COLUMNS " FROM transfers WHERE id = ?1"));
  st.Bind(1, id);
  return readOne(st);
}

Result<std::optional<Transfer>> Store::FindTransferByIdempotency(std::string_view merchantID, std::string_view key) {
  const std::string_view k = TrimSpace(key);
  // A blank key must find nothing: transfers created without a key store empty text, and a search
  // for it would return one of them as if it were a repeat. Only the searched key is trimmed; the
  // stored one is compared as it is.
  if (k.empty()) return std::optional<Transfer>();
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_TRANSFER_COLUMNS
                                           " FROM transfers WHERE merchant_id = ?1 AND idempotency_key = ?2 LIMIT 1"));
  st.Bind(1, merchantID);
  st.Bind(2, k);
  return readOne(st);
}

Result<std::optional<Transfer>> Store::FindTransferByTxID(std::string_view merchantID, std::string_view txid) {
  const std::string_view x = TrimSpace(txid);
  // Same rule as for a blank key: transfers without a transaction hold an empty txid and would all
  // match.
  if (x.empty()) return std::optional<Transfer>();
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT " KWO_TRANSFER_COLUMNS " FROM transfers WHERE merchant_id = ?1 AND txid = ?2 LIMIT 1"));
  st.Bind(1, merchantID);
  st.Bind(2, x);
  return readOne(st);
}

// Newest first and without a limit. Creation times are whole seconds, so transfers of the same
// second come in no defined order.
Result<std::vector<Transfer>> Store::ListTransfers(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT " KWO_TRANSFER_COLUMNS " FROM transfers WHERE merchant_id = ?1 ORDER BY created_at DESC"));
  st.Bind(1, merchantID);
  return readAll(st);
}

Result<std::vector<Transfer>> Store::ListPreparationCandidates(std::string_view merchantID,
                                                                std::string_view walletID) {
  ConnRef c = conn();
  // LIKE folds ASCII letter case and the pattern allows any white space around the word, so every
  // state the service's trimmed, lower-cased comparison accepts is among the rows read.
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_TRANSFER_COLUMNS
                                           " FROM transfers WHERE merchant_id = ?1 AND wallet_id = ?2 "
                                           "AND state LIKE '%preparing%' ORDER BY created_at DESC"));
  st.Bind(1, merchantID);
  st.Bind(2, walletID);
  return readAll(st);
}

// Covers the transfers of all merchants. A row is placed by its confirmation time, or by its last
// update while it has none: an unconfirmed row updated at 500 comes before one confirmed at 400.
Result<std::vector<Transfer>> Store::ListRecentPublicTransfers(int64_t limit) {
  // Also keeps negative numbers from SQLite, which reads a negative LIMIT as no limit.
  if (limit <= 0) limit = 8;
  std::vector<Transfer> rows;
  {
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached(
        "SELECT " KWO_TRANSFER_COLUMNS
        " FROM transfers WHERE state IN ('confirmed', 'pending', 'preparing') AND amount > 0 "
        "ORDER BY CASE WHEN confirmed_at > 0 THEN confirmed_at ELSE updated_at END DESC LIMIT ?1"));
    st.Bind(1, limit);
    rows = KWO_TRY(readAll(st));
  }
  // After the limit, as the feed has always done: fewer than limit may come back.
  std::erase_if(rows, isPreparationTransfer);
  return rows;
}

#undef KWO_TRANSFER_COLUMNS

}  // namespace kwo::product::store
