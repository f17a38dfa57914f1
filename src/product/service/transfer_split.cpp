// Split payments: a transfer above the largest single part is sent as one child transaction per
// part, strictly one after another from the same wallet to the same recipient, and the parent's
// state is derived from its children. The children are written to the store before and after
// each step, so a refresh can follow every child that went out, also when the run stopped.
#include <string>
#include <utility>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/service/fee_policy.h"
#include "product/service/service.h"
#include "product/service/transfer_split.h"
#include "product/store/ids.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;
using store::Transfer;
using store::WorkflowOutcome;

// Each child goes through the store's own JSON form, so the answer shows the fields of the stored
// row; no children gives an empty list.
PublicValue childrenList(const std::vector<store::SplitPaymentChild>& children) {
  PublicValue::List list;
  for (const store::SplitPaymentChild& c : children) list.push_back(PublicValue::Record(store::SplitPaymentChildJSON(c)));
  return PublicValue::Of(std::move(list));
}

PublicValue refreshMap(std::string_view groupID, const std::vector<store::SplitPaymentChild>& children) {
  PublicValue::Map m;
  m["split_group_id"] = PublicValue::Scalar(std::string(groupID));
  m["split_children"] = childrenList(children);
  return PublicValue::Of(std::move(m));
}

// Only confirmed and failed count as settled. The state is put in canonical form first, so the
// stored spelling is not compared directly.
bool isFinalChild(std::string_view state) {
  const std::string s = store::canonicalTransferState(state);
  return s == store::kTransferConfirmed || s == store::kTransferFailed;
}

}  // namespace

// RefreshTransfer asks this about a failed parent without a txid, to decide whether its children
// are still followed. A new way for a run to stop needs its status added here, or children already
// out would no longer be refreshed.
bool isSplitRunFailure(std::string_view lastStatus) {
  return lastStatus == kSplitChildBuildFailed || lastStatus == kSplitChildReservationFailed ||
         lastStatus == kSplitChildBroadcastFailed || lastStatus == kSplitChildFailed;
}

// Sends the parts in order, and for each child keeps one sequence: row marked "sending", wallet
// build, wallet record, reservation, broadcast, then the node's answer stored. The parent is taken
// by value and changed along the way, so every return carries its latest state, also when a step
// fails. The first build, reservation or broadcast error ends the run, and later parts are not
// started.
WorkflowOutcome Service::executeSplitPaymentUnlocked(const store::WalletRecord& w, Transfer parent,
                                                     const CreateTransferRequest& req, std::string_view attemptID,
                                                     std::string_view groupID, const std::vector<uint64_t>& parts,
                                                     uint64_t buildFee, double feeSafety, uint64_t maxAutoFee,
                                                     const json::Value* recentFeeStats) {
  if (w.ID.empty() || parent.ID.empty() || parts.empty()) return {parent, std::nullopt, Error(ErrInvalidSplitPayment)};
  const size_t n = parts.size();

  parent.State = std::string(store::kTransferPreparing);
  parent.LastStatus = "split-payment-preparing";
  parent.LastError = "large payment is being split into policy-safe child transactions";
  parent.UpdatedAt = clock_->Now();
  if (Status s = store_->UpdateTransferWorkflow(parent.ID, parent.State, parent.LastStatus, parent.LastError, "");
      !s) {
    return {parent, std::nullopt, s.error()};
  }

  // Holds one entry for each child whose broadcast was answered and whose row was then stored; a
  // child that stops the run has none.
  PublicValue::List entries;
  uint64_t feeTotal = 0, vweightTotal = 0;
  // The children that are out on the network (a child the node refused at once is not).
  uint64_t sentChildren = 0, sentAmount = 0;
  // Captures by reference, so each return reports the run as it stands at that moment. The two
  // sent fields are left out while no child is out.
  auto resultMap = [&] {
    PublicValue::Map m;
    m["split_group_id"] = PublicValue::Scalar(std::string(groupID));
    m["split_child_statuses"] = PublicValue::Of(entries);
    if (sentChildren > 0) {
      m["split_sent_children"] = PublicValue::Scalar(sentChildren);
      m["split_sent_total"] = PublicValue::Scalar(sentAmount);
    }
    return PublicValue::Of(std::move(m));
  };
  // The run stops: the parent fails naming the step, and says how much already went out, since
  // those children cannot be called back and a resend of the whole amount would pay them twice.
  auto stop = [&](std::string_view lastStatus, std::string message, const Error& err) -> WorkflowOutcome {
    // With three parts, if the third build fails after two children went out, the message reads
    // "child 3/3 failed before broadcast: ..." followed by "; already broadcast: 2 of 3 children"
    // and their amount.
    if (sentChildren > 0) {
      message += Sprintf("; already broadcast: %d of %d children, %s", sentChildren, n, somValueString(sentAmount));
    }
    parent.State = std::string(store::kTransferFailed);
    parent.LastStatus = std::string(lastStatus);
    parent.LastError = std::move(message);
    parent.UpdatedAt = clock_->Now();
    // The attempt and the event wait for this write. If it fails, the store's error is returned in
    // place of the step's own, and no event is sent.
    if (Status s = store_->UpdateTransferWorkflow(parent.ID, parent.State, parent.LastStatus, parent.LastError, "");
        !s) {
      return {parent, resultMap(), s.error()};
    }
    store_->UpdateTransferAttempt(attemptID, parent.State, "", parent.LastError);
    (void)EmitEvent(parent.MerchantID, "transfer.failed", "transfer", parent.ID, PublicValue::Of(parent));
    return {parent, resultMap(), err};
  };

  const std::string parentKey(TrimSpace(parent.IdempotencyKey));
  for (size_t idx = 0; idx < n; ++idx) {
    // Child rows are numbered from 1, so parts[0] is sequence 1 and the messages can print it as
    // "child 1/3".
    const int64_t seq = static_cast<int64_t>(idx) + 1;
    const uint64_t amount = parts[idx];
    const std::string childRef = store::newID("split");
    // Each child gets its own attempt although all reserve under the parent's id. That lets a
    // failing child release its reservations without touching those of children already broadcast.
    const std::string childAttempt = store_->CreateTransferAttempt(parent.ID, w.ID, store::kTransferQueued);
    // Written before the build, so a run cut off from here on leaves a row showing which child was
    // in progress.
    if (Status s = store_->UpdateSplitChildBySequence(groupID, seq, childRef, store::kTransferSending, "", 0); !s) {
      return {parent, resultMap(), s.error()};
    }

    auto hold = holdWalletSends(w.WalletDir);  // through the child's record and broadcast
    // A send lock that could not be taken is turned into a failed build, so both cases stop the
    // run through the one branch below.
    Result<RingSendBuild> built = hold ? buildRingSend(w.WalletDir, req.ToAddress, amount, buildFee, feeSafety,
                                                       maxAutoFee, req.Memo, recentFeeStats)
                                       : Result<RingSendBuild>(Fail(hold.error()));
    // A failed build has no txid and no fee, so the row is closed with an empty one and zero.
    if (!built) {
      const Error err = built.error();
      (void)store_->UpdateSplitChildBySequence(groupID, seq, "", store::kTransferFailed, err.message(), 0);
      return stop(kSplitChildBuildFailed, Sprintf("child %d/%d failed before broadcast: %s", seq, n, err.message()),
                   err);
    }
    const std::string txid = HexEncode(built->TxID);

    // The wallet's record is made before the broadcast. The key takes the sequence number to keep
    // children apart: parent key "pay7" and the second child give "pay7:split:2".
    recordSending(w.WalletDir, *built, req.ToAddress, amount, req.Memo, Sprintf("%s:split:%d", parentKey, seq),
                  "split-child-local-build");

    // Must come before the broadcast: Err is set even when only some inputs were reserved, and the
    // transaction must then not go out. The reservation lasts 1800 seconds, that is 30 minutes.
    InputReservation r = reserveTransferInputs(&w, parent.ID, childAttempt, built->TxID, kTransferReservationTTL);
    if (r.Err) {
      const Error err = *r.Err;
      (void)store_->UpdateSplitChildBySequence(groupID, seq, txid, store::kTransferFailed, err.message(), built->Fee);
      // What the child did reserve is given back now rather than held until it expires.
      store_->UpdateReservationsForAttempt(childAttempt, "released");
      (void)ringWallet_->ClearRingWalletFrozenForTx(w.WalletDir, built->TxID);
      return stop(kSplitChildReservationFailed,
                  Sprintf("child %d/%d reservation failed before broadcast: %s", seq, n, err.message()), err);
    }

    auto sent = sendAndCheck(built->RawTxHex);
    if (!sent) {
      const Error err = sent.error();
      (void)store_->UpdateSplitChildBySequence(groupID, seq, txid, store::kTransferFailed, err.message(), built->Fee);
      store_->UpdateReservationsForAttempt(childAttempt, "released");
      store_->UpdateTransferAttempt(childAttempt, store::kTransferFailed, txid, err.message());
      return stop(kSplitChildBroadcastFailed, Sprintf("child %d/%d broadcast failed: %s", seq, n, err.message()),
                  err);
    }

    // The node can also refuse a child in its answer rather than by an error. Such a child gets
    // the failed state here, but the loop goes on to the next part.
    const std::string childState = deriveTransferState(*sent);
    // The txid and state are stored before the reservations move, so a refresh can find the child
    // by its txid.
    if (Status s = store_->UpdateSplitChildBySequence(groupID, seq, txid, childState, "", built->Fee); !s) {
      return {parent, resultMap(), s.error()};
    }
    // A refused child gives its inputs back and stays out of the sent totals; for any other state
    // the reservations are marked as broadcast and the amount counts as sent.
    if (childState == store::kTransferFailed) {
      store_->UpdateReservationsForAttemptTx(childAttempt, txid, "released");
    } else {
      store_->UpdateReservationsForAttemptTx(childAttempt, txid, "broadcasted");
      ++sentChildren;
      sentAmount = SaturatingAdd(sentAmount, amount);
    }
    store_->UpdateTransferAttempt(childAttempt, childState, txid, "");

    PublicValue::Map entry;
    entry["sequence_no"] = PublicValue::Scalar(seq);
    entry["amount"] = PublicValue::Scalar(amount);
    entry["fee"] = PublicValue::Scalar(built->Fee);
    entry["txid"] = PublicValue::Scalar(txid);
    entry["state"] = PublicValue::Scalar(childState);
    entry["tx_status"] = PublicValue::FromJSON(*sent);
    entry["attempt_id"] = PublicValue::Scalar(childAttempt);
    entries.push_back(PublicValue::Of(std::move(entry)));
    feeTotal = SaturatingAdd(feeTotal, built->Fee);
    vweightTotal = SaturatingAdd(vweightTotal, built->VWeight);
  }

  parent.Fee = feeTotal;
  parent.VWeight = vweightTotal;
  // Pending with no txid of its own is what makes RefreshTransfer hand this parent to
  // RefreshSplitTransfer. Its fee and vweight are sums over the children: fees of 300, 300 and 200
  // give 800.
  parent.State = std::string(store::kTransferPending);
  parent.LastStatus = "split-payment-broadcasted";
  parent.LastError.clear();
  parent.UpdatedAt = clock_->Now();
  if (Status s = store_->UpdateTransferExecution(parent.ID, "", "", feeTotal, vweightTotal, parent.State,
                                                 parent.LastStatus, "", "", parent.ConfirmedAt);
      !s) {
    return {parent, resultMap(), s.error()};
  }
  store_->UpdateTransferAttempt(attemptID, parent.State, "", "");
  (void)EmitEvent(parent.MerchantID, "transfer.created", "transfer", parent.ID, PublicValue::Of(parent));
  return {parent, resultMap(), std::nullopt};
}

// Asks the node about each child, stores the child's new state, moves its reservations, and then
// derives the parent from three flags. A failure outweighs a pending child: chain, mempool and
// rejected make the parent failed, while chain, chain and mempool leave it pending.
WorkflowOutcome Service::RefreshSplitTransfer(const Transfer& parent) {
  if (parent.ID.empty()) return {std::nullopt, std::nullopt, Error(ErrNilSplitParent)};
  auto group = store_->SplitGroupByParent(parent.ID);
  if (!group) {
    // A transfer without a split group is no error; it is returned unchanged.
    if (Is(group.error(), store::ErrNotFound)) return {parent, std::nullopt, std::nullopt};
    return {parent, std::nullopt, group.error()};
  }
  const std::string groupID(TrimSpace(*group));
  if (groupID.empty()) return {parent, std::nullopt, std::nullopt};
  auto listed = store_->ListSplitChildren(groupID);
  if (!listed) return {parent, std::nullopt, listed.error()};
  // Has to return before the loop: allConfirmed starts as true, so a group without children would
  // otherwise confirm its parent.
  if (listed->empty()) return {parent, refreshMap(groupID, {}), std::nullopt};

  // A parent that already failed keeps its state; only its children still out are followed, so
  // their rows and reservations settle.
  const bool followOnly = store::canonicalTransferState(parent.State) != store::kTransferPending;
  bool allConfirmed = true, anyFailed = false, anyPending = false;
  std::string lastError;
  for (const store::SplitPaymentChild& child : *listed) {
    const std::string ref(TrimSpace(child.ChildTransferID));
    // A child without a reference counts as still to come, which keeps the parent from being
    // confirmed.
    if (ref.empty()) {
      allConfirmed = false;
      anyPending = true;
      continue;
    }
    // Without a stored txid the child's reference is tried in its place. If the text does not
    // parse as a 32-byte hash, the child counts as failed and the node is not asked.
    std::string txidText(TrimSpace(child.ChildTxID));
    if (txidText.empty()) txidText = ref;
    auto txid = rpcclient::ParseHex32(txidText);
    if (!txid) {
      allConfirmed = false;
      anyFailed = true;
      lastError = txid.error().message();
      continue;
    }
    // Settled children must be passed over here. A failed child unknown to the node would
    // otherwise reach the last branch below and be written as pending, with its reservations
    // marked as broadcast.
    if (followOnly && isFinalChild(child.State)) continue;
    rpcclient::TxStatus st;
    // An unreachable node says nothing about the child, so its row stays as it is, the child
    // counts as pending, and the pass goes on with the next one.
    if (Status s = rpc_->GetTxStatus(nodeCallContext(Context::Background()), *txid, st); !s) {
      allConfirmed = false;
      anyPending = true;
      lastError = s.error().message();
      continue;
    }
    Status written = Ok();
    if (st.Location == "rejected") {
      lastError = st.Reason;
      written = store_->UpdateSplitChild(child.ID, txidText, store::kTransferFailed, st.Reason, child.Fee);
      store_->UpdateReservationsForTx(txidText, "released");
      allConfirmed = false;
      anyFailed = true;
    } else if (st.Location == "chain" || st.Location == "chain_xolunnative") {
      written = store_->UpdateSplitChild(child.ID, txidText, store::kTransferConfirmed, "", child.Fee);
      store_->UpdateReservationsForTx(txidText, "spent");
    } else {
      // Every other location lands here, "not_found" included: this pass neither expires nor
      // resends a child.
      written = store_->UpdateSplitChild(child.ID, txidText, store::kTransferPending, "", child.Fee);
      store_->UpdateReservationsForTx(txidText, "broadcasted");
      allConfirmed = false;
      anyPending = true;
    }
    // A child write that fails ends the pass before the parent is derived, so the parent is not
    // settled on a state that was not stored.
    if (!written) return {parent, std::nullopt, written.error()};
  }

  const store::Time now = clock_->Now();
  std::optional<std::string> event;
  if (followOnly) {
    // nothing to derive
  } else if (allConfirmed) {
    if (Status s = store_->UpdateTransferStatus(parent.ID, store::kTransferConfirmed, "split-payment-confirmed", "",
                                                "", parent.Fee, parent.VWeight, now);
        !s) {
      return {parent, std::nullopt, s.error()};
    }
    store_->UpdateTransferGroupState(groupID, store::kTransferConfirmed);
    event = "transfer.confirmed";
  } else if (anyFailed) {
    // The status written here satisfies isSplitRunFailure, so later refreshes still follow the
    // remaining children. They then run in follow-only mode, which sets no event, so the failure
    // is not announced again.
    if (Status s = store_->UpdateTransferWorkflow(parent.ID, store::kTransferFailed, kSplitChildFailed, lastError, "");
        !s) {
      return {parent, std::nullopt, s.error()};
    }
    store_->UpdateTransferGroupState(groupID, store::kTransferFailed);
    event = "transfer.failed";
  } else if (anyPending) {
    // The empty time means no confirmation time is given, and no event is set, since the parent
    // was pending already.
    if (Status s = store_->UpdateTransferStatus(parent.ID, store::kTransferPending, "split-payment-pending", "", "",
                                                parent.Fee, parent.VWeight, store::Time{});
        !s) {
      return {parent, std::nullopt, s.error()};
    }
  }

  Transfer out = parent;
  // Read again so the answer and the event show the row as stored; if that fails, the parent as
  // passed in is used.
  if (auto again = store_->GetTransfer(parent.ID); again && *again) out = **again;
  if (event) (void)EmitEvent(out.MerchantID, *event, "transfer", out.ID, PublicValue::Of(out));
  // Listed again to include the states just written; if that read fails, the list from the start
  // of the pass is returned.
  std::vector<store::SplitPaymentChild> children = store_->ListSplitChildren(groupID).value_or(*listed);
  return {out, refreshMap(groupID, children), std::nullopt};
}

}  // namespace kwo::product::service
