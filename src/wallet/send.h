// Sends from a ring wallet: privacy transfers built through the transfer builder with decoys from
// a node or from the local chain, the automatic fee of a built transaction, and fee quotes.
//
// A build freezes the output it spends and records it as the tracked input of the new txid, so a
// caller that drops the transaction releases it with ClearRingWalletFrozenForTx. Every failing
// build releases what it froze itself; a failure that still returns a txid asks the caller to
// release that txid. A quote releases every trial build before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcclient/client.h"
#include "wallet/decoy/decoy.h"
#include "wallet/store/store.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chain {
class Chain;
}

namespace kwo::wallet {

inline const ErrorId ErrNilChain{"nil chain"};
inline const ErrorId ErrNilTx{"nil tx"};
inline const ErrorId ErrBadDilithiumKey{"bad dilithium2 private key"};
inline const ErrorId ErrNoTrackedInputs{"wallet build produced no tracked inputs"};
inline const ErrorId ErrZeroAutoFee{"node returned zero auto-fee suggestion"};
// "auto fee %d exceeds max-auto-fee %d".
inline const ErrorId ErrAutoFeeExceedsMax{"auto fee exceeds max-auto-fee"};

inline constexpr std::string_view kDefaultSelectionHint = "csprng-weighted-single-input-with-change-padding-r1f";
inline constexpr std::string_view kDecoyModel = "full-network-csprng-age-mixture-v1";
inline constexpr std::string_view kDecoyMarker = "KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1";
inline constexpr int kMemoMaxBytes = 240;
// The exact-fee build of a quote or send is repeated at most this many times.
inline constexpr int kMaxFeeBuilds = 4;

Error autoFeeExceeds(uint64_t fee, uint64_t max);

// Decoys drawn uniformly from the local chain's privacy output set, kept or skipped by the age
// filter. Each read takes its own shared hold of the engine lock.
class outsetSelector final : public decoy::Selector {
 public:
  explicit outsetSelector(chain::Chain* c) : Chain(c) {}
  chain::Chain* Chain;
  // Source of the index draws; empty means the OS CSPRNG.
  decoy::RandFunc Rand;
  Result<std::vector<decoy::DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override;
};

// Ring members by global index from the local chain's privacy output set.
class ChainResolver final : public wire::XolunOutputByGidxResolver {
 public:
  explicit ChainResolver(chain::Chain* c) : Chain(c) {}
  chain::Chain* Chain;
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;
};

// What a build returns: the txid is set also with some errors (see the file comment).
struct BuiltSend {
  Hash32 TxID{};
  std::optional<wire::XolunNativeTxV1> Tx;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};

BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& walletDir,
                                                const std::string& to, uint64_t amount, uint64_t fee,
                                                const std::string& memo);
BuiltSend BuildXolunNativeFromWalletRPCWithMemoSelected(rpcclient::Client* client, const std::string& walletDir,
                                                        const std::string& to, uint64_t amount, uint64_t fee,
                                                        const std::string& memo,
                                                        const std::vector<store::OwnedOutput>& selected,
                                                        const std::string& selectionHint);
BuiltSend BuildXolunNativeFromWalletChainWithMemo(chain::Chain* chain, const std::string& walletDir,
                                                  const std::string& to, uint64_t amount, uint64_t fee,
                                                  const std::string& memo);
BuiltSend buildXolunNativeFromWallet(decoy::Selector* sel, wire::XolunOutputByGidxResolver* resolver,
                                     const std::string& walletDir, const std::string& to, uint64_t amount,
                                     uint64_t fee, const std::string& memo);
BuiltSend buildXolunNativeFromWalletSelected(decoy::Selector* sel, wire::XolunOutputByGidxResolver* resolver,
                                             const std::string& walletDir, const std::string& to, uint64_t amount,
                                             uint64_t fee, const std::string& memo,
                                             const std::vector<store::OwnedOutput>& selected,
                                             const std::string& selectionHint);

// The figures behind an automatic fee.
struct AutoFeeDiagnostics {
  uint64_t SuggestedFee = 0, VWeight = 0, PolicyMaxVWeight = 0, BaseWeight = 0, RingCost = 0, CostToWeight = 0;
  int InputCount = 0, OutputCount = 0, RingSize = 0;
  std::string SelectionHint, VWeightReason;
};

// The cost the node charges for tx: the consensus cost of a proved transfer's artifact; for any
// other transaction the verification counts of the stub backend, per input ring + max(ring, 1),
// plus max(outputs, 1), plus max(inputs + outputs, 1).
Result<uint64_t> computeRingCost(const wire::XolunNativeTxV1* tx);

// The automatic fee of vweight at the node's quoted rate (the unit of mempool/fee_unit.h), before
// the sanity cap: ceil(max(rate, minimum relay rate x safety) x vweight / 4096). The rate is the
// reply's fee_per_kb, else its quote's final rate; without either the minimum relay feerate per
// 1,000 vweight prices it. The safety factor lifts the pool's minimum only: a quoted rate above
// that is what recent blocks' transfers paid, and paying it times a factor would come back, once
// mined, as a sample that much higher, so the fee would grow by the factor with every block. A
// safety of 0 or less counts as 1.1.
uint64_t AutoFeeForVWeight(const rpcclient::EstimateFeeResult& est, uint64_t vweight, double safety);

// The diagnostics of tx against a fee estimate the node already gave; the suggested fee is
// AutoFeeForVWeight lowered by the sanity cap (saneSuggestedAutoFeeLocal, without statistics), for
// the vweight with every ring reference of a compact transfer counted at the width of a 32-bit
// index, so builds of one send that drew other decoys price alike (VWeight stays the node's).
Result<AutoFeeDiagnostics> autoFeeFromEstimate(const rpcclient::EstimateFeeResult& est,
                                               const wire::XolunNativeTxV1* tx, double safety);
Result<AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client, const wire::XolunNativeTxV1* tx,
                                                        double safety);

struct SaneFee {
  uint64_t Fee = 0;
  bool Lowered = false;
};
// Lowers a suggestion that is out of line with recent fees or with an empty pool.
SaneFee saneSuggestedAutoFeeLocal(const rpcclient::EstimateFeeResult& est, uint64_t raw, uint64_t vweight,
                                  double safety, const json::Value* recentStats);

// The fee quote of a send.
struct RingSendQuote {
  uint64_t Amount = 0, EstimatedFee = 0, EstimatedTotal = 0, VWeight = 0, BaseWeight = 0, RingCost = 0,
           CostToWeight = 0;
  int InputCount = 0, OutputCount = 0, RingSize = 0;
  std::string SelectionHint, VWeightReason, Memo;
  int MemoBytes = 0, MemoMaxBytes = 0;
  json::Value ToJSON() const;
};

Result<RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& walletDir,
                                                    const std::string& to, uint64_t amount, uint64_t manualFee,
                                                    double safety, uint64_t maxAutoFee, const std::string& memo);

// The fee loops' three actions, so their sequences of builds and releases can be shown against
// scripted answers: build with a fee (a txid to release may come with an error), estimate the built
// transaction, release a txid.
struct quoteSteps {
  std::function<BuiltSend(uint64_t fee)> Build;
  std::function<Result<AutoFeeDiagnostics>(const wire::XolunNativeTxV1&)> Estimate;
  std::function<void(const Hash32&)> Release;
};
// The steps of a send or quote from walletDir through the node client (which must outlive them).
quoteSteps RPCSendSteps(rpcclient::Client* client, const std::string& walletDir, const std::string& to, uint64_t amount,
                        double safety, const std::string& memo);

// The send's fee loop. A manual fee builds once. An automatic fee takes up to three attempts,
// each accepted when the fee it was built with covers the suggestion for it, then builds once more
// with the last suggestion without asking again, so at most four builds. check is applied to every
// estimate (the policy limit). Every build the loop discards is released; the result holds the
// kept build, its fee, its vweight and its figures.
struct SendBuild {
  BuiltSend Built;
  uint64_t Fee = 0, VWeight = 0;
  AutoFeeDiagnostics Figures;
};
Result<SendBuild> sendFeeLoop(const quoteSteps& s, uint64_t manualFee, uint64_t maxAutoFee,
                              const std::function<Status(const AutoFeeDiagnostics&)>& check);
// The send's policy check: "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d
// strategy=%s)" when the node's maximum vweight is set and the transaction is above it.
Status CheckPolicyVWeight(const AutoFeeDiagnostics& d);

// The quote runs the send's loop with the send's policy check and releases the build it keeps, so
// the quoted fee is the fee a send then pays against the same wallet and node state (the sanity
// cap, inside the estimate, applies to both). The safety factor is the estimate's (inside s).
Result<RingSendQuote> quoteWithSteps(const quoteSteps& s, uint64_t amount, uint64_t manualFee, double safety,
                                     uint64_t maxAutoFee, const std::string& memo);

// Marks the unspent tracked inputs of txid spent without a spending height: the node refused the
// transaction because their key images are already on chain.
Status MarkRingWalletInputsSpentElsewhereForTx(const std::string& walletDir, const Hash32& txid);

}  // namespace kwo::wallet
