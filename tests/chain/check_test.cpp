// The chain's consistency check: healthy states of a chain with real ring payloads pass, through
// withheld payloads, reorganisations and rewinds; states broken by direct store writes are named by
// the invariant they break.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "chain/check.h"
#include "chain/payload.h"
#include "dbkeys/dbkeys.h"
#include "support/ring_world.h"

namespace kwo::chain {
namespace {

using testing::Feed;
using testing::kFee;
using testing::KeyDump;
using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;

// Big-endian encoding of eight bytes, so BE8(68) is seven zero bytes and then 0x44. The broken
// cases use it to plant a pending height, an output count and an output index straight into the
// store.
Bytes BE8(uint64_t v) {
  Bytes b;
  PutU64BE(b, v);
  return b;
}

// 64 mint blocks, then a block confirming a transfer beside a mint of its fee, and a side block.
class CheckWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    w.MintBlocks(n);
    transfer = w.Transfer(w.mints[0].note, kFee, true);
    // The mint claims exactly the kFee that the transfer pays in the same block. The mints mined
    // later claim 0 where no fee is paid, and the one that claims kFee without a transfer is
    // refused.
    spend = MineWithPayload(n.params, n.TipBI(), 1, {w.Mint(kFee).tx, transfer});
    Feed(n, spend);
    // The side block shares its parent with spend and so has the same height. The assertion after
    // it makes sure the head did not move to it; a fatal failure here keeps the test body from
    // running.
    side = n.Extend(1, 7, n.TipBI().Prev)[0];
    ASSERT_EQ(n.TipBI().Hash, spend.Hash());
  }
  void ExpectHealthy() {
    auto st = n->CheckState();
    EXPECT_TRUE(st) << st.error().message();
  }
  // Puts the store back to exactly the keys and values of dump.
  void Restore(const KeyDump& dump) {
    // Keys absent from dump are deleted and the rest are put, so no key is in both groups and the
    // order within the batch cannot matter. One batch means the store is never left half restored.
    store::Batch b;
    for (const auto& [k, v] : n.Dump()) {
      if (!dump.contains(k)) b.Del(k);
    }
    for (const auto& [k, v] : dump) b.Put(k, v);
    ASSERT_TRUE(n.db->WriteBatch(b));
  }

  Node n{testing::HalvingEveryBlock()};
  testing::RingWorld w;
  // Kept beside the block so that the tests can read the key image its input spends.
  wire::XolunNativeTxV1 transfer;
  PayloadBlock spend;
  Hash32 side{};
};

TEST_F(CheckWorld, HealthyThroughWithheldPayloadsReorganisationsAndRewinds) {
  ExpectHealthy();

  // A payload held back: its block is canonical and waits, the blocks above it wait behind it.
  const PayloadBlock held = MineWithPayload(n.params, n.TipBI(), 2, {w.Mint(0).tx});
  Feed(n, held, /*holdPayload=*/true);
  ExpectHealthy();
  const PayloadBlock above = MineWithPayload(n.params, n.TipBI(), 3, {w.Mint(0).tx});
  Feed(n, above);
  ExpectHealthy();
  // The payload of this block has arrived, yet it stays unapplied because payloads apply in chain
  // order. Delivering the held one below then applies both.
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(n.db.get(), above.Hash()).value());
  ASSERT_TRUE(testing::DeliverPayload(n, held));
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), above.Hash()).value());
  ExpectHealthy();

  // A payload the rules refuse (its mint claims a fee nobody paid) is marked failed; the next one
  // applies as usual.
  const PayloadBlock refused = MineWithPayload(n.params, n.TipBI(), 4, {w.Mint(kFee).tx});
  Feed(n, refused);
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), refused.Hash()).value());
  ExpectHealthy();
  const PayloadBlock after = MineWithPayload(n.params, n.TipBI(), 5, {w.Mint(0).tx});
  Feed(n, after);
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), after.Hash()).value());
  ExpectHealthy();

  // A longer branch from below the transfer takes over, then the old branch returns.
  n.Extend(6, 9, n.BI(spend.Hash()).Prev);
  // Six blocks from the parent of spend outgrow the five from spend to after, so the payload of
  // spend is undone.
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(n.db.get(), spend.Hash()).value());
  ExpectHealthy();
  // Two blocks on after make seven against six, which brings the old branch back and applies its
  // payloads again.
  n.Extend(2, 11, after.Hash());
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), spend.Hash()).value());
  // A failed marker off the canonical chain is itself a broken state, so the healthy check on the
  // other branch shows it had gone. The refusal has been recorded anew.
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), refused.Hash()).value());
  ExpectHealthy();

  // Height 60 lies below spend, so the rewind also has to undo mint blocks.
  ASSERT_TRUE(n->RewindToHeight(60, true));
  ExpectHealthy();
}

TEST_F(CheckWorld, BrokenStatesAreNamed) {
  const KeyDump healthy = n.Dump();
  const BlockIndex tip = n.TipBI();
  const Hash32 ki = transfer.Vin[0].KeyImage;
  Hash32 stranger{};
  // A value no record in the store uses; it serves as an unknown head, commitment and key image.
  stranger.fill(0x5a);
  const Hash32 canon5 = n->CanonHash(5).value().value();

  struct Case {
    std::string name;
    std::function<void(store::DB&)> breakIt;
    const ErrorId* want;
  };
  // The healthy state holds 67 outputs, 0 to 66. Deleting record 3 or raising the count to 68
  // makes records and count disagree, while the shortened set drops 66 and sets the count to 66,
  // so the two agree and only the undo record of spend gives it away. Likewise the marker and the
  // undo record are removed singly and together, each with its own error.
  const std::vector<Case> cases = {
      {"head without record", [&](store::DB& db) { (void)db.Put(dbkeys::MetaHead(), stranger); }, &ErrCheckHead},
      {"canonical key on another block",
       [&](store::DB& db) { (void)db.Put(dbkeys::CanonHeight(5), n->CanonHash(6).value().value()); },
       &ErrCheckCanonical},
      {"canonical key above the head",
       [&](store::DB& db) { (void)db.Put(dbkeys::CanonHeight(tip.Height + 1), canon5); }, &ErrCheckCanonAboveHead},
      {"marker on a side block", [&](store::DB& db) { (void)db.Put(dbkeys::RingBlockApplied(side), Bytes{1}); },
       &ErrCheckMarkerNotCanonical},
      {"marker removed", [&](store::DB& db) { (void)db.Del(dbkeys::RingBlockApplied(spend.Hash())); },
       &ErrCheckAppliedUnmarked},
      {"failed marker on a side block", [&](store::DB& db) { (void)db.Put(dbkeys::RingBlockFailed(side), Bytes{1}); },
       &ErrCheckFailedNotCanonical},
      {"applied payload marked failed",
       [&](store::DB& db) { (void)db.Put(dbkeys::RingBlockFailed(spend.Hash()), Bytes{1}); }, &ErrCheckFailedApplied},
      {"undo record removed", [&](store::DB& db) { (void)db.Del(dbkeys::UndoV21(spend.Hash())); },
       &ErrCheckMarkerWithoutUndo},
      {"marker and undo record removed",
       [&](store::DB& db) {
         (void)db.Del(dbkeys::RingBlockApplied(spend.Hash()));
         (void)db.Del(dbkeys::UndoV21(spend.Hash()));
       },
       &ErrCheckPayloadNotApplied},
      {"pending below an applied payload", [&](store::DB& db) { (void)db.Put(dbkeys::MetaRingPending(), BE8(3)); },
       &ErrCheckAppliedAbovePending},
      {"pending above the head",
       [&](store::DB& db) { (void)db.Put(dbkeys::MetaRingPending(), BE8(uint64_t(tip.Height + 1))); },
       &ErrCheckPendingStale},
      {"output record removed", [&](store::DB& db) { (void)db.Del(dbkeys::Out(3)); }, &ErrCheckOutputCount},
      {"metadata record removed", [&](store::DB& db) { (void)db.Del(dbkeys::OutMeta(65)); }, &ErrCheckOutputCount},
      {"count raised", [&](store::DB& db) { (void)db.Put(dbkeys::OutCount(), BE8(68)); }, &ErrCheckOutputCount},
      {"output set shortened",
       [&](store::DB& db) {
         (void)db.Del(dbkeys::Out(66));
         (void)db.Del(dbkeys::OutMeta(66));
         (void)db.Put(dbkeys::OutCount(), BE8(66));
       },
       &ErrCheckUndoOutputs},
      {"index entry past the count", [&](store::DB& db) { (void)db.Put(dbkeys::OutCommitment(stranger), BE8(67)); },
       &ErrCheckCommitmentIndex},
      {"applied key image removed", [&](store::DB& db) { (void)db.Del(dbkeys::KeyImage(ki)); },
       &ErrCheckKeyImageMissing},
      {"key image nothing spent", [&](store::DB& db) { (void)db.Put(dbkeys::KeyImage(stranger), Bytes{5}); },
       &ErrCheckKeyImageUnspent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Proves that the previous restore worked, so the error below comes from this case alone.
    ExpectHealthy();
    c.breakIt(*n.db);
    auto st = n->CheckState();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().message();
    Restore(healthy);
  }
  // Covers the restore after the last case, which no further pass of the loop checks.
  ExpectHealthy();
}

}  // namespace
}  // namespace kwo::chain
