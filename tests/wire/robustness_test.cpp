// Every decoder must stay inside its input and keep its promises on damaged data: truncations and
// single-byte changes of valid encodings either fail or decode to something that re-encodes.
#include <gtest/gtest.h>

#include "builder.h"
#include "wire/tlv.h"
#include "wire/tx.h"

namespace kwo::wire {
namespace {

using testing::B;

// For an encoding of N bytes, check runs N times on prefixes, from empty up to one byte short, and
// 3N times on copies with one byte changed. The masks flip the lowest bit, the top bit and the
// whole byte, so a count byte 0x02 becomes 0x03, 0x82 and 0xfd, the last turning it into a longer
// varint.
template <class F>
void ForEachDamage(const Bytes& valid, F&& check) {
  for (size_t n = 0; n < valid.size(); ++n) check(Bytes(valid.begin(), valid.begin() + n));
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes d = valid;
      d[i] ^= mask;
      check(d);
    }
  }
}

TEST(Robustness, TxAndBlockDecoders) {
  TxV1 tx;
  tx.Version = 1;
  TxIn in;
  in.ScriptSig = {1, 2, 3};
  in.Witness = {Bytes{4, 5}};
  in.WitnessExt = {6};
  tx.TxIn = {in};
  tx.TxOut = {TxOut{7, Bytes{8}}};
  BlockV1 blk;
  blk.Txns = {tx};

  ForEachDamage(tx.Serialize(true), [](const Bytes& b) {
    auto r = ParseTxV1(b);
    if (r) {
      EXPECT_LE(r->used, b.size());
      // The result is compared with its own second parse, not with b, because a damaged input may
      // decode yet be written back in another form.
      EXPECT_EQ(ParseTxV1(r->value.Serialize(true))->value, r->value);
    }
  });
  ForEachDamage(blk.Serialize(), [](const Bytes& b) {
    auto r = ParseBlockV1(b);
    if (r) {
      EXPECT_EQ(*ParseBlockV1(r->Serialize()), *r);
    }
  });
}

TEST(Robustness, RecordReaders) {
  Bytes ring = B{}.u32(0).vi(2).fill(32, 1).vb(1, 1).vb(1, 2).vb(2, 3).b;
  Bytes hybrid = B{}.vi(2).u16(1).u8(0).vb(2).vb(2).u16(2).u8(1).vb(1).vb(1).b;
  Bytes blob = B{}.u16(64).vb(ring).u16(48).vb(hybrid).u16(258).vb(3).b;
  // The undamaged blob must pass, or the agreement tested below could hold merely because the
  // starting bytes were refused.
  ASSERT_TRUE(CheapCheckTLVTypes(blob, 0, 64).has_value());
  ForEachDamage(blob, [](const Bytes& b) {
    auto d = DecodeTLVs(b, 0);
    auto c = CheapCheckTLVTypes(b, 0, 64);
    // The implication runs one way: what the cheap check accepts must decode to as many records,
    // but it also refuses duplicates and bad rings that DecodeTLVs lets through.
    if (c) {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(c->size(), d->size());
    }
    if (d) {
      for (const auto& rec : *d) {
        (void)scanHybrid(rec.Value);
        (void)CheapCheckHybridRing(rec.Value);
        (void)RingMemberCount(rec.Value);
        (void)ExtractRingKeyImage(rec.Value);
      }
    }
  });
}

}  // namespace
}  // namespace kwo::wire
