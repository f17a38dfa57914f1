// The building blocks of a server-side send that several flows share: the wallet build with its
// fee convergence, the broadcast with the node's read-back, the reservation of a built
// transaction's inputs, and the maps made from what the node says about a transaction. The
// Service methods behind them are in transfer_build.cpp and transfer_broadcast.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcclient/client.h"

namespace kwo::product::service {

inline const ErrorId ErrZeroAutoFeeSuggestion{"node returned zero auto-fee suggestion"};
inline const ErrorId ErrPolicyVWeight{"policy_vweight: tx vweight too high"};
inline const ErrorId ErrReservationArgs{"reservation requires wallet and transfer id"};
inline const ErrorId ErrReadSelectedInputs{"read selected inputs for reservation"};
inline const ErrorId ErrSelectedInputsUnavailable{
    "selected inputs unavailable; refusing broadcast without output-level reservation"};
inline const ErrorId ErrInputReservationConflict{"input reservation conflict"};
inline const ErrorId ErrLocalParse{"client-signed raw_tx_hex local parse failed before node RPC"};
inline const ErrorId ErrBroadcast{"node RPC sendrawxolunnativetransaction failed"};

// How long a send waits for the wallet's send lock that another process (a ringwallet-send, a
// sync releasing a stopped send) holds.
inline constexpr std::chrono::seconds kWalletSendLockWait{30};

// Every transaction that a send broadcasts keeps its inputs reserved this long.
inline constexpr std::chrono::seconds kTransferReservationTTL{1800};

// A successful wallet build: its inputs stay frozen in the wallet under TxID.
struct RingSendBuild {
  Hash32 TxID{};
  std::string RawTxHex;  // lower-case hex of the full serialization
  uint64_t Fee = 0;
  uint64_t VWeight = 0;
};

// The reservations a send made; Err set when not every input could be reserved (IDs then holds
// the ones that were, which the send's exit step releases).
struct InputReservation {
  std::vector<std::string> IDs;
  std::optional<Error> Err;
};

// What a rebroadcast found: the status to go on with, whether the node sees the transaction
// again, and the status's reason.
struct RebroadcastOutcome {
  rpcclient::TxStatus status;
  bool visible = false;
  std::string reason;
};

// Whether a mined block or the node's candidate pool holds the transaction, as a map.
json::Value minerInclusionDiagnosticsR1C22G(const rpcclient::TxStatus& st);
// A node's transaction status as plain members, in the node's order.
json::Value txStatusFields(const rpcclient::TxStatus& st);
// The public map of a node's transaction status; "accepted" only ever appears as true.
json::Value txStatusToMap(const rpcclient::TxStatus& st);
// The transfer state a send status map stands for, by its "location" word compared exactly.
std::string deriveTransferState(const json::Value& sendStatus);
// Whether a broadcast error asks for one rebuild from a re-synced wallet.
bool isDuplicateKeyImageConflict(const Error* err);

}  // namespace kwo::product::service
