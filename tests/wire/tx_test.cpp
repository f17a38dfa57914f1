/*
 * Checks that transactions and blocks survive writing and reading, that ids and weights follow
 * from the two encodings, and that the parser refuses bad input at the expected step. A sample
 * transaction with or without witness data feeds the round trips and is reused inside a block. For
 * the error table a builder writes a valid one-input encoding from separate lengths and counts, so
 * a case overrides just the field it breaks.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "builder.h"
#include "hash/hash.h"
#include "wire/tx.h"

namespace kwo::wire {
namespace {

using testing::B;

// The two inputs differ in hash, index and script length, so mixing them up would show in the
// comparison. With witness data, input 0 has items, one of them empty, and input 1 has just an
// extension, which covers both ways of carrying a witness.
TxV1 SampleTx(bool withWitness) {
  TxV1 tx;
  tx.Version = 2;
  for (int i = 0; i < 2; ++i) {
    TxIn in;
    in.PreviousOutPoint.Hash.fill(uint8_t(0x10 + i));
    in.PreviousOutPoint.Index = uint32_t(i);
    in.ScriptSig = Bytes(uint8_t(3 + i), 0xab);
    in.Sequence = 0xfffffffe;
    tx.TxIn.push_back(in);
  }
  if (withWitness) {
    tx.TxIn[0].Witness = {Bytes{1, 2, 3}, Bytes{}};
    tx.TxIn[1].WitnessExt = Bytes(300, 0x77);  // 3-byte length prefix
  }
  // 5'000'000'000 does not fit in 32 bits, so the full width of the value must survive.
  tx.TxOut.push_back(TxOut{5'000'000'000, Bytes{0x51}});
  // The parser keeps a negative value as it is; amounts are not judged at this level. The 260-byte
  // script needs a three-byte length.
  tx.TxOut.push_back(TxOut{-1, Bytes(260, 0xcd)});
  tx.LockTime = 77;
  return tx;
}

TEST(TxV1, RoundTripIdsAndWeight) {
  for (bool w : {false, true}) {
    TxV1 tx = SampleTx(w);
    Bytes full = tx.Serialize(true);
    Bytes base = tx.Serialize(false);
    EXPECT_EQ(full.size(), tx.SerializeSize(true));
    EXPECT_EQ(base.size(), tx.SerializeSize(false));
    EXPECT_EQ(tx.HasWitness(), w);
    // The two encodings differ exactly when there is witness data, which is also why the id below,
    // taken over base, does not depend on it.
    EXPECT_EQ(full != base, w);
    if (w) {
      // Version 2 in little-endian order, then marker 00 and flag 01.
      EXPECT_EQ(HexEncode(ByteSpan(full.data(), 6)), "020000000001");
    }

    auto parsed = ParseTxV1(full);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->value, tx);
    EXPECT_EQ(parsed->used, full.size());
    EXPECT_EQ(tx.TxID(), hash::Hash256d(base));
    // Bytes outside the witness count four times, three through base and once through full;
    // witness bytes count once. Without a witness both sizes are equal, which gives the factor 4
    // below.
    EXPECT_EQ(tx.Weight(), uint32_t(3 * base.size() + full.size()));
    if (!w) {
      EXPECT_EQ(tx.Weight(), uint32_t(4 * full.size()));
    }

    // The encoding without witness parses to the same transaction minus its witness data.
    auto stripped = ParseTxV1(base);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_FALSE(stripped->value.HasWitness());
    EXPECT_EQ(stripped->value.TxID(), tx.TxID());

    // Bytes after the transaction are left to the caller.
    Bytes more = full;
    more.push_back(0xee);
    more.push_back(0xff);
    auto withTail = ParseTxV1(more);
    ASSERT_TRUE(withTail.has_value());
    // used marks where the transaction ends, so a caller can read on from there; the two extra
    // bytes must not be counted.
    EXPECT_EQ(withTail->used, full.size());
  }
}

TEST(TxV1, MarkerAmbiguityAndEmptyWitness) {
  // Zero inputs and one output: bytes 4 and 5 are 00 01, so the witness form is assumed.
  TxV1 tx;
  tx.Version = 1;
  tx.TxOut.push_back(TxOut{0, {}});
  Bytes enc = tx.Serialize(true);
  ASSERT_EQ(HexEncode(ByteSpan(enc.data(), 6)), "010000000001");
  auto r = ParseTxV1(enc);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->value.TxOut.empty());
  // The 19 bytes written are read as version 4, marker and flag 2, a zero input count 1, a zero
  // output count 1 and lock time 4, which makes 12. Seven bytes stay unread.
  EXPECT_EQ(r->used, 12u);
  EXPECT_NE(r->value.Serialize(true), enc);

  // The witness form with only empty witness data parses and is written back without marker.
  Bytes w = B{}.u32(1).u8(0).u8(1).vi(1).fill(32, 9).u32(0).vb(0).u32(5).vi(1).u64(7).vb(1).vi(0).vb(0).u32(0).b;
  auto e = ParseTxV1(w);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->used, w.size());
  EXPECT_FALSE(e->value.HasWitness());
  Bytes again = e->value.Serialize(true);
  EXPECT_EQ(again.size(), w.size() - 4);  // no marker, flag, item count or empty extension
  EXPECT_EQ(again, e->value.Serialize(false));
}

TEST(TxV1, IsCoinbase) {
  TxIn cb;
  // The hash keeps its default of zero, so together with this index it is the null outpoint.
  cb.PreviousOutPoint.Index = 0xffffffff;
  TxIn notNull = cb;
  // Changes just the last hash byte, so a test that looked at part of the hash would fail here.
  notNull.PreviousOutPoint.Hash[31] = 1;
  TxIn index0 = cb;
  index0.PreviousOutPoint.Index = 0;
  struct Case {
    std::vector<TxIn> ins;
    bool want;
  } cases[] = {{{cb}, true}, {{cb, cb}, false}, {{notNull}, false}, {{index0}, false}, {{}, false}};
  // A coinbase needs exactly one input, and that input must have both the zero hash and the index
  // 0xffffffff; no inputs or two null ones do not qualify.
  for (const auto& c : cases) {
    TxV1 tx;
    tx.TxIn = c.ins;
    EXPECT_EQ(tx.IsCoinbase(), c.want);
  }
}

// One input, one output, witness form; the pieces let each case break one field.
struct Pieces {
  // The counts and lengths of a valid encoding. Each length also sets how many bytes are written,
  // so a value over a limit comes with its data and fails on the limit.
  uint64_t nIn = 1, scriptSigLen = 2, nOut = 1, spkLen = 1, items = 1, itemLen = 3, extLen = 2;
  bool witness = true;
  size_t cut = 0;  // bytes removed from the end
};

Bytes Encode(const Pieces& p) {
  B b;
  b.u32(1);
  if (p.witness) b.u8(0).u8(1);
  b.vi(p.nIn);
  // The body is written for a count of 1; with another count nothing follows it. The same holds
  // for outputs and witness items, so a count such as 1001 must be refused before an item is read.
  if (p.nIn == 1) b.fill(32, 1).u32(0).vi(p.scriptSigLen).fill(p.scriptSigLen, 2).u32(9);
  b.vi(p.nOut);
  if (p.nOut == 1) b.u64(1).vi(p.spkLen).fill(p.spkLen, 3);
  if (p.witness && p.nIn == 1) {
    b.vi(p.items);
    if (p.items == 1) b.vi(p.itemLen).fill(p.itemLen, 4);
    b.vi(p.extLen).fill(p.extLen, 5);
  }
  b.u32(0);
  // Cutting takes the lock time first. With itemLen 100 and extLen 0, a cut of 55 removes 4 bytes
  // of lock time, the extension length byte and 50 bytes of the item.
  b.b.resize(b.b.size() - p.cut);
  return b.b;
}

TEST(TxV1, ParseErrorsInOrder) {
  // The unmodified pieces must parse, otherwise the cases below could fail for a reason they do
  // not name.
  ASSERT_TRUE(ParseTxV1(Encode({})).has_value());
  // One above the accepted 10'000, which the last check of this test uses for script and item
  // lengths.
  const uint64_t tooBig = 10'001;
  struct Case {
    std::string name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"9 bytes", Bytes(9, 0), "short tx"},
      {"5001 inputs", B{}.u32(1).vi(5001).fill(10).b, "too many txins"},
      {"non-canonical count", B{}.u32(1).u8(0xfd).u16(1).fill(10).b, "non-canonical varint"},
      {"cut count", B{}.u32(1).u8(0xff).fill(5).b, "short varint"},
      {"short txin", B{}.u32(1).vi(1).fill(35).b, "short txin"},
      {"scriptsig", Encode({.scriptSigLen = tooBig}), "scriptsig too large"},
      {"short scriptsig", B{}.u32(1).vi(1).fill(36).vi(5).fill(4).b, "short scriptsig"},
      {"short sequence", B{}.u32(1).vi(1).fill(36).vi(0).fill(3).b, "short sequence"},
      {"5001 outputs", B{}.u32(1).vi(0).vi(5001).fill(10).b, "too many txouts"},
      {"short txout", B{}.u32(1).vi(0).vi(2).fill(7).b, "short txout"},
      {"scriptpubkey", Encode({.spkLen = tooBig}), "scriptpubkey too large"},
      {"short scriptpubkey", B{}.u32(1).vi(0).vi(2).u64(0).vi(9).fill(8).b, "short scriptpubkey"},
      {"1001 items", Encode({.items = 1001}), "too many witness items"},
      {"item size", Encode({.itemLen = tooBig}), "witness item too large"},
      {"short item", Encode({.itemLen = 100, .extLen = 0, .cut = 5 + 50}), "short witness item"},
      {"ext size", Encode({.extLen = 256'001}), "witness ext too large"},
      {"short ext", Encode({.extLen = 100, .cut = 4 + 50}), "short witness ext"},
      {"short locktime", Encode({.cut = 1}), "short locktime"},
      {"short locktime, no witness", Encode({.witness = false, .cut = 4}), "short locktime"},
  };
  // Nine bytes is one short of the smallest transaction: version 4, two zero counts, lock time 4.
  // An input needs a 36-byte outpoint, so 35 bytes after the count is a short input.
  for (const auto& c : cases) {
    auto r = ParseTxV1(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  // The largest allowed sizes pass.
  EXPECT_TRUE(ParseTxV1(Encode({.scriptSigLen = 10'000, .spkLen = 10'000, .itemLen = 10'000, .extLen = 256'000}))
                  .has_value());
}

TEST(BlockV1, RoundTripWeightAndErrors) {
  BlockV1 blk;
  blk.Header.Version = 1;
  blk.Header.Bits = 0x1e0fffff;
  blk.Header.PrevHash.fill(0xaa);
  blk.Txns = {SampleTx(false), SampleTx(true)};
  Bytes enc = blk.Serialize();
  auto hdr = blk.Header.Serialize();
  EXPECT_TRUE(std::equal(hdr.begin(), hdr.end(), enc.begin()));
  auto parsed = ParseBlockV1(enc);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, blk);

  // 80 header bytes, one byte for the transaction count 2, then both transactions without witness
  // data.
  uint64_t base = 80 + 1 + blk.Txns[0].Serialize(false).size() + blk.Txns[1].Serialize(false).size();
  EXPECT_EQ(blk.Weight(), uint32_t(3 * base + enc.size()));

  BlockV1 empty;
  Bytes emptyEnc = empty.Serialize();
  ASSERT_EQ(emptyEnc.size(), 81u);
  // With no transactions there is no witness, so all 81 bytes count four times.
  EXPECT_EQ(empty.Weight(), 4u * 81);
  EXPECT_TRUE(ParseBlockV1(emptyEnc).has_value());

  Bytes trailing = enc;
  trailing.push_back(0);
  // The last byte belongs to the lock time of the last transaction, which is why that
  // transaction's own error is expected.
  Bytes truncated(enc.begin(), enc.end() - 1);
  struct Case {
    std::string name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"80 bytes", Bytes(80, 0), "short block"},
      {"trailing", trailing, "trailing bytes in block"},
      {"20001 txs", B{}.fill(80).vi(20'001).b, "too many txs"},
      {"non-canonical count", B{}.fill(80).u8(0xfd).u16(2).b, "non-canonical varint"},
      {"tx error unchanged", B{}.fill(80).vi(1).fill(9).b, "short tx"},
      {"truncated last tx", truncated, "short locktime"},
  };
  // Errors from a transaction come out of the block parser unchanged. The 20'001 case holds
  // nothing after its count, so the limit must be applied before transactions are read.
  for (const auto& c : cases) {
    auto r = ParseBlockV1(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace kwo::wire
