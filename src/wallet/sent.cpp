// Sent-transaction records of a wallet directory and their status refresh.
#include "wallet/sent.h"

#include "base/context.h"
#include "base/hex.h"
#include "base/strings.h"
#include "wallet/ringwallet.h"
#include "wallet/scan/scan.h"
#include "wallet/walletlock.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wallet {
namespace {

// Opens the directory, runs op on its store and closes the store whatever op returns.
template <class Op>
auto withStore(const std::string& walletDir, Op op) -> decltype(op(std::declval<store::SQLiteStore&>())) {
  // A directory that fails to open returns here, before op runs, so there is nothing to close.
  OpenedRingWallet w = KWO_TRY(OpenRingSQLite(walletDir));
  // The result is kept across Close, so op has to return data of its own and nothing that points
  // into the store.
  auto r = op(*w.Store);
  w.Store->Close();
  return r;
}

std::string notFoundKey(const Hash32& txid) { return std::string(kNotFoundHeightKey) + HexEncode(txid); }

// Asks the node questions until the first transport failure; an error object from the node is
// an answer about one call, a failed transport is an answer about every call that would follow.
class NodeAsker {
 public:
  explicit NodeAsker(rpcclient::Client* c) : c_(c) {}
  bool Reachable() const { return reachable_; }

  // An empty result means no answer for this transaction, after a transport failure or an error
  // object alike. Only the transport failure also silences the calls that follow.
  std::optional<rpcclient::TxStatus> TxStatus(const Hash32& txid) {
    if (!reachable_) return std::nullopt;
    rpcclient::TxStatus ts;
    const Context ctx = Context::WithTimeout(Context::Background(), c_->Timeout);
    if (Status s = c_->GetTxStatus(ctx, txid, ts); !s) {
      note(s.error());
      return std::nullopt;
    }
    return ts;
  }

  // The node's block count, asked once per pass.
  std::optional<uint64_t> BlockCount() {
    // The asked flag is set before the call, so a failed or unusable answer is not asked for again
    // in this pass and the count stays empty.
    if (asked_ || !reachable_) return count_;
    asked_ = true;
    nlohmann::json raw;
    const Context ctx = Context::WithTimeout(Context::Background(), c_->Timeout);
    if (Status s = c_->Call(ctx, "getblockcount", nlohmann::json::array(), &raw); !s) {
      note(s.error());
      return std::nullopt;
    }
    // A whole number is taken as it is and another non-negative number is truncated, so 12.0 gives
    // 12. Any other value leaves the count empty, and then no record is given up.
    if (raw.is_number_unsigned()) {
      count_ = raw.get<uint64_t>();
    } else if (raw.is_number() && raw.get<double>() >= 0) {
      count_ = static_cast<uint64_t>(raw.get<double>());
    }
    return count_;
  }

 private:
  void note(const Error& err) {
    // An RPC error object proves that the node answered, so only an error without one marks it
    // unreachable.
    if (!rpcclient::FindRPCError(err)) reachable_ = false;
  }
  rpcclient::Client* c_;
  bool reachable_ = true;
  bool asked_ = false;
  std::optional<uint64_t> count_;
};

// True when a record the node keeps reporting "not_found" has been missing long enough, in time
// and in blocks, to be given up. Remembers the block count of the first such answer.
bool droppedByNode(store::SQLiteStore& st, const store::SentTransaction& rec, NodeAsker& node, const Clock& clock) {
  const std::optional<uint64_t> count = node.BlockCount();
  // Without a block count the wait cannot be measured, so the record is kept.
  if (!count) return false;
  const std::string key = notFoundKey(rec.TxID);
  auto stored = st.GetMetadata(key);
  if (!stored) return false;
  // With no usable 8-byte count stored, the wait in blocks starts now, from the current count.
  // This pass therefore never gives the record up.
  if (!*stored || (*stored)->size() != 8) {
    Bytes v;
    PutU64BE(v, *count);
    (void)st.PutMetadata(key, v);  // retried on the next pass when it fails
    return false;
  }
  const uint64_t first = GetU64BE((*stored)->data());
  // rec was read before this pass wrote anything, so the status must come from an earlier update.
  // The refresh writes no state while the answer stays the same, which lets UpdatedAt mark the
  // start of the wait.
  if (rec.LastStatus != "not_found") return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const int64_t dropAfter = std::chrono::duration_cast<std::chrono::seconds>(kDropAfterNotFound).count();
  if (now - rec.UpdatedAt < dropAfter) return false;
  // Both waits must have passed. From a first count of 100, a count of 129 is too early and 130 is
  // enough. The first comparison guards the unsigned subtraction: a count of 95 would otherwise
  // wrap to a huge difference.
  return *count >= first && *count - first >= kDropAfterBlocks;
}

}  // namespace

Status RecordSentXolunNative(const std::string& walletDir, const store::SentTransaction& rec) {
  return withStore(walletDir, [&](store::SQLiteStore& st) { return st.PutSentTransaction(rec); });
}

Result<std::optional<store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(const std::string& walletDir,
                                                                                  std::string_view key) {
  return withStore(walletDir, [&](store::SQLiteStore& st) { return st.FindSentTransactionByIdempotencyKey(key); });
}

Status UpdateSentXolunNativeState(const std::string& walletDir, const Hash32& txid, std::string_view state,
                                  std::string_view lastStatus, std::string_view lastError) {
  return withStore(walletDir, [&](store::SQLiteStore& st) {
    return st.UpdateSentTransactionState(txid, state, lastStatus, lastError);
  });
}

Result<std::vector<store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& walletDir,
                                                                      const Hash32& txid) {
  return withStore(walletDir, [&](store::SQLiteStore& st) { return st.ListTrackedInputs(txid); });
}

Status ClearRingWalletFrozenForTx(const std::string& walletDir, const Hash32& txid) {
  return withStore(walletDir, [&](store::SQLiteStore& st) -> Status {
    (void)KWO_TRY(st.ClearTrackedInputsFrozen(txid));
    return Ok();
  });
}

Status CheckRecordedSendResendable(const std::string& walletDir, const store::SentTransaction& rec) {
  return withStore(walletDir, [&](store::SQLiteStore& st) -> Status {
    const std::vector<store::OwnedOutput> tracked = KWO_TRY(st.ListTrackedInputs(rec.TxID));
    // With no tracked inputs there is nothing to check the resend against, so it is refused.
    if (tracked.empty()) return Fail(Error(ErrResendNoInputs));
    // A record leaves its inputs only by becoming "rejected" or "dropped"; until then a frozen
    // input of it is its own (a second send is refused while it is pending).
    const bool holdsOwn = rec.State != "rejected" && rec.State != "dropped";
    for (const store::OwnedOutput& in : tracked) {
      auto out = st.GetByGIDX(in.GIDX);
      // An input the store no longer has is reported like a spent one; other read errors are
      // passed on unchanged.
      if (!out && Is(out.error(), store::ErrOutputNotFound)) return Fail(Error(ErrResendInputSpent));
      if (!out) return Fail(out.error());
      if (out->IsSpent) return Fail(Error(ErrResendInputSpent));
      // For a "dropped" record a frozen input counts as held by another send, while for a
      // "pending" one the same freeze is its own and is accepted.
      if (out->IsFrozen && !holdsOwn) return Fail(Error(ErrResendInputHeld));
    }
    return Ok();
  });
}

Status RefreezeRingWalletInputsForTx(const std::string& walletDir, const Hash32& txid) {
  return withStore(walletDir, [&](store::SQLiteStore& st) -> Status {
    const std::vector<store::OwnedOutput> tracked = KWO_TRY(st.ListTrackedInputs(txid));
    for (const store::OwnedOutput& in : tracked) {
      const store::OwnedOutput out = KWO_TRY(st.GetByGIDX(in.GIDX));
      // Spent inputs are passed over. The first error ends the loop, and inputs frozen before it
      // stay frozen.
      if (!out.IsSpent) KWO_TRY(st.MarkFrozen(in.GIDX));
    }
    return Ok();
  });
}

// Marks the tracked inputs spent, scans the recorded transaction for spends as well, and only then
// lifts the freeze, so that an input is not left unfrozen before it has been marked spent. Only a
// null store gives an error; failed writes do not.
Status reconcileSentTransactionSpent(store::SQLiteStore* st, const store::SentTransaction& rec, uint64_t height) {
  if (st == nullptr) return Fail(ErrNilWalletStore);
  (void)st->MarkTrackedInputsSpent(rec.TxID, height);  // a later refresh repeats it
  const std::string_view raw = TrimSpace(rec.RawTxHex);
  if (!raw.empty()) {
    // Hex that does not decode or parse skips the scan only; the marking by txid above does not
    // depend on it.
    if (auto bytes = HexDecode(raw)) {
      if (auto tx = wire::ParseXolunNativeTxV1(*bytes)) (void)scan::ScanSpent(&tx->Tx, height, st);
    }
  }
  (void)st->ClearTrackedInputsFrozen(rec.TxID);
  return Ok();
}

// Walks the recent records, settles the finished ones from the store alone, asks the node about
// the others and applies each answer to the state first and the inputs second.
Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& walletDir, int64_t limit,
                                            const Clock& clock) {
  if (client == nullptr) return Fail(ErrNilRPCClient);
  OpenedRingWallet w = KWO_TRY(OpenRingSQLite(walletDir));
  store::SQLiteStore& st = *w.Store;
  auto records = st.ListSentTransactions(limit);
  if (!records) {
    st.Close();
    return Fail(records.error());
  }
  NodeAsker node(client);
  int64_t count = 0;
  // Store writes that fail here are not reported: the next pass tries them again.
  for (const store::SentTransaction& rec : *records) {
    // An empty state is treated as "built", so such a record is asked about like an unsent one.
    const std::string state = rec.State.empty() ? "built" : rec.State;
    // The release is repeated in each pass, which makes up for a clear that failed earlier.
    if (state == "rejected") {
      (void)st.ClearTrackedInputsFrozen(rec.TxID);
      continue;
    }
    // Height 0 is passed because the node was not asked and no new height is known. The record
    // adds one to the count in each pass.
    if (state == "confirmed") {
      if (reconcileSentTransactionSpent(&st, rec, 0)) ++count;
      continue;
    }
    const std::optional<rpcclient::TxStatus> ts = node.TxStatus(rec.TxID);
    // No answer leaves the record untouched. The loop goes on, because later records that are
    // already settled need no node.
    if (!ts) continue;
    const std::string& loc = ts->Location;
    // A location not handled below keeps the state and changes only the stored status.
    std::string newState = state;
    std::string lastError = ts->Reason;
    if (loc == "mempool_v21") {
      newState = "pending";
    } else if (loc == "chain" || loc == "chain_xolunnative") {
      newState = "confirmed";
    } else if (loc == "rejected") {
      newState = "rejected";
    }
    // Any other answer ends the wait, so a later "not_found" starts again from a new block count.
    if (loc != "not_found") {
      (void)st.DeleteMetadata(notFoundKey(rec.TxID));
    } else if (state != "dropped" && droppedByNode(st, rec, node, clock)) {
      newState = "dropped";
      lastError = std::string(kDroppedError);
    }
    // The first "not_found" changes no state but differs from the stored status, so it is written.
    // Repeats of it write nothing until the record is given up.
    if (newState != state || loc != rec.LastStatus) {
      if (st.UpdateSentTransactionState(rec.TxID, newState, loc, lastError)) ++count;
    }
    // The inputs follow newState even if the write above failed.
    if (newState == "rejected") {
      // Here the inputs are already spent on chain, so lifting the freeze would offer them to
      // another send.
      if (ts->Reason == kKeyImageChainConflict) {
        (void)st.MarkTrackedInputsSpentElsewhere(rec.TxID);
      } else {
        (void)st.ClearTrackedInputsFrozen(rec.TxID);
      }
    } else if (newState == "confirmed") {
      // A newly confirmed record can add two to the count: one for the state write and one for
      // this step.
      if (reconcileSentTransactionSpent(&st, rec, ts->Height)) ++count;
    } else if (newState == "dropped" && state != "dropped") {
      (void)st.ClearTrackedInputsFrozen(rec.TxID);
      (void)st.DeleteMetadata(notFoundKey(rec.TxID));
    }
  }
  st.Close();
  return count;
}

Result<StoppedSendRelease> ReleaseStoppedSends(rpcclient::Client* client, const std::string& walletDir) {
  StoppedSendRelease out;
  // The lock object lives until the function returns, so no send can take the lock while its
  // outputs are being judged. A lock that is taken gives an empty optional, not an error.
  std::optional<WalletDirLock> lock = KWO_TRY(WalletDirLock::TryAcquire(walletDir));
  if (!lock) return out;
  out.Locked = true;
  return withStore(walletDir, [&](store::SQLiteStore& st) -> Result<StoppedSendRelease> {
    // Needs no node, so it is done before the client is looked at.
    out.Outputs = KWO_TRY(st.ReleaseUntrackedFrozen());
    if (client == nullptr) return out;
    const std::vector<store::SentTransaction> held = KWO_TRY(st.ListBuiltHoldingInputs());
    NodeAsker node(client);
    for (const store::SentTransaction& rec : held) {
      const std::optional<rpcclient::TxStatus> ts = node.TxStatus(rec.TxID);
      // Only an explicit "not_found" drops a record. No answer proves nothing, and after a
      // transport failure the remaining records all end here.
      if (!ts || ts->Location != "not_found") continue;
      KWO_TRY(st.UpdateSentTransactionState(rec.TxID, "dropped", ts->Location, kStoppedSendError));
      (void)KWO_TRY(st.ClearTrackedInputsFrozen(rec.TxID));
      ++out.Records;
    }
    return out;
  });
}

}  // namespace kwo::wallet
