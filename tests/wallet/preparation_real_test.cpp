// A consolidation through the wallet's real send builder and the stand-in lattice library: two
// proof-spendable outputs of the wallet's own, minted and found by scanning as a sync would. The
// builder takes exactly one such input, so every trial is refused before any node call, and the
// planner reports that nothing fits with no output left frozen.
#include <gtest/gtest.h>

#include <chrono>

#include "base/hex.h"
#include "rpcclient/client.h"
#include "wallet/preparation.h"
#include "wallet/ringwallet.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinbase_mint.h"
#include "wallet/txbuilder/txbuilder.h"
#include "wallet_fixture.h"
#include "wire/xolun/artifact.h"

namespace kwo::wallet {
namespace {
using namespace std::chrono_literals;

TEST(PreparationRealBuilder, TwoProofSpendableOutputsNeverFit) {
  testing::TempDir tmp;
  const std::string dir = tmp / "w";
  auto cfg = CreateRingWalletFromEntropy(dir, &MainParams(), TestEntropy(40));
  ASSERT_TRUE(cfg) << cfg.error().message();
  scan::Scanner scanner;
  scanner.MLKEMPriv = HexDecode(cfg->MLKEMPriv).value();
  const Bytes pub = HexDecode(cfg->MLKEMPub).value();

  std::vector<store::OwnedOutput> mine;
  for (auto [gidx, amount] : {std::pair<uint64_t, uint64_t>{5, 3'000'000'000}, {9, 2'000'000'000}}) {
    auto art = txbuilder::BuildCoinbaseMintArtifactV3({.Amount = amount, .MLKEMPub = pub, .OutputIndex = 0});
    ASSERT_TRUE(art) << art.error().message();
    auto summary = wire::ParseXolunArtifactSummary(*art);
    ASSERT_TRUE(summary) << summary.error().message();
    Hash32 txid{};
    txid[0] = uint8_t(gidx);
    auto found = scanner.ScanXolunNativeOutputWithContext(summary->Outputs.at(0), txid, gidx, 1);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    mine.push_back(found->at(0));
  }
  {
    auto w = OpenRingSQLite(dir);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->Store->PutDiscovered(mine));
    w->Store->Close();
  }
  // Nothing listens here; the builder refuses before it would ask for decoys.
  auto owner = rpcclient::Client::New("http://127.0.0.1:1/", "", 1s);
  rpcclient::Client* client = owner.get();

  auto direct = prepareSelectedSelfSendRPC(client, dir, mine, 1.0, 0, true, nullptr);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(Is(direct.error(), txbuilder::ErrXolunV3RequiresOneInput)) << direct.error().message();
  EXPECT_EQ(direct.error().message(), "xolun v3 native transfer currently requires exactly one real input: selected=2");

  // 100 coins: above both outputs together, so the selections hold both.
  auto planned = PlanAutoPreparationRPC(client, dir, 10'000'000'000, 1.0, 0, 4, 0, nullptr);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "no preparation batch fits current policy");
  auto dry = CanPrepareWalletRPC(client, dir, 10'000'000'000, 1.0, 0, 4, nullptr);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message(), "no preparation batch fits current policy");

  auto w = OpenRingSQLite(dir);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Store->CountFrozen().value(), 0);
  EXPECT_EQ(w->Store->ListSpendable().value().size(), 2u);
  w->Store->Close();
}

}  // namespace
}  // namespace kwo::wallet
