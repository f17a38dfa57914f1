// The road of a privacy transfer and of a block through the whole chain engine: coinbase mints
// built by the wallet's mint builder, found by the wallet's scanner, spent by the transfer builder
// into a 64-member ring, admitted by the privacy pool, selected by the block template, confirmed in
// a block's ring payload and found by the recipient; then double spends, reorganisations and the
// replay queue, all against a real RocksDB store and the stand-in lattice library.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/payload.h"
#include "chainstate/chainstate.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "mining/template.h"
#include "support/node_fixture.h"
#include "stealth/stealth.h"
#include "wallet/decoy/decoy.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinbase_mint.h"
#include "wallet/txbuilder/txbuilder.h"
#include "wire/xolun/native_tx.h"

namespace kwo {
namespace {

using chain::RingPayload;
using chain::testing::kHeavyBits;
using chain::testing::KeyDump;
using chain::testing::Node;
using wallet::store::OwnedOutput;
using wire::XolunNativeTxV1;

// Above the pool's fee floor for a one-input transfer.
constexpr uint64_t kFee = 2'000'000;
constexpr uint64_t kPaid = 1'234'567'890;
constexpr int64_t kMintBlocks = 64;  // enough outputs for one ring

stealth::MLKEMKeyPair Keys(uint8_t seed) { return stealth::MLKEM768KeypairFromSeed(Bytes(64, seed)).value(); }

// A coinbase mint of amount to pk, as the miner builds it and a peer decodes it.
XolunNativeTxV1 MintTx(ByteSpan pk, uint64_t amount) {
  auto art = wallet::txbuilder::BuildCoinbaseMintArtifactV3(
      {.Amount = amount, .MLKEMPub = Bytes(pk.begin(), pk.end()), .OutputIndex = 0});
  if (!art) throw std::runtime_error("mint: " + art.error().message());
  XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionV3;
  tx.RangeProof = std::move(*art);
  auto d = wire::ParseXolunNativeTxV1(tx.SerializeFull());
  if (!d) throw std::runtime_error("mint decode: " + d.error().message());
  return d->Tx;
}

// A wallet store over a map, as the companion keeps one.
class MemWallet : public wallet::store::WalletStore {
 public:
  std::map<uint64_t, OwnedOutput> rows;
  Result<OwnedOutput> GetByGIDX(uint64_t gidx) override {
    auto it = rows.find(gidx);
    if (it == rows.end()) return Fail(Error("not found"));
    return it->second;
  }
  Result<std::vector<OwnedOutput>> ListFrozen() override { return List(true); }
  Result<std::vector<OwnedOutput>> ListSpendable() override { return List(false); }
  Status MarkFrozen(uint64_t gidx) override {
    rows.at(gidx).IsFrozen = true;
    return Ok();
  }
  Status ClearFrozenByGIDX(uint64_t gidx) override {
    rows.at(gidx).IsFrozen = false;
    return Ok();
  }

 private:
  std::vector<OwnedOutput> List(bool frozen) {
    std::vector<OwnedOutput> r;
    for (auto& [g, o] : rows) {
      if (!o.IsSpent && o.IsFrozen == frozen) r.push_back(o);
    }
    return r;
  }
};

class Road : public ::testing::Test {
 protected:
  // Genesis, then block 1 minting its subsidy to alice, then blocks 2 to 64 minting to the miner:
  // 64 outputs, enough for a ring. Alice's wallet scans the chain and finds her mint.
  void SetUp() override {
    for (int64_t h = 1; h <= kMintBlocks; ++h) {
      const auto& to = h == 1 ? alice : miner;
      Confirm({MintTx(to.public_key, Subsidy(h))}, uint64_t(h));
    }
    ASSERT_EQ(n.TipBI().Height, kMintBlocks);
    ASSERT_EQ(n->RingState->OutSet->GetOutCount().value(), uint64_t(kMintBlocks));

    const auto found = Scan(alice, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].GIDX, 0u);
    EXPECT_EQ(found[0].Height, 1u);
    EXPECT_EQ(found[0].Amount, Subsidy(1));
    EXPECT_TRUE(found[0].XolunV3);
    for (const auto& o : found) wallet.rows[o.GIDX] = o;

    // Decoys come from the minted outputs.
    selector = std::make_unique<wallet::decoy::StaticSelector>(decoys);
    builder.Store = &wallet;
    builder.Selector = selector.get();
    builder.Resolver = n->RingState.get();
  }

  uint64_t Subsidy(int64_t h) { return uint64_t(consensus::Subsidy(n.params, h)); }

  // A solved block on the tip whose coinbase commits to payload, stored, its payload stored and
  // applied: what the miner does with a block it found. Returns the block hash.
  Hash32 Confirm(const RingPayload& payload, uint64_t tag) {
    const Hash32 h = StoreWithPayload(n.TipBI(), payload, tag);
    auto st = n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(h));
    if (!st) throw std::runtime_error("apply: " + st.error().message());
    // A refused payload numbers no outputs.
    if (Applied(h)) RecordOutputs(payload, n.BI(h).Height);
    return h;
  }
  Hash32 StoreWithPayload(const chain::BlockIndex& parent, const RingPayload& payload, uint64_t tag) {
    const wire::BlockV1 b =
        chain::testing::Mine(n.params, parent, chain::testing::Spec(tag).Commit(chain::ringPayloadCommitmentHex(payload)));
    const Hash32 h = n.Store(b);
    auto st = n->StoreXolunNativeBlockPayload(h, payload);
    if (!st) throw std::runtime_error("payload: " + st.error().message());
    return h;
  }
  // Every output the chain numbered becomes a possible decoy.
  void RecordOutputs(const RingPayload& payload, int64_t height) {
    for (const auto& tx : payload) {
      for (size_t v = 0; v < tx.Vout.size(); ++v) decoys.push_back({uint64_t(decoys.size()), tx.TxID(), uint64_t(height)});
    }
  }

  // The wallet's sync over a local chain: the canonical blocks' applied payloads in height order,
  // their outputs numbered in that order (which must be the chain state's global indexes), each
  // offered to the scanner. Returns what the key owns from global index `from` on.
  std::vector<OwnedOutput> Scan(const stealth::MLKEMKeyPair& who, uint64_t from) {
    wallet::scan::Scanner s;
    s.MLKEMPriv = who.secret_key;
    std::vector<OwnedOutput> owned;
    uint64_t gidx = 0;
    for (int64_t h = 1; h <= n.TipBI().Height; ++h) {
      const Hash32 hash = n->CanonHash(h).value().value();
      auto payload = chain::LoadXolunNativeBlockPayload(n.db.get(), hash).value();
      if (!payload || !Applied(hash)) continue;  // a refused payload numbers no outputs
      for (const auto& tx : *payload) {
        for (uint32_t v = 0; v < tx.Vout.size(); ++v, ++gidx) {
          auto stored = n->RingState->GetOutputByGidx(gidx).value();
          EXPECT_TRUE(stored && *stored == tx.Vout[v]) << "gidx " << gidx;
          if (gidx < from) continue;
          const auto mine = s.ScanXolunNativeOutputWithContext(tx.Vout[v], tx.TxID(), gidx, v).value();
          for (OwnedOutput o : mine) {
            o.Height = uint64_t(h);
            owned.push_back(o);
          }
        }
      }
    }
    EXPECT_EQ(gidx, n->RingState->OutSet->GetOutCount().value());
    return owned;
  }

  // Alice pays bob kPaid, the change going back to her.
  Result<XolunNativeTxV1> PayBob() {
    wallet::txbuilder::SendRequest req;
    wallet::txbuilder::Recipient to;
    to.Amount = kPaid;
    to.MLKEMPublicKey = bob.public_key;
    req.Recipients.push_back(to);
    req.ManualFee = kFee;
    req.ChangeAddress = "alice";
    req.RecipientBuilder = [pk = alice.public_key](const std::string&, uint64_t amount,
                                                   uint32_t) -> Result<wallet::txbuilder::Recipient> {
      wallet::txbuilder::Recipient c;
      c.Amount = amount;
      c.MLKEMPublicKey = pk;
      return c;
    };
    return builder.CreatePrivacyTx(&req);
  }

  // The block a miner makes from the pool: its own mint of subsidy and fees first, then the
  // template's selection. Returns the payload.
  RingPayload FromTemplate(int64_t height) {
    auto t = mining::BuildTemplateV21(pool.get(), n.params.MaxBlockWeight, 1'000'000'000);
    EXPECT_TRUE(t) << t.error().message();
    RingPayload payload{MintTx(miner.public_key, Subsidy(height) + t->TotalFees)};
    payload.insert(payload.end(), t->Txns.begin(), t->Txns.end());
    return payload;
  }

  // The transfer confirmed at height 65 by the template's block; the pool is left empty.
  XolunNativeTxV1 ConfirmTransfer() {
    auto tx = PayBob();
    if (!tx) throw std::runtime_error("transfer: " + tx.error().message());
    if (auto st = pool->AddTx(*tx, kMintBlocks + 1); !st) throw std::runtime_error("pool: " + st.error().message());
    const RingPayload payload = FromTemplate(kMintBlocks + 1);
    transferBlock = Confirm(payload, 65);
    for (const auto& t : payload) pool->RemoveTx(t.TxID());
    return *tx;
  }

  bool Queued(const Hash32& txid) { return n.db->Get(dbkeys::RingReorgQueue(txid)).value().has_value(); }
  bool Applied(const Hash32& block) { return chain::XolunNativeBlockPayloadApplied(n.db.get(), block).value(); }
  bool Failed(const Hash32& block) { return chain::XolunNativeBlockPayloadFailed(n.db.get(), block).value(); }
  bool Spent(const Hash32& keyImage) { return n->RingState->KISet->Has(keyImage).value(); }
  uint64_t Outputs() { return n->RingState->OutSet->GetOutCount().value(); }

  Node n{chain::testing::EasyParams(/*asert=*/false)};
  stealth::MLKEMKeyPair alice = Keys(0xa1), bob = Keys(0xb0), miner = Keys(0x3e);
  std::vector<wallet::decoy::DecoyRef> decoys;  // every chain output in global index order
  std::unique_ptr<wallet::decoy::StaticSelector> selector;
  MemWallet wallet;
  wallet::txbuilder::TxBuilder builder;
  std::unique_ptr<mempool::MempoolV21> pool =
      mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  Hash32 transferBlock{};
};

TEST_F(Road, TransferFromAMintedOutputToItsRecipient) {
  // Alice's 2-output transfer: a compact reference naming a 64-member ring that holds her output.
  auto tx = PayBob();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_EQ(tx->Version, wire::kXolunTxVersionCompactRef);
  ASSERT_EQ(tx->Vin.size(), 1u);
  ASSERT_EQ(tx->Vout.size(), 2u);
  EXPECT_EQ(tx->Fee, kFee);
  const auto& ring = tx->Vin[0].RingRefsGIDX;
  EXPECT_EQ(ring.size(), 64u);
  EXPECT_EQ(std::count(ring.begin(), ring.end(), 0u), 1);
  const Hash32 keyImage = tx->Vin[0].KeyImage;

  // The node reads the bytes as a peer sent them and admits them.
  const Bytes raw = tx->SerializeFull();
  auto decoded = wire::ParseXolunNativeTxV1(raw);
  ASSERT_TRUE(decoded && decoded->Consumed == raw.size());
  ASSERT_TRUE(pool->AddTx(decoded->Tx, kMintBlocks + 1));
  EXPECT_TRUE(pool->GetTx(tx->TxID()));

  // A second spend of the same output while the first waits: refused by the pool.
  ASSERT_TRUE(wallet.ClearFrozenByGIDX(0));
  auto again = PayBob();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->Vin[0].KeyImage, keyImage);
  ASSERT_NE(again->TxID(), tx->TxID());
  EXPECT_FALSE(pool->AddTx(*again, kMintBlocks + 1));
  EXPECT_EQ(pool->RejectReason(again->TxID()).value_or("").rfind("key_image_mempool_conflict", 0), 0u);

  // The template selects it; the miner's block carries it after its mint of subsidy and fee.
  const RingPayload payload = FromTemplate(kMintBlocks + 1);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[1].TxID(), tx->TxID());
  EXPECT_EQ(payload[0].Vout.size(), 1u);
  const Hash32 block = Confirm(payload, 65);
  for (const auto& t : payload) pool->RemoveTx(t.TxID());
  EXPECT_EQ(n.TipBI().Height, kMintBlocks + 1);
  EXPECT_TRUE(chain::XolunNativeBlockPayloadApplied(n.db.get(), block).value());
  EXPECT_EQ(n->LookupRingTransaction(tx->TxID()).value(), (chain::RingTxLocation{block, 1, kMintBlocks + 1}));
  EXPECT_TRUE(Spent(keyImage));
  EXPECT_EQ(Outputs(), uint64_t(kMintBlocks) + 1 + 2);

  // Bob finds his payment, alice her change; the miner finds his mint of subsidy and fee.
  const auto paid = Scan(bob, 0);
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].Amount, kPaid);
  EXPECT_EQ(paid[0].GIDX, uint64_t(kMintBlocks) + 1);
  EXPECT_EQ(paid[0].Height, uint64_t(kMintBlocks) + 1);
  const auto change = Scan(alice, kMintBlocks);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].Amount, Subsidy(1) - kPaid - kFee);
  const auto mined = Scan(miner, kMintBlocks);
  ASSERT_EQ(mined.size(), 1u);
  EXPECT_EQ(mined[0].Amount, Subsidy(kMintBlocks + 1) + kFee);

  // The second spend, now against the chain: refused by the pool, and inside a block's payload.
  pool->RemoveTx(again->TxID());
  EXPECT_FALSE(pool->AddTx(*again, kMintBlocks + 2));
  EXPECT_EQ(pool->RejectReason(again->TxID()).value_or("").rfind("key_image_chain_conflict", 0), 0u);
  const RingPayload spendTwice{MintTx(miner.public_key, Subsidy(66) + kFee), *again};
  const auto verdict = n->CheckRingPayload(66, spendTwice).value();
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(Is(*verdict, chainstate::ErrDuplicateKeyImage)) << verdict->message();
  const Hash32 twice = StoreWithPayload(n.TipBI(), spendTwice, 66);
  ASSERT_TRUE(n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(twice)));
  EXPECT_TRUE(Failed(twice));
  EXPECT_FALSE(Applied(twice));
  EXPECT_EQ(Outputs(), uint64_t(kMintBlocks) + 3) << "a refused payload writes nothing";
}

// Alice sends two spends of her output to two nodes. The other node confirms its spend first: the
// pool here lets go of the losing spend and the template never selects it. A block that carries it
// anyway (from a node that kept it) has its payload refused, and the privacy chain goes on: the
// next block's payload is applied, and the output it spent cannot be spent again.
TEST_F(Road, TheLosingSpendOfAnOutputNeitherHaltsTheChainNorRevivesIt) {
  auto losing = PayBob();
  ASSERT_TRUE(losing) << losing.error().message();
  ASSERT_TRUE(pool->AddTx(*losing, kMintBlocks + 1));
  ASSERT_TRUE(wallet.ClearFrozenByGIDX(0));
  auto winning = PayBob();
  ASSERT_TRUE(winning) << winning.error().message();
  ASSERT_EQ(winning->Vin[0].KeyImage, losing->Vin[0].KeyImage);
  ASSERT_NE(winning->TxID(), losing->TxID());

  const Hash32 elsewhere = Confirm({MintTx(miner.public_key, Subsidy(65) + kFee), *winning}, 65);
  ASSERT_TRUE(Applied(elsewhere));
  auto before = mining::BuildTemplateV21(pool.get(), n.params.MaxBlockWeight, 1'000'000'000);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->Txns.empty()) << "the template checks the key images against the chain";
  ASSERT_EQ(before->InclusionDiagnostics.size(), 1u);
  EXPECT_EQ(before->InclusionDiagnostics[0].MinerSkippedReason, "key_image_spent_on_chain");
  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), kMintBlocks + 1));
  EXPECT_TRUE(pool->TxIDBytes().empty()) << "the pool lets go of a spend whose key image the block spent";
  // Its key image is released too: offered again, the spend meets the chain's record, not the pool's.
  const auto reoffer = pool->AddTx(*losing, kMintBlocks + 1);
  ASSERT_FALSE(reoffer);
  EXPECT_TRUE(reoffer.error().message().starts_with("key_image_chain_conflict: ")) << reoffer.error().message();
  EXPECT_EQ(KindOf(reoffer.error()), RefusalKind::ConflictChain);

  const Hash32 refused = Confirm({MintTx(miner.public_key, Subsidy(66) + kFee), *losing}, 66);
  EXPECT_TRUE(Failed(refused));
  EXPECT_EQ(Outputs(), uint64_t(kMintBlocks) + 3);

  // Alice pays bob again from her change of the winning spend, through pool and template.
  const auto change = Scan(alice, kMintBlocks);
  ASSERT_EQ(change.size(), 1u);
  wallet.rows.at(0).IsSpent = true;
  wallet.rows[change[0].GIDX] = change[0];
  auto next = PayBob();
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(pool->AddTx(*next, kMintBlocks + 3));
  const RingPayload payload = FromTemplate(kMintBlocks + 3);
  ASSERT_EQ(payload.size(), 2u);
  const Hash32 applied = Confirm(payload, 67);
  EXPECT_TRUE(Applied(applied));
  EXPECT_TRUE(Spent(next->Vin[0].KeyImage));
  EXPECT_EQ(n->LookupRingTransaction(next->TxID()).value(), (chain::RingTxLocation{applied, 1, kMintBlocks + 3}));
  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), kMintBlocks + 3));
  EXPECT_TRUE(pool->TxIDBytes().empty());

  ASSERT_TRUE(wallet.ClearFrozenByGIDX(change[0].GIDX));
  auto respend = PayBob();
  ASSERT_TRUE(respend) << respend.error().message();
  ASSERT_EQ(respend->Vin[0].KeyImage, next->Vin[0].KeyImage);
  EXPECT_FALSE(pool->AddTx(*respend, kMintBlocks + 4));
  EXPECT_EQ(pool->RejectReason(respend->TxID()).value_or("").rfind("key_image_chain_conflict", 0), 0u);
}

TEST_F(Road, ReorganisationDetachesAndReattachesTheStateExactly) {
  const XolunNativeTxV1 tx = ConfirmTransfer();
  const KeyDump before = n.Dump();
  const auto genesis = n.BI(n->CanonHash(0).value().value());

  // One heavier block on genesis: every block from the first mint to the transfer is detached.
  const wire::BlockV1 side = chain::testing::Mine(n.params, genesis, chain::testing::Spec(900).Bits(kHeavyBits));
  const Hash32 fork = n.Store(side);
  ASSERT_EQ(n.TipBI().Hash, fork);
  EXPECT_EQ(Outputs(), 0u);
  EXPECT_FALSE(Spent(tx.Vin[0].KeyImage));
  EXPECT_FALSE(n->LookupRingTransaction(tx.TxID()).value());
  EXPECT_TRUE(Queued(tx.TxID()));
  EXPECT_TRUE(Scan(alice, 0).empty());

  // A heavier block on the old tip brings the old branch back, payloads applied again; rewinding
  // that one block leaves the old tip as it was, the stored side block aside.
  const Hash32 back = n.Store(chain::testing::Mine(n.params, n.BI(transferBlock), chain::testing::Spec(901).Bits(kHeavyBits)));
  ASSERT_EQ(n.TipBI().Hash, back);
  EXPECT_TRUE(Spent(tx.Vin[0].KeyImage));
  EXPECT_FALSE(Queued(tx.TxID()));
  ASSERT_TRUE(n->RewindToHeight(kMintBlocks + 1, /*pruneDetached=*/true));
  ASSERT_EQ(n.TipBI().Hash, transferBlock);

  // The side block stays stored (index record, raw block, its coinbase's transaction index entry);
  // everything else is as it was.
  KeyDump after = n.Dump();
  for (const std::string& k : {dbkeys::BlockIndex(fork), dbkeys::BlockRawByHeight(1, fork),
                               dbkeys::TxIndex(side.Txns[0].TxID())}) {
    EXPECT_EQ(after.erase(k), 1u) << HexEncode(AsBytes(k));
  }
  EXPECT_TRUE(after == before) << chain::testing::DumpDiff(before, after);
}

TEST_F(Road, ADetachedTransferIsDrainedBackIntoThePool) {
  const XolunNativeTxV1 tx = ConfirmTransfer();
  ASSERT_TRUE(pool->TxIDBytes().empty());

  // A heavier block on the last mint block detaches the transfer's block only: its ring stays.
  const Hash32 fork = n.Store(chain::testing::Mine(n.params, n.BI(n->CanonHash(kMintBlocks).value().value()),
                                                   chain::testing::Spec(902).Bits(kHeavyBits)));
  ASSERT_EQ(n.TipBI().Hash, fork);
  EXPECT_FALSE(Spent(tx.Vin[0].KeyImage));
  ASSERT_TRUE(Queued(tx.TxID()));

  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), kMintBlocks + 2));
  EXPECT_TRUE(pool->GetTx(tx.TxID()));
  EXPECT_FALSE(Queued(tx.TxID()));

  // And the next block confirms it again.
  const Hash32 again = Confirm(FromTemplate(kMintBlocks + 2), 66);
  EXPECT_EQ(n->LookupRingTransaction(tx.TxID()).value(), (chain::RingTxLocation{again, 1, kMintBlocks + 2}));
  EXPECT_EQ(Scan(bob, 0).size(), 1u);
}

}  // namespace
}  // namespace kwo
