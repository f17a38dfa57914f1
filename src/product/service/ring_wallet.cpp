/*
 * Connects the merchant engine to the wallet library. Most operations forward their arguments to
 * the library function of the same name and return its answer as it is; those that need a method
 * of the store itself go through withOpenedWallet, which opens and closes the store around one
 * call. The adapter has no fields, so the directory argument alone selects the wallet, and any
 * order between calls, such as holding the send lock around a build, is up to the caller.
 */
#include "product/service/ring_wallet.h"

#include <sys/stat.h>

#include "wallet/sent.h"

namespace kwo::product::service {
namespace {

// Runs fn on the store of dir's wallet, opened for this call and closed after it.
template <class F>
auto withOpenedWallet(const std::string& dir, F fn) -> decltype(fn(std::declval<wallet::store::SQLiteStore&>())) {
  // A failed open returns its error before fn runs, so fn can count on an open store. The return
  // type is fn's own, which must therefore be able to carry that error.
  wallet::OpenedRingWallet w = KWO_TRY(wallet::OpenRingSQLite(dir));
  // Declared after w, closer is destroyed before it, so Close runs while w still owns the store,
  // also when fn answers with an error.
  struct Closer {
    wallet::store::SQLiteStore* s;
    ~Closer() { s->Close(); }
  } closer{w.Store.get()};
  // The answer is formed before the store is closed, so it must hold its own data and no reference
  // into the store.
  return fn(*w.Store);
}

class RingWalletAdapter final : public RingWalletOps {
 public:
  Result<wallet::RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p) override {
    return wallet::GenerateRingWalletConfig(p);
  }
  Result<wallet::RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p,
                                                                std::string_view mnemonic) override {
    return wallet::RingWalletConfigFromMnemonic(p, mnemonic);
  }

  bool HasRingWallet(const std::string& dir) override {
    struct stat st {};
    // A link to a regular file counts, since stat follows links; a directory of that name does
    // not. Any stat failure, a denied permission included, reads as no wallet.
    return ::stat(wallet::RingWalletPath(dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  wallet::SyncOutcome SyncRingWalletFromSource(rpcclient::Client* client, const std::string& dir, uint64_t limit,
                                               uint64_t batch) override {
    // Lives only for this call; the sync reads through its address.
    wallet::RPCOutputSource source(client);
    return wallet::SyncRingWalletFromSource(&source, dir, limit, batch, nullptr);
  }
  Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& dir,
                                              int64_t limit) override {
    return wallet::RefreshRingWalletTxStatuses(client, dir, limit);
  }
  Result<json::Value> RingWalletStatus(const std::string& dir) override { return wallet::RingWalletStatus(dir); }
  Result<std::vector<wallet::store::OwnedOutput>> ListRecentOutputs(const std::string& dir, int64_t limit) override {
    return withOpenedWallet(dir, [&](wallet::store::SQLiteStore& st) { return st.ListRecentOutputs(limit); });
  }

  Status RecordSentXolunNative(const std::string& dir, const wallet::store::SentTransaction& rec) override {
    return wallet::RecordSentXolunNative(dir, rec);
  }
  Result<std::optional<wallet::store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(
      const std::string& dir, std::string_view key) override {
    return wallet::FindSentXolunNativeByIdempotencyKey(dir, key);
  }
  Status UpdateSentXolunNativeState(const std::string& dir, const Hash32& txid, std::string_view state,
                                    std::string_view lastStatus, std::string_view lastError) override {
    return wallet::UpdateSentXolunNativeState(dir, txid, state, lastStatus, lastError);
  }
  Status ClearRingWalletFrozenForTx(const std::string& dir, const Hash32& txid) override {
    return wallet::ClearRingWalletFrozenForTx(dir, txid);
  }
  Result<std::vector<wallet::store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& dir,
                                                                               const Hash32& txid) override {
    return wallet::ListRingWalletSentInputsForTx(dir, txid);
  }
  // Passes on the store's count of changed rows, where ClearRingWalletFrozenForTx tells only
  // success or failure.
  Result<int64_t> ClearTrackedInputsFrozen(const std::string& dir, const Hash32& txid) override {
    return withOpenedWallet(dir, [&](wallet::store::SQLiteStore& st) { return st.ClearTrackedInputsFrozen(txid); });
  }
  // The release by txid finds outputs through these tracked inputs, so inputs that should be
  // unfrozen must be released before this call.
  Status DeleteTrackedInputs(const std::string& dir, const Hash32& txid) override {
    return withOpenedWallet(dir, [&](wallet::store::SQLiteStore& st) { return st.DeleteTrackedInputs(txid); });
  }

  Result<WalletSendHold> HoldWalletSends(const std::string& dir, const Context& ctx) override {
    // The answer owns the lock: keep it in a named variable until the sent record is written, as a
    // discarded result would release it at once. A failed Acquire returns its error, so success
    // here always carries a lock.
    return WalletSendHold(KWO_TRY(wallet::WalletDirLock::Acquire(dir, ctx)));
  }

  Result<wallet::RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                              const std::string& to, uint64_t amount,
                                                              uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                                              const std::string& memo) override {
    return wallet::QuoteXolunNativeFromWalletRPC(client, dir, to, amount, manualFee, safety, maxAutoFee, memo);
  }
  // The answer is not a Result because a txid can come together with an error; check both, or
  // inputs frozen under that txid may stay frozen.
  wallet::BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& dir,
                                                          const std::string& to, uint64_t amount, uint64_t fee,
                                                          const std::string& memo) override {
    return wallet::BuildXolunNativeFromWalletRPCWithMemo(client, dir, to, amount, fee, memo);
  }
  Result<wallet::AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client,
                                                                  const wire::XolunNativeTxV1* tx,
                                                                  double safety) override {
    return wallet::EstimateAutoFeeForTxDetailed(client, tx, safety);
  }

  // A caller that abandons the plan must release its outputs by txid, for example with
  // ClearTrackedInputsFrozen.
  Result<wallet::PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& dir,
                                                          uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                          int inputCapHint, int selectionSkip,
                                                          const json::Value* recentFeeStats) override {
    return wallet::PlanAutoPreparationRPC(client, dir, targetAmount, safety, maxAutoFee, inputCapHint, selectionSkip,
                                          recentFeeStats);
  }
  Result<wallet::PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                      uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                      int inputCapHint, const json::Value* recentFeeStats) override {
    return wallet::CanPrepareWalletRPC(client, dir, targetAmount, safety, maxAutoFee, inputCapHint, recentFeeStats);
  }
};

}  // namespace

std::unique_ptr<RingWalletOps> NewRingWalletAdapter() { return std::make_unique<RingWalletAdapter>(); }

}  // namespace kwo::product::service
