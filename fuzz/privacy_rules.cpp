// The privacy consensus checks after decoding: the v3 precheck, the whole v3 verification (ring
// members, compact-reference reconstruction, the lattice library's verdict), the archived version
// routing, the coinbase mint checks, the verification cost and the migration policy.
#include "fuzz.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"
#include "xolunnative/backend.h"
#include "xolunnative/xolunnative.h"

using namespace kwo;

namespace {

// Knows every ring member and serves no output by index (the compact-reference target rebuilds
// with served outputs).
class AllMembers : public xolunconsensus::CommitmentResolver, public wire::XolunOutputByGidxResolver {
 public:
  Result<bool> HasOutputCommitmentHash(const Hash32&) override { return true; }
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t) override {
    return std::optional<wire::TxOutXolunNative>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = wire::ParseXolunNativeTxV1(fuzz::Input(data, size));
  if (!d) return 0;
  const wire::XolunNativeTxV1& tx = d->Tx;
  const auto lim = xolunconsensus::DefaultConsensusLimits();
  const bool v3 = wire::IsXolunV3Version(tx.Version);

  auto s = xolunconsensus::PrecheckTxV3(tx, lim);
  if (!v3) FUZZ_CHECK(!s);
  // The routing's precheck is the v3 precheck under the defaults, whatever limits it is given.
  FUZZ_CHECK(bool(xolunnative::PrecheckTxV21(tx, xolunconsensus::ConsensusLimits{})) == bool(s) || !v3);

  AllMembers res;
  const Status verified = xolunconsensus::VerifyTxV3(tx, &res, lim);
  if (verified) FUZZ_CHECK(s && v3);
  (void)xolunconsensus::Cost(tx);  // any value; it must only not fail on what reads

  // Versions 3 and 20 are never accepted by the archived verifier interface.
  const xolunnative::stubBackend backend;
  FUZZ_CHECK(!xolunnative::VerifyTxV21(tx, &res, &backend, lim));

  // The coinbase mint checks, against the amount the mint's own record names and another.
  uint64_t minted = 7000;
  if (auto sum = tx.XolunSummary()) {
    const auto md = xolunnative::parseCoinbaseMintMetadata(sum->ExtraPublicData);
    if (md.ok) minted = md.Amount;
    const Status mint = xolunnative::VerifyCoinbaseMintArtifactV3(tx, *sum, minted);
    FUZZ_CHECK(bool(xolunnative::VerifyCoinbaseMintTxV21(tx, minted, &backend)) == bool(mint));
    if (mint) {
      FUZZ_CHECK(xolunnative::IsCoinbaseMintTx(tx) && md.ok);
      FUZZ_CHECK(!xolunnative::VerifyCoinbaseMintArtifactV3(tx, *sum, minted + 1));
    }
  }

  for (bool active : {false, true}) {
    xolunconsensus::MigrationPolicy pol{812, active, false};
    FUZZ_CHECK(xolunconsensus::EnforceMigrationPolicy(tx, pol, true));
    FUZZ_CHECK(bool(xolunconsensus::EnforceMigrationPolicy(tx, pol, false)) == (active && v3));
  }
  return 0;
}
