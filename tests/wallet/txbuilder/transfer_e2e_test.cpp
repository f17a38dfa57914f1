// A whole privacy transfer with the lattice library's own derivation, proofs and verification:
// built from a coinbase-created output, decoded as a peer would, rebuilt from the chain, verified
// by the consensus rules, and found by its recipient's scanner.
#include <gtest/gtest.h>

#include "transfer_world.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinselect.h"
#include "wallet/txbuilder/transfer.h"
#include "wire/xolun/compact_ref.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::wallet::txbuilder {
namespace {

using namespace kwo::txtest;

TEST(PrivacyTransferEndToEnd, BuildDecodeRebuildVerifyAndScan) {
  World w(1'000'000);
  SendRequest req = w.Request(600'000, 2'500);
  auto built = w.builder.CreatePrivacyTx(&req);
  ASSERT_TRUE(built) << built.error().message();
  const wire::XolunNativeTxV1& tx = *built;

  // The compact form with one input, a recipient and a change output.
  EXPECT_EQ(tx.Version, 20);
  EXPECT_EQ(tx.Fee, 2'500u);
  ASSERT_EQ(tx.Vin.size(), 1u);
  ASSERT_EQ(tx.Vout.size(), 2u);
  ASSERT_TRUE(tx.CompactRef);
  EXPECT_EQ(tx.RangeProof, tx.CompactRef->StrippedArtifact);
  const std::vector<uint64_t>& refs = tx.Vin[0].RingRefsGIDX;
  ASSERT_EQ(refs.size(), 64u);
  EXPECT_EQ(tx.CompactRef->RingGidxRefs.at(0), refs);
  EXPECT_EQ(std::count(refs.begin(), refs.end(), kWalletGIDX), 1);

  // A peer decodes the bytes, rebuilds the full artifact from its output set and verifies it.
  const Bytes raw = tx.SerializeFull();
  auto decoded = wire::ParseXolunNativeTxV1(raw);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Consumed, raw.size());
  EXPECT_EQ(decoded->Tx, tx);
  auto rebuilt = wire::ReconstructXolunCompactReferenceArtifactR1C20(decoded->Tx, &w.chain);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  auto verified = xolunconsensus::VerifyTxV3(decoded->Tx, &w.chain, xolunconsensus::DefaultConsensusLimits());
  EXPECT_TRUE(verified) << verified.error().message();

  // The references are the ring in order: member k of the proven ring is the output at refs[k].
  const auto& ring = rebuilt->Summary.InputRings.at(0);
  ASSERT_EQ(ring.size(), 64u);
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(ring[k], w.chain.outs.at(refs[k]).Commitment) << k;

  // The input stays reserved.
  EXPECT_EQ(w.store.FrozenGIDX(), std::vector<uint64_t>{kWalletGIDX});
  EXPECT_EQ(w.store.clears, 0);

  // Each side's scanner finds its own output with its amount, and only that one.
  const Hash32 txid = tx.TxID();
  auto scanAll = [&](ByteSpan sk) {
    scan::Scanner s;
    s.MLKEMPriv = Bytes(sk.begin(), sk.end());
    std::vector<store::OwnedOutput> found;
    for (uint32_t v = 0; v < tx.Vout.size(); ++v) {
      const auto mine = s.ScanXolunNativeOutputWithContext(tx.Vout[v], txid, 1000 + v, v).value();
      found.insert(found.end(), mine.begin(), mine.end());
    }
    return found;
  };
  const auto paid = scanAll(w.recipient.secret_key);
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].Amount, 600'000u);
  EXPECT_EQ(paid[0].Vout, 0u);
  EXPECT_TRUE(xolunV3ProofSpendable(paid[0]));
  const auto change = scanAll(w.mine.secret_key);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].Amount, 1'000'000u - 600'000u - 2'500u);
}

}  // namespace
}  // namespace kwo::wallet::txbuilder
