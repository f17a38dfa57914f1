// kwo client-build-transfer-oneshot and client-build-transfer-candidate-oneshot: the companion's
// build children (package companion). Started only by the companion, with the request on standard
// input; further arguments are ignored.
#include "cmd/kwo/commands.h"
#include "companion/build_child.h"
#include "companion/candidate_isolation.h"
#include "companion/child_run.h"
#include "companion/transfer_builder.h"

namespace kwo::cmd {

int cmdClientBuildTransferOneShot(std::span<const std::string>) {
  // Our own path is fixed before anything could replace the file: the grandchildren run exactly it.
  (void)companion::selfExecutablePath();  // an error is reported by the first candidate run
  return companion::clientBuildTransferOneShotMain(
      [](const companion::clientTransferRequest& req) { return companion::buildClientTransferWithCandidateCrashIsolation(req); });
}

int cmdClientBuildTransferCandidateOneShot(std::span<const std::string>) {
  return companion::clientBuildTransferCandidateMain(
      [](const companion::clientTransferRequest& req) -> Result<companion::clientIsolatedBuild> {
        auto built = KWO_TRY(companion::buildClientTransfer(req));
        return companion::clientIsolatedBuild{.rawTxHex = std::move(built.RawTxHex),
                                              .txid = std::move(built.TxID),
                                              .wtxid = std::move(built.WTxID),
                                              .fee = built.Fee,
                                              .selectedGIDX = req.selected_gidx.value_or(0)};
      },
      companion::clientTransferCandidateDiagnostics);
}

}  // namespace kwo::cmd
