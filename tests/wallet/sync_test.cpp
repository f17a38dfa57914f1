/*
 * Runs wallet sync and rescan against a chain held in memory and checks which outputs the wallet
 * ends up owning, where its checkpoint stands and what was read from the chain. A test fills a
 * MemorySource, syncs the wallet in the fixture's temporary directory, then opens the wallet
 * database again to inspect the result. The source logs the reads it serves, so tests can also
 * prove that something was not read. Block hashes carry a fork number, which is how a
 * reorganisation is staged. The last tests cover the status summary and the cutover height taken
 * from the environment.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/lattice_proof_fixture.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"
#include "wallet/sync.h"
#include "wallet_fixture.h"

namespace kwo::wallet {
namespace {

// Writes v into bytes 0 to 7, low byte first, and salt into byte 31, so the same number gives
// unrelated-looking values for different uses. H(5, 1) has 5 in byte 0 and 1 in byte 31, and
// differs from H(5, 2) only at the end.
Hash32 H(uint64_t v, uint8_t salt = 0) {
  Hash32 h{};
  for (int i = 0; i < 8; ++i) h[i] = uint8_t(v >> (8 * i));
  h[31] = salt;
  return h;
}

// A chain's outputs in memory: records by index (gaps allowed), block hashes by height, and the
// calls made, with an optional failure of the n-th range read.
class MemorySource final : public OutputSource {
 public:
  std::map<uint64_t, OutputRecord> outs;
  std::map<uint64_t, Hash32> blocks;
  // Reported as the chain's total whatever outs holds, so indexes missing from the map still
  // count.
  uint64_t count = 0;
  bool emptyRanges = false;
  int failRangeCall = 0;  // 1-based; 0 never
  int rangeCalls = 0;
  uint64_t recordsHanded = 0;
  std::vector<uint64_t> singleReads;

  Result<uint64_t> GetOutCount() override { return count; }
  Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t gidx) override {
    // Logged before the lookup, so a request for a missing index shows up as well.
    singleReads.push_back(gidx);
    auto it = outs.find(gidx);
    if (it == outs.end()) return std::optional<OutputRecord>();
    return std::optional<OutputRecord>(it->second);
  }
  Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                         uint64_t* total) override {
    // Counting comes before the comparison below: the first call is number 1, and a failRangeCall
    // of 0 can't match.
    ++rangeCalls;
    *total = count;
    if (failRangeCall == rangeCalls) return Fail(Error("range read failed"));
    if (emptyRanges) return Ok();
    // lower_bound starts at the first existing index at or after start, so gaps are skipped and
    // don't use up the limit. The limit is compared with the vector's whole size, so the caller
    // has to pass it in empty to get a full batch.
    for (auto it = outs.lower_bound(start); it != outs.end() && it->first < count && records->size() < limit; ++it) {
      records->push_back(it->second);
    }
    recordsHanded += records->size();
    return Ok();
  }
  Result<std::optional<Hash32>> GetBlockHash(uint64_t height) override {
    auto it = blocks.find(height);
    if (it == blocks.end()) return std::optional<Hash32>();
    return std::optional<Hash32>(it->second);
  }
  // Every height up to the highest block has a block; spends lists the transactions of some.
  std::map<uint64_t, std::vector<BlockSpend>> spends;
  // Heights in the order they were asked for, repeats included, so a test can tell a second read
  // of a block from a first.
  std::vector<uint64_t> spendReads;
  Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t height) override {
    spendReads.push_back(height);
    // No value means there is no block at that height, while an empty list means a block without
    // spends. With blocks 0 to 9, height 9 gives a list and height 10 gives no value.
    if (blocks.empty() || height > blocks.rbegin()->first) return std::optional<std::vector<BlockSpend>>();
    auto it = spends.find(height);
    return std::optional<std::vector<BlockSpend>>(it == spends.end() ? std::vector<BlockSpend>{} : it->second);
  }

  // An output nobody owns, with its block.
  void AddForeign(uint64_t gidx, uint64_t height, uint8_t fork = 0) {
    // The fork changes only the transaction id (0x80 becomes 0x81 in the last byte); key and
    // commitment below depend on the index alone. A replaced output therefore differs from the old
    // one by its id and its block hash.
    OutputRecord r{gidx, height, H(gidx, uint8_t(0x80 | fork)), 0, {}};
    r.Output.OneTimePub = H(gidx, 1);
    r.Output.Commitment = H(gidx, 2);
    r.Output.ECDHInfo = Bytes(40, uint8_t(gidx));
    Put(r, fork);
  }
  void Put(const OutputRecord& r, uint8_t fork = 0) {
    outs[r.GIDX] = r;
    // The hash is built from height and fork, not from the block's contents, and the latest Put
    // for a height decides it. Adding an output under the same fork leaves the hash as it was;
    // fork 1 at height 26 turns salt 0x40 into 0x41.
    blocks[r.Height] = H(r.Height, uint8_t(0x40 | fork));
    // Replacing an output below the top leaves the total alone; a new top index raises it to that
    // index plus one.
    count = std::max(count, r.GIDX + 1);
  }
};

// A wallet directory and coinbase mints sealed to its ML-KEM key.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed entropy gives the same keys in each test, and lets a test create a second wallet with
    // the same keys by passing TestEntropy(7) again.
    auto cfg = CreateRingWalletFromEntropy(dir_.path(), &MainParams(), TestEntropy(7));
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto pub = walletMLKEMPubBytes(&*cfg);
    ASSERT_TRUE(pub);
    me_.pk = *pub;
    auto priv = HexDecode(cfg->MLKEMPriv);
    ASSERT_TRUE(priv);
    // me_ now holds the wallet's own key pair, so mints made for it can be opened by the wallet
    // under test.
    me_.sk = *priv;
  }

  // An owned output (a mint of amount) at gidx and height.
  void AddMine(MemorySource& src, uint64_t gidx, uint64_t height, uint64_t amount = 1000, uint8_t fork = 0) {
    lattice_test::Mint m = lattice_test::MintTo(toy_, me_, amount);
    // The index inside toy_ serves only to fetch the minted output; the record carries the
    // caller's gidx. An existing record at that gidx is overwritten, which is how tests place
    // owned outputs among foreign ones.
    OutputRecord r{gidx, height, H(gidx, uint8_t(0xa0 | fork)), 0, toy_.Output(m.note.gidx)};
    src.Put(r, fork);
  }

  // Opens the wallet database for this one read and closes it again, so no handle stays open
  // between syncs. The helpers below work the same way.
  store::SyncCheckpoint Checkpoint() {
    auto w = OpenRingSQLite(dir_.path());
    EXPECT_TRUE(w);
    auto cp = w->Store->GetCheckpoint();
    w->Store->Close();
    return cp.value_or(store::SyncCheckpoint{});
  }
  void SetCheckpoint(const store::SyncCheckpoint& cp) {
    auto w = OpenRingSQLite(dir_.path());
    ASSERT_TRUE(w->Store->SetCheckpoint(cp));
    w->Store->Close();
  }
  std::set<uint64_t> Owned() {
    auto w = OpenRingSQLite(dir_.path());
    auto all = w->Store->ListRecentOutputs(0);
    w->Store->Close();
    // A set, so tests compare membership and don't depend on the order of the listing.
    std::set<uint64_t> out;
    for (const auto& o : all.value_or(std::vector<store::OwnedOutput>{})) out.insert(o.GIDX);
    return out;
  }

  testing::TempDir dir_;
  lattice_test::Chain toy_;
  lattice_test::Recipient me_;
};

// A source of n foreign outputs, ten per block, with owned ones at the given indexes.
MemorySource Foreign(uint64_t n) {
  MemorySource s;
  // Output i sits at height i / 10: Foreign(50) fills heights 0 to 4, and height 4 holds outputs
  // 40 to 49.
  for (uint64_t i = 0; i < n; ++i) s.AddForeign(i, i / 10);
  return s;
}

TEST_F(Sync, FindsOwnedOutputsAndStoresTheBlockUnderTheCheckpoint) {
  MemorySource src = Foreign(50);
  AddMine(src, 3, 0, 700);
  AddMine(src, 27, 2, 300);
  std::vector<SyncProgress> seen;
  // Fifty outputs in batches of 16 end at 16, 32, 48 and 50, hence four progress reports. The
  // limit of 0 sets no bound, as the sync reaches the total.
  auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 16, [&](const SyncProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok()) << out.Err->message();
  EXPECT_EQ(out.Discovered, 2u);
  EXPECT_EQ(Owned(), (std::set<uint64_t>{3, 27}));
  const store::SyncCheckpoint cp = Checkpoint();
  EXPECT_EQ(cp.CumulativeOutputCount, 50u);
  // The height is that of the last output read: 49 / 10 is 4.
  EXPECT_EQ(cp.Height, 4u);
  EXPECT_EQ(cp.BlockHash, src.blocks[4]);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].StartGIDX, 0u);
  EXPECT_EQ(seen[1].CurrentGIDX, 32u);
  EXPECT_EQ(seen[1].Processed, 32u);
  EXPECT_EQ(seen.back().Discovered, 2u);

  auto status = RingWalletStatus(dir_.path());
  ASSERT_TRUE(status);
  // The balance is 700 + 300 from the two mints; the foreign outputs add nothing.
  EXPECT_EQ((*status)["balance"], 1000u);
  EXPECT_EQ((*status)["spendable_outputs"], 2u);
  EXPECT_EQ((*status)["checkpoint_gidx"], 50u);

  // The checkpoint already stands at 50, so a second run has nothing left to find.
  auto again = SyncRingWalletFromSource(&src, dir_.path(), 0, 16, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Discovered, 0u);
}

TEST_F(Sync, PositionEdgeCases) {
  {  // Checkpoint at the total: nothing read, one report.
    MemorySource src = Foreign(40);
    // Height 3 with its real hash matches the source, so the position is accepted as it stands.
    SetCheckpoint({3, 40, src.blocks[3]});
    std::vector<SyncProgress> seen;
    auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 0, [&](const SyncProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(src.rangeCalls, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].StartGIDX, 40u);
    EXPECT_EQ(seen[0].CurrentGIDX, 40u);
    EXPECT_EQ(seen[0].TotalOuts, 40u);
    EXPECT_EQ(seen[0].Processed, 0u);
  }
  {  // A limit of 100 with 1,000 outstanding.
    // The case above left the position at 40; clearing it makes this one start from index 0.
    SetCheckpoint({});
    MemorySource src = Foreign(1000);
    auto out = SyncRingWalletFromSource(&src, dir_.path(), 100, 30, {});
    ASSERT_TRUE(out.ok());
    // Batches of 30 don't divide 100, so the last request has to shrink: 30 + 30 + 30 + 10.
    // Reading a full fourth batch would hand out 120.
    EXPECT_EQ(src.recordsHanded, 100u);
    EXPECT_EQ(Checkpoint().CumulativeOutputCount, 100u);
  }
  {  // A checkpoint beyond the source's count restarts at index 0.
    MemorySource src = Foreign(3000);
    AddMine(src, 5, 0);
    SetCheckpoint({900, 5000, {}});
    auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.Discovered, 1u);
    EXPECT_EQ(Checkpoint().CumulativeOutputCount, 3000u);
  }
  {  // An empty range while outputs are outstanding ends without moving the checkpoint.
    // Builds on the checkpoint of 3000 left by the case above. This source gives height 299 the
    // same hash, so the position still holds and ten outputs are outstanding.
    MemorySource src = Foreign(3010);
    src.emptyRanges = true;
    auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(Checkpoint().CumulativeOutputCount, 3000u);
  }
}

TEST_F(Sync, SiblingAtABatchEdgeIsFetched) {
  MemorySource src = Foreign(4);
  src.outs[2].TxID = src.outs[1].TxID;  // outputs 1 and 2 belong to one transaction
  src.outs[2].Vout = 1;
  // A batch size of 1 puts each output in a batch of its own, which separates the two that share a
  // transaction.
  auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 1, {});
  ASSERT_TRUE(out.ok());
  // Record 1's sibling lies in the next batch and record 2's in the previous one.
  EXPECT_NE(std::find(src.singleReads.begin(), src.singleReads.end(), 2u), src.singleReads.end());
  EXPECT_NE(std::find(src.singleReads.begin(), src.singleReads.end(), 1u), src.singleReads.end());
  // With a whole transaction in the batch no single record is read.
  src.singleReads.clear();
  // Without this the position would already be at the total, nothing would be read, and the check
  // below would pass for the wrong reason.
  SetCheckpoint({});
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {}).ok());
  EXPECT_EQ(std::count(src.singleReads.begin(), src.singleReads.end(), 1u) +
                std::count(src.singleReads.begin(), src.singleReads.end(), 2u),
            0);
}

TEST_F(Sync, FailureInTheThirdBatchKeepsTheFirstTwo) {
  MemorySource src = Foreign(50);
  AddMine(src, 4, 0);
  AddMine(src, 15, 1);
  AddMine(src, 25, 2);
  // Batches of ten cover 0 to 9 and 10 to 19; the third read, from 20, fails before output 25 is
  // seen.
  src.failRangeCall = 3;
  auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 10, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err->message(), "range read failed");
  // The result keeps its count beside the error. Each finished batch is stored with its own
  // checkpoint, so the next sync can go on from 20.
  EXPECT_EQ(out.Discovered, 2u);
  EXPECT_EQ(Owned(), (std::set<uint64_t>{4, 15}));
  EXPECT_EQ(Checkpoint().CumulativeOutputCount, 20u);
}

TEST_F(Sync, FirstIndexOfAHeight) {
  MemorySource src = Foreign(2500);
  auto zero = findFirstGIDXForHeight(&src, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(src.rangeCalls, 0);
  // Ten outputs per block put the first one of height 120 at 1200. An error would become 0 here
  // and fail the comparison.
  EXPECT_EQ(findFirstGIDXForHeight(&src, 120).value_or(0), 1200u);
  // A height above the chain yields the total, one past the last index.
  EXPECT_EQ(findFirstGIDXForHeight(&src, 9999).value_or(0), 2500u);
  EXPECT_FALSE(findFirstGIDXForHeight(nullptr, 1));
}

TEST_F(Sync, RescanForgetsFromTheHeightAndReadsAgain) {
  MemorySource src = Foreign(1200);
  AddMine(src, 50, 5);
  AddMine(src, 1005, 100);
  AddMine(src, 1100, 110);
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {}).ok());
  std::vector<SyncProgress> seen;
  // Height 100 begins at output 1000. Output 50 lies at height 5, so it is kept and not counted;
  // 1005 and 1100 are dropped and found again, which makes two discoveries.
  auto out = RescanRingWalletFromSource(&src, dir_.path(), 100, 64, [&](const SyncProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Discovered, 2u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].StartGIDX, 1000u);
  EXPECT_EQ(Owned(), (std::set<uint64_t>{50, 1005, 1100}));
  EXPECT_EQ(Checkpoint().CumulativeOutputCount, 1200u);
}

TEST_F(Sync, ReorganisedSourceIsReadAgain) {
  MemorySource src = Foreign(300);
  AddMine(src, 120, 12);
  AddMine(src, 290, 29);
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {}).ok());
  ASSERT_EQ(Owned(), (std::set<uint64_t>{120, 290}));
  // Blocks 25 and up are replaced: output 290 is gone, another one of ours appears at 260.
  for (uint64_t i = 250; i < 300; ++i) src.AddForeign(i, i / 10, 1);
  // Fork 1 is needed here as well, because adding this output rewrites the hash of block 26 and
  // fork 0 would bring the old one back.
  AddMine(src, 260, 26, 500, 1);
  auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {});
  ASSERT_TRUE(out.ok()) << out.Err->message();
  EXPECT_EQ(Owned(), (std::set<uint64_t>{120, 260}));
  EXPECT_EQ(Checkpoint().BlockHash, src.blocks[29]);
}

// The spend scan: owned outputs get their key images, each block's transactions are read once,
// an input revealing an owned key image marks that output spent (also in a wallet restored from
// the same words, in its first sync), and a reorganisation that drops the spend undoes it.
TEST_F(Sync, SpendsAreReadFromEachBlockOnce) {
  MemorySource src = Foreign(100);  // heights 0 to 9
  AddMine(src, 13, 1, 700);
  AddMine(src, 57, 5, 300);
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 16, {}).ok());
  std::vector<uint64_t> all(10);
  for (uint64_t h = 0; h < 10; ++h) all[h] = h;
  // Batches of 16 end in the middle of blocks of ten, yet each height shows up once and in rising
  // order.
  EXPECT_EQ(src.spendReads, all);

  auto output = [&](const std::string& dir, uint64_t gidx) {
    auto w = OpenRingSQLite(dir);
    EXPECT_TRUE(w);
    auto o = w->Store->GetByGIDX(gidx);
    w->Store->Close();
    EXPECT_TRUE(o);
    return o.value_or(store::OwnedOutput{});
  };
  const store::OwnedOutput mine = output(dir_.path(), 13);
  ASSERT_EQ(mine.KeyImage.size(), 32u);
  EXPECT_NE(output(dir_.path(), 57).KeyImage, mine.KeyImage);
  Hash32 ki{};
  std::copy(mine.KeyImage.begin(), mine.KeyImage.end(), ki.begin());

  // Two more blocks; the second spends output 13 (among a foreign input).
  for (uint64_t i = 100; i < 120; ++i) src.AddForeign(i, i / 10);
  const Hash32 spender = H(777, 9);
  // The foreign key image stands first, so a scan that looked only at a transaction's first input
  // would miss the spend.
  src.spends[11] = {BlockSpend{.TxID = spender, .KeyImages = {H(5, 5), ki}}};
  src.spendReads.clear();
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 16, {}).ok());
  EXPECT_EQ(src.spendReads, (std::vector<uint64_t>{10, 11}));
  const store::OwnedOutput spent = output(dir_.path(), 13);
  EXPECT_TRUE(spent.IsSpent);
  EXPECT_EQ(spent.SpentAtHeight, 11u);
  EXPECT_EQ(spent.SpentByTxID, spender);
  // Output 13 was worth 700 of the 1000, which leaves 300.
  EXPECT_EQ(RingWalletStatus(dir_.path()).value()["balance"], 300u);
  // Nothing new: no block is read again.
  src.spendReads.clear();
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 16, {}).ok());
  EXPECT_TRUE(src.spendReads.empty());

  // The same words in a fresh wallet: one sync from the start knows the spend.
  testing::TempDir restored;
  ASSERT_TRUE(CreateRingWalletFromEntropy(restored.path(), &MainParams(), TestEntropy(7)));
  // Equal entropy gives equal key images. The output lies in block 1 and its spend in block 11, so
  // a single run has to find both.
  ASSERT_TRUE(SyncRingWalletFromSource(&src, restored.path(), 0, 0, {}).ok());
  EXPECT_TRUE(output(restored.path(), 13).IsSpent);
  EXPECT_EQ(RingWalletStatus(restored.path()).value()["balance"], 300u);
  EXPECT_EQ(RingWalletStatus(restored.path()).value()["spendable_outputs"], 1u);

  // Block 11 is replaced by one without the spend.
  src.spends.erase(11);
  // Removing the spend does not alter the block's hash in this source; adding the outputs again
  // under fork 1 does, and that lets the sync notice.
  for (uint64_t i = 110; i < 120; ++i) src.AddForeign(i, 11, 1);
  ASSERT_TRUE(SyncRingWalletFromSource(&src, dir_.path(), 0, 16, {}).ok());
  EXPECT_FALSE(output(dir_.path(), 13).IsSpent);
  EXPECT_EQ(RingWalletStatus(dir_.path()).value()["balance"], 1000u);
}

TEST_F(Sync, UnusableKeyFailsBeforeReading) {
  struct Case {
    std::string key;
    std::string error;
  };
  // The third key is not hex. The fourth is valid hex but decodes to 63 bytes, so it reaches the
  // check of the key itself.
  const Case cases[] = {{"", "wallet ML-KEM private key missing"},
                        {"  \n", "wallet ML-KEM private key missing"},
                        {"zz", "bad wallet ML-KEM private key"},
                        {std::string(126, 'a'), "bad wallet ML-KEM private key"}};
  auto cfg = LoadRingWallet(RingWalletPath(dir_.path()));
  ASSERT_TRUE(cfg);
  for (const Case& c : cases) {
    // A fresh copy of the good configuration for each case, so only the key under test is wrong.
    RingWalletConfig broken = *cfg;
    broken.MLKEMPriv = c.key;
    ASSERT_TRUE(SaveRingWallet(RingWalletPath(dir_.path()), &broken));
    MemorySource src = Foreign(20);
    auto out = SyncRingWalletFromSource(&src, dir_.path(), 0, 0, {});
    ASSERT_FALSE(out.ok()) << c.key;
    EXPECT_EQ(out.Err->message(), c.error);
    auto re = RescanRingWalletFromSource(&src, dir_.path(), 0, 0, {});
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(re.Err->message(), c.error);
    // Both calls have to reject the key before the first range read, or a wallet unable to
    // recognise its outputs would move its checkpoint past them.
    EXPECT_EQ(src.rangeCalls, 0);
    EXPECT_EQ(Checkpoint().CumulativeOutputCount, 0u);
  }
}

TEST_F(Sync, StatusCountsRecentSendsAndMemos) {
  auto w = OpenRingSQLite(dir_.path());
  ASSERT_TRUE(w);
  for (uint8_t i = 0; i < 6; ++i) {
    store::SentTransaction s;
    s.TxID = H(i);
    s.State = "pending";
    s.UpdatedAt = 1000 + i;
    ASSERT_TRUE(w->Store->PutSentTransaction(s));
  }
  std::vector<store::OwnedOutput> outs;
  for (uint64_t i = 0; i < 9; ++i) {
    store::OwnedOutput o;
    o.GIDX = i;
    o.Height = i;
    o.Amount = 10;
    o.KeyImage = Bytes(32, uint8_t(i + 1));
    o.Memo = i == 7 ? "  " : "memo " + std::to_string(i);
    o.IsChange = i == 8;
    outs.push_back(o);
  }
  ASSERT_TRUE(w->Store->PutDiscovered(outs));
  w->Store->Close();
  auto st = RingWalletStatus(dir_.path());
  ASSERT_TRUE(st);
  // Six sends are pending, but the count covers only the five recent ones that the status lists.
  EXPECT_EQ((*st)["pending_outgoing"], 5);
  EXPECT_EQ((*st)["recent_sent"].size(), 5u);
  const auto& memos = (*st)["recent_received_memos"];
  ASSERT_EQ(memos.size(), 5u);
  // Walking down from the newest gives 6, 5, 4, 3 and 2; the list stops at five entries.
  EXPECT_EQ(memos[0]["gidx"], 6u);  // 8 is change, 7 has a blank memo
  EXPECT_EQ(memos[4]["gidx"], 2u);
  // Outputs without proof material are decrypted but not spendable.
  EXPECT_EQ((*st)["balance"], 0u);
  // Change and the output with the blank memo count here too: nine outputs of 10 make 90.
  EXPECT_EQ((*st)["decrypted_outputs"], 9u);
  EXPECT_EQ((*st)["total_decrypted_balance"], 90u);
}

// The first variable decides as soon as it is not empty, even if it doesn't parse: "abc" gives 0
// and the 77 is not consulted. Surrounding blanks are ignored, and a negative number counts as
// unparsable.
TEST(CutoverHeight, FirstVariableWinsAndMustParse) {
  struct Case {
    const char* first;
    const char* second;
    uint64_t want;
  };
  const Case cases[] = {{"abc", "77", 0}, {" 12 ", "77", 12}, {"", "77", 77}, {"", "", 0}, {"-5", "", 0}};
  for (const Case& c : cases) {
    // Setting an empty string leaves the variable defined, so the cases with "" show that empty is
    // treated like absent.
    setenv("KWO_V19_CUTOVER_HEIGHT", c.first, 1);
    setenv("KWO_V19_STATE_MIGRATION_CUTOVER_HEIGHT", c.second, 1);
    EXPECT_EQ(v19CutoverHeightCO(), c.want) << c.first << "/" << c.second;
  }
  // The environment belongs to the whole process, so it is cleared for the tests that run
  // afterwards.
  unsetenv("KWO_V19_CUTOVER_HEIGHT");
  unsetenv("KWO_V19_STATE_MIGRATION_CUTOVER_HEIGHT");
}

}  // namespace
}  // namespace kwo::wallet
