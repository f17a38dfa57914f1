// The wallet operations a preparation uses by default.
#include "wallet/preparation.h"
#include "wallet/sent.h"

namespace kwo::wallet {
namespace {

inline const ErrorId ErrPreparationBuilderMissing{"selected-input send builder not available"};

}  // namespace

PreparationOps DefaultPreparationOps() {
  PreparationOps ops;
  ops.Build = [](const RPCClientPtr&, const std::string&, const std::string&, uint64_t, uint64_t, const std::string&,
                 const std::vector<store::OwnedOutput>&, const std::string&) {
    return PreparationBuild{Hash32{}, Fail(ErrPreparationBuilderMissing)};
  };
  ops.Estimate = [](const RPCClientPtr&, const wire::XolunNativeTxV1&, double) -> Result<PreparationFeeFigures> {
    return Fail(ErrPreparationBuilderMissing);
  };
  ops.CapSuggestion = [](const RPCClientPtr&, uint64_t suggestion, uint64_t, double, const nlohmann::json*) {
    return suggestion;
  };
  ops.Release = [](const std::string& walletDir, const Hash32& txid) {
    return ClearRingWalletFrozenForTx(walletDir, txid);
  };
  return ops;
}

}  // namespace kwo::wallet
