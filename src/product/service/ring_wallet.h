// The ring wallet as the merchant engine uses it: server-held wallets live in directories below
// the wallets root (the wallet file "ringwallet.json" and its SQLite database), and the engine
// reaches them only through the operations of RingWalletOps, one per wallet-library operation it
// needs. Every call names the wallet directory and opens that wallet anew, so no handle outlives
// a call and several engine threads may work on different wallets at once.
//
// NewRingWalletAdapter is the real one over src/wallet and src/wallet/store; tests hand the
// service a scripted stand-in that keeps to the same contract.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "params/params.h"
#include "rpcclient/client.h"
#include "wallet/preparation.h"
#include "wallet/ringwallet.h"
#include "wallet/send.h"
#include "wallet/store/sqlite_store.h"
#include "wallet/sync.h"
#include "wallet/walletlock.h"

namespace kwo::product::service {

// A held send lock of a wallet directory; none when a stand-in wallet has no directory to lock.
using WalletSendHold = std::optional<wallet::WalletDirLock>;

class RingWalletOps {
 public:
  virtual ~RingWalletOps() = default;

  // ---- Identity (nothing is written) ----
  virtual Result<wallet::RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p) = 0;
  virtual Result<wallet::RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p,
                                                                        std::string_view mnemonic) = 0;

  // ---- A wallet directory ----
  // Whether dir holds a wallet file: only such wallets are scanned by the service.
  virtual bool HasRingWallet(const std::string& dir) = 0;
  // Scans chain outputs from the wallet's checkpoint on through the node; limit 0 reads to the
  // tip, batch 0 means 512. The count discovered comes also with an error.
  virtual wallet::SyncOutcome SyncRingWalletFromSource(rpcclient::Client* client, const std::string& dir,
                                                       uint64_t limit, uint64_t batch) = 0;
  // Moves the state of the limit most recent sent transactions by what the node reports.
  virtual Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& dir,
                                                      int64_t limit) = 0;
  // The wallet's status map ("balance", "spendable_outputs", "checkpoint_height", ...).
  virtual Result<json::Value> RingWalletStatus(const std::string& dir) = 0;
  // The wallet's outputs, newest height first, then highest global index (limit <= 0: all).
  virtual Result<std::vector<wallet::store::OwnedOutput>> ListRecentOutputs(const std::string& dir,
                                                                           int64_t limit) = 0;

  // ---- Sent transactions and their tracked inputs ----
  // Inserts or replaces the sent row of rec.TxID (an empty state is stored as "built").
  virtual Status RecordSentXolunNative(const std::string& dir, const wallet::store::SentTransaction& rec) = 0;
  // The most recently updated sent row with this idempotency key; none for an empty key.
  virtual Result<std::optional<wallet::store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(
      const std::string& dir, std::string_view key) = 0;
  // A missing row is no error.
  virtual Status UpdateSentXolunNativeState(const std::string& dir, const Hash32& txid, std::string_view state,
                                            std::string_view lastStatus, std::string_view lastError) = 0;
  // Unfreezes every unspent output tracked as an input of txid.
  virtual Status ClearRingWalletFrozenForTx(const std::string& dir, const Hash32& txid) = 0;
  // The tracked inputs of txid by ascending global index (amount 0 when the output row is gone).
  virtual Result<std::vector<wallet::store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& dir,
                                                                                       const Hash32& txid) = 0;
  // The same release as ClearRingWalletFrozenForTx, answering the rows changed.
  virtual Result<int64_t> ClearTrackedInputsFrozen(const std::string& dir, const Hash32& txid) = 0;
  virtual Status DeleteTrackedInputs(const std::string& dir, const Hash32& txid) = 0;

  // ---- The wallet's send lock (wallet/walletlock.h) ----
  // The lock a ringwallet-send of dir holds, waiting while another holder has it until ctx ends;
  // held until the answer is destroyed. A sync releases inputs that are frozen with no sent record
  // only while nobody holds it, so a build holds it until its record is written.
  virtual Result<WalletSendHold> HoldWalletSends(const std::string& dir, const Context& ctx) = 0;

  // ---- Sends: the wallet's builder with decoys and ring members from the node ----
  // Trial builds at rising fees until the node's suggestion is met; every trial's inputs are
  // released again. A manual fee above 0 is one trial at that fee.
  virtual Result<wallet::RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                                      const std::string& to, uint64_t amount,
                                                                      uint64_t manualFee, double safety,
                                                                      uint64_t maxAutoFee, const std::string& memo) = 0;
  // Builds and proves a transfer; its input stays frozen and tracked under the txid until the
  // caller releases it. A failed build releases what it froze (a txid that comes with an error
  // is the caller's to release).
  virtual wallet::BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& dir,
                                                                  const std::string& to, uint64_t amount, uint64_t fee,
                                                                  const std::string& memo) = 0;
  virtual Result<wallet::AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client,
                                                                          const wire::XolunNativeTxV1* tx,
                                                                          double safety) = 0;

  // ---- Consolidation plans ----
  // The cheapest self-send combining outputs toward target, built and kept frozen under its txid
  // (not broadcast). "not enough spendable outputs for preparation" with fewer than two outputs,
  // "no preparation batch fits current policy" when no trial builds.
  virtual Result<wallet::PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& dir,
                                                                  uint64_t targetAmount, double safety,
                                                                  uint64_t maxAutoFee, int inputCapHint,
                                                                  int selectionSkip,
                                                                  const json::Value* recentFeeStats) = 0;
  // The same planning as a dry run: the plan, with every trial released.
  virtual Result<wallet::PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                              uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                              int inputCapHint, const json::Value* recentFeeStats) = 0;
};

// The wallet library itself.
std::unique_ptr<RingWalletOps> NewRingWalletAdapter();

}  // namespace kwo::product::service
