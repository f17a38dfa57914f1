/*
 * Checks ReindexCanonicalState by comparing dumps of the whole key-value store taken before and
 * after it runs. One test damages the key families the rebuild owns and expects the earlier store
 * back byte for byte, along with a fixed sequence of log lines. Another expects a rebuild that
 * cannot finish to be refused with the store untouched. The last one confirms a privacy transfer,
 * rebuilds, and then tries to spend the same note again through the mempool and through a block
 * payload.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "chain/chain.h"
#include "chain/prune.h"
#include "dbkeys/dbkeys.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"

namespace kwo::chain {
namespace {

using testing::KeyDump;
using testing::Node;

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTest([this](const std::string& line) { lines.push_back(line); });
  }
  // The sink lambda holds this, so it has to be removed before lines is destroyed; a later log
  // line would otherwise write into a dead vector.
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  std::vector<std::string> lines;
};

// Puts the store of n back to d exactly.
void Restore(Node& n, const KeyDump& d) {
  // Deletions and puts go into one batch, so the store is never half restored. Only the store is
  // written; nothing the chain object holds in memory is reset.
  store::Batch b;
  for (const auto& [k, v] : n.Dump()) {
    if (!d.contains(k)) b.Del(k);
  }
  for (const auto& [k, v] : d) b.Put(k, v);
  ASSERT_TRUE(n.db->WriteBatch(b));
}

// Gives the number the rebuild should log for a prefix. Key image entries whose value has the
// privacy length are left out because the rebuild keeps them.
size_t CountWiped(const KeyDump& d, std::string_view prefix) {
  size_t count = 0;
  for (const auto& [k, v] : d) {
    const bool privacyKeyImage = prefix == dbkeys::kKeyImagePrefix && v.size() == kPrivacyKeyImageValueLen;
    if (k.starts_with(prefix) && !privacyKeyImage) ++count;
  }
  return count;
}

TEST(Reindex, RebuildsWhatBlockAcceptanceWrote) {
  Node n;
  // Genesis sits at height 0, so hs[i] is the block at height i + 1: hs[3] is height 4 and hs[29]
  // is the tip at height 30.
  const auto hs = n.Extend(30, 1);
  // A key image spent by a confirmed privacy transaction: not part of the rebuild.
  Hash32 kiP{}, txid{};
  kiP.fill(0x5a);
  txid.fill(0x77);
  {
    store::Batch b;
    ASSERT_TRUE(n->RingState->KISet->Add(&b, kiP, 7, txid));
    ASSERT_TRUE(n.db->WriteBatch(b));
  }
  // Taken after kiP is added, so the final equality also demands that this entry survives.
  const KeyDump synced = n.Dump();

  // Damage every family the rebuild owns: lost and stale entries alike.
  Hash32 junk{};
  junk.fill(0xee);
  const wire::BlockV1 b4 = n->loadBlock(hs[3]).value();
  ASSERT_TRUE(n.db->Del(dbkeys::UTXO(b4.Txns[0].TxID(), 0)));
  ASSERT_TRUE(n.db->Put(dbkeys::UTXO(junk, 0), Bytes{1, 2, 3}));
  ASSERT_TRUE(n.db->Put(dbkeys::Undo(junk), Bytes{0}));
  ASSERT_TRUE(n.db->Del(dbkeys::UndoByHeight(9, hs[8])));
  ASSERT_TRUE(n.db->Put(dbkeys::KeyImage(junk), Bytes{0x07}));  // a ring-input entry no block holds
  ASSERT_TRUE(n.db->Del(dbkeys::TxIndex(b4.Txns[0].TxID())));
  ASSERT_TRUE(n.db->Put(dbkeys::TxIndex(junk), Bytes(44, 0)));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(9), Bytes(8, 0xff)));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(99), Bytes(8, 0)));
  // One above the tip: rebuilding heights 0 to 30 would never overwrite this key, so only the wipe
  // can remove it.
  ASSERT_TRUE(n.db->Put(dbkeys::CanonHeight(31), junk));
  ASSERT_TRUE(n.db->Del(dbkeys::CanonHeight(30)));
  ASSERT_TRUE(n.db->Put(dbkeys::CanonHeight(30), hs[29]));
  // The expected wipe counts come from this dump, because stale entries are wiped and counted too
  // while deleted ones are not.
  const KeyDump damaged = n.Dump();
  ASSERT_NE(damaged, synced);

  LogCapture logs;
  auto st = n->ReindexCanonicalState();
  ASSERT_TRUE(st) << st.error().message();
  const KeyDump rebuilt = n.Dump();
  EXPECT_EQ(rebuilt, synced) << testing::DumpDiff(rebuilt, synced);
  EXPECT_TRUE(n->RingState->KISet->Has(kiP).value());

  // The order matters, since log lines are matched by index below.
  const std::string_view families[] = {"b2:utxo:", "b2:undo:", "b2:ki:", "b2:txi:", "b2:feerate:", "b2:canon:"};
  std::vector<std::string> want{Sprintf("[REINDEX] Tip height=30 hash=%x", hs[29])};
  for (std::string_view f : families) {
    want.push_back(Sprintf("[REINDEX] wiped %d keys for prefix %q", CountWiped(damaged, f), f));
  }
  want.push_back(Sprintf("[REINDEX] done. head=%x height=30 elapsed=", hs[29]));
  // One tip line, six wipe lines and one closing line make 8. The check must stop the test on a
  // mismatch because the loop indexes both vectors.
  ASSERT_EQ(logs.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(logs.lines[i].find(want[i]), std::string::npos) << logs.lines[i] << "\nwant: " << want[i];
  }
}

TEST(Reindex, RefusesBeforeWipingAnything) {
  params::ChainParams p = testing::EasyParams();
  // A small depth lets a short chain be pruned: with the tip at 12, the lowest height kept is 12 -
  // 4 = 8.
  p.MaxReorgDepth = 4;
  Node n(p);
  auto hs = n.Extend(12, 1);
  // With genesis put in front, hs[h] is the hash at height h.
  hs.insert(hs.begin(), n->CanonHash(0).value().value());

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string want;
  } cases[] = {
      {"missing canonical hash", [&] { ASSERT_TRUE(n.db->Del(dbkeys::CanonHeight(3))); },
       "missing canonical hash at height 3"},
      {"unreadable canonical block", [&] { ASSERT_TRUE(n.db->Put(dbkeys::BlockRawByHeight(6, hs[6]), Bytes{1, 2})); },
       Sprintf("load block %x at height 6: ", hs[6])},
      // A window of 1 is raised to the reorganisation depth: heights 0..7 go.
      {"pruned store", [&] { ASSERT_EQ(n->PruneNow({true, 1, {}}).value(), 8); },
       Sprintf("load block %x at height 0: missing block raw", hs[0])},
  };
  const KeyDump synced = n.Dump();
  for (const auto& tc : cases) {
    // Without this the first case's missing hash at height 3 would still be there and could hide
    // the later failures.
    Restore(n, synced);
    tc.damage();
    // Taken after the damage: a refusal must neither repair nor worsen the store.
    const KeyDump before = n.Dump();
    auto st = n->ReindexCanonicalState();
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().message().starts_with(tc.want)) << tc.name << ": " << st.error().message();
    EXPECT_EQ(n.Dump(), before) << tc.name;
  }
  Restore(n, synced);
  // Repeats the first case to check that the error can also be matched by kind, not just by its
  // text.
  ASSERT_TRUE(n.db->Del(dbkeys::CanonHeight(3)));
  auto st = n->ReindexCanonicalState();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrMissingCanonicalHash));

  Node empty(testing::EasyParams(), /*withGenesis=*/false);
  auto none = empty->ReindexCanonicalState();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no tip: chain not initialized");
}

// A confirmed privacy transfer: its key image, outputs, undo record and payload are no part of the
// rebuild and stay exactly as they were, so a second spend of the note is still refused.
TEST(Reindex, KeepsThePrivacyChainState) {
  constexpr uint64_t kFee = 2'000'000;
  Node n{testing::HalvingEveryBlock()};
  testing::RingWorld w;
  w.MintBlocks(n);
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, true);
  testing::Feed(n, testing::MineWithPayload(n.params, n.TipBI(), 1, {w.Mint(kFee).tx, t}));
  // Makes sure the key image was recorded before the rebuild; otherwise the comparison below would
  // say nothing about it.
  ASSERT_TRUE(n->RingState->KISet->Has(t.Vin[0].KeyImage).value());
  const KeyDump synced = n.Dump();

  {
    LogCapture quiet;
    ASSERT_TRUE(n->ReindexCanonicalState());
  }
  const KeyDump rebuilt = n.Dump();
  EXPECT_EQ(rebuilt, synced) << testing::DumpDiff(rebuilt, synced);

  const wire::XolunNativeTxV1 again = w.Transfer(w.mints[0].note, kFee, false);
  // The pool is new and empty, so the duplicate can only be found in the chain state it reads.
  auto pool = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  auto admitted = pool->AddTx(again, n.TipBI().Height + 1);
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(Is(admitted.error(), chainstate::ErrDuplicateKeyImage)) << admitted.error().message();

  const testing::PayloadBlock twice = testing::MineWithPayload(n.params, n.TipBI(), 2, {w.Mint(kFee).tx, again});
  // The outer result says whether the check could run; the inner verdict holds an error when the
  // payload is refused, so ASSERT_TRUE(verdict) expects a refusal.
  const auto verdict = n->CheckRingPayload(n.TipBI().Height + 1, twice.payload).value();
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(Is(*verdict, chainstate::ErrDuplicateKeyImage)) << verdict->message();
  n.Store(twice.block);
  {
    LogCapture quiet;
    // Delivery succeeds even though the payload is refused; the refusal shows up as the failed
    // mark read below.
    ASSERT_TRUE(testing::DeliverPayload(n, twice));
  }
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), twice.Hash()).value());
}

}  // namespace
}  // namespace kwo::chain
