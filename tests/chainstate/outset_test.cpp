/*
 * Checks the output set and the key-image set against a RocksDB store, looking at the raw records
 * as well as at the answers. Tests queue records in a batch, write it, and then compare single
 * keys, whole dumps or the counts kept by counter_, which show whether an answer came from an
 * index entry or from a walk of the set. Whether a write goes through the set or straight to db_
 * matters: the set remembers misses and the index marker, and a direct write leaves that memory as
 * it was. The later tests take the commitment index apart and rebuild it, then repair sets with
 * repeated or missing outputs, undo records included.
 */
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "blocks.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "chainstate/undo.h"
#include "dbkeys/dbkeys.h"
#include "fixture.h"
#include "wire/varint.h"

namespace kwo::chainstate {
namespace {

using namespace testing;

// An index entry holds its output number as eight big-endian bytes, so BE(1) is seven zero bytes
// and a 1. Tests compare raw entries with this.
Bytes BE(uint64_t v) {
  Bytes b;
  PutU64BE(b, v);
  return b;
}

// n goes into both the first field and the hash, so records made with different n differ even when
// vout is the same. The repair tests rely on that to make outputs that are not repeats of one
// another.
OutMeta Meta(uint64_t n, uint16_t vout = 0) { return OutMeta{uint32_t(n), Num(n, 0x7D), vout, false}; }

class OutSetTest : public DBTest {
 protected:
  // Stores outputs 0..outs.size()-1 with metadata and index entries and sets the count.
  void Store(const std::vector<std::pair<wire::TxOutXolunNative, OutMeta>>& outs) {
    // Outputs and count go into one batch and land together. The index-built marker is not part of
    // it, so after Store alone a hash without an entry still leads to a walk.
    store::Batch b;
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to stay
    // void.
    for (size_t g = 0; g < outs.size(); ++g) ASSERT_TRUE(set_.PutOutput(&b, g, outs[g].first, outs[g].second));
    set_.setOutCountBatch(&b, outs.size());
    ASSERT_TRUE(set_.WriteBatch(b));
  }

  // db_ belongs to the base class and so exists before set_ takes its address. SetUp later assigns
  // the opened store into that same object, which keeps the pointer good.
  OutSet set_{&db_};
};

// GetOutput answers in two layers: the outer result says the read worked, the inner optional is
// empty because there is no such output. A count that was never written reads as 0.
TEST_F(OutSetTest, FreshSetIsEmpty) {
  EXPECT_EQ(*set_.GetOutCount(), 0u);
  auto got = set_.GetOutput(0);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(OutSetTest, RecordsRoundTrip) {
  auto two = TwoHashOut(3);
  // 70000 does not fit in 16 bits and 0xfffe needs both bytes of the position, so a record that
  // cut either one short would not compare equal.
  OutMeta m{70000, Fill(0x33), 0xfffe, true};
  Store({{PlainOut(1), Meta(1)}, {two, m}});
  EXPECT_EQ(*set_.GetOutCount(), 2u);
  auto got = *set_.GetOutput(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Out, two);
  EXPECT_EQ(got->Meta, m);
  EXPECT_EQ(encodeOutMeta(m).size(), kOutMetaBytes);
  EXPECT_EQ((*db_.Get(dbkeys::OutCount()))->size(), 8u);
}

TEST_F(OutSetTest, DecodingFaults) {
  Bytes out = encodeOutput(PlainOut(1));
  Bytes trailing = out;
  trailing.push_back(0);
  // 64 bytes fill the fixed part (63 is the short case below), then comes a length one above the
  // limit with no data behind it. ErrTooLarge must therefore come from checking the length, before
  // reading that many bytes.
  Bytes hugeEcdh(64, 1);
  wire::AppendVarInt(hugeEcdh, kMaxECDHInfoBytes + 1);
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    const ErrorId* want;
  };
  // The metadata sizes 38 and 40 lie on both sides of the accepted length, so too short and too
  // long are both refused.
  const Case cases[] = {
      {"short output", dbkeys::Out(0), Bytes(63, 1), &ErrShortOutput},
      {"trailing output bytes", dbkeys::Out(0), trailing, &ErrTrailingOutputBytes},
      {"ECDHInfo above its limit", dbkeys::Out(0), hugeEcdh, &wire::ErrTooLarge},
      {"metadata of 38 bytes", dbkeys::OutMeta(0), Bytes(38, 0), &ErrBadOutMetaSize},
      {"metadata of 40 bytes", dbkeys::OutMeta(0), Bytes(40, 0), &ErrBadOutMetaSize},
  };
  // Both records are made good again before one is broken. Otherwise the damage of an earlier case
  // would remain, and the metadata cases would report the oversized ECDHInfo instead.
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.Put(dbkeys::Out(0), out));
    ASSERT_TRUE(db_.Put(dbkeys::OutMeta(0), encodeOutMeta(Meta(0))));
    ASSERT_TRUE(db_.Put(c.key, c.value));
    auto r = set_.GetOutput(0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
  // An output without metadata is an error, unlike an output that is absent altogether, which
  // reads as empty.
  ASSERT_TRUE(db_.Put(dbkeys::Out(0), out));
  ASSERT_TRUE(db_.Del(dbkeys::OutMeta(0)));
  EXPECT_TRUE(Is(set_.GetOutput(0).error(), ErrMissingOutMeta));

  // A count that is present but a byte short is an error; it must not pass for the missing count
  // that reads as 0.
  ASSERT_TRUE(db_.Put(dbkeys::OutCount(), Bytes(7, 0)));
  EXPECT_TRUE(Is(set_.GetOutCount().error(), ErrBadOutCountEncoding));
}

// A null batch or null database has to come back as an error before anything is dereferenced.
TEST_F(OutSetTest, NilBatchAndSet) {
  KeyImageSet ki(&db_);
  EXPECT_TRUE(Is(set_.PutOutput(nullptr, 0, PlainOut(0), Meta(0)).error(), store::ErrNilBatch));
  EXPECT_TRUE(Is(set_.MarkSpent(nullptr, 0, true).error(), store::ErrNilBatch));
  EXPECT_TRUE(Is(ki.Add(nullptr, Fill(1), 1, Fill(2)).error(), store::ErrNilBatch));
  EXPECT_TRUE(Is(ki.Del(nullptr, Fill(1)).error(), store::ErrNilBatch));
  // The texts are compared word for word, and EnsureCommitmentIndex says "nil outset" where the
  // other two say "nil output set".
  OutSet none(nullptr);
  EXPECT_EQ(none.EnsureCommitmentIndex().error().message(), "nil outset");
  EXPECT_EQ(none.HasCommitmentHash(Fill(1)).error().message(), "nil output set");
  OutSetDedupRepairReport rep;
  EXPECT_EQ(none.RepairDuplicateCanonicalOutputs(rep).error().message(), "nil output set");
}

TEST_F(OutSetTest, KeyImages) {
  KeyImageSet ki = NewKeyImageSet(&db_);
  EXPECT_FALSE(*ki.Has(Fill(1)));
  store::Batch b;
  ASSERT_TRUE(ki.Add(&b, Fill(1), 0x01020304, Fill(9)));
  ASSERT_TRUE(db_.WriteBatch(b));
  EXPECT_TRUE(*ki.Has(Fill(1)));
  // The record is the number in little-endian order followed by the hash: 0x01020304 is stored as
  // 04 03 02 01. Four different bytes make a wrong byte order show.
  Bytes want;
  PutU32LE(want, 0x01020304);
  Append(want, Fill(9));
  EXPECT_EQ(**db_.Get(dbkeys::KeyImage(Fill(1))), want);
  store::Batch d;
  ASSERT_TRUE(ki.Del(&d, Fill(1)));
  ASSERT_TRUE(db_.WriteBatch(d));
  EXPECT_FALSE(*ki.Has(Fill(1)));
}

// MarkSpent queues the new flag in the batch and reports the flag found in the database. Asking
// for output 1, which does not exist, is no error: Found stays false and nothing is queued.
TEST_F(OutSetTest, MarkSpent) {
  Store({{PlainOut(0), Meta(0)}});
  store::Batch b;
  auto missing = set_.MarkSpent(&b, 1, true);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
  EXPECT_TRUE(b.empty());

  auto r = set_.MarkSpent(&b, 0, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Found);
  EXPECT_FALSE(r->PrevSpent);
  // Reads the database, not the batch: the flag is still unset there.
  EXPECT_FALSE(set_.MarkSpent(&b, 0, true)->PrevSpent);
  ASSERT_TRUE(set_.WriteBatch(b));
  EXPECT_TRUE((*set_.GetOutput(0))->Meta.Spent);

  // MarkSpent has to decode the metadata before it can change the flag, so a record of the wrong
  // length stops it.
  ASSERT_TRUE(db_.Put(dbkeys::OutMeta(0), Bytes(12, 0)));
  EXPECT_TRUE(Is(set_.MarkSpent(&b, 0, false).error(), ErrBadOutMetaSize));
}

TEST_F(OutSetTest, TwoHashesIndexedAndFound) {
  auto two = TwoHashOut(5);
  const auto hashes = wire::XolunOutputCommitmentHashesR1P(two);
  ASSERT_EQ(hashes.size(), 2u);
  // The output with two hashes gets number 1, so both of its entries must hold BE(1), which cannot
  // be mistaken for a zeroed value.
  Store({{PlainOut(0), Meta(0)}, {two, Meta(1)}});
  for (const auto& h : hashes) {
    EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(h)), BE(1));
    EXPECT_TRUE(*set_.HasCommitmentHash(h));
  }
  EXPECT_EQ(counter_->walks, 0) << "indexed hashes are single reads";
  // A raw commitment that hashes to the stored Commitment gives one entry.
  auto same = TwoHashOut(6);
  same.Commitment = wire::HashXolunCommitment(CommitmentContainer(6));
  store::Batch b;
  ASSERT_TRUE(set_.PutOutput(&b, 2, same, Meta(2)));
  // Counted in the batch because the database would not show a repeat: a second put under the same
  // key just replaces the first.
  size_t entries = 0;
  for (const auto& [k, v] : b.puts()) entries += k.starts_with(dbkeys::kOutCommitmentPrefix);
  EXPECT_EQ(entries, 1u);
}

TEST_F(OutSetTest, IndexRebuildAndMarker) {
  Store({{PlainOut(0), Meta(0)}, {TwoHashOut(1), Meta(1)}, {PlainOut(2), Meta(2)}});
  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  // The dump covers the whole database, so the later comparison also shows that the rebuild leaves
  // outputs, metadata and count alone.
  const Dump built = Snapshot();
  EXPECT_EQ(built.at(dbkeys::OutCommitmentIndexBuilt()), Bytes{1});

  // Drop the whole index, marker included, plus an undecodable record and a stray key.
  store::Batch drop;
  // The marker's key starts with the same prefix as the entries, so this deletion takes it too, as
  // the check on the marker below confirms.
  ASSERT_TRUE(deletePrefixIntoBatchR1C7(db_, &drop, dbkeys::kOutCommitmentPrefix));
  ASSERT_TRUE(db_.WriteBatch(drop));
  // Ten bytes are too short for an output, and the key ending in "x" carries no output number
  // although its value decodes. The rebuild must pass over both: once these two keys are erased
  // from the dump, an entry made for either would still break the comparison.
  ASSERT_TRUE(db_.Put(dbkeys::Out(9), Bytes(10, 0)));
  ASSERT_TRUE(db_.Put(std::string(dbkeys::kOutPrefix) + "x", encodeOutput(PlainOut(77))));
  ASSERT_FALSE(*db_.Get(dbkeys::OutCommitmentIndexBuilt()));

  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  Dump rebuilt = Snapshot();
  rebuilt.erase(dbkeys::Out(9));
  rebuilt.erase(std::string(dbkeys::kOutPrefix) + "x");
  EXPECT_EQ(rebuilt, built);

  // With the marker in place a second call may read but must neither write nor walk.
  const int writes = counter_->writes;
  const int walks = counter_->walks;
  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  EXPECT_EQ(counter_->writes, writes);
  EXPECT_EQ(counter_->walks, walks);
}

TEST_F(OutSetTest, FallBackScanEntersWhatItFinds) {
  std::vector<std::pair<wire::TxOutXolunNative, OutMeta>> outs;
  for (uint64_t g = 0; g < 9; ++g) outs.push_back({PlainOut(g), Meta(g)});
  Store(outs);
  const Hash32 h7 = PlainOut(7).Commitment;
  // Output 7 itself stays and just its entry goes. Since the marker was not written, the missing
  // entry does not settle the question and the set has to be scanned.
  ASSERT_TRUE(db_.Del(dbkeys::OutCommitment(h7)));

  EXPECT_TRUE(*set_.HasCommitmentHash(h7));
  EXPECT_EQ(counter_->walks, 1);
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(h7)), BE(7));
  EXPECT_TRUE(*set_.HasCommitmentHash(h7));
  EXPECT_EQ(counter_->walks, 1) << "the second question reads the entry";
}

TEST_F(OutSetTest, MissesAreRememberedUntilTheSetChanges) {
  Store({{PlainOut(0), Meta(0)}});
  const Hash32 fabricated = PlainOut(1).Commitment;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*set_.HasCommitmentHash(fabricated));
  EXPECT_EQ(counter_->walks, 1) << "one walk for a hash no output has, however often it is asked";

  // The set changes: the output appears and the answer with it.
  store::Batch b;
  ASSERT_TRUE(set_.PutOutput(&b, 1, PlainOut(1), Meta(1)));
  ASSERT_TRUE(set_.WriteBatch(b));
  EXPECT_TRUE(*set_.HasCommitmentHash(fabricated));

  // A direct write (here without index entry) is seen once the memory is dropped.
  const Hash32 other = PlainOut(2).Commitment;
  EXPECT_FALSE(*set_.HasCommitmentHash(other));
  ASSERT_TRUE(db_.Put(dbkeys::Out(2), encodeOutput(PlainOut(2))));
  // The old answer is expected here: the set does not notice a write made straight to db_. Code
  // that writes outputs that way has to call InvalidateCommitmentCache afterwards.
  EXPECT_FALSE(*set_.HasCommitmentHash(other));
  set_.InvalidateCommitmentCache();
  EXPECT_TRUE(*set_.HasCommitmentHash(other));
}

// Once the index is built, a member hash that no output has costs one index read however many
// fresh ones are asked for: no walk of the set, and nothing remembered.
TEST_F(OutSetTest, FabricatedMembersAreOneReadOnceTheIndexIsBuilt) {
  std::vector<std::pair<wire::TxOutXolunNative, OutMeta>> outs;
  for (uint64_t g = 0; g < 9; ++g) outs.push_back({PlainOut(g), Meta(g)});
  Store(outs);
  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  const int walks = counter_->walks;
  EXPECT_FALSE(*set_.HasCommitmentHash(Fill(0xF0)));  // reads the entry and the marker
  // Taken after the first miss, so that its extra read of the marker stays out of the count. That
  // the next 100 misses cost 100 reads shows the marker is remembered.
  const int reads = counter_->reads;
  for (uint8_t i = 0; i < 100; ++i) EXPECT_FALSE(*set_.HasCommitmentHash(Num(i, 0xFA)));
  EXPECT_EQ(counter_->walks, walks) << "a fabricated member never walks a built index";
  EXPECT_EQ(counter_->reads - reads, 100) << "one index read per fabricated member";
  EXPECT_TRUE(*set_.HasCommitmentHash(PlainOut(8).Commitment));

  // The marker gone with the repair (through this object): misses walk again until the rebuild.
  store::Batch drop;
  ASSERT_TRUE(deletePrefixIntoBatchR1C7(db_, &drop, dbkeys::kOutCommitmentPrefix));
  // Written through set_ because the set has remembered the marker and must learn that it is gone.
  // Otherwise the missing entry of output 3 would be taken as proof that no such output exists.
  ASSERT_TRUE(set_.WriteBatch(drop));
  EXPECT_TRUE(*set_.HasCommitmentHash(PlainOut(3).Commitment));
  EXPECT_EQ(counter_->walks, walks + 2) << "the prefix deletion and the fall-back scan";
  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  const int rebuilt = counter_->walks;
  EXPECT_FALSE(*set_.HasCommitmentHash(Fill(0xF1)));
  EXPECT_EQ(counter_->walks, rebuilt);
}

// Two outputs under one commitment hash (a coinbase mint may copy any commitment): the entry stays
// with the earlier output, so disconnecting the later one leaves the earlier one referable without
// any walk; disconnecting the only output under a hash takes its entry with it.
TEST_F(OutSetTest, EntryStaysWithTheEarliestOutputUnderAHash) {
  // The chain state has its own OutSet with its own memory, so this test asks cs->OutSet and not
  // set_.
  auto cs = NewXolunNativeChainState(&db_);
  ASSERT_TRUE(cs->ConnectBlock(1, Fill(0xB1), {Tx(3, 1, {}, {PlainOut(0), TwoHashOut(1)})}));
  ASSERT_TRUE(cs->OutSet->EnsureCommitmentIndex());
  wire::TxOutXolunNative copy = PlainOut(2);
  copy.Commitment = PlainOut(0).Commitment;
  wire::TxOutXolunNative copyRaw = PlainOut(3);
  copyRaw.ECDHInfo = TwoHashOut(1).ECDHInfo;  // filed under output 1's second hash
  // Block 1 made outputs 0 and 1, so copy becomes 2 and copyRaw 3. The shared hashes keep pointing
  // to 0 and 1; the one new entry checked is copyRaw's own commitment, pointing to 3.
  ASSERT_TRUE(cs->ConnectBlock(2, Fill(0xB2), {Tx(3, 2, {}, {copy, copyRaw})}));
  const Hash32 rawHash = wire::XolunOutputCommitmentHashesR1P(TwoHashOut(1))[1];
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(PlainOut(0).Commitment)), BE(0));
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(rawHash)), BE(1));
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(PlainOut(3).Commitment)), BE(3));

  const int walks = counter_->walks;
  ASSERT_TRUE(cs->DisconnectBlock(Fill(0xB2)));
  EXPECT_TRUE(*cs->OutSet->HasCommitmentHash(PlainOut(0).Commitment));
  EXPECT_TRUE(*cs->OutSet->HasCommitmentHash(rawHash));
  EXPECT_FALSE(*cs->OutSet->HasCommitmentHash(PlainOut(3).Commitment));
  // The entry is looked up directly as well, because HasCommitmentHash alone could answer no with
  // a leftover entry still stored.
  EXPECT_FALSE(*db_.Get(dbkeys::OutCommitment(PlainOut(3).Commitment)));
  EXPECT_EQ(counter_->walks, walks);

  // A rebuild files the same way: the earliest output under a hash.
  ASSERT_TRUE(cs->ConnectBlock(2, Fill(0xB2), {Tx(3, 2, {}, {copy, copyRaw})}));
  store::Batch drop;
  ASSERT_TRUE(deletePrefixIntoBatchR1C7(db_, &drop, dbkeys::kOutCommitmentPrefix));
  // Goes through the same OutSet that rebuilds next, so that it does not go on believing the
  // marker is there.
  ASSERT_TRUE(cs->OutSet->WriteBatch(drop));
  ASSERT_TRUE(cs->OutSet->EnsureCommitmentIndex());
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(PlainOut(0).Commitment)), BE(0));
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(rawHash)), BE(1));
}

TEST_F(OutSetTest, RepairRemovesDuplicateAndRenumbers) {
  // Outputs 0..4; 3 repeats 1 (same creating tx, position and commitment).
  std::vector<std::pair<wire::TxOutXolunNative, OutMeta>> outs;
  for (uint64_t g = 0; g < 5; ++g) outs.push_back({PlainOut(g), Meta(g)});
  outs[3] = outs[1];
  outs[3].first.OneTimePub = Fill(0x99);  // the identity ignores the one-time key
  outs[2].second.Spent = true;
  outs[4].second.Spent = true;
  Store(outs);
  ASSERT_TRUE(set_.EnsureCommitmentIndex());
  // Block A created 0..2; block B created old 3 and 4 and set the spent flags of 2 and old 3.
  UndoV21 a{0, {0, 1, 2}, {Fill(0xA1)}, {}};
  // Reading the fields in order: the output count before the block, the numbers it created, its
  // key images, and the spent flags it changed with their earlier values.
  UndoV21 b{3, {3, 4}, {Fill(0xB1)}, {{2, false}, {3, false}}};
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xA0)), EncodeUndoV21(a)));
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), EncodeUndoV21(b)));
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xC0)), Bytes{0x20, 1, 2}));  // left as it is

  OutSetDedupRepairReport rep;
  // Old 3 goes as a repeat of 1, the earlier one being kept. The survivors 0, 1, 2 and 4 become 0,
  // 1, 2 and 3, so the count falls from 5 to 4.
  ASSERT_TRUE(set_.RepairDuplicateCanonicalOutputs(rep));
  EXPECT_EQ(rep.Marker, "KWO_R1C7_CANONICAL_OUTSET_DEDUP_REPAIR=1");
  EXPECT_EQ(rep.BeforeOutCount, 5u);
  EXPECT_EQ(rep.LiveOutputsBefore, 5u);
  EXPECT_EQ(rep.AfterOutCount, 4u);
  EXPECT_EQ(rep.DuplicatesRemoved, 1u);
  // Block A names numbers that did not move and the record under 0xC0 cannot be decoded, which
  // leaves block B's as the one rewritten.
  EXPECT_EQ(rep.UndoRecordsRewritten, 1u);
  EXPECT_EQ(Sprintf("%+v", rep),
            "{Marker:KWO_R1C7_CANONICAL_OUTSET_DEDUP_REPAIR=1 BeforeOutCount:5 LiveOutputsBefore:5 AfterOutCount:4 "
            "DuplicatesRemoved:1 UndoRecordsRewritten:1}");

  EXPECT_EQ(*set_.GetOutCount(), 4u);
  auto moved = *set_.GetOutput(3);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Out, PlainOut(4));
  EXPECT_TRUE(moved->Meta.Spent);
  EXPECT_FALSE(*set_.GetOutput(4));
  EXPECT_FALSE(*db_.Get(dbkeys::OutMeta(4)));
  EXPECT_FALSE(*db_.Get(dbkeys::OutCommitmentIndexBuilt())) << "the next start rebuilds the index";
  // Although the marker is gone, the entry of the moved output already names its new number, 3
  // instead of 4.
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitment(PlainOut(4).Commitment)), BE(3));

  EXPECT_EQ(*DecodeUndoV21(**db_.Get(dbkeys::UndoV21(Fill(0xA0)))), a);
  // Old 3 disappears from the created numbers and from the spent flags, and old 4 becomes 3. The
  // count before the block stays 3, since outputs 0 to 2 all remain.
  UndoV21 wantB{3, {3}, {Fill(0xB1)}, {{2, false}}};
  EXPECT_EQ(*DecodeUndoV21(**db_.Get(dbkeys::UndoV21(Fill(0xB0)))), wantB);
  EXPECT_EQ(**db_.Get(dbkeys::UndoV21(Fill(0xC0))), (Bytes{0x20, 1, 2}));

  // Disconnecting block B afterwards leaves a gapless set of the outputs below it.
  auto cs = NewXolunNativeChainState(&db_);
  // This depends on the rewritten record: it removes output 3 and sets the flag of output 2 back
  // to false. The old numbers would have named an output 4 that is gone.
  ASSERT_TRUE(cs->DisconnectBlock(Fill(0xB0)));
  EXPECT_EQ(*set_.GetOutCount(), 3u);
  for (uint64_t g = 0; g < 3; ++g) EXPECT_TRUE(*set_.GetOutput(g)) << g;
  EXPECT_FALSE(*set_.GetOutput(3));
  EXPECT_FALSE((*set_.GetOutput(2))->Meta.Spent);
}

TEST_F(OutSetTest, RepairClosesHolesAndMapsCountBefore) {
  std::vector<std::pair<wire::TxOutXolunNative, OutMeta>> outs;
  for (uint64_t g = 0; g < 4; ++g) outs.push_back({PlainOut(g), Meta(g)});
  Store(outs);
  store::Batch hole;
  ASSERT_TRUE(set_.DeleteOutput(&hole, 1));
  ASSERT_TRUE(set_.WriteBatch(hole));
  // With output 1 deleted, 0, 2 and 3 become 0, 1 and 2. One output is left below old number 2, so
  // the count before the block goes from 2 to 1 and the created numbers from 2, 3 to 1, 2.
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), EncodeUndoV21({2, {2, 3}, {}, {}})));

  OutSetDedupRepairReport rep;
  ASSERT_TRUE(set_.RepairDuplicateCanonicalOutputs(rep));
  EXPECT_EQ(rep.LiveOutputsBefore, 3u);
  EXPECT_EQ(rep.AfterOutCount, 3u);
  EXPECT_EQ(rep.DuplicatesRemoved, 0u);
  EXPECT_EQ(rep.UndoRecordsRewritten, 1u);
  EXPECT_EQ((*set_.GetOutput(1))->Out, PlainOut(2));
  EXPECT_EQ(*DecodeUndoV21(**db_.Get(dbkeys::UndoV21(Fill(0xB0)))), (UndoV21{1, {1, 2}, {}, {}}));
}

TEST_F(OutSetTest, RepairOfCleanSetWritesNothing) {
  Store({{PlainOut(0), Meta(0)}, {PlainOut(1), Meta(1)}});
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), EncodeUndoV21({0, {0, 1}, {}, {}})));
  // The counter catches even a rewrite of identical values, which comparing dumps would miss.
  const int writes = counter_->writes;
  OutSetDedupRepairReport rep;
  ASSERT_TRUE(set_.RepairDuplicateCanonicalOutputs(rep));
  EXPECT_EQ(rep.BeforeOutCount, 2u);
  EXPECT_EQ(rep.AfterOutCount, 2u);
  EXPECT_EQ(rep.UndoRecordsRewritten, 0u);
  EXPECT_EQ(counter_->writes, writes);
}

// The repair reads outputs 0 and 1, then fails on 2. The report is filled in as it goes, so it
// holds 2 live outputs despite the error, and the equal dumps show that nothing was written before
// the whole set had been read.
TEST_F(OutSetTest, RepairStopsAtUnreadableOutputWithCountsSoFar) {
  Store({{PlainOut(0), Meta(0)}, {PlainOut(1), Meta(1)}, {PlainOut(2), Meta(2)}});
  ASSERT_TRUE(db_.Del(dbkeys::OutMeta(2)));
  const Dump before = Snapshot();
  OutSetDedupRepairReport rep;
  auto st = set_.RepairDuplicateCanonicalOutputs(rep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrMissingOutMeta));
  EXPECT_EQ(rep.BeforeOutCount, 3u);
  EXPECT_EQ(rep.LiveOutputsBefore, 2u);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace kwo::chainstate
