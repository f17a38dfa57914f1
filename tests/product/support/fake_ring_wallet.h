// A scriptable ring wallet for engine tests: wallets keyed by directory with their outputs, frozen
// and tracked inputs per txid, sent records, what the next sync discovers, and errors to answer
// instead of an operation. It keeps the library's rules (which outputs count as balance, how a
// sent row is stored, in which order outputs and tracked inputs are listed, what a missing wallet
// answers); the wallet contract table runs against it and the real adapter alike to hold it there.
// Nothing is written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "product/service/ring_wallet.h"

namespace kwo::product::testing {

class FakeRingWallet final : public service::RingWalletOps {
 public:
  // ---- Scripting ----
  // A wallet at dir with a fresh address (the same derivation as the library's); the address.
  std::string AddWallet(const std::string& dir) EXCLUDES(mu_);
  // Outputs the wallet already holds.
  void AddOutputs(const std::string& dir, std::vector<wallet::store::OwnedOutput> outs) EXCLUDES(mu_);
  // What the next sync discovers, and the chain position it leaves the checkpoint at.
  void ScriptSync(const std::string& dir, std::vector<wallet::store::OwnedOutput> outs, uint64_t tipHeight,
                  uint64_t outputCount) EXCLUDES(mu_);
  // Freezes the outputs and records them as the tracked inputs of txid, as a build does.
  void TrackInputs(const std::string& dir, const Hash32& txid, const std::vector<uint64_t>& gidxs) EXCLUDES(mu_);
  // The fee diagnosis every estimate answers from now on; until one is given an estimate fails.
  void ScriptDiagnosis(wallet::AutoFeeDiagnostics d) EXCLUDES(mu_);
  // A coming build spends exactly these outputs of its wallet (as a builder choosing several
  // inputs would), whatever they hold: each call scripts one more build, taken in turn.
  void ScriptNextBuildInputs(std::vector<uint64_t> gidxs) EXCLUDES(mu_);
  // Diagnoses answered in turn by the estimates from now on; the last one repeats.
  void ScriptDiagnoses(std::vector<wallet::AutoFeeDiagnostics> ds) EXCLUDES(mu_);
  // A coming preparation plan succeeds: a self-send spending exactly these outputs of its wallet,
  // built and kept frozen under its own txid (not broadcast), with this fee and vweight; the dry
  // run answers the first scripted plan without taking it. Each call scripts one more, in turn.
  void ScriptNextPreparation(std::vector<uint64_t> gidxs, uint64_t fee, uint64_t vweight) EXCLUDES(mu_);
  // The input cap hint and selection skip of each preparation planned, in order.
  std::vector<std::pair<int, int>> PreparationArgs() const EXCLUDES(mu_);
  // Further members of the wallet's status report (the real report carries many marker keys).
  void ScriptStatusMembers(const std::string& dir, std::map<std::string, json::Value> members) EXCLUDES(mu_);
  // The next call of op (the method's name) answers err instead of running.
  void FailNext(const std::string& op, Error err) EXCLUDES(mu_);
  // The methods called, in order.
  std::vector<std::string> Calls() const EXCLUDES(mu_);

  // An output the wallet can prove a spend of (all its note material present), created by the
  // transaction of 32 bytes gidx with key image of 32 bytes gidx+1.
  static wallet::store::OwnedOutput NoteOutput(uint64_t gidx, uint64_t height, uint64_t amount);

  // The error texts the engine reads numbers from.
  static Error ShortOfFunds(uint64_t need, uint64_t have);
  static Error AutoFeeAboveCap(uint64_t fee, uint64_t cap);
  static Error NotEnoughForPreparation();
  static Error NoPreparationBatchFits();

 private:
  // The planner's answer for dir under op's scripted failure.
  Result<wallet::PreparationPlan> plan(const std::string& op, const std::string& dir) REQUIRES(mu_);

 public:

  // ---- RingWalletOps ----
  Result<wallet::RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p) override EXCLUDES(mu_);
  Result<wallet::RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p,
                                                                std::string_view mnemonic) override EXCLUDES(mu_);
  bool HasRingWallet(const std::string& dir) override EXCLUDES(mu_);
  wallet::SyncOutcome SyncRingWalletFromSource(rpcclient::Client* client, const std::string& dir, uint64_t limit,
                                               uint64_t batch) override EXCLUDES(mu_);
  Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& dir,
                                              int64_t limit) override EXCLUDES(mu_);
  Result<json::Value> RingWalletStatus(const std::string& dir) override EXCLUDES(mu_);
  Result<std::vector<wallet::store::OwnedOutput>> ListRecentOutputs(const std::string& dir,
                                                                   int64_t limit) override EXCLUDES(mu_);
  Status RecordSentXolunNative(const std::string& dir, const wallet::store::SentTransaction& rec) override
      EXCLUDES(mu_);
  Result<std::optional<wallet::store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(
      const std::string& dir, std::string_view key) override EXCLUDES(mu_);
  Status UpdateSentXolunNativeState(const std::string& dir, const Hash32& txid, std::string_view state,
                                    std::string_view lastStatus, std::string_view lastError) override EXCLUDES(mu_);
  Status ClearRingWalletFrozenForTx(const std::string& dir, const Hash32& txid) override EXCLUDES(mu_);
  Result<std::vector<wallet::store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& dir,
                                                                               const Hash32& txid) override
      EXCLUDES(mu_);
  Result<int64_t> ClearTrackedInputsFrozen(const std::string& dir, const Hash32& txid) override EXCLUDES(mu_);
  Status DeleteTrackedInputs(const std::string& dir, const Hash32& txid) override EXCLUDES(mu_);
  // Nothing on disk to lock: always granted at once, and not listed among the calls.
  Result<service::WalletSendHold> HoldWalletSends(const std::string& dir, const Context& ctx) override;
  Result<wallet::RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                              const std::string& to, uint64_t amount,
                                                              uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                                              const std::string& memo) override EXCLUDES(mu_);
  // Spends the smallest single proof-spendable output that covers amount and fee (the library
  // draws among them at random), as a transaction whose txid is its own.
  wallet::BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& dir,
                                                          const std::string& to, uint64_t amount, uint64_t fee,
                                                          const std::string& memo) override EXCLUDES(mu_);
  Result<wallet::AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client,
                                                                  const wire::XolunNativeTxV1* tx,
                                                                  double safety) override EXCLUDES(mu_);
  // The wallet's builder takes one input, so no consolidation of two or more outputs builds: with
  // fewer than two spendable outputs "not enough spendable outputs for preparation", else "no
  // preparation batch fits current policy", nothing left frozen, as the library answers.
  Result<wallet::PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& dir,
                                                          uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                          int inputCapHint, int selectionSkip,
                                                          const json::Value* recentFeeStats) override EXCLUDES(mu_);
  Result<wallet::PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                      uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                      int inputCapHint,
                                                      const json::Value* recentFeeStats) override EXCLUDES(mu_);

 private:
  struct Sent {
    wallet::store::SentTransaction rec;
    uint64_t seq = 0;  // write order, newest highest
  };
  struct Wallet {
    std::string address;
    std::map<uint64_t, wallet::store::OwnedOutput> outputs;  // by GIDX
    std::map<std::string, std::vector<uint64_t>> tracked;     // txid hex -> input GIDXs
    std::map<std::string, Sent> sent;                         // txid hex -> row
    std::vector<wallet::store::OwnedOutput> discoverable;
    uint64_t tipHeight = 0, outputCount = 0;
    uint64_t checkpointHeight = 0, checkpointCount = 0;
    std::map<std::string, json::Value> statusMembers;
  };

  // The scripted failure of op, taken; or the wallet of dir, or the library's missing-file error.
  Result<Wallet*> open(const std::string& op, const std::string& dir) REQUIRES(mu_);
  std::optional<Error> takeFailure(const std::string& op) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Wallet> wallets_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Error>> failures_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::optional<wallet::AutoFeeDiagnostics> diagnosis_ GUARDED_BY(mu_);
  std::vector<wallet::AutoFeeDiagnostics> nextDiagnoses_ GUARDED_BY(mu_);
  std::vector<std::vector<uint64_t>> nextBuildInputs_ GUARDED_BY(mu_);  // taken before diagnosis_
  struct ScriptedPreparation {
    std::vector<uint64_t> gidxs;
    uint64_t fee = 0, vweight = 0;
  };
  std::vector<ScriptedPreparation> nextPreparations_ GUARDED_BY(mu_);
  std::vector<std::pair<int, int>> preparationArgs_ GUARDED_BY(mu_);
};

}  // namespace kwo::product::testing
