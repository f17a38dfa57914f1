// The wallet operations a preparation uses: the send builder's selected-input build over a node,
// its automatic fee, a fresh fee estimate for the sanity cap, and the release of a txid.
#include "base/context.h"
#include "wallet/preparation.h"
#include "wallet/send.h"
#include "wallet/sent.h"

namespace kwo::wallet {

PreparationOps DefaultPreparationOps() {
  PreparationOps ops;
  ops.Build = BuildXolunNativeFromWalletRPCWithMemoSelected;
  ops.Estimate = EstimateAutoFeeForTxDetailed;
  // No deadline of its own: the client's time-out bounds the call.
  ops.Recheck = [](rpcclient::Client* client) -> std::optional<rpcclient::EstimateFeeResult> {
    rpcclient::EstimateFeeResult est;
    if (!client->EstimateFee(Context::Background(), est)) return std::nullopt;
    return est;
  };
  ops.Release = ClearRingWalletFrozenForTx;
  return ops;
}

}  // namespace kwo::wallet
