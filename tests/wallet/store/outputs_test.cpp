// Owned outputs: writing, rediscovering, reading back, freezing and spending.
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "fixture.h"

namespace kwo::wallet::store {
namespace {

// Follows owned outputs through one store: PutDiscovered inserts rows or merges them by gidx, the
// reads return them, and the freeze and spend calls change the flags that decide what is spendable
// and what counts toward the balance. Rows the store would not write itself are made by editing
// the file through a raw connection, which is closed again before the store reads. Batches are
// stored whole or not at all. The last test runs the same calls from several threads on the one
// store.
TEST_F(StoreTest, OutputRoundTripsExactly) {
  OwnedOutput full = WithNote(MakeOutput(5, 100, 7777));
  full.IsChange = true;
  OwnedOutput bare = MakeOutput(6, 101);
  // The bare output checks the other side: empty fields must come back empty, without picking up
  // anything from the full output written in the same batch.
  bare.KeyImage.clear();
  bare.OneTimePriv.clear();
  bare.Memo.clear();
  ASSERT_TRUE(store_->PutDiscovered({full, bare}));
  ExpectSameOutput(store_->GetByGIDX(5).value(), full);
  ExpectSameOutput(store_->GetByGIDX(6).value(), bare);
}

TEST_F(StoreTest, UnsignedValuesAtOrAbove2To63ReadBackUnchanged) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // SQLite integers are signed 64-bit. The bits of kMax read as signed are -1, and those of 2^63
  // are the lowest negative value, so a range check or a clamp on the way in or out would show
  // here.
  OwnedOutput o = MakeOutput(kMax, uint64_t{1} << 63, kMax - 1);
  o.IsSpent = true;
  o.SpentAtHeight = kMax;
  o.SpentByTxID = Fill32(0xEE);
  ASSERT_TRUE(store_->PutDiscovered({o}));
  // The lookup key is kMax too, so the query has to convert the gidx in the same way as the write
  // did.
  ExpectSameOutput(store_->GetByGIDX(kMax).value(), o);
}

TEST_F(StoreTest, MissingPublicKeysAreStoredAsZeros) {
  OwnedOutput o = MakeOutput(1, 10);
  // Both columns are declared NOT NULL, so a missing key is read back as 32 zero bytes and not as
  // an empty value.
  o.TxPubKey.clear();
  o.OneTimePubKey.clear();
  ASSERT_TRUE(store_->PutDiscovered({o}));
  const OwnedOutput got = store_->GetByGIDX(1).value();
  EXPECT_EQ(got.TxPubKey, Bytes(32, 0));
  EXPECT_EQ(got.OneTimePubKey, Bytes(32, 0));
}

TEST_F(StoreTest, GetByGIDXOfAnAbsentIndex) {
  // Asking for one particular output that is absent is an error, and the message names the gidx.
  // The list calls return an empty list instead.
  auto r = store_->GetByGIDX(42);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOutputNotFound));
  EXPECT_EQ(r.error().message(), "wallet output not found: gidx=42");
}

// What a rediscovery (a rescan, or a sync after a send) does to a stored row.
struct UpsertCase {
  const char* name;
  // Shapes the row for the first write; the second write starts from a fresh MakeOutput, so
  // nothing set here carries over except through the database.
  std::function<void(OwnedOutput&)> stored;  // applied to MakeOutput(gidx, 50)
  std::function<void(OwnedOutput&)> again;   // applied to MakeOutput(gidx, 50)
  // Gets the row as read back after both writes.
  std::function<void(const OwnedOutput&)> check;
};

// The cases pin three rules. The spent and v3 flags are only ever raised, and a freeze ends here
// only by a spend. The memo, keys and note material change only when the new value is not empty.
// Plain facts such as amount and height take the new value.
TEST_F(StoreTest, RediscoveryMergesWithTheStoredRow) {
  const Hash32 spender = Fill32(0x5E);
  const std::vector<UpsertCase> cases = {
      {"spent output stays spent, keeps its height and id, is not frozen",
       [&](OwnedOutput& o) { o.IsSpent = true, o.SpentAtHeight = 60, o.SpentByTxID = spender; },
       [](OwnedOutput& o) { o.IsFrozen = true; },
       [&](const OwnedOutput& o) {
         // The second write says unspent with no height or spender, and the stored spend wins over
         // all three.
         EXPECT_TRUE(o.IsSpent);
         EXPECT_EQ(o.SpentAtHeight, 60u);
         EXPECT_EQ(o.SpentByTxID, spender);
         // The second write asked for a freeze, but the row is already spent, so the request is
         // dropped.
         EXPECT_FALSE(o.IsFrozen);
       }},
      {"spent output without a height or id takes the new ones",
       [](OwnedOutput& o) { o.IsSpent = true; },
       [&](OwnedOutput& o) { o.IsSpent = true, o.SpentAtHeight = 70, o.SpentByTxID = spender; },
       [&](const OwnedOutput& o) {
         EXPECT_TRUE(o.IsSpent);
         // An absent height or spender counts as not yet known, so a later discovery may fill it
         // in. In the case above 60 was known and stayed.
         EXPECT_EQ(o.SpentAtHeight, 70u);
         EXPECT_EQ(o.SpentByTxID, spender);
       }},
      {"a frozen unspent output rediscovered as spent is spent and unfrozen",
       [](OwnedOutput& o) { o.IsFrozen = true; },
       [&](OwnedOutput& o) { o.IsSpent = true, o.SpentAtHeight = 61; },
       [](const OwnedOutput& o) {
         EXPECT_TRUE(o.IsSpent);
         EXPECT_EQ(o.SpentAtHeight, 61u);
         // Becoming spent lifts the freeze in the same write, so the row is not left both spent
         // and frozen.
         EXPECT_FALSE(o.IsFrozen);
       }},
      {"empty memo, one-time key and note material keep the stored ones",
       [](OwnedOutput& o) { o = WithNote(o); },
       [](OwnedOutput& o) {
         o.Memo.clear();
         o.OneTimePriv.clear();
         o.KeyImage.clear();
         o.XolunRawCommitment.clear();
         o.XolunSpendSecret.clear();
         o.XolunSameWitnessSeed.clear();
         o.XolunMaskingSeed.clear();
         o.XolunEncryptedNote.clear();
       },
       [](const OwnedOutput& o) {
         // The check sees only the merged row, so it rebuilds the expected values from that row's
         // gidx and the height of 50 that both writes used.
         const OwnedOutput want = WithNote(MakeOutput(o.GIDX, 50));
         EXPECT_EQ(o.Memo, want.Memo);
         EXPECT_EQ(o.OneTimePriv, want.OneTimePriv);
         EXPECT_EQ(o.KeyImage, want.KeyImage);
         EXPECT_EQ(o.XolunRawCommitment, want.XolunRawCommitment);
         EXPECT_EQ(o.XolunSpendSecret, want.XolunSpendSecret);
         EXPECT_EQ(o.XolunSameWitnessSeed, want.XolunSameWitnessSeed);
         EXPECT_EQ(o.XolunMaskingSeed, want.XolunMaskingSeed);
         EXPECT_EQ(o.XolunEncryptedNote, want.XolunEncryptedNote);
         EXPECT_TRUE(o.XolunV3);  // sticky
       }},
      {"non-empty new values replace the stored ones",
       [](OwnedOutput& o) { o = WithNote(o); },
       [](OwnedOutput& o) {
         // Filling in the same note first leaves the fields below as the only differences from the
         // stored row.
         o = WithNote(o);
         o.Memo = "new memo";
         o.OneTimePriv = Bytes(32, 0xF1);
         o.XolunSpendSecret = Bytes(2064, 0xF2);
         // Amount, height and the change flag have no keep-if-empty rule and are simply
         // overwritten.
         o.Amount = 999;
         o.Height = 51;
         o.IsChange = true;
       },
       [](const OwnedOutput& o) {
         EXPECT_EQ(o.Memo, "new memo");
         EXPECT_EQ(o.OneTimePriv, Bytes(32, 0xF1));
         EXPECT_EQ(o.XolunSpendSecret, Bytes(2064, 0xF2));
         EXPECT_EQ(o.Amount, 999u);
         EXPECT_EQ(o.Height, 51u);
         EXPECT_TRUE(o.IsChange);
       }},
      {"a frozen unspent output rediscovered frozen stays frozen",
       [](OwnedOutput& o) { o.IsFrozen = true; }, [](OwnedOutput& o) { o.IsFrozen = true; },
       [](const OwnedOutput& o) {
         EXPECT_TRUE(o.IsFrozen);
         EXPECT_FALSE(o.IsSpent);
       }},
      {"a frozen unspent output rediscovered unfrozen stays frozen",
       [](OwnedOutput& o) { o.IsFrozen = true; }, [](OwnedOutput&) {},
       [](const OwnedOutput& o) { EXPECT_TRUE(o.IsFrozen); }},
      {"the v3 flag is never cleared", [](OwnedOutput& o) { o.XolunV3 = true; }, [](OwnedOutput&) {},
       [](const OwnedOutput& o) { EXPECT_TRUE(o.XolunV3); }},
  };
  uint64_t gidx = 0;
  for (const UpsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own gidx, from 1 to 8, and with it its own key image; a shared one would
    // break the UNIQUE constraint or merge with an earlier case.
    ++gidx;
    OwnedOutput stored = MakeOutput(gidx, 50);  // one row per case
    c.stored(stored);
    OwnedOutput again = MakeOutput(gidx, 50);
    c.again(again);
    // Two separate calls, so the second one meets a row already committed to the database.
    ASSERT_TRUE(store_->PutDiscovered({stored}));
    ASSERT_TRUE(store_->PutDiscovered({again}));
    c.check(store_->GetByGIDX(gidx).value());
  }
}

TEST_F(StoreTest, BatchWithAStoredKeyImageStoresNothing) {
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10)}));
  OwnedOutput thief = MakeOutput(3, 12);
  // Merging goes by gidx alone. A new gidx with a key image that is already stored is therefore a
  // conflict and not an update.
  thief.KeyImage = MakeOutput(1, 10).KeyImage;
  // The bad output sits in the middle, so gidx 2, already handled before it, must be rolled back,
  // and gidx 4 after it must not be stored. Only the original row remains.
  auto r = store_->PutDiscovered({MakeOutput(2, 11), thief, MakeOutput(4, 13)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), sqlite::ErrConstraint));
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: outputs.key_image");
  EXPECT_EQ(store_->ListRecentOutputs(0).value().size(), 1u);
  // The failed batch left no transaction open: the next one goes through.
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(2, 11)}));
  EXPECT_EQ(store_->ListRecentOutputs(0).value().size(), 2u);
}

TEST_F(StoreTest, OutputsWithoutKeyImagesLieSideBySide) {
  OwnedOutput a = MakeOutput(1, 10), b = MakeOutput(2, 10);
  a.KeyImage.clear();
  b.KeyImage.clear();
  ASSERT_TRUE(store_->PutDiscovered({a, b}));
  // UNIQUE lets any number of NULLs stand side by side, but two empty blobs would clash. An empty
  // key image therefore has to be stored as NULL.
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM outputs WHERE key_image IS NULL"), 2);
}

TEST_F(StoreTest, EmptyKeyImageBecomesNullAtTheNextOpen) {
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10), MakeOutput(2, 10)}));
  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    // Puts in the empty blob that the store itself would write as NULL. Only one row can have it,
    // since the column is UNIQUE.
    ASSERT_TRUE(conn.Exec("UPDATE outputs SET key_image = x''"
                          " WHERE gidx = 1"));
  }
  // The conversion is part of opening, so the store has to be opened again before the count
  // changes.
  reopen();
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM outputs WHERE key_image IS NULL"), 1);
  EXPECT_TRUE(store_->GetByGIDX(1).value().KeyImage.empty());
  // And the freed key image slot takes another output without one.
  OwnedOutput c = MakeOutput(3, 11);
  c.KeyImage.clear();
  EXPECT_TRUE(store_->PutDiscovered({c}));
}

// Rows the store never writes itself, as an older or damaged wallet may hold them.
TEST_F(StoreTest, ReadingToleratesShortBlobsAndRefusesABadTxid) {
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10), MakeOutput(2, 10)}));
  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    // Each value is wrong in its own way: two bytes where 32 belong, an empty blob, a short asset
    // id, and a spender that is not hex.
    ASSERT_TRUE(conn.Exec("UPDATE outputs SET commitment = x'0102', shared_secret = x'', "
                          "xolun_asset_id = x'A5A5', spent_by_txid = 'zz' WHERE gidx = 1"));
  }
  const OwnedOutput o = store_->GetByGIDX(1).value();
  Hash32 commitment{};
  // A short blob fills the field from the front and the rest stays zero: 01 02 and then 30 zero
  // bytes.
  commitment[0] = 1, commitment[1] = 2;
  EXPECT_EQ(o.Commitment, commitment);
  EXPECT_EQ(o.SharedSecret, Hash32{});
  EXPECT_EQ(o.XolunAssetID, Hash32{});  // only a 32-byte asset id is taken
  EXPECT_EQ(o.SpentByTxID, Hash32{});

  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    // This is valid hex but only 2 bytes long. An output's own txid must be complete, whereas a
    // bad spender id above was read as zeros.
    ASSERT_TRUE(conn.Exec("UPDATE outputs SET txid = 'abcd' WHERE gidx = 2"));
  }
  // One unreadable row fails the whole list, so a caller does not take a shortened list for the
  // full one. The error names the gidx to look for.
  for (auto r : {store_->ListSpendable(), store_->ListRecentOutputs(0)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad txid encoding for gidx=2");
  }
}

TEST_F(StoreTest, FreezingAndReleasing) {
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10, 100), MakeOutput(2, 10, 200), MakeOutput(3, 10, 400)}));
  WalletStore& ws = *store_;
  ASSERT_TRUE(ws.MarkFrozen(2));
  ASSERT_TRUE(ws.MarkFrozen(99));  // absent: no error
  EXPECT_EQ(store_->CountFrozen().value(), 1);
  ASSERT_EQ(ws.ListFrozen().value().size(), 1u);
  EXPECT_EQ(ws.ListFrozen().value()[0].GIDX, 2u);
  EXPECT_EQ(GIDXs(ws.ListSpendable()), (std::vector<uint64_t>{1, 3}));
  // The frozen 200 is left out of the balance as well as the spendable list: 100 + 400 = 500.
  // Releasing it brings back 700.
  EXPECT_EQ(store_->GetBalance().value(), 500u);

  ASSERT_TRUE(ws.ClearFrozenByGIDX(2));
  EXPECT_EQ(store_->CountFrozen().value(), 0);
  EXPECT_EQ(store_->GetBalance().value(), 700u);
}

TEST_F(StoreTest, ASpentOutputIsNeverFrozen) {
  OwnedOutput spent = MakeOutput(1, 10);
  spent.IsSpent = true;
  ASSERT_TRUE(store_->PutDiscovered({spent, MakeOutput(2, 10)}));
  // MarkFrozen sets the flag whatever the spent state, so the frozen list and the count have to
  // leave spent rows out themselves.
  ASSERT_TRUE(store_->MarkFrozen(1));
  EXPECT_TRUE(store_->GetByGIDX(1).value().IsFrozen);  // the flag is set ...
  EXPECT_TRUE(store_->ListFrozen().value().empty());   // ... but nothing counts it
  EXPECT_EQ(store_->CountFrozen().value(), 0);
  // Releasing a spent output changes nothing.
  ASSERT_TRUE(store_->ClearFrozenByGIDX(1));
  EXPECT_TRUE(store_->GetByGIDX(1).value().IsFrozen);
}

TEST_F(StoreTest, MarkKeyImageSpent) {
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10, 100), MakeOutput(2, 10, 200)}));
  ASSERT_TRUE(store_->MarkFrozen(1));
  const Hash32 spender = Fill32(0x66);
  scan::SpendMarker& marker = *store_;
  // The result is the number of rows changed. A key image that belongs to no stored output gives 0
  // and no error, so a caller can pass in images that are not the wallet's own.
  EXPECT_EQ(marker.MarkKeyImageSpent(MakeOutput(1, 10).KeyImage, spender, 77).value(), 1);
  EXPECT_EQ(marker.MarkKeyImageSpent(Bytes(32, 0x01), spender, 77).value(), 0);
  const OwnedOutput o = store_->GetByGIDX(1).value();
  EXPECT_TRUE(o.IsSpent);
  EXPECT_EQ(o.SpentAtHeight, 77u);
  EXPECT_EQ(o.SpentByTxID, spender);
  // Output 1 was frozen before the spend, and marking it spent clears that, as in a rediscovery.
  EXPECT_FALSE(o.IsFrozen);
  EXPECT_EQ(store_->GetBalance().value(), 200u);
}

TEST_F(StoreTest, ListRecentOutputsOrderAndLimit) {
  // Newest height first, then the higher gidx: the heights 10, 12, 12, 11 give the order 3, 2, 4,
  // 1.
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10), MakeOutput(2, 12), MakeOutput(3, 12), MakeOutput(4, 11)}));
  struct Case {
    int64_t limit;
    std::vector<uint64_t> want;
  };
  // Zero and negative limits both mean no limit, and a limit above the row count returns what
  // there is.
  for (const Case& c : {Case{0, {3, 2, 4, 1}}, Case{-5, {3, 2, 4, 1}}, Case{2, {3, 2}}, Case{9, {3, 2, 4, 1}}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(GIDXs(store_->ListRecentOutputs(c.limit)), c.want);
  }
}

// One store shared by threads: its single connection is used by one of them at a time.
TEST_F(StoreTest, ThreadsShareOneStore) {
  constexpr uint64_t kThreads = 4, kBatches = 20, kPerBatch = 25;
  // The threads only count failures; the checks themselves run on the main thread after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. The other captures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (uint64_t b = 0; b < kBatches; ++b) {
        std::vector<OwnedOutput> batch;
        // Each thread and batch gets its own block of 25 numbers: t = 1, b = 2, i = 3 gives (1 *
        // 20 + 2) * 25 + 3 = 553. No two writes share a gidx, so a lost write shows in the total.
        for (uint64_t i = 0; i < kPerBatch; ++i) batch.push_back(MakeOutput((t * kBatches + b) * kPerBatch + i, b));
        if (!store_->PutDiscovered(batch)) ++failures;
        if (!store_->ListSpendable()) ++failures;
        if (!store_->MarkFrozen(batch.front().GIDX)) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->ListRecentOutputs(0).value().size(), kThreads * kBatches * kPerBatch);
  // One output per batch was frozen, which makes 4 * 20 = 80.
  EXPECT_EQ(store_->CountFrozen().value(), int64_t(kThreads * kBatches));
}

}  // namespace
}  // namespace kwo::wallet::store
