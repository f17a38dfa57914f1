// Block acceptance: the order of StoreBlock's checks, genesis, side blocks and the switch to more
// work, blocks stored twice, the canonical connection and the ring-input key-image reader.
#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "chain/accept.h"
#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "support/node_fixture.h"
#include "pow/pow.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::chain {
namespace {

using testing::H;
using testing::Mine;
using testing::Node;
using testing::StoreErr;

// Each refusal is tried on a copy of one valid block. The rows follow the order of the checks:
// weight, parent, time, bits, work, merkle root, repeated ids.
TEST(StoreBlock, ChecksInOrder) {
  Node n;  // ASERT on
  // Declared after the node, so the lock is released before the node is destroyed. The calls below
  // run with it held.
  WriterLock lock(n->engineMu);
  // Two blocks on top of genesis give the median three times to choose from.
  n.Extend(2, 1);
  const BlockIndex parent = n.TipBI();
  const wire::BlockV1 valid = Mine(n.params, parent, testing::Spec(7));
  const uint32_t validWeight = valid.Weight();

  struct Case {
    const char* name;
    // Each mutation also breaks a later check, so the text shows which check runs first.
    std::function<void(wire::BlockV1&, params::ChainParams&)> mutate;
    std::string want;
    RefusalKind kind;  // whether the sender is at fault: malformed and consensus-invalid say so
  };
  // Counts the nonce up from 0 for as long as the proof of work still holds, and stops at the
  // first one that fails. It has to run after the last other change to the header, since that
  // changes the hash too.
  const auto missTarget = [](wire::BlockV1& b) {
    for (b.Header.Nonce = 0; pow::ValidateHeaderPoWLimit(b.Header, b.Header.Bits); ++b.Header.Nonce) {
    }
  };
  const std::vector<Case> cases = {
      {"weight one above the maximum",
       [&](wire::BlockV1& b, params::ChainParams& p) {
         // Lowering the limit, rather than growing the block, puts the weight exactly one above
         // the maximum.
         p.MaxBlockWeight = validWeight - 1;
         b.Header.PrevHash = H(0x99);
       },
       "block overweight", RefusalKind::Malformed},
      {"unknown parent",
       [](wire::BlockV1& b, params::ChainParams&) {
         b.Header.PrevHash = H(0x99);
         b.Header.Time = 0;
       },
       "unknown prev", RefusalKind::ConflictChain},
      {"time equal to the median time past",
       [&](wire::BlockV1& b, params::ChainParams&) {
         // Dt is an offset from the parent's time, so -480 lands on the block before the parent. A
         // time equal to the median is already too old.
         b = Mine(n.params, parent, testing::Spec(7).Dt(-480));  // the middle of three times
         b.Header.Bits ^= 1;
       },
       "time too old", RefusalKind::ConsensusInvalid},
      {"bits other than ASERT's",
       [](wire::BlockV1& b, params::ChainParams&) {
         // The bits are within the proof-of-work limit and the block is solved for them, so only
         // the comparison with the expected bits can refuse it before the merkle root is looked
         // at.
         b.Header.Bits = testing::kHeavyBits;
         b.Header.MerkleRoot = Hash32{};
         testing::Solve(b, false);
       },
       "unexpected bits", RefusalKind::ConsensusInvalid},
      {"hash above the target",
       [&](wire::BlockV1& b, params::ChainParams&) {
         b.Header.MerkleRoot = Hash32{};
         missTarget(b);
       },
       "insufficient work", RefusalKind::ConsensusInvalid},
      {"merkle root of other transactions",
       [](wire::BlockV1& b, params::ChainParams&) {
         b.Txns.push_back(testing::TransparentSpend(1));
         b.Txns.push_back(testing::TransparentSpend(1));
         // With false, Solve finds a nonce but leaves the merkle root alone. The root still
         // belongs to the shorter list, and the repeated transaction would fail the later check.
         testing::Solve(b, false);
       },
       "merkle mismatch", RefusalKind::Malformed},
      {"one transaction listed twice",
       [](wire::BlockV1& b, params::ChainParams&) {
         b.Txns.push_back(testing::TransparentSpend(1));
         b.Txns.push_back(testing::TransparentSpend(1));
         // Here Solve also renews the merkle root, so the block gets past that check and reaches
         // the one for repeated ids.
         testing::Solve(b);
       },
       "duplicate txid in block", RefusalKind::Malformed},
  };

  const testing::KeyDump before = n.Dump();
  const params::ChainParams saved = n.params;
  for (const Case& c : cases) {
    wire::BlockV1 b = valid;
    c.mutate(b, n.params);
    RefusalKind kind;
    EXPECT_EQ(StoreErr(n, b, &kind), c.want) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    // Mutations work on the node's own parameters. Without this, the lowered weight limit of the
    // first case would refuse the blocks of all later ones.
    n.params = saved;
  }
  EXPECT_EQ(n.Dump(), before) << "a refused block writes nothing";

  // A weight equal to the maximum passes, and so does a time one second after the median.
  n.params.MaxBlockWeight = validWeight;
  EXPECT_EQ(StoreErr(n, valid), "ok");
  n.params = saved;
  // The block just stored is the new tip, so the parent and its median have to be read again.
  const BlockIndex tip = n.TipBI();
  const auto mtp = ChainTestPeer(*n.chain).medianTimePast(tip);
  ASSERT_TRUE(mtp);
  // Turns the wanted time, median + 1, into an offset from the tip. With a median 480 seconds
  // before the tip the offset is -479, which is why both values are made signed before the
  // subtraction.
  const wire::BlockV1 late = Mine(n.params, tip, testing::Spec(8).Dt(int64_t(*mtp) + 1 - int64_t(tip.Time)));
  EXPECT_EQ(StoreErr(n, late), "ok");
  EXPECT_EQ(n.TipBI().Hash, late.Header.HashLE());
  EXPECT_NE(late.Header.Bits, testing::kEasyBits) << "a fast block is harder, as ASERT says";
}

TEST(StoreBlock, ProofOfWorkLimitsWithoutASERT) {
  // With ASERT off the bits are not compared with an expected value, so odd ones get as far as the
  // target checks.
  Node n(testing::EasyParams(false));
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  struct Case {
    uint32_t bits;
    std::string want;
  };
  // In the compact form, 0 gives a zero target, 0x2100ffff is 0xffff moved up by 30 bytes and so
  // fills the top 16 of 256 bits, and 0x00800000 is the sign bit, which makes the last target
  // negative.
  for (const Case& c : {Case{0, "invalid target"}, Case{0x2100ffff, "target above pow limit"},
                        Case{0x207fffff | 0x00800000, "invalid target"}}) {
    wire::BlockV1 b = Mine(n.params, g, testing::Spec(1));
    // Set after mining and not solved again: the target itself is refused, whatever the hash.
    b.Header.Bits = c.bits;
    RefusalKind kind;
    EXPECT_EQ(StoreErr(n, b, &kind), c.want) << std::hex << c.bits;
    EXPECT_EQ(kind, RefusalKind::ConsensusInvalid) << std::hex << c.bits;
  }
  // Any bits within the limit pass when ASERT is off.
  EXPECT_EQ(StoreErr(n, Mine(n.params, g, testing::Spec(2).Bits(testing::kHeavyBits))), "ok");
}

TEST(StoreBlock, Genesis) {
  const params::ChainParams p = testing::EasyParams();
  const wire::BlockV1 genesis = testing::GenesisBlock(p);
  struct Case {
    const char* name;
    std::function<void(wire::BlockV1&, params::ChainParams&)> mutate;
    std::string want;
    // The default serves the rows that name no kind. The matching row names Internal, since that
    // is what the kind reads as when nothing was refused.
    RefusalKind kind = RefusalKind::ConsensusInvalid;
  };
  // A changed nonce or merkle root also changes the block hash, yet each gets its own text, so
  // these fields are compared before the hash. A changed version shows only as a hash mismatch.
  // The txid does not cover the witness, so a changed witness leaves root and hash intact and is
  // found only by comparing the coinbase itself.
  const std::vector<Case> cases = {
      {"not configured", [](wire::BlockV1&, params::ChainParams& q) { q.GenesisHashHex.clear(); },
       "genesis not configured", RefusalKind::Internal},
      {"other nonce", [](wire::BlockV1& b, params::ChainParams&) { b.Header.Nonce ^= 1; }, "genesis header mismatch"},
      {"other merkle root", [](wire::BlockV1& b, params::ChainParams&) { b.Header.MerkleRoot = H(1); },
       "genesis merkle mismatch"},
      {"other version", [](wire::BlockV1& b, params::ChainParams&) { b.Header.Version = 2; }, "genesis hash mismatch"},
      {"no transactions", [](wire::BlockV1& b, params::ChainParams&) { b.Txns.clear(); }, "empty genesis"},
      {"same txid, other witness",
       [](wire::BlockV1& b, params::ChainParams&) { b.Txns[0].TxIn[0].Witness = {Bytes{1}}; },
       "genesis coinbase mismatch"},
      {"matching", [](wire::BlockV1&, params::ChainParams&) {}, "ok", RefusalKind::Internal},
  };
  for (const Case& c : cases) {
    // With false the node starts without a genesis block, so a tip can only come from the block
    // stored in this case.
    Node n(p, false);
    WriterLock lock(n->engineMu);
    wire::BlockV1 b = genesis;
    c.mutate(b, n.params);
    RefusalKind kind;
    EXPECT_EQ(StoreErr(n, b, &kind), c.want) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    auto tip = n->Tip();
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->has_value(), c.want == "ok") << c.name;
  }
}

TEST(StoreBlock, MedianTimePastNearGenesis) {
  Node n;
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  EXPECT_EQ(ChainTestPeer(*n.chain).medianTimePast(g).value(), g.Time);
  // Two times have no middle one. Of g.Time and g.Time + 1000, the upper is taken.
  const Hash32 h1 = n.Store(Mine(n.params, g, testing::Spec(1).Dt(1000)));
  EXPECT_EQ(ChainTestPeer(*n.chain).medianTimePast(n.BI(h1)).value(), g.Time + 1000) << "the later of two";
}

TEST(StoreBlock, EqualWorkStaysSideMoreWorkReorganises) {
  Node n;
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  const Hash32 a1 = n.Store(Mine(n.params, g, testing::Spec(1)));
  // A second block on the same parent, with the same work but another hash.
  const Hash32 b1 = n.Store(Mine(n.params, g, testing::Spec(2)));
  EXPECT_EQ(n.TipBI().Hash, a1) << "equal work: the block stored first stays the head";
  EXPECT_EQ(n->CanonHash(1)->value(), a1);
  EXPECT_EQ(n.BI(b1).CumWork, n.BI(a1).CumWork);

  // The b branch now has two blocks against one, so it takes over: height 1 changes from a1 to b1
  // and height 2 is added.
  const Hash32 b2 = n.Store(Mine(n.params, n.BI(b1), testing::Spec(3)));
  EXPECT_EQ(n.TipBI().Hash, b2);
  EXPECT_EQ(n->CanonHash(1)->value(), b1);
  EXPECT_EQ(n->CanonHash(2)->value(), b2);
}

TEST(StoreBlock, MissingHeadRecord) {
  Node n;
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  // Points the head at a hash that has no index record, while the new block's parent, genesis, is
  // still there.
  ASSERT_TRUE(n->SetHead(H(0x42)));
  const wire::BlockV1 b = Mine(n.params, g, testing::Spec(1));
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, b, &kind), "missing head bi");
  EXPECT_EQ(kind, RefusalKind::Internal) << "a store out of step is this node's failure";
  EXPECT_TRUE(n->GetBI(b.Header.HashLE())->has_value()) << "stored before the head is read again";
}

TEST(StoreBlock, StoredBlockIsNotWrittenAgain) {
  Node n;
  WriterLock lock(n->engineMu);
  const wire::BlockV1 b = Mine(n.params, n.TipBI(), testing::Spec(1));
  n.Store(b);
  // Another block stored the coinbase's id since (as far as the index is concerned).
  const std::string txi = dbkeys::TxIndex(b.Txns[0].TxID());
  // A marker that no real write would produce. Storing the block again must leave it in place; if
  // the index were written a second time, the dumps would differ.
  ASSERT_TRUE(n.db->Put(txi, Bytes(44, 0xee)));
  const testing::KeyDump before = n.Dump();
  EXPECT_EQ(n.Store(b), b.Header.HashLE());
  EXPECT_EQ(n.Dump(), before);
}

TEST(StoreBlock, ADuplicatedTransactionCannotOccupyTheHashOfTheRealBlock) {
  Node n;
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  wire::BlockV1 real =
      Mine(n.params, g, testing::Spec(1).Extra({testing::TransparentSpend(1), testing::TransparentSpend(2)}));
  // Listing the last of three transactions twice leaves the merkle root, and so the hash, as it is.
  wire::BlockV1 mutated = real;
  // A merkle level with an odd count pairs its last entry with itself, so coinbase, a, b and
  // coinbase, a, b, b have the same root. Header and proof of work stay valid, and only the
  // repeated id gives the copy away.
  mutated.Txns.push_back(mutated.Txns.back());
  ASSERT_EQ(mutated.Header.HashLE(), real.Header.HashLE());
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, mutated, &kind), "duplicate txid in block");
  EXPECT_EQ(kind, RefusalKind::Malformed) << "not the real block's body; the real block may be valid";
  // Had the copy been kept under this hash, the real block would count as already stored and its
  // own body would never be written.
  EXPECT_FALSE(n->GetBI(real.Header.HashLE())->has_value());

  // The real block is stored; it extends the head, so its transparent spends refuse it and it stays
  // stored as a side block.
  EXPECT_EQ(StoreErr(n, real, &kind),
            "transparent tx[1]: transparent non-coinbase tx rejected on xolunnative verified path: "
            "transparent tx version=1; use Xolun-v3 native payload");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  auto raw = n->RawBlockBytes(real.Header.HashLE());
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, real.Serialize());
  // Stored but not connected: the head stays at genesis and height 1 has no canonical block.
  EXPECT_EQ(n.TipBI().Hash, g.Hash);
  EXPECT_FALSE(n->CanonHash(1)->has_value());
}

// --- canonical connection -----------------------------------------------------------------------

Bytes RingRecord(const Hash32& keyImage, uint8_t firstMember) {
  Bytes v = {0, 0, 0, 0};
  // The 2 has to match the number of member entries appended after the key image.
  wire::AppendVarInt(v, 2);
  Append(v, keyImage);
  wire::AppendVarBytes(v, Bytes{firstMember});
  wire::AppendVarBytes(v, Bytes{uint8_t(firstMember + 1)});
  wire::AppendVarBytes(v, Bytes{0x55});
  return v;
}

Bytes Record(uint16_t type, ByteSpan value) {
  Bytes out;
  // The type takes two bytes, low byte first, followed by the length and the value: Record(5, {1})
  // gives 05 00 01 01.
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

// The coinbase's witness is covered by neither the merkle root nor the block hash. A relay that
// puts anything there (a key, a big filler, a witness extension) is refused before anything is
// stored, so the first body stored is the real one, served as mined; the key never reaches the
// public-key sample.
TEST(StoreBlock, CoinbaseWitnessIsRefusedBeforeStoring) {
  Node n;
  WriterLock lock(n->engineMu);
  const wire::BlockV1 real = Mine(n.params, n.TipBI(), testing::Spec(1));
  // 33 bytes that start with 0x02 have the form of a compressed public key, which the public-key
  // sample at the end could return if it had been stored.
  Bytes key(33, 0x07);
  key[0] = 0x02;
  struct Case {
    const char* name;
    std::function<void(wire::TxIn&)> inject;
  };
  // An empty item still makes the witness non-empty, and 100 items of 10,000 bytes make the
  // megabyte. The last row leaves the witness alone and fills only the extension.
  const std::vector<Case> cases = {
      {"signature and key", [&](wire::TxIn& in) { in.Witness = {Bytes(70, 0x30), key}; }},
      {"one empty item", [](wire::TxIn& in) { in.Witness = {Bytes{}}; }},
      {"a megabyte of filler", [](wire::TxIn& in) { in.Witness.assign(100, Bytes(10'000, 0xAA)); }},
      {"witness extension", [](wire::TxIn& in) { in.WitnessExt = Record(wire::TLVTypeDilithium2, Bytes(8, 1)); }},
  };
  const testing::KeyDump before = n.Dump();
  for (const Case& c : cases) {
    wire::BlockV1 relayed = real;
    c.inject(relayed.Txns[0].TxIn[0]);
    // Without equal hashes the test would prove nothing, as the altered body would simply be
    // another block.
    ASSERT_EQ(relayed.Header.HashLE(), real.Header.HashLE()) << c.name;
    // What a peer would send: the body as bytes, read back.
    auto parsed = wire::ParseBlockV1(relayed.Serialize());
    ASSERT_TRUE(parsed) << c.name;
    auto r = n->StoreBlock(*parsed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrCoinbaseWitnessNotEmpty)) << c.name;
    EXPECT_EQ(r.error().message(), "coinbase witness must be empty") << c.name;
    EXPECT_EQ(KindOf(r.error()), RefusalKind::Malformed) << c.name << ": the block of that hash may be valid";
  }
  EXPECT_EQ(n.Dump(), before) << "a refused block writes nothing";

  EXPECT_EQ(n.Store(real), real.Header.HashLE());
  auto raw = n->RawBlockBytes(real.Header.HashLE());
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, real.Serialize());
  // The only blocks here are coinbase-only, so a key in the sample could only have come from a
  // refused body.
  auto keys = n->GetRandomPublicKeys(5);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST(ApplyAsCanonical, ConnectionWritesHeadCanonAndFeeRate) {
  Node n;
  WriterLock lock(n->engineMu);
  const Hash32 h1 = n.Extend(1, 1)[0];
  // The head record is the bare 32 bytes of the hash in memory order, without a prefix or length.
  EXPECT_EQ(n.db->Get(dbkeys::MetaHead())->value(), Bytes(h1.begin(), h1.end()));
  EXPECT_EQ(n->CanonHash(1)->value(), h1);
  EXPECT_EQ(n.db->Get(dbkeys::FeeRateHeight(1))->value(), Bytes(8, 0)) << "a coinbase-only block pays no fees";
}

TEST(ApplyAsCanonical, KeyImagesAreCheckedBeforeTransparentSpendsAreRefused) {
  Node n;
  WriterLock lock(n->engineMu);
  const BlockIndex g = n.TipBI();
  wire::TxV1 a = testing::TransparentSpend(1), b = testing::TransparentSpend(2);
  // Both rings use the key image H(7) but have different members, 1 and 2 against 3 and 4, so the
  // clash lies in the image alone.
  a.TxIn[0].WitnessExt = Record(wire::TLVTypeRing, RingRecord(H(7), 1));
  b.TxIn[0].WitnessExt = Record(wire::TLVTypeRing, RingRecord(H(7), 3));
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, Mine(n.params, g, testing::Spec(1).Extra({a, b})), &kind), "duplicate keyimage in block");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  b.TxIn[0].WitnessExt = Record(wire::TLVTypeRing, RingRecord(H(8), 3));
  // The key images now differ, so the block gets as far as the refusal of transparent spends.
  // Index 0 is the coinbase, hence tx[1]; the 18 characters compared are exactly that prefix.
  EXPECT_EQ(StoreErr(n, Mine(n.params, g, testing::Spec(2).Extra({a, b})), &kind).substr(0, 18), "transparent tx[1]:");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  // A ring extension that does not read: the block is malformed.
  b.TxIn[0].WitnessExt = Bytes{1};
  // One byte is too short for a record's two-byte type. The coinbase is 0 and a is 1, so the text
  // names b as tx=2.
  EXPECT_EQ(StoreErr(n, Mine(n.params, g, testing::Spec(3).Extra({a, b})), &kind),
            "ring ext invalid (tx=2 in=0): malformed ring extension");
  EXPECT_EQ(kind, RefusalKind::Malformed);
  // Neither block was connected: no key image was recorded.
  EXPECT_FALSE(n.db->Get(dbkeys::KeyImage(H(7)))->has_value());
}

TEST(ApplyAsCanonical, CheckpointMismatch) {
  Node n;
  WriterLock lock(n->engineMu);
  // The mined block will not have this hash, so connecting it at height 1 must fail.
  n.params.Checkpoints->emplace(1, H(0x33));
  const wire::BlockV1 b = Mine(n.params, n.TipBI(), testing::Spec(1));
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, b, &kind), "checkpoint mismatch at height 1");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  EXPECT_TRUE(n->GetBI(b.Header.HashLE())->has_value()) << "stays stored as a side block";
  EXPECT_TRUE(ChainTestPeer(*n.chain).verifyCheckpoint(2, H(0x44))) << "no checkpoint at the height";
}

TEST(ApplyAsCanonical, StagedKeyImagesAndSpentOnes) {
  Node n;
  WriterLock lock(n->engineMu);
  store::Batch batch;
  // Staging only fills the batch. The images count as spent for later calls once the batch has
  // been written below.
  ASSERT_TRUE(ChainTestPeer(*n.chain).checkAndStageNullifiers(batch, 300, {H(1), H(2)}));
  // 300 is 2 * 128 + 44: the low seven bits, 0x2c, get the continuation bit and become 0xac, and
  // the remaining 2 follows.
  EXPECT_EQ(batch.puts().at(dbkeys::KeyImage(H(1))), (Bytes{0xac, 0x02})) << "300 as LEB128";
  ASSERT_TRUE(n.db->WriteBatch(batch));
  store::Batch again;
  // H(3) is new and H(2) is already spent; one spent image is enough to refuse the whole list.
  auto st = ChainTestPeer(*n.chain).checkAndStageNullifiers(again, 301, {H(3), H(2)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrKeyImageSpent));
  EXPECT_EQ(KindOf(st.error()), RefusalKind::ConsensusInvalid);
  EXPECT_EQ(encodeHeightVar(0), Bytes{0});
  // 127 is the largest height that fits in one byte; 128 needs a second.
  EXPECT_EQ(encodeHeightVar(127), Bytes{0x7f});
  EXPECT_EQ(encodeHeightVar(128), (Bytes{0x80, 0x01}));
}

TEST(RingKeyImages, WitnessExtensionRecords) {
  const Bytes ring = Record(wire::TLVTypeRing, RingRecord(H(9), 1));
  Bytes sixtyFour, sixtyFive;
  // Types 100 to 163 are 64 different ones, so the check for repeated types stays out of the way.
  for (uint16_t t = 100; t < 164; ++t) Append(sixtyFour, Record(t, {}));
  sixtyFive = sixtyFour;
  // 200 lies outside that range, so only the number of records is wrong.
  Append(sixtyFive, Record(200, {}));
  Bytes dupType = Record(5, {});
  Append(dupType, Record(5, Bytes{1}));
  Bytes pastEnd = Record(5, Bytes{1, 2, 3});
  // The length still says 3, but only two bytes of the value are left.
  pastEnd.pop_back();
  Bytes badRing = ring;
  badRing.push_back(0);
  // Byte 2 is the record's length, which follows the two type bytes. The ring record has 43 bytes,
  // so its length fits in one byte and can be raised to 44 in place. Without that, the added zero
  // would be read as the start of another record.
  badRing[2] = uint8_t(badRing[2] + 1);  // one trailing byte inside the ring record

  struct Case {
    const char* name;
    Bytes blob;
    std::string want;  // "ok" for success
  };
  // The oversized blob is all zeros and would also read as a row of empty records of type 0. The
  // expected text shows that the size is checked before any record is read.
  const std::vector<Case> cases = {
      {"ring record", ring, "ok"},
      {"64 records", sixtyFour, "ok"},
      {"65 records", sixtyFive, "too many tlvs"},
      {"one byte over the size limit", Bytes(256'001, 0), "tlv too large"},
      {"repeated type", dupType, "duplicate tlv type"},
      {"one byte left for the type", Bytes{1}, "malformed ring extension"},
      {"value past the end", pastEnd, "malformed ring extension"},
      {"cut length", Bytes{5, 0, 0xfd}, "short varint"},
      {"bad ring record", badRing, "ring: trailing garbage bytes"},
  };
  for (const Case& c : cases) {
    auto r = collectRingKeyImagesFromWitnessExt(c.blob);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(collectRingKeyImagesFromWitnessExt(ring).value(), std::vector<Hash32>{H(9)});

  // In a block: coinbases are passed over, failures name the transaction and input.
  wire::TxV1 cb = testing::Coinbase(1, 1, std::nullopt), spend = testing::TransparentSpend(1);
  // The coinbase carries the same bad record. If it were not passed over, the failure would name
  // tx=0.
  cb.TxIn[0].WitnessExt = badRing;
  // The copied first input keeps its empty extension and only the second gets the bad one, hence
  // in=1.
  spend.TxIn.push_back(spend.TxIn[0]);
  spend.TxIn[1].WitnessExt = badRing;
  auto r = collectRingKeyImages({cb, spend});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ring ext invalid (tx=1 in=1): ring: trailing garbage bytes");
  EXPECT_EQ(KindOf(r.error()), RefusalKind::Malformed);
  // The added position does not hide the cause, which can still be matched.
  EXPECT_TRUE(Is(r.error(), wire::ErrRingTrailingData));
}

TEST(RejectArchivedTransparent, OnlyALeadingCoinbasePasses) {
  const wire::TxV1 cb = testing::Coinbase(1, 1, std::nullopt);
  EXPECT_TRUE(RejectArchivedTransparentBlock({cb}));
  EXPECT_TRUE(RejectArchivedTransparentBlock({}));
  // The second entry is itself a coinbase, but only the one at index 0 is let through.
  auto second = RejectArchivedTransparentBlock({cb, cb});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTransparentNonCoinbaseRejected));
  wire::TxV1 v2 = testing::TransparentSpend(1);
  v2.Version = 2;
  // Being first is not enough either: a spend at index 0 is refused, and the text carries that
  // transaction's own version.
  EXPECT_EQ(RejectArchivedTransparentBlock({v2}).error().message(),
            "transparent tx[0]: transparent non-coinbase tx rejected on xolunnative verified path: "
            "transparent tx version=2; use Xolun-v3 native payload");
}

}  // namespace
}  // namespace kwo::chain
