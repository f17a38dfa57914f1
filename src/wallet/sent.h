// Sent-transaction tracking over a wallet directory, and the status refresh that asks a node
// where each recent sent transaction stands and moves its state:
//   "built"/"pending"/other --mempool_v21--> "pending"
//                           --chain, chain_xolunnative--> "confirmed" (inputs spent)
//                           --rejected--> "rejected" (inputs released, or spent when the
//                                         node says their key images are already on chain)
//                           --not_found for 2 h and 30 blocks--> "dropped" (inputs released)
// "rejected" and "confirmed" records are settled without asking the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "rpcclient/client.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet {

inline const ErrorId ErrNilRPCClient{"nil rpc client"};
inline const ErrorId ErrNilWalletStore{"nil wallet store"};

// A transaction the node has not known for this long and this many blocks is given up.
inline constexpr std::chrono::hours kDropAfterNotFound{2};
inline constexpr uint64_t kDropAfterBlocks = 30;
// Metadata key prefix of the block count at which a transaction was first reported not found.
inline constexpr std::string_view kNotFoundHeightKey = "sent_not_found_height:";
inline constexpr std::string_view kDroppedError = "dropped: not found by the node";
// The rejection reason that means the inputs are already spent on chain.
inline constexpr std::string_view kKeyImageChainConflict = "key_image_chain_conflict";

Status RecordSentXolunNative(const std::string& walletDir, const store::SentTransaction& rec);
Result<std::optional<store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(const std::string& walletDir,
                                                                                  std::string_view key);
Status UpdateSentXolunNativeState(const std::string& walletDir, const Hash32& txid, std::string_view state,
                                  std::string_view lastStatus, std::string_view lastError);
Result<std::vector<store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& walletDir,
                                                                      const Hash32& txid);
Status ClearRingWalletFrozenForTx(const std::string& walletDir, const Hash32& txid);

// Whether the recorded transaction rec, which the node does not know, may be broadcast again:
// every input tracked under it is still an unspent output of the wallet, and none is held by
// another send (a record holds its own inputs until it becomes "rejected" or "dropped", which
// releases them). The error says why not.
inline const ErrorId ErrResendNoInputs{"the wallet tracks no inputs for the recorded transaction"};
inline const ErrorId ErrResendInputSpent{"its inputs are spent"};
inline const ErrorId ErrResendInputHeld{"its inputs are held by another send"};
Status CheckRecordedSendResendable(const std::string& walletDir, const store::SentTransaction& rec);
// Freezes the unspent inputs tracked under txid again: a transaction broadcast anew holds them
// until the refresh settles it.
Status RefreezeRingWalletInputsForTx(const std::string& walletDir, const Hash32& txid);

// Refreshes the limit most recently updated sent transactions (all when limit <= 0); the count
// is the state writes and reconciliations that succeeded. Each node call is bounded by the
// client's time-out; after a transport failure the node is not asked again in this pass.
Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& walletDir, int64_t limit,
                                            const Clock& clock = SystemClock::Instance());

// What a send that was stopped (killed, or its machine lost power) leaves, and what the sync
// releases, when no send holds the wallet's send lock (walletlock.h; a running send's freezes are
// its own):
//  - outputs frozen with no recorded sent transaction tracking them (stopped between its build
//    and its record) are released;
//  - records still "built" with frozen inputs (stopped between the record and the broadcast's
//    outcome) that the node does not know become "dropped" with kStoppedSendError, and their
//    inputs are released; a record the node knows is the refresh's. Without a client (the local
//    mode) such records are left as they are.
inline constexpr std::string_view kStoppedSendError = "dropped: the send stopped before its broadcast";
struct StoppedSendRelease {
  bool Locked = false;      // false: a send holds the lock and nothing was looked at
  int64_t Outputs = 0;      // untracked frozen outputs released
  int64_t Records = 0;      // records dropped
};
Result<StoppedSendRelease> ReleaseStoppedSends(rpcclient::Client* client, const std::string& walletDir);

// Applies a confirmation at height (0 keeps stored spending heights) to the wallet's outputs.
Status reconcileSentTransactionSpent(store::SQLiteStore* st, const store::SentTransaction& rec, uint64_t height);

}  // namespace kwo::wallet
