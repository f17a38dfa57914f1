// The pool's consistency check: it holds through admission, refusal, eviction and removal, and a
// pool broken by hand is named by the invariant it breaks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "mempool/quiet_log.h"
#include "mempool/check.h"
#include "support/pool_fixture.h"

namespace kwo::mempool {
namespace {

using namespace testpool;

// A pool whose rules price every transaction alike, holding a one-input, a two-input and a
// three-input transaction.
struct CheckedPool : Pool {
  // Transaction i spends i key images, numbered from 16 x i: 16 for the first, 32 and 33 for the
  // second, 48 to 50 for the third. Their sizes are 1100, 1200 and 1300 bytes, and the fees rise
  // with i, so the first is the cheapest. The count limit of 3 is then exactly reached.
  CheckedPool() {
    rules->fakePrecheck = true;
    params.MaxMempoolTxs = 3;
    for (uint8_t i = 1; i <= 3; ++i) {
      std::vector<Hash32> kis;
      for (uint8_t j = 0; j < i; ++j) kis.push_back(H(uint8_t(16 * i + j)));
      txs.push_back(SyntheticV3(1000 + 100 * i, 100'000 * i, kis, i));
      EXPECT_TRUE(mp->AddTx(txs.back(), 5));
    }
  }
  // Moves the pool's totals by the given amounts.
  void Nudge(int64_t bytes, int64_t weight, int64_t vweight) {
    const InfoV21 i = mp->Info();
    // A negative amount becomes a large unsigned number, and the addition wraps round to the
    // intended subtraction.
    peer().SetTotals(i.Bytes + uint64_t(bytes), i.Weight + uint64_t(weight), i.VWeight + uint64_t(vweight));
  }
  void ExpectHealthy() {
    auto st = mp->Check();
    EXPECT_TRUE(st) << st.error().message();
  }
  std::vector<wire::XolunNativeTxV1> txs;
};

TEST(PoolCheck, HoldsThroughEveryOperation) {
  Quiet q;
  CheckedPool p;
  p.ExpectHealthy();
  EXPECT_FALSE(p->AddTx(p.txs[0], 5));  // already pooled: remembered, still pooled
  p.ExpectHealthy();
  EXPECT_FALSE(p->AddTx(SyntheticV3(900, 50, {H(16)}), 5));  // key-image conflict
  p.ExpectHealthy();
  // A fourth transaction exceeds the limit of 3, so the first one, with the lowest rate, has to
  // go.
  EXPECT_TRUE(p->AddTx(SyntheticV3(900, 900'000, {H(99)}), 5));  // evicts the cheapest
  EXPECT_EQ(p->Info().Evicted, 1u);
  p.ExpectHealthy();
  p->RemoveTx(p.txs[2].TxID());
  // The second removal finds nothing and must not subtract from the totals again.
  p->RemoveTx(p.txs[2].TxID());
  p.ExpectHealthy();
  p.peer().Rejects().SetCapacity(1);
  p.ExpectHealthy();
  for (const auto& id : p->TxIDBytes()) p->RemoveTx(id);
  EXPECT_TRUE(p.peer().KeyImageSpend().empty());
  p.ExpectHealthy();
}

TEST(PoolCheck, BrokenPoolsAreNamed) {
  Quiet q;
  struct Case {
    std::string name;
    // Should break one invariant and leave the others intact, since Check reports a single error.
    std::function<void(CheckedPool&)> breakIt;
    const ErrorId* want;
  };
  // H(33) belongs to the second transaction. Whether it is dropped or handed to the first, the
  // second's tag is no longer mapped to it, so both cases expect the same error. The byte limit of
  // 3000 lies below the 3600 bytes held.
  const std::vector<Case> cases = {
      {"byte total", [](CheckedPool& p) { p.Nudge(1, 0, 0); }, &ErrCheckTotalBytes},
      {"weight total", [](CheckedPool& p) { p.Nudge(0, -1, 0); }, &ErrCheckTotalWeight},
      {"virtual weight total", [](CheckedPool& p) { p.Nudge(0, 0, 5); }, &ErrCheckTotalVWeight},
      {"key image dropped from the map", [](CheckedPool& p) { p.peer().KeyImageSpend().erase(H(33)); },
       &ErrCheckKeyImageUnmapped},
      {"key image mapped to another transaction",
       [](CheckedPool& p) { p.peer().KeyImageSpend()[H(33)] = p.txs[0].TxID(); }, &ErrCheckKeyImageUnmapped},
      {"key image nobody pooled spends",
       [](CheckedPool& p) { p.peer().KeyImageSpend()[H(200)] = p.txs[1].TxID(); }, &ErrCheckKeyImageStale},
      {"key image of a removed transaction",
       [](CheckedPool& p) {
         // Copied before the erase, because its sizes are needed to correct the totals. Without
         // that correction a wrong total could be reported in place of the leftover key image.
         const EntryV21 gone = p.peer().TxMap().at(p.txs[0].TxID());
         p.peer().TxMap().erase(gone.TxID);
         p.Nudge(-int64_t(gone.RawBytes), -int64_t(gone.Weight), -int64_t(gone.VWeight));
       },
       &ErrCheckKeyImageStale},
      {"entry under another txid",
       [](CheckedPool& p) {
         auto node = p.peer().TxMap().extract(p.txs[1].TxID());
         // Renames the key alone; the entry inside still carries its own txid.
         node.key() = H(7);
         p.peer().TxMap().insert(std::move(node));
       },
       &ErrCheckEntryKey},
      {"entry fee", [](CheckedPool& p) { p.peer().TxMap().at(p.txs[2].TxID()).Fee += 1; }, &ErrCheckEntryFields},
      {"over the count limit", [](CheckedPool& p) { p.params.MaxMempoolTxs = 2; }, &ErrCheckCapacity},
      {"over the byte limit", [](CheckedPool& p) { p.params.MaxMempoolBytes = 3000; }, &ErrCheckCapacity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPool p;
    // Proves that the error found below comes from breakIt and was not there before.
    p.ExpectHealthy();
    c.breakIt(p);
    auto st = p->Check();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().message();
  }
}

TEST(PoolCheck, RememberedRejectionsStayInStepWithTheirAgeOrder) {
  RejectMemory m(4);
  // Mixes new reasons, renewals and removals around a capacity of 4. The last round leaves 7, 9
  // and 4 in order of age, so shrinking to 2 drops 7.
  for (uint8_t i = 0; i < 10; ++i) {
    m.Set(H(i), "r");
    if (i % 3 == 0) m.Set(H(uint8_t(i / 2)), "again");
    if (i % 4 == 1) m.Erase(H(uint8_t(i - 1)));
    auto st = m.Check();
    ASSERT_TRUE(st) << int(i) << ": " << st.error().message();
    EXPECT_LE(m.size(), 4u);
  }
  m.SetCapacity(2);
  EXPECT_TRUE(m.Check());
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace kwo::mempool
