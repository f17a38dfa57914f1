// The broadcast with its read-back, the reservation of a built transaction's inputs, and the maps
// made from the node's answers.
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/service/service.h"
#include "product/service/transfer_send.h"
#include "product/store/transfer.h"

namespace kwo::product::service {
namespace {

// The match is case-sensitive. Both callers lower the text first, so every word in their lists has
// to be written in lower case or it can never match.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The node's refusal wrapped in the message of its class; the byte figure helps tell a body
// limit from a real refusal.
Error classifyBroadcastError(const Error& nodeErr, size_t rawBytes) {
  const std::string lower = ToLowerASCII(nodeErr.message());
  std::string_view format;
  // The fixed text of this message must not contain either phrase that isDuplicateKeyImageConflict
  // looks for, because that check reads the wrapped message. As it stands, a
  // "key_image_mempool_conflict" gets this message but does not by itself cause a rebuild.
  if (containsAny(lower, {"key_image_chain_conflict", "key_image_mempool_conflict", "duplicate xolun nullifier",
                          "duplicate key image", "linking tag"})) {
    format =
        "node RPC sendrawxolunnativetransaction failed: %s; raw_tx_hex_bytes=%d; "
        "root_cause=selected_output_already_spent_key_image_conflict; "
        "next_safe_step=client_rebuild_excluding_selected_gidx; marker=KWO_CLIENT_KEY_IMAGE_CONFLICT_RETRY_CC=1";
  } else if (containsAny(lower, {"ring member commitment missing from output set", "verify_xolun_ring_members"})) {
    format =
        "node RPC sendrawxolunnativetransaction failed: %s; raw_tx_hex_bytes=%d; "
        "root_cause=chain_preserving_ring_member_commitment_index_mismatch; "
        "next_safe_step=deploy_R1P_chain_preserving_ring_member_index_on_all_nodes_and_rebuild_transaction_once; "
        "no_chain_clear=true; marker=KWO_RING_MEMBER_CANONICAL_COMMITMENT_INDEX_R1P=1";
  } else {
    format =
        "node RPC sendrawxolunnativetransaction failed: %s; raw_tx_hex_bytes=%d; node_rpc_body_limit_removed=true; "
        "if error is connect refused, KWO R1 mainnet RPC 127.0.0.1:33555 is not reachable from merchantd; "
        "marker=KWO_R1C22H_NODE_RPC_BODY_LIMIT_REMOVED=1";
  }
  // The node's own words go in with their case unchanged; the lowered copy serves only to pick the
  // class.
  return Error(ErrBroadcast, Sprintf(format, nodeErr.message(), rawBytes), nodeErr);
}

}  // namespace

// Shared by txStatusToMap and by the idempotent-reuse answer of createTransferUnlocked, so a field
// added or renamed here changes both.
json::Value txStatusFields(const rpcclient::TxStatus& st) {
  json::Value m = json::Value::object();
  m["state"] = st.State;
  m["location"] = st.Location;
  m["txid"] = st.TxID;
  m["reason"] = st.Reason;
  m["height"] = st.Height;
  m["confirmations"] = st.Confirmations;
  m["blockhash"] = st.BlockHash;
  m["fee"] = st.Fee;
  m["weight"] = st.Weight;
  m["vweight"] = st.VWeight;
  return m;
}

json::Value txStatusToMap(const rpcclient::TxStatus& st) {
  json::Value m = txStatusFields(st);
  m["miner_inclusion_diagnostics"] = minerInclusionDiagnosticsR1C22G(st);
  m["r1c22g_activity_miner_inclusion_telemetry_marker"] = "KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1";
  // "accepted" is set only when true and is otherwise absent, which deriveTransferState reads as
  // not accepted.
  if (st.Location == "mempool_v21" || st.Location == "chain" || st.Location == "chain_xolunnative" ||
      st.State == "accepted" || st.State == "confirmed") {
    m["accepted"] = true;
  }
  return store::sortedMap(m);
}

// Location outranks "accepted": a map with location "rejected" and accepted true gives failed.
// "state" is never consulted, so state "confirmed" with accepted true but no location gives
// pending.
std::string deriveTransferState(const json::Value& sendStatus) {
  const auto loc = sendStatus.is_object() ? sendStatus.find("location") : sendStatus.end();
  if (loc != sendStatus.end() && loc->is_string()) {
    const std::string& l = loc->get_ref<const std::string&>();
    if (l == "chain" || l == "chain_xolunnative") return std::string(store::kTransferConfirmed);
    if (l == "mempool_v21") return std::string(store::kTransferPending);
    if (l == "rejected") return std::string(store::kTransferFailed);
  }
  const auto acc = sendStatus.is_object() ? sendStatus.find("accepted") : sendStatus.end();
  if (acc != sendStatus.end() && acc->is_boolean() && acc->get<bool>()) return std::string(store::kTransferPending);
  // An unclear answer stays "sending" rather than failed. That matters because
  // createTransferUnlocked releases the input reservations of a failed transfer but marks those of
  // a sending one "broadcasted".
  return std::string(store::kTransferSending);
}

// Decides whether sendClaimedTransfer makes its single rebuild. It works on the error from
// sendAndCheck because classifyBroadcastError embeds the node's text in the message.
bool isDuplicateKeyImageConflict(const Error* err) {
  if (err == nullptr) return false;
  const std::string lower = ToLowerASCII(err->message());
  return containsAny(lower, {"duplicate key image", "key_image_chain_conflict"});
}

// An error means the local parse or the submission failed. Success means only that the submission
// call succeeded; the verdict is in the map, which the caller passes to deriveTransferState.
Result<json::Value> Service::sendAndCheck(std::string_view rawHex) {
  std::string_view hex = TrimSpace(rawHex);
  if (hex.starts_with("0x")) hex = TrimSpace(hex.substr(2));
  // Two hex digits make a byte, so "0xab12" loses its prefix and counts as 2. The figure is used
  // only in error messages.
  const size_t rawBytes = hex.size() / 2;

  // A transaction the node could not even decode is refused here, before any node call.
  auto tx = rpcclient::ParseRingTx(hex);
  if (!tx) {
    return Fail(Error(ErrLocalParse,
                      Sprintf("client-signed raw_tx_hex local parse failed before node RPC: %s; raw_tx_hex_bytes=%d; "
                              "marker=KWO_NODE_RPC_LARGE_RAWTX_JSON_CA=1",
                              tx.error().message(), rawBytes),
                      tx.error()));
  }

  // One deadline over the submission and the read-back.
  const Context ctx = nodeCallContext(Context::Background());
  rpcclient::SendRawResult sent;
  if (Status s = rpc_->SendRawXolunNativeTransaction(ctx, std::string(hex), sent); !s) {
    return Fail(classifyBroadcastError(s.error(), rawBytes));
  }

  rpcclient::TxStatus st;
  // The lookup uses the txid computed from the parsed transaction, not the one the node returned.
  // A failed read-back is not an error, since the submission has already gone through and an error
  // would make the caller store the transfer as failed. The shorter map has no location, so
  // "accepted" alone decides the state.
  if (!rpc_->GetTxStatus(ctx, tx->TxID(), st)) {
    json::Value m = json::Value::object();
    m["accepted"] = sent.Accepted;
    m["state"] = sent.State;
    m["txid"] = sent.TxID;
    m["wtxid"] = sent.WTxID;
    return store::sortedMap(m);
  }
  std::string txid(TrimSpace(st.TxID));
  if (txid.empty()) txid = std::string(TrimSpace(sent.TxID));
  json::Value m = json::Value::object();
  // "accepted" comes from the submission while state, location and reason come from the later
  // read-back, so the two can disagree.
  m["accepted"] = sent.Accepted;
  m["state"] = st.State;
  m["location"] = st.Location;
  m["txid"] = txid;
  m["wtxid"] = sent.WTxID;
  m["reason"] = st.Reason;
  m["fee"] = st.Fee;
  m["weight"] = st.Weight;
  m["vweight"] = st.VWeight;
  m["confirmations"] = st.Confirmations;
  return store::sortedMap(m);
}

// Called between storing the "sending" row and the broadcast. The caller must check Err before
// using the result: when it is set, takeBuild unfreezes the outputs and nothing is broadcast.
InputReservation Service::reserveTransferInputs(const store::WalletRecord* w, std::string_view transferID,
                                                std::string_view attemptID, const Hash32& txid,
                                                std::chrono::seconds ttl) {
  InputReservation out;
  if (w == nullptr || TrimSpace(transferID).empty()) {
    out.Err = Error(ErrReservationArgs);
    return out;
  }
  auto inputs = ringWallet_->ListRingWalletSentInputsForTx(w->WalletDir, txid);
  if (!inputs) {
    store_->RecordMetric("kwo_input_reservation_missing_inputs_total", 1);
    out.Err = Error(ErrReadSelectedInputs, "read selected inputs for reservation: " + inputs.error().message(),
                    inputs.error());
    return out;
  }
  // Without this check an empty list would pass the size comparison below, 0 of 0, and the send
  // would go on with nothing reserved.
  if (inputs->empty()) {
    store_->RecordMetric("kwo_input_reservation_missing_inputs_total", 1);
    out.Err = Error(ErrSelectedInputsUnavailable);
    return out;
  }
  out.IDs = store_->CreateOutputReservations(w->ID, transferID, attemptID, HexEncode(txid), *inputs, ttl);
  // Fewer IDs than inputs means a conflict, for example 2 reserved of 3. The partial reservations
  // are not undone here and their IDs stay in the result; createTransferUnlocked releases them by
  // transfer ID once a single send has failed.
  if (out.IDs.size() == inputs->size()) {
    store_->RecordMetric("kwo_wallet_reserved_outputs", static_cast<double>(out.IDs.size()));
    return out;
  }
  store_->RecordMetric("kwo_input_reservation_conflict_total", 1);
  out.Err = Error(ErrInputReservationConflict, Sprintf("input reservation conflict: reserved %d of %d selected inputs",
                                                       out.IDs.size(), inputs->size()));
  return out;
}

}  // namespace kwo::product::service
