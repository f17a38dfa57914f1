// The transfer record (one row of transfers), its JSON form and the transfer states: the words
// that map onto them and the transitions between them. No database here; the Store methods that
// create and move transfers are in transfers.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::store {

struct Transfer {
  std::string ID;
  std::string MerchantID;
  std::string WalletID;
  std::string ToAddress;
  uint64_t Amount = 0;
  uint64_t Fee = 0;
  std::string FeeMode;
  double FeeSafety = 0;
  uint64_t MaxAutoFee = 0;
  std::string IdempotencyKey;
  std::string TxID;
  std::string WTxID;
  std::string RawTxHex;  // never written to JSON
  std::string RawTxB64;  // never written to JSON
  std::string Memo;
  uint64_t VWeight = 0;
  std::string State;
  std::string LastStatus;
  std::string LastError;
  std::string ClientAssertedToAddress;
  uint64_t ClientAssertedAmount = 0;
  bool ChainVerifiedRecipientAmount = false;
  std::string TransferIntentID;
  std::string TransferIntentHash;
  std::string PrivacyTxIntentBinding;
  int64_t RebroadcastAttempts = 0;
  Time LastRebroadcastAt{};
  std::string RebroadcastResult;
  json::Value MinerInclusionDiagnostics = json::Value::object();  // always an object
  std::string WorkflowJSON;  // never written to JSON; empty when read from transfers
  Time CreatedAt{};
  Time UpdatedAt{};
  Time ConfirmedAt{};
};

// The JSON object of a transfer: members in field order, the "omitted when empty" ones left out
// when empty, every time written (the unset one as year 1), raw hex, Base64 and the workflow
// document never.
json::Value TransferJSON(const Transfer& t);
// The object m with its members in ascending key order, as every JSON map this service writes.
json::Value sortedMap(const json::Value& m);

// The seven canonical states.
inline constexpr std::string_view kTransferQueued = "queued";
inline constexpr std::string_view kTransferPreparing = "preparing";
inline constexpr std::string_view kTransferSending = "sending";
inline constexpr std::string_view kTransferPending = "pending";
inline constexpr std::string_view kTransferConfirmed = "confirmed";
inline constexpr std::string_view kTransferFailed = "failed";
inline constexpr std::string_view kTransferCanceled = "canceled";

// The last status of a transfer failed because the node no longer knew its transaction.
inline constexpr std::string_view kDroppedTransferStatus = "expired_dropped";

// Trimmed, lower-cased and mapped onto a canonical state; a word outside the table comes back
// trimmed and lower-cased.
std::string canonicalTransferState(std::string_view state);
// Whether the direct transition is in the table (canonical forms of both words are taken); a
// state to itself is always valid, even a word that is no state.
bool validTransferTransition(std::string_view from, std::string_view to);
// A direct transition, or an advance that walks a queued transfer through the states between.
bool canAdvanceTransfer(std::string_view from, std::string_view to);
// Whether the word is one of the seven canonical states.
bool isCanonicalTransferState(std::string_view state);

}  // namespace kwo::product::store
